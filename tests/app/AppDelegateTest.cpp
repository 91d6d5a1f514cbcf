// The application delegate against fakes: the launch sequence, its windows
// (made once, hidden on close, at most one session window), quitting and the
// approval hooks.
#include "AppFixture.h"

#include "app/AppWindows.h"
#include "app/WindowPolicy.h"
#include "support/QtPrinters.h"
#include "support/ScriptedKeyStore.h"

#include <QAccessible>
#include <QThreadPool>

namespace qm::test {
namespace {

using app::Activation;
using app::kLaunchedBeforeKey;
using app::kRelaunchingForUpdateKey;
using app::kSetupCompletedKey;

// The inputs come first, then the windows the launch must show. The defaults describe a start an
// hour after boot, in an X11 session, with permissions granted, nothing paired and neither flag
// stored, so a row names just what differs. "first run" sets no input at all and expects the setup
// window alone.
struct LaunchCase {
  const char* name = "";
  QStringList args = {};
  bool permissions = true;
  bool x11Session = true;
  bool paired = false;
  // nullopt is not the same as false: the loop then leaves the key out of the settings, as on a
  // machine where nothing was stored yet.
  std::optional<bool> setupCompleted = std::nullopt;
  std::optional<bool> launchedBefore = std::nullopt;
  double uptime = 3600;
  bool testRunner = false;
  // what shows
  bool setup = false;
  bool home = false;
  bool viewer = false;
};

class Launch : public AppFixture {};

// Every row gets its own launch on the shared fixture, so the loop first puts back whatever an
// earlier row may have changed. Rows can be read in pairs: "login launch, set up" shows nothing,
// while "quiet but a permission is missing" has the same argument and flags and still expects the
// setup window.
TEST_F(Launch, WindowsAtLaunchTable) {
  const LaunchCase cases[] = {
      {.name = "first run", .setup = true},
      {.name = "paired and permitted", .paired = true, .launchedBefore = true, .home = true},
      {.name = "permitted, nothing paired", .launchedBefore = true, .setup = true},
      {.name = "login launch, set up",
       .args = {"--login"},
       .paired = true,
       .setupCompleted = true,
       .launchedBefore = true},
      {.name = "quiet but a permission is missing",
       .args = {"--login"},
       .permissions = false,
       .setupCompleted = true,
       .launchedBefore = true,
       .setup = true},
      {.name = "just after boot", .setupCompleted = true, .launchedBefore = true, .uptime = 30},
      {.name = "viewer only, even on a first run",
       .args = {"--viewer"},
       .permissions = false,
       .viewer = true},
      {.name = "viewer anywhere in the arguments", .args = {"--login", "--viewer"}, .viewer = true},
      {.name = "under a test runner", .testRunner = true},
      // A session that cannot be shared is told in the setup window, at
      // every launch, as a missing permission is.
      {.name = "Wayland, set up earlier",
       .args = {"--login"},
       .x11Session = false,
       .paired = true,
       .setupCompleted = true,
       .launchedBefore = true,
       .setup = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's delegate goes first, so that the resets below do not change state under a
    // live one.
    delegate.reset();
    windows = {};
    // Cleared before pairViewer(): in the other order the clear would take away anything the
    // pairing puts in the store.
    store.items.clear();
    if (c.paired) pairViewer();
    // One flag drives both permissions, so the table does not tell a missing screen permission
    // from a missing input permission.
    permissions.screenGranted = c.permissions;
    permissions.inputGranted = c.permissions;
    permissions.x11Session = c.x11Session;
    uptime = c.uptime;
    underTestRunner = c.testRunner;
    // Launches write these keys themselves, so they must be removed between rows. "paired and
    // permitted" ends with the setup stored as completed; without the removal, "permitted, nothing
    // paired" after it would inherit that and no longer test an unset flag.
    settings.remove(kSetupCompletedKey);
    settings.remove(kLaunchedBeforeKey);
    if (c.setupCompleted) settings.setBool(kSetupCompletedKey, *c.setupCompleted);
    if (c.launchedBefore) settings.setBool(kLaunchedBeforeKey, *c.launchedBefore);
    launch(c.args);
    // The setup window may not exist at all: with the inputs of "paired and permitted"
    // setupWindow() is null, as the next test checks. visible() has to read that as not shown.
    EXPECT_EQ(visible(delegate->setupWindow()), c.setup);
    EXPECT_EQ(homeVisible(), c.home);
    EXPECT_EQ(visible(delegate->viewerWindow()), c.viewer);
    // Whatever shows, both roles sign in.
    EXPECT_EQ(hostSignaling->starts, 1);
    EXPECT_EQ(viewerSignaling->starts, 1);
    // True also for rows that began without the key, including the viewer-only and test-runner
    // ones: recording the launch does not depend on a window opening.
    EXPECT_EQ(settings.boolValue(kLaunchedBeforeKey), true);
  }
}

// The completed flag is deliberately not stored here. The launch has to work it out from the
// pairing and the permissions, store it, and go to the home window without ever making the setup
// window.
TEST_F(Launch, APairedDeviceAndPermissionsCompleteTheSetup) {
  pairViewer();
  settings.setBool(kLaunchedBeforeKey, true);
  launch();
  EXPECT_EQ(settings.boolValue(kSetupCompletedKey), true);
  EXPECT_FALSE(delegate->setupWindow());
  EXPECT_TRUE(homeVisible());
  EXPECT_EQ(windows.home->lastRetries, 10);
}

// The home window follows the setup window by itself one time. Later closes of a setup window that
// was opened again must leave the home window alone.
TEST_F(Launch, ClosingTheSetupWindowOpensTheHomeWindowOnce) {
  launch();
  ASSERT_TRUE(visible(delegate->setupWindow()));
  ASSERT_EQ(windows.homes, 0);
  delegate->setupWindow()->close();
  ASSERT_TRUE(waitUntil([&] { return homeVisible(); }));
  EXPECT_EQ(windows.home->shows, 1);

  // Hidden first, so that a home window seen below could only have come from the second close.
  windows.home->widget.hide();
  delegate->showSetup();
  delegate->setupWindow()->close();
  // A later turn passes without the home window.
  QCoreApplication::processEvents();
  // Waiting for a condition cannot prove that something does not happen. The second turn also runs
  // what the first may have queued.
  QCoreApplication::processEvents();
  EXPECT_FALSE(homeVisible());
  EXPECT_EQ(windows.setupContents, 1);
}

// setupDone and relaunch are the callbacks the delegate gave to the setup window's contents;
// calling them stands in for the user's buttons. The flag and the closing are checked as soon as
// the callback returns, the home window may come later.
TEST_F(Launch, DoneStoresTheSetupAndClosesTheWindow) {
  launch();
  ASSERT_TRUE(windows.setupDone);
  windows.setupDone();
  EXPECT_EQ(settings.boolValue(kSetupCompletedKey), true);
  EXPECT_FALSE(visible(delegate->setupWindow()));
  EXPECT_TRUE(waitUntil([&] { return homeVisible(); }));
  windows.relaunch();
  EXPECT_EQ(relaunches, 1);
}

TEST_F(Launch, RolesKnowEachOtherAndKeepAwakeIsTaken) {
  launch();
  ViewerService* viewer = delegate->viewer();
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->ownHostID(), delegate->host().identity()->deviceID());
  EXPECT_EQ(delegate->host().ownViewerID, viewer->identity()->deviceID());
  // Without this check, one identity shared by both roles would satisfy the two comparisons above.
  EXPECT_NE(viewer->identity()->deviceID(), delegate->host().identity()->deviceID());
  EXPECT_EQ(power.holding(kPreventUserIdleSystemSleep), 1);
  EXPECT_TRUE(delegate->host().approvePairing);
  EXPECT_TRUE(delegate->host().cancelApproval);
}

// Neither role has an identity until the keyring opens, so the exchange of IDs and the signaling
// cannot happen during the launch and must be made up for afterwards.
TEST_F(Launch, RolesLearnEachOthersIdsWhenALockedKeyringOpens) {
  // keyStore owns the object from the next line on. The reference stays good to the end of the
  // test, because the delegate and the vault are destroyed there but the store is not.
  auto* scripted = new ScriptedKeyStore;
  keyStore.reset(scripted);
  ScriptedKeyStore& keys = *scripted;
  // Locked before the vault is built and the launch runs, so that the first request for the
  // identities already meets a locked keyring.
  keys.setLocked(true);
  vault = std::make_unique<KeyVault>(keys.lend(), KeyVault::applicationAccounts());
  launch();
  ViewerService* viewer = delegate->viewer();
  ASSERT_TRUE(viewer);
  // Once the prompt is up, the keys have really been asked for. Checking earlier would find the
  // IDs empty simply because nothing had started.
  ASSERT_TRUE(waitUntil([&] { return keys.prompting(); }));
  EXPECT_FALSE(viewer->ownHostID());
  EXPECT_FALSE(delegate->host().ownViewerID);
  EXPECT_EQ(hostSignaling, nullptr);
  EXPECT_EQ(viewerSignaling, nullptr);

  keys.answerUnlock(UnlockOutcome::Unlocked);
  // The wait covers both identities, since the comparisons below read the two of them.
  ASSERT_TRUE(waitUntil([&] { return viewer->identity() && delegate->host().identity(); }));
  EXPECT_EQ(viewer->ownHostID(), delegate->host().identity()->deviceID());
  EXPECT_EQ(delegate->host().ownViewerID, viewer->identity()->deviceID());
  ASSERT_TRUE(hostSignaling && viewerSignaling);
  EXPECT_EQ(hostSignaling->starts, 1);
  EXPECT_EQ(viewerSignaling->starts, 1);
  delegate.reset();
  vault.reset();
  // First run on an unlocked keyring: both keys made and stored.
  EXPECT_EQ(keys.item("identity.v2.host")->size(), 32);
  EXPECT_EQ(keys.item("identity.v2.viewer")->size(), 32);
}

// The setting has to be stored before the launch, which is when the hold is taken.
// RolesKnowEachOtherAndKeepAwakeIsTaken leaves the setting alone and finds one hold.
TEST_F(Launch, KeepAwakeOffTakesNothing) {
  settings.setBool("keepAwake", false);
  launch();
  EXPECT_TRUE(power.held.empty());
}

// A true result from offerMove means the program is being relaunched elsewhere, so this launch
// must stop there. It has recorded itself as launched by then, but has no viewer, no approval
// hooks and no window.
TEST_F(Launch, AMoveThatRelaunchesStopsTheLaunch) {
  offerMove = [] { return true; };
  launch();
  EXPECT_EQ(settings.boolValue(kLaunchedBeforeKey), true);
  EXPECT_FALSE(delegate->viewer());
  // The host's signaling object exists already and has merely not been started: the offer comes
  // between the two steps.
  EXPECT_EQ(hostSignaling->starts, 0);
  EXPECT_FALSE(delegate->host().approvePairing);
  EXPECT_FALSE(delegate->setupWindow());
}

// SIGTERM, logout or the tray's Quit while the move is offered: the launch
// starts nothing more, and the program ends once the shutdown is done, or at
// once under a test runner.
TEST_F(Launch, AQuitWhileTheMoveIsOfferedStopsTheLaunch) {
  for (const bool immediate : {false, true}) {
    SCOPED_TRACE(immediate ? "under a test runner" : "with the orderly shutdown");
    delegate.reset();
    // The counter adds up over the rounds, and each round must end with exactly one finish.
    finishes = 0;
    windows = {};
    underTestRunner = immediate;
    // The delegate is looked up when the offer runs, inside launch(), so this reaches the new one
    // and not the one reset above.
    offerMove = [this] {
      // The offer itself returns false, which would let a launch go on. What stops this one is the
      // quit request alone.
      delegate->requestQuit();
      return false;  // the offer ended without a move
    };
    launch();
    EXPECT_FALSE(delegate->viewer());
    EXPECT_EQ(hostSignaling->starts, 0);
    EXPECT_FALSE(delegate->host().approvePairing);
    EXPECT_EQ(windows.setupContents + windows.homes + windows.viewerContents, 0);
    // Long enough for the orderly shutdown to run out. In the immediate round the program has
    // finished already, and the extra second must not finish it again.
    time.advance(1.0);
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(delegate->finished());
  }
}

// The launch is complete before each test begins, yet no window is up. With the same pairing and
// flags but no test runner, the home window would open, as the launch table shows, and disturb the
// counts.
class Windows : public AppFixture {
 protected:
  void SetUp() override {
    pairViewer();
    settings.setBool(app::kLaunchedBeforeKey, true);
    settings.setBool(app::kSetupCompletedKey, true);
    underTestRunner = true;  // nothing opens by itself
    launch();
  }
  // A new identity per call gives hosts with different IDs and genuine public keys, so two of them
  // can be told apart in the messages sent.
  PairedHost someHost(const QString& name) {
    const DeviceIdentity id = DeviceIdentity::generate();
    return PairedHost{id.deviceID(), id.publicKeyBase64(), name, ReferenceDate::fromUnixMs(0)};
  }
  // Returns as soon as the state matches, so it proves a change but not that a state lasts. To
  // check the latter, let the event loop run first.
  bool activationIs(Activation a) {
    return waitUntil([&] { return delegate->activation() == a; });
  }
};

TEST_F(Windows, TheViewerWindowIsMadeOnceAndKeepsItsPlace) {
  delegate->openViewer();
  QWidget* window = delegate->viewerWindow();
  ASSERT_TRUE(visible(window));
  EXPECT_EQ(window->windowTitle(), "Quillomere");
  EXPECT_EQ(window->size(), QSize(420, 360));
  // Moved and resized away from the initial 420 by 360, so that a window placed afresh on
  // reopening would fail the geometry check.
  window->move(window->pos() + QPoint(40, 30));
  window->resize(500, 400);
  const QRect placed = window->geometry();
  window->close();
  EXPECT_FALSE(window->isVisible());
  delegate->openViewer();
  EXPECT_EQ(delegate->viewerWindow(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->geometry(), placed);
  EXPECT_EQ(windows.viewerContents, 1);
}

TEST_F(Windows, TheSetupWindowIsTitledClosableAndFixed) {
  delegate->showSetup();
  QWidget* window = delegate->setupWindow();
  ASSERT_TRUE(visible(window));
  EXPECT_EQ(window->size(), QSize(540, 680));
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
  window->close();
  delegate->showSetup();
  EXPECT_EQ(delegate->setupWindow(), window);
  EXPECT_EQ(windows.setupContents, 1);
}

TEST_F(Windows, ChoosingAnotherComputerLeavesTheFirstSession) {
  // Signaling must be ready before a computer is chosen, so that the Connect message goes out and
  // can be read back below.
  viewerSignaling->setState(SignalingPort::State::ready("me"));
  delegate->openViewer();
  ASSERT_TRUE(windows.onConnect);
  const PairedHost first = someHost("Studio");
  const PairedHost second = someHost("Attic");
  windows.onConnect(first);
  ASSERT_EQ(windows.sessions.size(), 1u);
  ASSERT_TRUE(viewerSignaling->last<ClientMessage::Connect>());
  // Kept now, because after the second choice last() returns the newer Connect message.
  const QString firstSession = viewerSignaling->last<ClientMessage::Connect>()->session;
  EXPECT_EQ(delegate->sessionWindow(), windows.sessions[0].data());
  EXPECT_TRUE(windows.sessions[0]->widget.isVisible());

  windows.onConnect(second);
  ASSERT_EQ(windows.sessions.size(), 2u);
  // The list holds guarded pointers: the entry turns null when the window is deleted but keeps its
  // place, so the second session is at index 1.
  EXPECT_TRUE(waitUntil([&] { return windows.sessions[0].isNull(); }));  // closed and let go
  EXPECT_EQ(delegate->sessionWindow(), windows.sessions[1].data());
  EXPECT_EQ(windows.sessions[1]->host.id, second.id);
  // The first window closed before the second connection started.
  const auto connects = viewerSignaling->all<ClientMessage::Connect>();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].host, first.id);
  EXPECT_EQ(connects[1].host, second.id);
  EXPECT_EQ(delegate->viewer()->connection()->host.id, second.id);
  EXPECT_NE(connects[1].session, firstSession);
}

// Two steps are told apart here. The delegate must drop the window by the time close() returns,
// while the deletion may follow later, hence a wait and a guarded pointer that can be read after
// it.
TEST_F(Windows, AClosedSessionWindowIsLetGo) {
  delegate->openSession(someHost("Studio"));
  QPointer<FakeSessionWindow> session = windows.sessions.at(0);
  session->close();
  EXPECT_FALSE(delegate->sessionWindow());
  EXPECT_TRUE(waitUntil([&] { return session.isNull(); }));
}

TEST_F(Windows, ReopenShowsHomeOrFrontsTheFirstWindowUp) {
  delegate->reopen();
  ASSERT_TRUE(homeVisible());
  EXPECT_EQ(windows.home->shows, 1);
  // Shown already: fronted, not placed again.
  delegate->reopen();
  EXPECT_EQ(windows.home->shows, 1);

  delegate->showSetup();
  delegate->openViewer();
  QWidget* viewer = delegate->viewerWindow();
  viewer->showMinimized();
  // If reopen() ran before the window was minimized, the check after it could pass without
  // anything having been restored.
  ASSERT_TRUE(waitUntil([&] { return viewer->isMinimized(); }));
  delegate->reopen();
  EXPECT_TRUE(waitUntil([&] { return !viewer->isMinimized() && viewer->isVisible(); }));
}

TEST_F(Windows, TheApplicationIsAnAccessoryWhileNoWindowIsUp) {
  ASSERT_TRUE(activationIs(Activation::accessory));
  delegate->openViewer();
  EXPECT_TRUE(activationIs(Activation::regular));
  delegate->viewerWindow()->showMinimized();
  // The state is regular already, so the next check would pass at once. This turn gives a wrong
  // switch to accessory the chance to show.
  QCoreApplication::processEvents();
  EXPECT_TRUE(activationIs(Activation::regular));
  delegate->viewerWindow()->close();
  EXPECT_TRUE(activationIs(Activation::accessory));
  delegate->reopen();
  EXPECT_TRUE(activationIs(Activation::regular));
  windows.home->widget.close();
  EXPECT_TRUE(activationIs(Activation::accessory));
}

// The home window receives these actions as callbacks, so calling them tests the wiring to the
// delegate without a real menu.
TEST_F(Windows, TheHomeWindowGetsTheHostMenuActions) {
  delegate->showHome();
  ASSERT_TRUE(windows.homeActions.openViewer);
  windows.homeActions.openViewer();
  EXPECT_TRUE(visible(delegate->viewerWindow()));
  windows.homeActions.openSetup();
  EXPECT_TRUE(visible(delegate->setupWindow()));
  windows.homeActions.quit();
  EXPECT_EQ(finishes, 1);  // under the test runner: at once
}

// Every window is titled "Quillomere": a screen reader tells the program's own
// windows apart by their role (a window, where a plain widget window reads as
// a filler) and their description.
TEST_F(Windows, EachWindowReadsAsAWindowAndSaysWhichItIs) {
  auto readiness = std::make_shared<FakeReadiness>();
  readiness->set({true, std::nullopt, true, false});
  // The delegate made in SetUp() works with the fake windows. It goes before they are replaced,
  // and the launch below then builds on the real ones.
  delegate.reset();
  programWindows = app::makeAppWindows(
      {.settings = &settings, .permissions = &permissions, .readiness = readiness, .clock = &time});
  launch();
  delegate->showSetup();
  delegate->openViewer();
  delegate->showHome();
  ASSERT_TRUE(delegate->home());
  const DeviceIdentity id = DeviceIdentity::generate();
  delegate->openSession(
      PairedHost{id.deviceID(), id.publicKeyBase64(), "Studio", ReferenceDate::fromUnixMs(0)});
  ASSERT_TRUE(delegate->sessionWindow());

  const std::pair<QWidget*, const char*> cases[] = {
      {delegate->setupWindow(), "Setup guide"},
      {delegate->home()->window(), "Home"},
      {delegate->viewerWindow(), "Computer list"},
      {delegate->sessionWindow()->window(), "Remote session"},
  };
  for (const auto& [window, description] : cases) {
    SCOPED_TRACE(description);
    ASSERT_TRUE(window);
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(window);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->role(), QAccessible::Window);
    EXPECT_EQ(reader->text(QAccessible::Description), description);
  }
  EXPECT_EQ(delegate->setupWindow()->windowTitle(), "Quillomere");
  // Destroyed before the wait, so that no panel is left to queue another check once the pool has
  // drained.
  delegate.reset();
  QThreadPool::globalInstance()->waitForDone(30000);  // the panels' readiness checks
}

