// The host menu panel over a host service with faked ports, in virtual time.
#include "host/ui/HostMenuView.h"

#include "host/HostServiceHarness.h"
#include "host/ui/HostWindowFakes.h"
#include "host/ui/PaneGuideView.h"
#include "kit/Alert.h"
#include "kit/QRCodeView.h"
#include "kit/Switch.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"
#include "platform/desktop/DesktopReadiness.h"
#include "support/AppScreens.h"
#include "support/ScriptedKeyStore.h"
#include "support/Wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cerrno>

namespace qm {
namespace {

using test::FakeHostSession;
using test::FakeKeyStatus;
using test::FakePermissions;
using test::FakeReadiness;
using test::HostHarness;
using test::ScriptedViewer;
using C = ClientMessage;
using M = ServerMessage;

const RebootReadiness kAllSet{true, std::nullopt, true, false};

// The panel in a window of its own, as the tray and the home window hold it.
class HostPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    phone.name = "Phone";
    tablet.name = "Tablet";
    tablet.platform = "iPadOS";
    h = std::make_unique<HostHarness>(std::vector<PairedViewer>{phone.entry(), tablet.entry()});
    readiness->set(kAllSet);
    actions.openViewer = [this] { calls << "viewer"; };
    actions.openSetup = [this] { calls << "setup"; };
    actions.checkForUpdates = [this] { calls << "updates"; };
    actions.openPrivacyPolicy = [this] { calls << "privacy"; };
    actions.quit = [this] { calls << "quit"; };
  }
  void TearDown() override {
    readiness->releaseAll();
    window.reset();
    // Checks still running hold the readiness port, not the panel.
    QThreadPool::globalInstance()->waitForDone(30000);
  }

  // `port`: another readiness port than the fake one.
  HostMenuView& make(bool show = true, std::shared_ptr<ReadinessPort> port = nullptr) {
    window = std::make_unique<QWidget>();
    window->setWindowTitle("Quillomere");
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    HostMenuView::Deps deps{.host = h->svc(), .permissions = permissions,
                            .readiness = port ? port : readiness};
    deps.keys = keys;
    deps.clock = &h->time;
    deps.scheduler = &h->time;
    deps.signalingProblem = signalingProblem;
    panel = new HostMenuView(deps, actions, window.get());
    layout->addWidget(panel);
    if (show) {
      window->show();
      EXPECT_TRUE(test::waitUntil([&] { return panel->readiness().has_value(); }));
    }
    return *panel;
  }

  void ready() { h->net().setState(SignalingPort::State::ready("host-device")); }
  // The service over a key vault on `store`, signed in, and the panel over
  // both, shown.
  void makeOnVault(test::ScriptedKeyStore& store) {
    h = std::make_unique<HostHarness>(std::vector<PairedViewer>{}, false);
    ASSERT_TRUE(h->signInOnVault(store.lend()));
    keys = h->vault.get();
    make();
    ready();
  }
  // A session of `v` that the viewer has reached (or not yet).
  FakeHostSession* session(const ScriptedViewer& v, const QString& id, bool connected) {
    h->receive(v.connect(h->hostID(), id, h->time.wallMs()));
    h->receive(M::SessionIce{id, {}});
    h->run();
    FakeHostSession* s = h->session(id);
    if (s && connected) {
      s->completeStart();
      s->report(PeerConnectionState::Connected);
    }
    return s;
  }

  template <class T = QWidget>
  T* child(const QString& name) const {
    return panel->findChild<T*>(name);
  }
  bool shown(const QString& name) const {
    QWidget* w = child(name);
    return w && w->isVisibleTo(panel);
  }
  QString text(const QString& name) const {
    auto* l = child<QLabel>(name);
    return l ? l->text() : QString("<no label " + name + ">");
  }
  // The visible one of the children a test looks at, by name.
  QStringList visibleParts() const {
    QStringList out;
    for (const char* name :
         {"signaling-problem", "key-store-notice", "session-notice", "permission-checklist",
          "permission-screen", "permission-input", "capture-blocked", "active-viewer", "pairing-invite",
          "pairing-code-panel", "add-device", "pairing-notice", "no-devices", "after-restart"})
      if (shown(name)) out << name;
    return out;
  }
  QStringList deviceNames() const {
    QStringList out;
    for (auto* l : panel->findChildren<QLabel*>("device-name")) out << l->accessibleName();
    return out;
  }
  QWidget* deviceRow(const ScriptedViewer& v) const { return child(QStringLiteral("device-") + v.id()); }
  void press(const QString& name) {
    auto* b = child<QAbstractButton>(name);
    ASSERT_TRUE(b) << name.toStdString();
    ASSERT_TRUE(b->isEnabled()) << name.toStdString();
    b->click();
  }
  void trigger(const QString& action) {
    auto* a = panel->findChild<QAction*>(action);
    ASSERT_TRUE(a) << action.toStdString();
    a->trigger();
  }
  void answer(const QString& id) {
    ASSERT_TRUE(panel->alert());
    ASSERT_TRUE(panel->alert()->button(id));
    panel->alert()->button(id)->click();
  }

  ScriptedViewer phone;
  ScriptedViewer tablet;
  std::unique_ptr<HostHarness> h;
  FakePermissions permissions;
  std::shared_ptr<FakeReadiness> readiness = std::make_shared<FakeReadiness>();
  KeyStoreStatus* keys = nullptr;  // set before make(): the panel shows it
  HostMenuView::Actions actions;
  QString signalingProblem;
  QStringList calls;
  std::unique_ptr<QWidget> window;
  HostMenuView* panel = nullptr;
};

// --- the panel's states, each saved as a picture

