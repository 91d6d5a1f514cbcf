// The setup window: its model's one-second poll and restart hint, what each
// step shows, and the window over a host service with faked ports.
#include "host/ui/SetupView.h"

#include "host/HostServiceHarness.h"
#include "host/ui/HostWindowFakes.h"
#include "host/ui/PaneGuideView.h"
#include "kit/QRCodeView.h"
#include "kit/Switch.h"
#include "kit/UntrustedText.h"
#include "platform/desktop/DesktopReadiness.h"
#include "support/AppScreens.h"
#include "support/ScriptedKeyStore.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using setup::DeviceStep;
using setup::Facts;
using setup::Steps;
using test::FakePermissions;
using test::FakeReadiness;
using test::HostHarness;
using test::ScriptedViewer;
using test::VirtualTime;

// --- what the steps show

TEST(SetupSteps, EachStepByTheFacts) {
  // A row compares the whole Steps value, so a field its lambda does not set is asserted too, at
  // its default. The name only labels a failure through SCOPED_TRACE.
  struct Case {
    const char* what;
    Facts facts;
    Steps expected;
  };
  // Starts from a default Steps, puts in the four ticks and lets the row change the rest. The
  // ticks stand in the order screen, input, device, and last the two switches together.
  auto steps = [](std::array<bool, 4> done, auto&& change) {
    Steps s;
    s.done = done;
    change(s);
    return s;
  };
  // The facts below are copies of one another with a little more set, so changing an early one
  // changes all that grow from it. For example allDone is fresh plus screen, input, pairingOpen,
  // hasViewers and openAtLogin.
  Facts fresh;
  fresh.keepAwake = true;
  Facts asked = fresh;
  asked.screenAsked = true;
  Facts hint = asked;
  hint.restartHint = true;
  Facts screenOnly = fresh;
  screenOnly.screen = true;
  Facts bothAsked = screenOnly;
  bothAsked.inputAsked = true;
  // Copied from screenOnly and not from bothAsked, so inputAsked stays unset: a permission that is
  // already there ticks its step without ever having been asked for.
  Facts granted = screenOnly;
  granted.input = true;
  Facts code = granted;
  code.pairingOpen = true;
  // pairingOpen stays true from the copy. The row still expects no code on the device step, so an
  // open pairing alone is not enough to show one.
  Facts invitation = code;
  invitation.pairingIsInvitation = true;
  Facts paired = code;
  paired.hasViewers = true;
  Facts allDone = paired;
  allDone.openAtLogin = true;
  // Differs from allDone only in keep-awake, which shows that the fourth tick needs both switches:
  // open at login alone leaves it off.
  Facts awakeOff = allDone;
  awakeOff.keepAwake = false;
  // screenAsked and restartHint are still set here. The row expects neither explanation nor hint,
  // because the granted permission outweighs what was asked before.
  Facts grantedWhileHinted = hint;
  grantedWhileHinted.screen = true;
  // Keeps restartHint from the copy, so the row proves that the guide takes the place of both the
  // explanation and the hint, not just of the explanation.
  Facts openedNothing = hint;
  openedNothing.screenOpenedNothing = true;
  Facts inputOpenedNothing = bothAsked;
  inputOpenedNothing.inputOpenedNothing = true;
  // Xwayland has the extensions, but the session cannot be shared.
  Facts wayland = granted;
  // Both permissions stay granted from the copy and both count as asked, yet the row expects no
  // tick, no request and no explanation for either step. The unshareable session overrules them
  // all, while Show Code stays enabled.
  wayland.shareableSession = false;
  wayland.screenAsked = wayland.inputAsked = true;
  Facts keysLocked = granted;
  keysLocked.hasIdentity = false;
  Facts unsaved = granted;
  // A viewer is listed but its pairing is unsaved. The third tick must stay off, so hasViewers is
  // not enough by itself.
  unsaved.hasViewers = unsaved.pairingUnsaved = true;

  const Case cases[] = {
      {"fresh", fresh,
       steps({false, false, false, false},
             [](Steps& s) {
               s.screenRequest = true;
               s.inputRequest = true;
             })},
      {"screen asked", asked,
       steps({false, false, false, false},
             [](Steps& s) {
               s.screenRequest = s.screenExplanation = true;
               s.inputRequest = true;
             })},
      {"restart hint", hint,
       steps({false, false, false, false},
             [](Steps& s) {
               s.screenRequest = s.screenExplanation = s.restartHint = true;
               s.inputRequest = true;
             })},
      {"no window opened: the file to change, and no restart hint", openedNothing,
       steps({false, false, false, false},
             [](Steps& s) {
               s.screenRequest = s.screenGuide = true;
               s.inputRequest = true;
             })},
      {"no window opened for input", inputOpenedNothing,
       steps({true, false, false, false},
             [](Steps& s) { s.inputRequest = s.inputRequestEnabled = s.inputGuide = true; })},
      {"granted while hinted: step 1 empties", grantedWhileHinted,
       steps({true, false, false, false}, [](Steps& s) { s.inputRequest = s.inputRequestEnabled = true; })},
      {"screen granted", screenOnly,
       steps({true, false, false, false}, [](Steps& s) { s.inputRequest = s.inputRequestEnabled = true; })},
      {"input asked", bothAsked,
       steps({true, false, false, false},
             [](Steps& s) { s.inputRequest = s.inputRequestEnabled = s.inputExplanation = true; })},
      {"both granted", granted,
       steps({true, true, false, false}, [](Steps& s) { s.showCodeEnabled = true; })},
      {"code shown", code,
       steps({true, true, false, false},
             [](Steps& s) {
               s.device = DeviceStep::Code;
               s.showCodeEnabled = true;
             })},
      {"an invitation is no code of ours", invitation,
       steps({true, true, false, false}, [](Steps& s) { s.showCodeEnabled = true; })},
      {"paired, code still open", paired,
       steps({true, true, true, false},
             [](Steps& s) {
               s.device = DeviceStep::Paired;
               s.showCodeEnabled = true;
             })},
      {"everything", allDone,
       steps({true, true, true, true},
             [](Steps& s) {
               s.device = DeviceStep::Paired;
               s.showCodeEnabled = true;
             })},
      {"keep-awake off", awakeOff,
       steps({true, true, true, false},
             [](Steps& s) {
               s.device = DeviceStep::Paired;
               s.showCodeEnabled = true;
             })},
      {"a Wayland session: no permission to ask for, the session is the step", wayland,
       steps({false, false, false, false},
             [](Steps& s) {
               s.sessionNotice = true;
               s.showCodeEnabled = true;
             })},
      {"the keys not read yet: no code without this computer's id", keysLocked,
       steps({true, true, false, false}, [](Steps&) {})},
      {"a pairing waiting for the key store: not added yet", unsaved,
       steps({true, true, false, false}, [](Steps& s) { s.showCodeEnabled = true; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(setup::steps(c.facts), c.expected);
  }
}

// --- the model

class SetupModelTest : public ::testing::Test {
 protected:
  // Called by each test after it has set the fakes it wants to begin with. The one VirtualTime is
  // handed over twice, as clock and as scheduler, so that the age of a request and the poll
  // advance together.
  SetupModel& make() {
    model = std::make_unique<SetupModel>(SetupModel::Deps{permissions, readiness, &time, &time});
    return *model;
  }
  // The fakes are declared before the model, which is handed them: members are destroyed in
  // reverse order, so the model goes first and never outlives what it polls.
  VirtualTime time;
  FakePermissions permissions;
  FakeReadiness readiness;
  std::unique_ptr<SetupModel> model;
};

// The request is made at 0 s and the polls fall at 1, 2, up to 6 s. At 6.0 s the hint is still
// off, and at 6.01 s it is on although the next poll is due only at 7 s, so the hint does not wait
// for a tick.
TEST_F(SetupModelTest, TheRestartHintComesMoreThanSixSecondsAfterEachRequest) {
  permissions.screenGranted = false;
  SetupModel& m = make();
  m.start();
  EXPECT_FALSE(m.needsRestartHint());
  m.screenAsked();
  int changes = 0;
  // Connected after the request, so that the count holds only what the passing seconds send and
  // not a change sent by screenAsked itself.
  QObject::connect(&m, &SetupModel::changed, [&] { ++changes; });
  time.advance(6.0);
  EXPECT_FALSE(m.needsRestartHint()) << "6.0 s is not more than 6";
  EXPECT_EQ(changes, 6) << "a change every second, also when nothing changed";
  time.advance(0.01);
  EXPECT_TRUE(m.needsRestartHint());
  m.screenAsked();  // pressed again: another six seconds
  EXPECT_FALSE(m.needsRestartHint());
  time.advance(6.01);
  EXPECT_TRUE(m.needsRestartHint());
  // The request is more than six seconds old by now, so only the granted permission can take the
  // hint away, and the next poll is what notices it.
  permissions.screenGranted = true;
  time.advance(1.0);
  EXPECT_TRUE(m.screen());
  EXPECT_FALSE(m.needsRestartHint());
}

// The first value given to the fake readiness is whether the login item is on, and loginItemCalls
// records each attempt to change it. The model has the value before start, and afterwards the poll
// keeps it up to date.
TEST_F(SetupModelTest, TheLoginItemSwitchFollowsTheSystem) {
  readiness.set({true, std::nullopt, false, std::nullopt});
  SetupModel& m = make();
  EXPECT_TRUE(m.openAtLogin());
  m.start();

  // Removed elsewhere: the switch follows, and nothing is unregistered.
  readiness.set({false, std::nullopt, false, std::nullopt});
  // The poll brings the system's value into the switch. If that were handled like a user's click,
  // the model would send it back as an order, and the empty call list rules that out.
  time.advance(1.0);
  EXPECT_FALSE(m.openAtLogin());
  EXPECT_TRUE(readiness.loginItemCalls.empty());

  // Turned on: one registration.
  m.setOpenAtLogin(true);
  EXPECT_EQ(readiness.loginItemCalls, std::vector<bool>{true});
  time.advance(1.0);
  EXPECT_TRUE(m.openAtLogin());
  EXPECT_EQ(readiness.loginItemCalls.size(), 1u);

  // A registration that fails: the switch falls back within a second.
  readiness.loginItemWorks = false;
  // The attempt is recorded but the system keeps the item on. A following "on" is compared with
  // the system and so makes no call, while another "off" is tried again: the calls grow from
  // {true, false} to {true, false, false}.
  m.setOpenAtLogin(false);
  m.setOpenAtLogin(true);  // the system still holds "on": nothing to do
  EXPECT_EQ(readiness.loginItemCalls, (std::vector<bool>{true, false}));
  m.setOpenAtLogin(false);
  EXPECT_EQ(readiness.loginItemCalls, (std::vector<bool>{true, false, false}));
  time.advance(1.0);
  EXPECT_TRUE(m.openAtLogin());
}

// A second start must not schedule a second poll. Two would double the changes sent each second,
// and a stop that cancelled one would leave the other pending.
TEST_F(SetupModelTest, OnePollWhateverTheStarts) {
  SetupModel& m = make();
  m.start();
  m.start();
  EXPECT_EQ(time.pending(), 1u);
  m.stop();
  EXPECT_EQ(time.pending(), 0u);
  EXPECT_FALSE(m.running());
}

// --- the window

class SetupWindow : public ::testing::Test {
 protected:
  // Every test begins with neither permission, the login item off and a host that is ready for
  // signaling. A test that needs another host replaces h before it calls make, since the window is
  // built on the service h holds at that moment.
  void SetUp() override {
    QApplication::setWindowIcon(QIcon(":/app/org.quillomere.Quillomere.svg"));
    phone.name = "Phone";
    permissions.screenGranted = permissions.inputGranted = false;
    readiness->set({false, std::nullopt, false, std::nullopt});
    h = std::make_unique<HostHarness>();
    h->net().setState(SignalingPort::State::ready("host-device"));
  }
  // `port`: another readiness port than the fake one.
  SetupView& make(std::shared_ptr<ReadinessPort> port = nullptr) {
    SetupView::Deps deps{.host = h->svc(), .permissions = permissions, .readiness = port ? port : readiness};
    // On a host with a key vault the window reads the vault's own state, so the notice follows the
    // scripted key store. Otherwise it reads the fake status, which a test sets directly.
    deps.keys = h->vault ? static_cast<KeyStoreStatus*>(h->vault.get()) : &keys;
    deps.clock = &h->time;
    deps.scheduler = &h->time;
    // The two callbacks only count. Nothing is closed or started again, so a test can go on using
    // the window after pressing Restart or Done.
    view = std::make_unique<SetupView>(
        deps, [this] { ++closes; }, [this] { ++relaunches; });
    view->setWindowTitle("Quillomere");
    view->show();
    return *view;
  }
  template <class T = QWidget>
  T* child(const QString& name) const {
    return view->findChild<T*>(name);
  }
  // isVisibleTo asks whether the widget would be visible if the window were, so it depends on the
  // hidden state of the widget and its parents below the window, not on the desktop. A name that
  // does not exist also gives false, so a mistyped name would let an EXPECT_FALSE pass.
  bool shown(const QString& name) const {
    QWidget* w = child(name);
    return w && w->isVisibleTo(view.get());
  }
  std::array<bool, 4> done() const { return view->steps().done; }
  // A paired device, as a pairing by code leaves it.
  void pairPhone() {
    // Opens a code of its own, so one shown earlier no longer counts, and reads the new code from
    // the service for the request. autoDecide approves the request and stays on afterwards. The
    // assertion ends only this helper, not the test that calls it.
    h->svc().openPairing();
    h->autoDecide = true;
    h->receive(phone.pairRequest("r1", h->svc().pairing()->code));
    ASSERT_TRUE(h->until([&] { return !h->svc().viewers().isEmpty(); }));
  }

  ScriptedViewer phone;
  FakePermissions permissions;
  // Shared because the window takes its readiness port as a shared_ptr. The fixture keeps its own
  // hold to steer the fake and read its records.
  std::shared_ptr<FakeReadiness> readiness = std::make_shared<FakeReadiness>();
  test::FakeKeyStatus keys;
  // The host's key store in the tests that build it on a key vault.
  test::ScriptedKeyStore keyStore;
  // The order of these members matters, as they are destroyed from the last to the first: the
  // window goes before the host whose service and time it uses, and the host before the key store
  // lent to it.
  std::unique_ptr<HostHarness> h;
  std::unique_ptr<SetupView> view;
  int closes = 0;
  int relaunches = 0;
};

// Walks one window through all four steps. The host's virtual time also drives the window, so
// h->run(1) is exactly one poll, and a permission changed in the fake is seen only after it.
TEST_F(SetupWindow, FromAFreshStartToEveryStepDone) {
  SetupView& v = make();
  EXPECT_EQ(done(), (std::array<bool, 4>{false, false, false, false}));
  EXPECT_TRUE(shown("setup-screen-request"));
  // The later steps are visible but disabled until their turn: input waits for screen, and the
  // code waits for both.
  EXPECT_FALSE(child("setup-input-request")->isEnabled());
  EXPECT_FALSE(child("setup-show-code")->isEnabled());
  EXPECT_TRUE(child<kit::Switch>("setup-keep-awake")->isChecked());
  EXPECT_FALSE(child<kit::Switch>("setup-open-at-login")->isChecked());
  test::shoot(&v, "setup-fresh");

  // Step 1: the request opens the desktop's settings (none on X11) and
  // explains at once; six seconds without access offer a restart.
  child<QPushButton>("setup-screen-request")->click();
  EXPECT_EQ(permissions.screenRequests, 1);
  EXPECT_EQ(readiness->panes, std::vector<SettingsPane>{SettingsPane::ScreenRecording});
  EXPECT_TRUE(shown("setup-screen-explanation"));
  EXPECT_FALSE(shown("setup-restart-hint"));
  // Six seconds are not yet more than six, so the hint is still missing. The seventh brings it.
  h->run(6);
  EXPECT_FALSE(shown("setup-restart-hint"));
  h->run(1);
  EXPECT_TRUE(shown("setup-restart-hint"));
  test::shoot(&v, "setup-restart-hint");
  child<QPushButton>("setup-restart")->click();
  EXPECT_EQ(relaunches, 1);

  // Granted: within a second step 1 ticks and step 2 can be asked.
  permissions.screenGranted = true;
  h->run(1);
  EXPECT_EQ(done(), (std::array<bool, 4>{true, false, false, false}));
  EXPECT_FALSE(shown("setup-screen-request"));
  ASSERT_TRUE(child("setup-input-request")->isEnabled());
  child<QPushButton>("setup-input-request")->click();
  EXPECT_EQ(permissions.inputRequests, 1);
  EXPECT_TRUE(shown("setup-input-explanation"));
  permissions.inputGranted = true;
  h->run(1);
  ASSERT_TRUE(child("setup-show-code")->isEnabled());

  // Step 3: the code, as a QR code of the pairing address and as text.
  child<QPushButton>("setup-show-code")->click();
  ASSERT_TRUE(h->svc().pairing());
  EXPECT_TRUE(shown("setup-code"));
  EXPECT_EQ(child<kit::QRCodeView>("setup-qr")->text(),
            h->svc().pairing()->code.url(h->hostID()).toString(QUrl::FullyEncoded));
  const auto* code = child<QLabel>("setup-code-text");
  EXPECT_EQ(code->text(), h->svc().pairing()->code.display());
  EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
  test::shoot(&v, "setup-code");

  // A device paired: its name, and the card ticks while a code is open.
  pairPhone();
  // Opens a code again after the pairing, so that a paired device and an open code are there
  // together. The paired line must win over the code.
  h->svc().openPairing();
  EXPECT_TRUE(shown("setup-paired-line"));
  EXPECT_EQ(
      child<QLabel>("setup-paired-line")->text(),
      "“" + kit::isolatedName("Phone") +
          "” can now reach this computer. Add more devices any time from the Quillomere icon in the tray.");
  EXPECT_EQ(done(), (std::array<bool, 4>{true, true, true, false}));

  // Step 4: both switches.
  child<kit::Switch>("setup-open-at-login")->click();
  EXPECT_EQ(readiness->loginItemCalls, std::vector<bool>{true});
  // No time has passed since the click, so the tick follows the switch at once and does not wait
  // for the next poll.
  EXPECT_EQ(done(), (std::array<bool, 4>{true, true, true, true}));
  child<kit::Switch>("setup-keep-awake")->click();
  EXPECT_FALSE(h->svc().keepAwake());
  EXPECT_FALSE(done()[3]) << "keep-awake off takes the tick away";
  child<kit::Switch>("setup-keep-awake")->click();
  // Closing the code takes no tick away: step 3 rests on the paired device and not on an open
  // pairing.
  h->svc().closePairing(QStringLiteral("closed"));
  EXPECT_EQ(done(), (std::array<bool, 4>{true, true, true, true}));
  // The switches slide to their new place. The picture waits until both rest, or it would catch
  // them halfway.
  ASSERT_TRUE(test::waitUntil([&] {
    return !child<kit::Switch>("setup-open-at-login")->isSliding() &&
           !child<kit::Switch>("setup-keep-awake")->isSliding();
  }));
  test::shoot(&v, "setup-done");

  // Return is "Done".
  v.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&v, qm::test::kWindowMs));
  QTest::keyClick(&v, Qt::Key_Return);
  EXPECT_EQ(closes, 1);
}

// No desktop has a window for these permissions on X11: the buttons of steps
// 1 and 2 show the X server's file to change instead of explaining a window
// that never opened (and offer no restart, which would not help). The real
// Linux readiness.
TEST_F(SetupWindow, StepsOneAndTwoShowWhatToChangeWhereNoWindowOpens) {
  // The real readiness gets a configuration folder inside a temporary one, so the test stays out
  // of the user's own settings. The folder is removed when the test ends.
  QTemporaryDir tmp;
  desktop::DesktopReadiness::Options options;
  options.configHome = tmp.filePath("config");
  options.applicationId = "org.example.Test";
  options.program = "/opt/quillomere/quillomere";
  options.currentDesktop = "GNOME";
  QStringList started;
  // Records the program and reports success instead of starting it. The empty list below therefore
  // means that no launch was tried, not that one failed.
  options.launch = [&](const QString& program, const QStringList&) {
    started << program;
    return true;
  };
  SetupView& v = make(std::make_shared<desktop::DesktopReadiness>(options));
  ASSERT_TRUE(shown("setup-screen-request"));
  child<QPushButton>("setup-screen-request")->click();
  EXPECT_EQ(permissions.screenRequests, 1);
  EXPECT_EQ(started, QStringList{});
  EXPECT_FALSE(shown("setup-screen-explanation"));
  ASSERT_TRUE(shown("setup-screen-guide"));
  auto* guide = child<PaneGuideView>("setup-screen-guide");
  EXPECT_TRUE(guide->instruction().contains("/etc/X11/xorg.conf"));
  EXPECT_TRUE(guide->lines().contains("\"MIT-SHM\" \"Enable\""));
  // Seven seconds would bring the restart hint after an ordinary request, as in the test from a
  // fresh start. Here it has to stay away.
  h->run(7);
  EXPECT_FALSE(shown("setup-restart-hint"));
  test::shoot(&v, "setup-screen-guide");

  // Step 2 can be asked only once the screen is granted: click does nothing on a disabled button,
  // so the poll has to come first.
  permissions.screenGranted = true;
  h->run(1);
  child<QPushButton>("setup-input-request")->click();
  EXPECT_FALSE(shown("setup-input-explanation"));
  ASSERT_TRUE(shown("setup-input-guide"));
  EXPECT_TRUE(child<PaneGuideView>("setup-input-guide")->lines().contains("\"XTEST\" \"Enable\""));
  test::shoot(&v, "setup-input-guide");
}

// Where nothing applies, the step has no button at all.
TEST_F(SetupWindow, NoButtonWhereNothingApplies) {
  // An empty guide for both panes leaves the request buttons nothing to lead to. It is set before
  // make so that the window never shows them.
  readiness->guides[SettingsPane::ScreenRecording] = {};
  readiness->guides[SettingsPane::Accessibility] = {};
  permissions.screenGranted = false;
  make();
  EXPECT_FALSE(shown("setup-screen-request"));
  permissions.screenGranted = true;
  // With the screen granted, step 2 has its turn and would normally offer its button. That it is
  // still hidden is due to the empty guide alone.
  h->run(1);
  EXPECT_FALSE(shown("setup-input-request"));
  EXPECT_TRUE(readiness->panes.empty());
}

// The key store's state reaches the notice as soon as it is set, without any time passing. The
// session is read by the poll and needs a second to show.
TEST_F(SetupWindow, ALockedKeyringAndAWaylandSessionAreToldAboveTheSteps) {
  SetupView& v = make();
  EXPECT_FALSE(shown("setup-key-store-notice"));
  EXPECT_FALSE(shown("setup-session-notice"));

  keys.set(KeyStoreState::Locked);
  EXPECT_TRUE(shown("setup-key-store-notice"));
  EXPECT_EQ(child<QLabel>("setup-key-store-notice-title")->text(), "The keyring is locked");
  test::shoot(&v, "setup-keyring-locked");
  child<QPushButton>("setup-key-store-notice-action")->click();
  EXPECT_EQ(keys.unlocks, 1);

  keys.set(KeyStoreState::NoKeyring);
  EXPECT_TRUE(shown("setup-key-store-notice"));
  EXPECT_EQ(child<QLabel>("setup-key-store-notice-title")->text(), "No keyring yet");
  EXPECT_EQ(child<QPushButton>("setup-key-store-notice-action")->text(), "Create Keyring…");
  test::shoot(&v, "setup-no-keyring");
  // The button has another label in this state but leads to the same unlock call, so the count
  // goes from 1 to 2.
  child<QPushButton>("setup-key-store-notice-action")->click();
  EXPECT_EQ(keys.unlocks, 2);

  keys.set(KeyStoreState::KeyringAtNextLogin);
  EXPECT_TRUE(shown("setup-key-store-notice"));
  EXPECT_EQ(child<QLabel>("setup-key-store-notice-title")->text(), "Log out and in again");
  EXPECT_EQ(child<QLabel>("setup-key-store-notice-text")->text(),
            "The desktop's keyring was made at this login and is available to Quillomere only after you log "
            "out and log in again. Until then, your devices cannot reach this computer.");
  // Nothing can be done from the window in this state, so the notice stands without its button.
  EXPECT_FALSE(shown("setup-key-store-notice-action"));
  test::shoot(&v, "setup-keyring-at-next-login");
  keys.set(KeyStoreState::Ready);
  EXPECT_FALSE(shown("setup-key-store-notice"));

  permissions.x11Session = false;
  h->run(1);
  EXPECT_TRUE(shown("setup-session-notice"));
  EXPECT_EQ(child<QLabel>("setup-session-notice-title")->text(), "Log in with an X11 session");
  EXPECT_FALSE(shown("setup-screen-request"));
  EXPECT_FALSE(shown("setup-input-request"));
  EXPECT_EQ(done(), (std::array<bool, 4>{false, false, false, false}));
  test::shoot(&v, "setup-wayland");
}

// A code carries this computer's device id: none can be shown while a
// locked keyring, or one not made yet, holds the keys back, and one can once
// it is unlocked or made.
TEST_F(SetupWindow, ShowCodeWaitsForTheKeysOfALockedOrMissingKeyring) {
  const std::pair<const char*, std::function<void(test::ScriptedKeyStore&)>> cases[] = {
      {"locked", [](test::ScriptedKeyStore& s) { s.setLocked(true); }},
      {"no keyring yet", [](test::ScriptedKeyStore& s) { s.setNoKeyring(true); }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    permissions.screenGranted = permissions.inputGranted = true;
    // A fresh store for each round, so the second case does not inherit what the first one
    // unlocked. It hides the fixture's member of the same name.
    test::ScriptedKeyStore keyStore;
    spoil(keyStore);
    // The window and the service go before the store they read.
    const std::shared_ptr<void> gone(nullptr, [this](void*) {
      // A shared_ptr made from nullptr with a deleter still runs that deleter. As it is declared
      // after the store, it runs before the store is destroyed, on every way out of the round, a
      // failed assertion included.
      view.reset();
      h.reset();
    });
    h = std::make_unique<HostHarness>(std::vector<PairedViewer>{}, false);
    h->buildOnVault(keyStore.lend());
    // As the main thread learns it: the keyring's prompt is up.
    ASSERT_TRUE(test::waitUntil([&] { return h->vault->prompting(); }));
    make();
    EXPECT_TRUE(shown("setup-key-store-notice"));
    EXPECT_FALSE(child("setup-show-code")->isEnabled());

    // The answer comes back through the vault and not within this call, so the button is waited
    // for instead of checked at once.
    keyStore.answerUnlock(UnlockOutcome::Unlocked);
    ASSERT_TRUE(test::waitUntil([&] { return child("setup-show-code")->isEnabled(); }));
    EXPECT_FALSE(shown("setup-key-store-notice"));
    child<QPushButton>("setup-show-code")->click();
    ASSERT_TRUE(h->svc().pairing());
    EXPECT_EQ(child<kit::QRCodeView>("setup-qr")->text(),
              h->svc().pairing()->code.url(h->hostID()).toString(QUrl::FullyEncoded));
  }
}

// A device whose pairing waits for the key store is not said to reach this
// computer: the step says what the pairing waits for, until it is stored.
TEST_F(SetupWindow, APairingThatWaitsForTheKeyStoreIsNotShownAsDone) {
  permissions.screenGranted = permissions.inputGranted = true;
  // What loading the host's identity leaves in this memory store is copied into the scripted one,
  // so the vault finds the keys already there when the host signs in.
  MemoryStore earlier;
  DeviceIdentity::load(DeviceIdentity::Role::Host, earlier);
  for (auto it = earlier.items.cbegin(); it != earlier.items.cend(); ++it) keyStore.put(it.key(), it.value());
  h = std::make_unique<HostHarness>(std::vector<PairedViewer>{}, false);
  ASSERT_TRUE(h->signInOnVault(keyStore.lend()));
  h->net().setState(SignalingPort::State::ready("host-device"));
  SetupView& v = make();
  // Locked only after the host has signed in. The keys are known by then, so a code can still be
  // shown, and what the lock holds up is the saving of the pairing.
  keyStore.setLocked(true);
  child<QPushButton>("setup-show-code")->click();
  h->receive(phone.pairRequest("r1", h->svc().pairing()->code));
  ASSERT_TRUE(h->until([&] { return !h->approvals.empty(); }));
  // autoDecide is off in this test, so the request waits in approvals until its callback is called
  // with the user's yes.
  h->approvals[0].second(true);
  ASSERT_TRUE(test::waitUntil([&] { return h->vault->prompting(); }));
  // Dismissing the prompt leaves the store locked. The approved device is kept waiting, neither
  // saved nor dropped.
  keyStore.answerUnlock(UnlockOutcome::Dismissed);
  const QString waiting =
      "Phone will be paired once the keyring is unlocked: the pairing cannot be saved while it is locked.";
  // Waits for the notice and for the end of the prompt together, so that the checks below see the
  // settled state and not one in between.
  ASSERT_TRUE(test::waitUntil([&] { return h->svc().pairingNotice() == waiting && !h->vault->prompting(); }));
  EXPECT_FALSE(shown("setup-paired-line"));
  EXPECT_TRUE(shown("setup-pairing-notice"));
  EXPECT_EQ(child<QLabel>("setup-pairing-notice")->text(), waiting);
  EXPECT_EQ(done(), (std::array<bool, 4>{true, true, false, false}));
  test::shoot(&v, "setup-pairing-not-saved");

  // Unlocked without any prompt or click, as if done elsewhere. The waiting pairing must then be
  // stored by itself and turn into the paired line.
  keyStore.setLocked(false);
  ASSERT_TRUE(test::waitUntil([&] { return shown("setup-paired-line"); }));
  EXPECT_EQ(
      child<QLabel>("setup-paired-line")->text(),
      "“" + kit::isolatedName("Phone") +
          "” can now reach this computer. Add more devices any time from the Quillomere icon in the tray.");
  EXPECT_EQ(done(), (std::array<bool, 4>{true, true, true, false}));
  view.reset();
  h.reset();
}

TEST_F(SetupWindow, AnExpiredCodeLeavesItsNoticeAboveShowCode) {
  permissions.screenGranted = permissions.inputGranted = true;
  make();
  child<QPushButton>("setup-show-code")->click();
  // By then the code has run out, as the notice says. Show Code is visible again, so a new code
  // can be asked for at once.
  h->run(181);
  EXPECT_TRUE(shown("setup-show-code"));
  EXPECT_TRUE(shown("setup-pairing-notice"));
  EXPECT_EQ(child<QLabel>("setup-pairing-notice")->text(), "This code has expired.");
  test::shoot(view.get(), "setup-code-expired");
}

// Hiding closes a pairing only if this window's button opened the one that is open now. In the
// third case the button opens one code and the menu replaces it with another, so hiding must leave
// the second alone.
TEST_F(SetupWindow, HidingClosesOnlyTheCodeThisWindowOpened) {
  permissions.screenGranted = permissions.inputGranted = true;
  ScriptedViewer inviter;
  inviter.name = "Laptop";
  // Replaces the host from SetUp by one that already has the laptop as a paired device, whose
  // invitations the cases use. It is done before make, and the new host has to be set ready for
  // signaling again.
  h = std::make_unique<HostHarness>(std::vector<PairedViewer>{inviter.entry()});
  h->net().setState(SignalingPort::State::ready("host-device"));
  struct Case {
    const char* what;
    std::function<void()> open;
    bool closes;
  };
  const Case cases[] = {
      {"opened by Show Code", [&] { child<QPushButton>("setup-show-code")->click(); }, true},
      {"opened from the menu", [&] { h->svc().openPairing(); }, false},
      {"Show Code, then replaced from the menu",
       [&] {
         child<QPushButton>("setup-show-code")->click();
         h->svc().openPairing();
       },
       false},
      {"an invitation", [&] { h->receive(inviter.invite("inv-1", h->hostID(), h->time.wallMs())); }, false},
      {"Show Code replacing an invitation",
       [&] {
         h->receive(inviter.invite("inv-2", h->hostID(), h->time.wallMs()));
         child<QPushButton>("setup-show-code")->click();
       },
       true},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One window serves all cases, so each round first closes the pairing left by the last one and
    // shows the window that was hidden at its end.
    h->svc().closePairing(QStringLiteral("closed"));
    view->show();
    c.open();
    ASSERT_TRUE(h->svc().pairing());
    // Held as a copy to compare after hiding. A pairing that is merely still open could be a new
    // one, while an equal code shows that it was left untouched.
    const auto before = h->svc().pairing()->code;
    view->hide();
    EXPECT_FALSE(view->model().running());
    EXPECT_EQ(!h->svc().pairing(), c.closes);
    if (!c.closes) {
      EXPECT_EQ(h->svc().pairing()->code, before);
    }
  }
}

}  // namespace
}  // namespace qm