// The test-runner flag is not set here, so a quit takes the orderly way with its pause instead of
// ending at once.
class Quit : public AppFixture {
 protected:
  void SetUp() override {
    settings.setBool(app::kLaunchedBeforeKey, true);
    launch({"--login"});
  }
};

// The order is checked in two halves around the fake clock: what requestQuit() does before it
// returns, which includes the viewer's "bye", and what waits for the host's pause to pass.
TEST_F(Quit, TheHostShutsDownInOrderAndTheViewerSaysBye) {
  hostSignaling->setState(SignalingPort::State::ready("host"));
  viewerSignaling->setState(SignalingPort::State::ready("viewer"));
  const DeviceIdentity other = DeviceIdentity::generate();
  delegate->openSession(PairedHost{other.deviceID(), other.publicKeyBase64(), "Studio", {}});
  const auto connect = viewerSignaling->last<ClientMessage::Connect>();
  ASSERT_TRUE(connect);

  delegate->requestQuit();
  EXPECT_TRUE(delegate->shuttingDown());
  // The running viewer session ends with "bye" before the program does.
  const auto bye = viewerSignaling->last<ClientMessage::Bye>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->session, connect->session);
  // The host's shutdown pauses before it stops its signaling.
  EXPECT_EQ(finishes, 0);
  EXPECT_EQ(hostSignaling->stops, 0);
  // No time passes until the test advances it. These 0.3 seconds cover the pause, after which
  // signaling stops, the keep-awake hold is released and the program finishes.
  time.advance(0.3);
  EXPECT_EQ(hostSignaling->stops, 1);
  EXPECT_TRUE(power.held.empty());
  EXPECT_EQ(finishes, 1);
}