TEST_F(HostPanel, ScreensOfEveryState) {
  // Names from other devices are shown as plain text and cannot pose as
  // something else.
  tablet.name = "<b>Tablet</b>";
  h = std::make_unique<HostHarness>(std::vector<PairedViewer>{phone.entry(), tablet.entry()});
  HostMenuView& p = make();
  const QStringList always{"add-device", "after-restart"};

  // Off: signaling not started.
  EXPECT_EQ(text("status-text"), "Off");
  EXPECT_EQ(visibleParts(), always);
  EXPECT_FALSE(child("add-device")->isEnabled());
  EXPECT_EQ(deviceNames(), (QStringList{kit::isolatedName("Phone"), kit::isolatedName("<b>Tablet</b>")}));
  for (auto* l : p.findChildren<QLabel*>("device-name")) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
    // The tool tip shows the whole name, its angle brackets as they are.
    EXPECT_FALSE(l->toolTip().contains("<b>"));
  }
  test::shoot(window.get(), "panel-off");

  h->svc().startSignaling();
  h->net().setState(SignalingPort::State::connecting());
  h->run(20);
  EXPECT_EQ(text("status-text"), "Cannot reach Quillomere. Check this computer's internet connection.");
  test::shoot(window.get(), "panel-connecting");

  ready();
  EXPECT_EQ(text("status-text"), "Reachable from your paired devices");
  EXPECT_TRUE(child("add-device")->isEnabled());
  test::shoot(window.get(), "panel-reachable");

  // Pairing by code.
  press("add-device");
  ASSERT_TRUE(h->svc().pairing());
  EXPECT_EQ(visibleParts(), (QStringList{"pairing-code-panel", "after-restart"}));
  EXPECT_EQ(text("pairing-code"), h->svc().pairing()->code.display());
  EXPECT_EQ(text("pairing-expiry"), "Expires in 3:00");
  test::shoot(window.get(), "panel-pairing");
  press("pairing-cancel");
  EXPECT_FALSE(h->svc().pairing());
  EXPECT_EQ(h->net().types().last(), "pair-close");

  // A viewer on its way in, then in control.
  FakeHostSession* s = session(phone, "s1", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(visibleParts(), (QStringList{"active-viewer", "add-device", "after-restart"}));
  EXPECT_EQ(child<QLabel>("active-viewer-name")->accessibleName(), kit::isolatedName("Phone"));
  EXPECT_EQ(text("active-viewer-state"), "Connecting…");
  s->completeStart();
  s->report(PeerConnectionState::Connected);
  EXPECT_EQ(text("active-viewer-state"), "Controlling this computer");
  test::shoot(window.get(), "panel-active-viewer");

  // The desktop stopped the capture.
  s->onCaptureBlocked(true);
  EXPECT_EQ(visibleParts(), (QStringList{"capture-blocked", "active-viewer", "add-device", "after-restart"}));
  test::shoot(window.get(), "panel-capture-blocked");

  // Missing permissions push the warning aside; only the missing one is listed.
  permissions.inputGranted = false;
  h->run(2);
  EXPECT_EQ(visibleParts(), (QStringList{"permission-checklist", "permission-input", "active-viewer",
                                         "add-device", "after-restart"}));
  EXPECT_EQ(text("status-text"), "Needs permissions to share the screen");
  permissions.screenGranted = false;
  h->run(2);
  EXPECT_EQ(visibleParts(), (QStringList{"permission-checklist", "permission-screen", "permission-input",
                                         "active-viewer", "add-device", "after-restart"}));
  test::shoot(window.get(), "panel-checklist");
  permissions.screenGranted = permissions.inputGranted = true;
  h->run(2);
  EXPECT_EQ(visibleParts(), (QStringList{"capture-blocked", "active-viewer", "add-device", "after-restart"}));

  press("active-viewer-disconnect");
  EXPECT_FALSE(h->svc().active());
  EXPECT_EQ(h->net().types().last(), "bye");
  EXPECT_EQ(visibleParts(), always);

  // A paired device adds a further one.
  h->receive(tablet.invite("inv-1", h->hostID(), h->time.wallMs()));
  ASSERT_TRUE(h->svc().pairing() && h->svc().pairing()->invite);
  EXPECT_EQ(visibleParts(), (QStringList{"pairing-invite", "after-restart"}));
  EXPECT_EQ(text("pairing-invite-text"),
            kit::isolatedName("<b>Tablet</b>") + " is adding a device. It will be approved on that device.");
  EXPECT_EQ(child<QLabel>("pairing-invite-text")->textFormat(), Qt::PlainText);
  test::shoot(window.get(), "panel-invite");
  press("pairing-invite-cancel");
  EXPECT_FALSE(h->svc().pairing());
  ASSERT_TRUE(h->net().last<C::InviteEnd>());
  EXPECT_EQ(h->net().last<C::InviteEnd>()->reason, "closed");

  // A code that ran out leaves its notice until the next pairing.
  press("add-device");
  h->run(181);
  EXPECT_EQ(visibleParts(), (QStringList{"add-device", "pairing-notice", "after-restart"}));
  EXPECT_EQ(text("pairing-notice"), "This code has expired.");
  test::shoot(window.get(), "panel-code-expired");

  // The after-restart section with something to do.
  readiness->set({false, std::nullopt, false, std::nullopt});
  p.refresh();
  ASSERT_TRUE(test::waitUntil([&] {
    return p.readiness() == RebootReadiness{false, std::nullopt, false, std::nullopt};
  }));
  h->svc().forget(phone.id());
  h->svc().forget(tablet.id());
  EXPECT_EQ(visibleParts(), (QStringList{"add-device", "pairing-notice", "no-devices", "after-restart"}));
  test::shoot(window.get(), "panel-no-devices-not-ready-for-restart");

  // Disk encryption rules out the automatic login: the longest row.
  const RebootReadiness encrypted{false, std::nullopt, false, true};
  readiness->set(encrypted);
  p.refresh();
  ASSERT_TRUE(test::waitUntil([&] { return p.readiness() == encrypted; }));
  test::shoot(window.get(), "panel-disk-encryption");
}

// A stored signaling address that cannot be used: the program is off and the
// panel says why, right under the header, whatever else it shows; a start at
// login would sign in nowhere either, so "After a restart" counts it, with
// the same reason.
TEST_F(HostPanel, ABadSignalingAddressIsExplainedUnderTheHeaderAndCountsAfterARestart) {
  signalingProblem =
      "The setting signalingURL in /home/u/.config/org.quillomere.Quillomere.conf is not valid: "
      "\"ws://relay.home.example:8700/v1/ws\": ws (without TLS) is only allowed for a loopback host; use wss";
  RebootReadiness snapshot = kAllSet;
  snapshot.signalingProblem = signalingProblem;
  readiness->set(snapshot);
  permissions.inputGranted = false;
  HostMenuView& p = make();
  EXPECT_EQ(text("status-text"), "Off");
  EXPECT_EQ(visibleParts(), (QStringList{"signaling-problem", "permission-checklist", "permission-input",
                                         "add-device", "after-restart"}));
  EXPECT_EQ(text("signaling-problem-text"),
            signalingProblem +
                ".\nThis computer cannot be reached until the setting is corrected or removed and Quillomere "
                "is started again.");
  EXPECT_EQ(child<QLabel>("signaling-problem-text")->textFormat(), Qt::PlainText);

  EXPECT_EQ(child<kit::SymbolView>("after-restart-mark")->symbol(), "exclamationmark.circle");
  QWidget* row = nullptr;
  for (QWidget* r : p.findChildren<QWidget*>("readiness-row"))
    if (r->accessibleName() == "Valid signaling address") row = r;
  ASSERT_TRUE(row);
  auto* detail = row->findChild<QLabel*>("readiness-detail");
  ASSERT_TRUE(detail);
  // New rows show once the panel's layout has taken them in.
  EXPECT_TRUE(test::waitUntil([&] { return detail->isVisibleTo(&p); }));
  EXPECT_EQ(detail->text(), signalingProblem + ".");
  EXPECT_EQ(detail->textFormat(), Qt::PlainText);
  EXPECT_FALSE(row->findChild<QPushButton*>("readiness-turn-on")) << "nothing here mends it";
  test::shoot(window.get(), "panel-signaling-address-not-valid");

  // Corrected in the file: the next snapshot is good again; this run stays
  // off until it is started again.
  readiness->set(kAllSet);
  p.refresh();
  ASSERT_TRUE(test::waitUntil([&] { return p.readiness() == kAllSet; }));
  EXPECT_EQ(child<kit::SymbolView>("after-restart-mark")->symbol(), "checkmark.circle.fill");
  EXPECT_TRUE(p.findChildren<QLabel*>("readiness-detail").isEmpty());
  EXPECT_TRUE(shown("signaling-problem"));
}

// --- the clock

TEST_F(HostPanel, TheTickMovesTheClockEveryTwoSecondsWhileShown) {
  ready();
  HostMenuView& p = make();
  const QDateTime shownAt = p.now();
  press("add-device");
  EXPECT_EQ(text("pairing-expiry"), "Expires in 3:00");
  h->run(1.9);
  EXPECT_EQ(text("pairing-expiry"), "Expires in 3:00") << "between ticks the texts stand still";
  h->run(0.1);
  EXPECT_EQ(text("pairing-expiry"), "Expires in 2:58");
  EXPECT_EQ(shownAt.msecsTo(p.now()), 2000);

  // Signaling lost: "Connecting…" for 15 s, then the first tick after says so.
  h->net().setState(SignalingPort::State::connecting());
  h->run(14);
  EXPECT_EQ(text("status-text"), "Connecting…");
  h->run(2);
  EXPECT_EQ(text("status-text"), "Cannot reach Quillomere. Check this computer's internet connection.");

  // Hidden, the clock stands; shown again, it starts from the present.
  window->hide();
  const QDateTime hiddenAt = p.now();
  h->run(30);
  EXPECT_EQ(p.now(), hiddenAt);
  window->show();
  EXPECT_EQ(p.now().toMSecsSinceEpoch(), h->time.wallMs());
}

TEST_F(HostPanel, ThePermissionsAreReadOnEveryTickAndStoredOnlyWhenChanged) {
  ready();
  HostMenuView& p = make();
  EXPECT_FALSE(shown("permission-checklist"));
  permissions.screenGranted = false;
  EXPECT_FALSE(shown("permission-checklist")) << "read only on the tick";
  h->run(2);
  EXPECT_TRUE(shown("permission-screen"));
  EXPECT_FALSE(shown("permission-input"));
  EXPECT_EQ(p.permissions(), (panel::PermissionState{false, true}));

  press("permission-screen-allow");
  EXPECT_EQ(permissions.screenRequests, 1);
  EXPECT_EQ(readiness->panes, std::vector<SettingsPane>{SettingsPane::ScreenRecording});
  EXPECT_TRUE(shown("permission-screen")) << "the request itself changes nothing";
  permissions.inputGranted = false;
  h->run(2);
  press("permission-input-allow");
  EXPECT_EQ(permissions.inputRequests, 1);
  EXPECT_EQ(readiness->panes.back(), SettingsPane::Accessibility);

  permissions.screenGranted = permissions.inputGranted = true;
  const int checks = readiness->checks();
  press("checklist-check-again");
  EXPECT_FALSE(shown("permission-checklist"));
  EXPECT_TRUE(test::waitUntil([&] { return readiness->checks() == checks + 1; }));
  press("checklist-setup-guide");
  EXPECT_EQ(calls, QStringList{"setup"});
}

// --- restart readiness

TEST_F(HostPanel, TheAfterRestartSectionAppearsWithTheFirstSnapshotAndItsRowsAct) {
  readiness->set({false, false, false, std::nullopt});
  readiness->holdChecks(true);
  HostMenuView& p = make(false);
  window->show();
  EXPECT_FALSE(shown("after-restart")) << "absent until a snapshot arrives";
  ASSERT_TRUE(test::waitUntil([&] { return readiness->checks() == 1; }));
  readiness->answer(1, readiness->snapshot());
  ASSERT_TRUE(test::waitUntil([&] { return p.readiness().has_value(); }));
  readiness->holdChecks(false);
  EXPECT_TRUE(shown("after-restart"));
  EXPECT_EQ(child<kit::SymbolView>("after-restart-mark")->symbol(), "exclamationmark.circle");
  auto buttons = p.findChildren<QPushButton*>("readiness-turn-on");
  ASSERT_EQ(buttons.size(), 3);

  // The login item: registered, then a new snapshot shows it.
  buttons[0]->click();
  EXPECT_EQ(readiness->loginItemCalls, std::vector<bool>{true});
  ASSERT_TRUE(test::waitUntil([&] { return p.readiness()->openAtLogin; }));
  buttons = p.findChildren<QPushButton*>("readiness-turn-on");
  ASSERT_EQ(buttons.size(), 2);
  // Power failure: in the background, then a new snapshot.
  buttons[0]->click();
  ASSERT_TRUE(test::waitUntil([&] { return p.readiness()->restartAfterPowerFailure == true; }));
  EXPECT_EQ(readiness->powerFailureCalls, 1);
  // Automatic login: the desktop's users settings.
  buttons = p.findChildren<QPushButton*>("readiness-turn-on");
  ASSERT_EQ(buttons.size(), 1);
  buttons[0]->click();
  EXPECT_EQ(readiness->panes, std::vector<SettingsPane>{SettingsPane::UsersAndGroups});
  readiness->set({true, true, true, false});
  p.refresh();
  ASSERT_TRUE(test::waitUntil([&] { return p.readiness()->automaticLogin; }));
  EXPECT_EQ(child<kit::SymbolView>("after-restart-mark")->symbol(), "checkmark.circle.fill");
  EXPECT_TRUE(p.findChildren<QPushButton*>("readiness-turn-on").isEmpty());
  test::shoot(window.get(), "panel-ready-for-restart");

  // The tick never takes a snapshot; showing the panel again does.
  const int checks = readiness->checks();
  h->run(10);
  EXPECT_EQ(readiness->checks(), checks);
  window->hide();
  window->show();
  EXPECT_TRUE(test::waitUntil([&] { return readiness->checks() == checks + 1; }));
}