TEST_F(Quit, ASecondRequestDuringTheShutdownEndsAtOnce) {
  delegate->requestQuit();
  EXPECT_EQ(finishes, 0);
  delegate->hostMenuActions().quit();
  EXPECT_EQ(finishes, 1);
  // The first request's shutdown was still pending. Letting its time run out shows that it does
  // not finish the program a second time.
  time.advance(1.0);
  EXPECT_EQ(finishes, 1);
}

class DelegateApprovals : public AppFixture {};

// A request travels from the host's hook through the queue to the presenter, and the answer comes
// back through the callback given with it.
TEST_F(DelegateApprovals, TheHostServiceAsksThroughTheQueue) {
  launch({"--login"});
  std::vector<bool> decided;
  delegate->host().approvePairing({"Eve", "iOS"}, [&](bool allow) { decided.push_back(allow); });
  // The question is not shown within the call. Advancing by nothing runs the work that is due now.
  time.advance(Duration::zero());
  ASSERT_EQ(presenter.shown, std::vector<QString>{"Eve"});
  // Cancelling takes the question down without deciding it: Eve's callback must not run, not even
  // with a refusal.
  delegate->host().cancelApproval();
  EXPECT_EQ(presenter.dismissals, 1);
  EXPECT_TRUE(decided.empty());
  delegate->host().approvePairing({"Mallory", "iOS"}, [&](bool allow) { decided.push_back(allow); });
  time.advance(Duration::zero());
  presenter.answer(false);
  // Exactly one entry, from Mallory's refusal. It also shows that the cancelled request neither
  // blocked the queue nor received this answer.
  EXPECT_EQ(decided, std::vector<bool>{false});
}

}  // namespace
}  // namespace qm::test