// On every desktop each button that sends the user to a settings window
// does something visible: the desktop's settings program starts, or, where
// the desktop has none, the panel shows the file to change and its lines;
// where neither applies, the button is not there. The real Linux readiness,
// over fixture files of display managers.
TEST_F(HostPanel, SettingsButtonsOpenAWindowOrShowWhatToChange) {
  QTemporaryDir tmp;
  {
    QFile mounts(tmp.filePath("mountinfo"));  // the root file system not encrypted
    ASSERT_TRUE(mounts.open(QIODevice::WriteOnly));
    mounts.write("28 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  }
  const QString fixtures = QStringLiteral(QM_APP_FIXTURES) + "/dm/";
  struct Case {
    const char* name;
    const char* desktop;
    const char* displayManager;  // a fixture root
    // What "Turn on" of automatic login does: starts this program, shows
    // this file, or (both empty) is not there.
    QString program;
    QString file;
  };
  const Case cases[] = {
      {"kde", "KDE", "lightdm-commented", "/usr/bin/systemsettings", {}},
      {"xfce", "XFCE", "lightdm-commented", {}, "/etc/lightdm/lightdm.conf"},
      {"mate", "MATE", "gdm-commented", {}, "/etc/gdm3/daemon.conf"},
      {"unknown-manager", "XFCE", "unnamed-manager", {}, {}},
  };
  QStringList started;
  auto readinessOf = [&](const Case& c) {
    desktop::DesktopReadiness::Options options;
    options.configHome = tmp.filePath("config");
    options.applicationId = "org.example.Test";
    options.program = "/opt/quillomere/quillomere";
    options.root = fixtures + c.displayManager;
    options.mountInfo = tmp.filePath("mountinfo");
    options.sysRoot = tmp.filePath("sys");
    options.currentDesktop = c.desktop;
    options.userName = "alice";
    options.installed = [](const QString&) { return true; };
    options.launch = [&](const QString& program, const QStringList&) {
      started << program;
      return true;
    };
    return std::make_shared<desktop::DesktopReadiness>(options);
  };
  ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    started.clear();
    permissions.screenGranted = permissions.inputGranted = false;
    HostMenuView& p = make(true, readinessOf(c));

    // The permissions: no desktop has a window for them, so "Allow" shows
    // the X server's file with the extension to turn on.
    for (const char* row : {"permission-screen", "permission-input"}) {
      SCOPED_TRACE(row);
      auto* guide = child(row)->findChild<PaneGuideView*>();
      ASSERT_TRUE(guide);
      EXPECT_FALSE(guide->isVisibleTo(&p));
      press(QString::fromLatin1(row) + "-allow");
      EXPECT_TRUE(guide->isVisibleTo(&p));
      EXPECT_EQ(guide->guide().file, "/etc/X11/xorg.conf");
      EXPECT_TRUE(guide->instruction().contains("/etc/X11/xorg.conf"));
      EXPECT_TRUE(guide->lines().contains("\"MIT-SHM\" \"Enable\""));
      EXPECT_TRUE(guide->lines().contains("\"XTEST\" \"Enable\""));
    }
    test::shoot(window.get(), QStringLiteral("panel-permissions-%1").arg(c.name));
    EXPECT_EQ(started, QStringList{});

    // Automatic login.
    QWidget* row = nullptr;
    for (QWidget* r : p.findChildren<QWidget*>("readiness-row"))
      if (r->accessibleName() == "Log in automatically") row = r;
    ASSERT_TRUE(row);
    auto* turnOn = row->findChild<QPushButton*>("readiness-turn-on");
    if (c.program.isEmpty() && c.file.isEmpty()) {
      EXPECT_FALSE(turnOn);
    } else {
      ASSERT_TRUE(turnOn);
      turnOn->click();
      auto* guide = row->findChild<PaneGuideView*>();
      ASSERT_TRUE(guide);
      EXPECT_EQ(started, c.program.isEmpty() ? QStringList{} : QStringList{c.program});
      EXPECT_EQ(guide->isVisibleTo(&p), !c.file.isEmpty());
      if (!c.file.isEmpty()) {
        EXPECT_EQ(guide->guide().file, c.file);
        EXPECT_TRUE(guide->lines().contains("alice"));
      }
    }
    test::shoot(window.get(), QStringLiteral("panel-automatic-login-%1").arg(c.name));
  }

  // A blocked capture: the permission is there, so only a window would
  // help, and no desktop has one.
  permissions.screenGranted = permissions.inputGranted = true;
  make(true, readinessOf(cases[0]));
  FakeHostSession* s = session(phone, "s1", true);
  ASSERT_TRUE(s);
  s->onCaptureBlocked(true);
  EXPECT_TRUE(shown("capture-blocked"));
  EXPECT_FALSE(shown("capture-blocked-open-settings"));
  test::shoot(window.get(), "panel-capture-blocked-linux");
}

// Where nothing applies, the buttons are not there.
TEST_F(HostPanel, NoSettingsButtonWhereNothingApplies) {
  for (auto pane : {SettingsPane::ScreenRecording, SettingsPane::Accessibility, SettingsPane::UsersAndGroups})
    readiness->guides[pane] = {};
  readiness->set({true, std::nullopt, false, false});
  permissions.screenGranted = permissions.inputGranted = false;
  ready();
  HostMenuView& p = make();
  EXPECT_TRUE(shown("permission-screen"));
  EXPECT_TRUE(shown("permission-input"));
  EXPECT_FALSE(shown("permission-screen-allow"));
  EXPECT_FALSE(shown("permission-input-allow"));
  EXPECT_TRUE(shown("after-restart"));
  EXPECT_TRUE(p.findChildren<QPushButton*>("readiness-turn-on").isEmpty());
}

// What keeps this computer from being reached, with what to do about it:
// a keyring to unlock, keys that could not be read, a Wayland session.
TEST_F(HostPanel, TheKeyringAndTheSessionSayWhatStandsInTheWay) {
  FakeKeyStatus status;
  keys = &status;
  status.set(KeyStoreState::Loading);
  // Nothing read yet: an empty list is no news about the paired devices.
  // The stored key does not decode: the identity is a temporary one, which
  // is what keys that could not be read are said for.
  h = std::make_unique<HostHarness>(std::vector<PairedViewer>{}, false);
  h->store.items[DeviceIdentity::accountName(DeviceIdentity::Role::Host)] = "not a key";
  h->build();
  ASSERT_TRUE(h->svc().identityTemporary());
  make();
  EXPECT_EQ(text("status-text"), "Waiting for the keyring…");
  EXPECT_EQ(visibleParts(), (QStringList{"add-device", "after-restart"}));
  test::shoot(window.get(), "panel-keyring-waiting");

  // Its own prompt is up: the button waits for it.
  status.set(KeyStoreState::Locked, true);
  EXPECT_EQ(text("status-text"), "The keyring is locked");
  EXPECT_EQ(visibleParts(), (QStringList{"key-store-notice", "add-device", "after-restart"}));
  EXPECT_EQ(text("key-store-notice-title"), "The keyring is locked");
  EXPECT_EQ(
      text("key-store-notice-text"),
      "Quillomere keeps this computer's keys in the desktop's keyring. Until someone unlocks it with its "
      "password, your devices cannot reach this computer.");
  EXPECT_FALSE(child<QPushButton>("key-store-notice-action")->isEnabled());
  status.set(KeyStoreState::Locked, false);
  EXPECT_EQ(child<QPushButton>("key-store-notice-action")->text(), "Unlock Keyring…");
  test::shoot(window.get(), "panel-keyring-locked");
  press("key-store-notice-action");
  EXPECT_EQ(status.unlocks, 1);

  // No keyring yet (a new account): the keyring's own prompt makes one.
  status.set(KeyStoreState::NoKeyring, false);
  EXPECT_EQ(text("status-text"), "No keyring yet");
  EXPECT_EQ(visibleParts(), (QStringList{"key-store-notice", "add-device", "after-restart"}));
  EXPECT_EQ(text("key-store-notice-title"), "No keyring yet");
  EXPECT_EQ(text("key-store-notice-text"),
            "Quillomere keeps this computer's keys in the desktop's keyring, which has not been created yet. "
            "Until someone creates it with a password, your devices cannot reach this computer.");
  EXPECT_EQ(child<QPushButton>("key-store-notice-action")->text(), "Create Keyring…");
  test::shoot(window.get(), "panel-no-keyring");
  press("key-store-notice-action");
  EXPECT_EQ(status.unlocks, 2);

  // The desktop made its keyring at this login and offers it from the next
  // one: nothing to press.
  status.set(KeyStoreState::KeyringAtNextLogin, false);
  EXPECT_EQ(text("status-text"), "The keyring is available after the next login");
  EXPECT_EQ(visibleParts(), (QStringList{"key-store-notice", "add-device", "after-restart"}));
  EXPECT_EQ(text("key-store-notice-title"), "Log out and in again");
  EXPECT_EQ(text("key-store-notice-text"),
            "The desktop's keyring was made at this login and is available to Quillomere only after you log "
            "out and log in again. Until then, your devices cannot reach this computer.");
  EXPECT_FALSE(child<QPushButton>("key-store-notice-action")->isVisibleTo(panel));
  test::shoot(window.get(), "panel-keyring-at-next-login");

  // Given up on: signed in with a temporary identity, which no paired device
  // knows, and told so.
  status.set(KeyStoreState::Failed);
  ready();
  EXPECT_EQ(text("status-text"), "Cannot read this computer's keys");
  EXPECT_EQ(visibleParts(), (QStringList{"key-store-notice", "add-device", "no-devices", "after-restart"}));
  EXPECT_EQ(text("key-store-notice-title"), "Cannot read this computer's keys");
  EXPECT_FALSE(child<QPushButton>("key-store-notice-action")->isVisibleTo(panel));
  test::shoot(window.get(), "panel-keys-failed");

  // A Wayland session, with a permission missing too, under the stored
  // identity: the session is what to fix, the permissions would not help.
  window.reset();
  h = std::make_unique<HostHarness>();
  status.set(KeyStoreState::Ready);
  permissions.x11Session = false;
  permissions.inputGranted = false;
  make();
  ready();
  h->run(2);
  EXPECT_EQ(text("status-text"), "This computer needs an X11 session to be shared");
  EXPECT_EQ(visibleParts(), (QStringList{"session-notice", "add-device", "no-devices", "after-restart"}));
  EXPECT_EQ(text("session-notice-title"), "Log in with an X11 session");
  EXPECT_EQ(
      text("session-notice-text"),
      "This computer runs a Wayland session, which Quillomere cannot share. Log out, choose the X11 "
      "session on the login screen (in GNOME: the gear button, then “GNOME on Xorg”), and log in again.");
  test::shoot(window.get(), "panel-wayland");
}

// A stored list of paired devices that could not be read is said above the
// devices; a device paired since is listed under it, or, while its pairing
// cannot be stored, the panel says so and the device is not told it is
// paired.
TEST_F(HostPanel, APairedListThatCouldNotBeReadIsSaidAndPairingsSinceAreNotLost) {
  const QString account = QString::fromLatin1(PairedViewer::kAccount);
  struct Case {
    const char* name;
    std::function<void(test::ScriptedKeyStore&)> spoil;
    const char* text;
    bool storable;  // a pairing made since can be stored
  };
  const std::vector<Case> cases = {
      {"damaged", [&](test::ScriptedKeyStore& s) { s.put(account, "[{\"id\":"); },
       "The saved list of devices that may control this computer is damaged. Quillomere kept a copy of it "
       "and started a new list: pair your devices again.",
       true},
      {"unavailable", [&](test::ScriptedKeyStore& s) { s.failReadsOf(account, -13); },
       "The saved list of devices that may control this computer could not be read, so the devices paired "
       "earlier are not shown and cannot connect. Devices paired now are not saved either. Open Quillomere "
       "again to try once more.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedKeyStore store;
    c.spoil(store);
    h = std::make_unique<HostHarness>(std::vector<PairedViewer>{}, false);
    ASSERT_TRUE(h->signInOnVault(store.lend()));
    make();
    ready();
    ASSERT_TRUE(test::waitUntil([&] { return shown("paired-list-notice"); }));
    EXPECT_EQ(text("paired-list-notice-title"), "The paired devices could not be read");
    EXPECT_EQ(text("paired-list-notice-text"), c.text);
    test::shoot(window.get(), QStringLiteral("panel-paired-list-%1").arg(c.name));

    press("add-device");
    h->receive(phone.pairRequest("r1", h->svc().pairing()->code));
    ASSERT_TRUE(h->until([&] { return !h->approvals.empty(); }));
    h->approvals[0].second(true);
    if (c.storable) {
      ASSERT_TRUE(test::waitUntil([&] { return h->net().last<C::PairAccept>().has_value(); }));
      h->run();
      EXPECT_EQ(deviceNames(), QStringList{kit::isolatedName("Phone")});
      EXPECT_TRUE(shown("paired-list-notice"));
      EXPECT_EQ(store.item(paired_list_detail::asideAccount(account, "[{\"id\":")), "[{\"id\":");
      test::shoot(window.get(), QStringLiteral("panel-paired-list-%1-paired-since").arg(c.name));
    } else {
      h->run();
      EXPECT_FALSE(h->net().last<C::PairAccept>());
      EXPECT_EQ(text("pairing-notice"), "Saving the pairing with Phone…");
      test::shoot(window.get(), QStringLiteral("panel-paired-list-%1-pairing-not-saved").arg(c.name));
      h->time.advance(HostService::kPairingSaveLimit);
      h->run();
      EXPECT_EQ(h->net().last<C::PairReject>()->request, "r1");
      EXPECT_EQ(text("pairing-notice"),
                "Phone was not paired: the pairing could not be saved because the paired devices could not be "
                "read. Open Quillomere again and pair again.");
      EXPECT_TRUE(deviceNames().isEmpty());
      test::shoot(window.get(), QStringLiteral("panel-paired-list-%1-pairing-refused").arg(c.name));
    }
    window.reset();
    h.reset();
  }
}

// Keys that could not be read are said where this computer's identity is a
// temporary one, and a paired list that could not be read in its own box:
// each says what failed, and only that.
TEST_F(HostPanel, TheKeyStoresBoxSaysATemporaryIdentityAndTheListsBoxTheList) {
  const QString identity = DeviceIdentity::accountName(DeviceIdentity::Role::Host);
  const QString list = QString::fromLatin1(PairedViewer::kAccount);
  struct Case {
    const char* name;
    std::function<void(test::ScriptedKeyStore&)> spoil;
    KeyStoreState state;
    bool temporary;
    bool listNotice;
  };
  auto failing = [](QStringList accounts) {
    return [accounts](test::ScriptedKeyStore& s) {
      for (const QString& account : accounts) s.failReadsOf(account, -13);
    };
  };
  const std::vector<Case> cases = {
      {"list-failed", failing({list}), KeyStoreState::Failed, false, true},
      {"identity-failed", failing({identity}), KeyStoreState::Failed, true, false},
      {"both-failed", failing({identity, list}), KeyStoreState::Failed, true, true},
      {"identity-damaged", [&](test::ScriptedKeyStore& s) { s.put(identity, "not a key"); },
       KeyStoreState::Ready, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedKeyStore store;
    c.spoil(store);
    makeOnVault(store);
    ASSERT_TRUE(test::waitUntil([&] {
      h->run();
      return h->vault->state() == c.state && h->svc().identity() &&
             shown("paired-list-notice") == c.listNotice;
    }));
    EXPECT_EQ(h->svc().identityTemporary(), c.temporary);
    EXPECT_EQ(shown("key-store-notice"), c.temporary);
    // Signed in all the same, but under a temporary identity no paired
    // device can reach this computer; no device is added with an identity
    // the next start will not have, and the box says why.
    ASSERT_TRUE(h->svc().signaling().isReady());
    EXPECT_EQ(text("status-text"),
              c.temporary ? "Cannot read this computer's keys" : "Reachable from your paired devices");
    EXPECT_EQ(child<QPushButton>("add-device")->isEnabled(), !c.temporary);
    if (c.temporary) {
      EXPECT_EQ(text("key-store-notice-title"), "Cannot read this computer's keys");
      EXPECT_EQ(text("key-store-notice-text"),
                "This computer's keys could not be read, so it uses a temporary identity that your paired "
                "devices do not know. No device can be added meanwhile: it would not know this computer "
                "after a restart. Open Quillomere again to try once more.");
    }
    if (c.listNotice) EXPECT_EQ(text("paired-list-notice-title"), "The paired devices could not be read");
    test::shoot(window.get(), QStringLiteral("panel-keys-%1").arg(c.name));
    window.reset();
    h.reset();
    keys = nullptr;
  }
}

TEST_F(HostPanel, AfterAnAutomaticLoginTheKeysCanMoveOutOfTheKeyring) {
  FakeKeyStatus status;
  keys = &status;
  readiness->set({true, std::nullopt, true, std::nullopt});
  HostMenuView& p = make();
  auto rows = [&] {
    QStringList out;
    for (auto* row : p.findChildren<QWidget*>("readiness-row")) out << row->accessibleName();
    return out;
  };
  EXPECT_EQ(rows(), (QStringList{"Open Quillomere at login", "Log in automatically",
                                 "Keys available after an automatic login"}));
  EXPECT_EQ(child<kit::SymbolView>("after-restart-mark")->symbol(), "exclamationmark.circle");
  test::shoot(window.get(), "panel-keys-in-keyring-after-restart");

  auto turnOn = [&] {
    const auto buttons = p.findChildren<QPushButton*>("readiness-turn-on");
    ASSERT_EQ(buttons.size(), 1);
    buttons[0]->click();
    ASSERT_TRUE(p.alert());
  };
  turnOn();
  EXPECT_EQ(p.alert()->objectName(), "keys-to-files-alert");
  EXPECT_EQ(p.alert()->messageLabel()->text(), "Keep Quillomere's keys in its own files?");
  test::shoot(p.alert(), "panel-keys-to-files");
  answer("cancel");
  EXPECT_TRUE(status.moves.empty());

  // Not moved: said so, with the real reason; nothing else changes.
  const std::pair<const char*, const char*> failures[] = {
      {"the keyring is locked", "The keyring is locked. They stay in the keyring."},
      {"no answer in time", "No answer in time. They stay in the keyring."},
  };
  for (const auto& [why, informative] : failures) {
    SCOPED_TRACE(why);
    turnOn();
    answer("move");
    ASSERT_FALSE(status.moves.empty());
    status.moves.back()(false, why);
    ASSERT_TRUE(p.alert());
    EXPECT_EQ(p.alert()->objectName(), "keys-not-moved-alert");
    EXPECT_EQ(p.alert()->messageLabel()->text(), "The keys were not moved");
    EXPECT_EQ(p.alert()->informativeLabel()->text(), informative);
    test::shoot(p.alert(), "panel-keys-not-moved");
    answer("ok");
  }

  turnOn();
  answer("move");
  status.set(KeyStoreState::Ready, false, KeyPlace::Files);
  status.moves.back()(true, {});
  EXPECT_TRUE(p.findChildren<QPushButton*>("readiness-turn-on").isEmpty());
  EXPECT_EQ(child<kit::SymbolView>("after-restart-mark")->symbol(), "checkmark.circle.fill");
  test::shoot(window.get(), "panel-keys-in-files-after-restart");
}

TEST_F(HostPanel, AnOlderReadinessAnswerNeverReplacesANewerOne) {
  const RebootReadiness older{false, std::nullopt, false, std::nullopt};
  const RebootReadiness newer{true, std::nullopt, true, false};
  // Which of two overlapping checks finishes first.
  for (bool newerFirst : {true, false}) {
    SCOPED_TRACE(newerFirst ? "the later check finishes first" : "in order");
    readiness = std::make_shared<FakeReadiness>();
    readiness->holdChecks(true);
    HostMenuView& p = make(false);
    int stored = 0;
    QObject::connect(&p, &HostMenuView::readinessChanged, [&] { ++stored; });
    window->show();  // check 1
    ASSERT_TRUE(test::waitUntil([&] { return readiness->checks() == 1; }));
    p.refresh();  // check 2, the newer
    ASSERT_TRUE(test::waitUntil([&] { return readiness->checks() == 2; }));
    if (newerFirst) {
      readiness->answer(2, newer);
      ASSERT_TRUE(test::waitUntil([&] { return p.readiness() == newer; }));
      readiness->answer(1, older);
    } else {
      readiness->answer(1, older);
      ASSERT_TRUE(test::waitUntil([&] { return p.readiness() == older; }));
      readiness->answer(2, newer);
    }
    // Both checks are over and their answers delivered.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    QApplication::processEvents();
    EXPECT_EQ(p.readiness(), newer);
    EXPECT_EQ(stored, newerFirst ? 1 : 2);
    readiness->releaseAll();
  }
}

// --- pairing and devices

TEST_F(HostPanel, TheQrCodeOnScreenReadsBackAsThePairingAddress) {
  const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
  ASSERT_FALSE(zbarimg.isEmpty());
  ready();
  make();
  press("add-device");
  const QString url = h->svc().pairing()->code.url(h->hostID()).toString(QUrl::FullyEncoded);
  EXPECT_EQ(child<kit::QRCodeView>("pairing-qr")->text(), url);
  const QString picture = test::shoot(window.get(), "panel-qr");
  ASSERT_FALSE(picture.isEmpty());
  QProcess zbar;
  zbar.start(zbarimg, {"--raw", "-q", picture});
  ASSERT_TRUE(zbar.waitForFinished(30000));
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), url);
}

TEST_F(HostPanel, AddDeviceOnlyWhileReachableAndNoPairingIsOpen) {
  make();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool shown;
    bool enabled;
  };
  const Step steps[] = {
      {"stopped", [] {}, true, false},
      {"connecting", [&] { h->net().setState(SignalingPort::State::connecting()); }, true, false},
      {"ready", [&] { ready(); }, true, true},
      {"pairing open", [&] { press("add-device"); }, false, true},
      {"pairing closed", [&] { h->svc().closePairing(QStringLiteral("closed")); }, true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(shown("add-device"), s.shown);
    EXPECT_EQ(child("add-device")->isEnabled(), s.enabled);
  }
}

TEST_F(HostPanel, DevicesListedWithPlatformAndLastConnection) {
  ready();
  make();
  EXPECT_FALSE(shown("no-devices"));
  auto symbolOf = [&](const ScriptedViewer& v) {
    return deviceRow(v)->findChild<kit::SymbolView*>("device-symbol")->symbol();
  };
  auto lastOf = [&](const ScriptedViewer& v) {
    return deviceRow(v)->findChild<QLabel*>("device-last-connected")->text();
  };
  EXPECT_EQ(symbolOf(phone), "iphone");
  EXPECT_EQ(symbolOf(tablet), "ipad");
  EXPECT_EQ(lastOf(phone), "Never connected");
  EXPECT_EQ(deviceRow(phone)->findChild<QToolButton*>("device-remove")->toolTip(), "Remove this device");

  // A session updates the time, which ages with the clock.
  session(phone, "s1", true);
  EXPECT_TRUE(lastOf(phone).startsWith("Last connected ")) << lastOf(phone).toStdString();
  h->run(300);
  EXPECT_EQ(lastOf(phone), "Last connected 5 minutes ago");
  EXPECT_EQ(lastOf(tablet), "Never connected");
}

TEST_F(HostPanel, RemovingADeviceAsksFirstAndSaysWhenItsSessionWillEnd) {
  ready();
  make();
  session(phone, "s1", false);  // still being set up: counts as connected

  struct Case {
    const ScriptedViewer* device;
    const char* informative;
  };
  const Case cases[] = {
      {&tablet, "It will not be able to connect to this computer again until it is added here."},
      {&phone,
       "It is connected right now and the session will end. It will not be able to connect to this computer "
       "again until it is added here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device->name.toStdString());
    auto* remove = deviceRow(*c.device)->findChild<QToolButton*>("device-remove");
    const auto paired = h->svc().viewers().size();
    remove->click();
    ASSERT_TRUE(panel->alert());
    EXPECT_EQ(panel->alert()->messageLabel()->text(), "Remove “" + kit::isolatedName(c.device->name) + "”?");
    EXPECT_EQ(panel->alert()->informativeLabel()->text(), c.informative);
    test::shoot(panel->alert(), QStringLiteral("panel-remove-") + c.device->name.toLower());
    answer("cancel");
    EXPECT_EQ(h->svc().viewers().size(), paired) << "declined: still paired";
    EXPECT_TRUE(h->svc().active());

    remove->click();
    answer("remove");
    EXPECT_FALSE(deviceRow(*c.device));
  }
  EXPECT_TRUE(h->svc().viewers().isEmpty());
  EXPECT_FALSE(h->svc().active()) << "the connected device's session ended";
  EXPECT_TRUE(shown("no-devices"));
}

// A removal the key store does not take is said above the devices, naming
// the device and why, until the store has it. A keyring locked meanwhile
// keeps no device from reaching this computer, and the panel says only what
// it holds back.
TEST_F(HostPanel, ARemovalTheKeyStoreDoesNotTakeIsSaidUntilItIsSaved) {
  struct Case {
    const char* name;
    std::function<void(test::ScriptedKeyStore&, bool)> spoil;  // true: spoil, false: mend
    std::vector<const ScriptedViewer*> removed;
    bool prompts;
    QString title;
    QString text;
    QString keyNotice;  // empty: none
  };
  const std::vector<Case> cases = {
      {"locked",
       [](test::ScriptedKeyStore& s, bool on) { s.setLocked(on); },
       {&phone},
       true,
       "Not saved yet: removing “" + kit::isolatedName("Phone") + "”",
       "The keyring is locked. Quillomere saves the change as soon as it can. Until then the device stays "
       "removed, even after Quillomere is opened again.",
       "Quillomere keeps this computer's keys in the desktop's keyring. Your devices can reach this "
       "computer, but devices removed or added are saved only once someone unlocks it with its password."},
      {"disk-full",
       [](test::ScriptedKeyStore& s, bool on) { s.failWrites(on ? std::optional(-ENOSPC) : std::nullopt); },
       {&phone, &tablet},
       false,
       "Not saved yet: removing “" + kit::isolatedName("Phone") + "” and “" + kit::isolatedName("Tablet") +
           "”",
       "The disk is full. Quillomere saves the changes as soon as it can. Until then the devices stay "
       "removed, even after Quillomere is opened again.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedKeyStore store;
    MemoryStore earlier;
    DeviceIdentity::load(DeviceIdentity::Role::Host, earlier);
    PairedList<PairedViewer> list(earlier);
    list.upsert(phone.entry());
    list.upsert(tablet.entry());
    for (auto it = earlier.items.cbegin(); it != earlier.items.cend(); ++it) store.put(it.key(), it.value());
    makeOnVault(store);
    // Connected while the keyring was open; its time is stored.
    session(tablet, "s1", true);
    ASSERT_TRUE(test::waitUntil([&] { return h->vault->isStored(PairedViewer::kAccount); }));

    c.spoil(store, true);
    for (const ScriptedViewer* device : c.removed) {
      deviceRow(*device)->findChild<QToolButton*>("device-remove")->click();
      answer("remove");
    }
    // The keyring's own prompt, once: dismissed.
    if (c.prompts) {
      ASSERT_TRUE(test::waitUntil([&] { return store.prompting(); }));
      store.answerUnlock(UnlockOutcome::Dismissed);
    }
    ASSERT_TRUE(test::waitUntil([&] {
      return shown("unsaved-changes-notice") && text("unsaved-changes-notice-title") == c.title &&
             shown("key-store-notice") == !c.keyNotice.isEmpty();
    }));
    EXPECT_EQ(text("unsaved-changes-notice-text"), c.text);
    EXPECT_FALSE(shown("unsaved-changes-notice-action"));
    const bool tabletStays = c.removed.size() == 1;
    EXPECT_EQ(shown("active-viewer"), tabletStays);
    EXPECT_EQ(text("status-text"), "Reachable from your paired devices");
    EXPECT_EQ(shown("key-store-notice"), !c.keyNotice.isEmpty());
    if (!c.keyNotice.isEmpty()) {
      EXPECT_EQ(text("key-store-notice-title"), "The keyring is locked");
      EXPECT_EQ(text("key-store-notice-text"), c.keyNotice);
      EXPECT_EQ(child<QPushButton>("key-store-notice-action")->text(), "Unlock Keyring…");
    }
    test::shoot(window.get(), QStringLiteral("panel-unsaved-%1").arg(c.name));

    c.spoil(store, false);
    ASSERT_TRUE(test::waitUntil([&] { return !shown("unsaved-changes-notice"); }));
    for (const ScriptedViewer* device : c.removed)
      EXPECT_FALSE(store.item(PairedViewer::kAccount)->contains(device->id().toUtf8()));
    window.reset();
    keys = nullptr;
    h.reset();
  }
}

// --- keep-awake and the footer

TEST_F(HostPanel, KeepAwakeFollowsTheServiceBothWays) {
  make();
  auto* awake = child<kit::Switch>("keep-awake");
  EXPECT_TRUE(awake->isChecked());
  awake->click();
  EXPECT_FALSE(h->svc().keepAwake());
  EXPECT_EQ(h->settings->boolValue("keepAwake"), false);
  awake->click();
  EXPECT_TRUE(h->svc().keepAwake());
  h->svc().setKeepAwake(false);  // from the setup window, say
  EXPECT_FALSE(awake->isChecked());
}

TEST_F(HostPanel, TheFooterMenu) {
  QCoreApplication::setApplicationVersion("1.4.2");
  make();
  EXPECT_EQ(panel->findChild<QAction*>("menu-version")->text(), "Quillomere 1.4.2");
  EXPECT_FALSE(panel->findChild<QAction*>("menu-version")->isEnabled());
  QStringList texts;
  for (QAction* a : child<QToolButton>("more-menu")->menu()->actions())
    texts << (a->isSeparator() ? "—" : a->text());
  EXPECT_EQ(texts, (QStringList{"Setup Guide…", "Check for Updates…", "Privacy Policy", "—",
                                "Quit Quillomere", "—", "Quillomere 1.4.2"}));

  press("connect-to-a-mac");
  trigger("menu-setup-guide");
  trigger("menu-check-for-updates");
  trigger("menu-privacy-policy");
  EXPECT_EQ(calls, (QStringList{"viewer", "setup", "updates", "privacy"}));

  // Quitting is confirmed.
  trigger("menu-quit");
  ASSERT_TRUE(panel->alert());
  EXPECT_EQ(panel->alert()->messageLabel()->text(), "Quit Quillomere?");
  EXPECT_EQ(panel->alert()->informativeLabel()->text(),
            "Your devices cannot reach this computer until Quillomere is opened again.");
  test::shoot(panel->alert(), "panel-quit");
  answer("cancel");
  EXPECT_FALSE(calls.contains("quit"));
  trigger("menu-quit");
  panel->alert()->reject();  // closed without an answer
  EXPECT_FALSE(calls.contains("quit"));
  trigger("menu-quit");
  answer("quit");
  EXPECT_EQ(calls.count("quit"), 1);

  QCoreApplication::setApplicationVersion("");
  HostMenuView bare({.host = h->svc(), .permissions = permissions, .readiness = readiness}, {});
  EXPECT_EQ(bare.findChild<QAction*>("menu-version")->text(), "Quillomere ");
}

}  // namespace
}  // namespace qm
