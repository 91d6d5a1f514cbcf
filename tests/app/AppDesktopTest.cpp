// The application on a real X server (the test's Xvfb with a window
// manager): the program itself with and without a tray, one instance per data
// directory, its orderly end on SIGTERM; and pictures of the tray icon, its
// panel and the approval alert as the server shows them.
#include "AgentProcess.h"
#include "SignalRelay.h"
#include "XWindowTree.h"
#include "app/ApprovalAlert.h"
#include "app/LaunchPolicy.h"
#include "app/TrayIcon.h"
#include "app/TrayIconLook.h"
#include "app/TrayPanel.h"
#include "core/Settings.h"
#include "core/SignalingAddress.h"
#include "host/FakePowerPort.h"
#include "host/ui/HostMenuView.h"
#include "kit/Alert.h"
#include "kit/Colors.h"
#include "support/FakeSignaling.h"
#include "support/Screenshot.h"
#include "support/Wait.h"
#include "support/XKeyboard.h"
#include "support/XPointer.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

namespace qm::test {
namespace {

// Something is drawn there: more than the one colour of a background.
bool drawn(const QImage& image) {
  if (image.isNull()) return false;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != first) return true;
  return false;
}

// The screen shows our tray icon in that state at `where`: the badge's fill,
// left of the symbol, is the icon's own colour there.
bool showsIcon(const QRect& where, bool active) {
  if (where.isEmpty()) return false;
  const QImage shown = grabScreen(where);
  const QImage icon = app::trayIconImage(active, where.height(), kit::color::accent(nullptr));
  if (shown.isNull() || shown.size() != icon.size()) return false;
  const QPoint probe(3, icon.height() / 2);
  const QColor a = shown.pixelColor(probe), b = icon.pixelColor(probe);
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
         std::abs(a.blue() - b.blue()) <= 2;
}

// An XEmbed tray at the top right of the screen, as a desktop panel has it.
class Trayer {
 public:
  Trayer() {
    process_.setProgram("trayer");
    process_.setArguments({"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                           "--SetDockType", "true", "--transparent", "false", "--tint", "0x303030"});
    process_.start();
  }
  ~Trayer() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  bool started(XWindowTree& x) {
    return process_.waitForStarted(10000) && waitUntil([&] { return x.trayManaged(); }, 15000);
  }
  qint64 pid() const { return process_.processId(); }

 private:
  QProcess process_;
};

// One user's program: its own home and XDG directories, signaling through the
// test's relay on the loopback interface.
class Home {
 public:
  explicit Home(const QUrl& relay) {
    for (const char* d : {"home", "data", "config", "cache", "run"}) QDir(dir.path()).mkpath(d);
    QFile::setPermissions(dir.filePath("run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir.filePath("home"));
    env.insert("XDG_DATA_HOME", dir.filePath("data"));
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("XDG_CACHE_HOME", dir.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
    env.insert(SignalingAddress::kEnvironment, relay.toString());
    env.insert("QUILLOMERE_FALLBACK_STUN", "");
    env.remove(app::kTestRunnerVariable);
  }
  QString settingsPath() const { return dir.filePath("config") + "/org.quillomere.Quillomere.conf"; }
  // Set up earlier, with a device paired: a launch shows no setup window.
  void setUpBefore() {
    Settings settings(settingsPath());
    settings.setBool(app::kLaunchedBeforeKey, true);
    settings.setBool(app::kSetupCompletedKey, true);
    settings.sync();
  }
  // The signaling address kept in the settings, and none for the run: as a
  // start by the desktop session (at login, from the menu) has it.
  void storeSignalingAddress(const QString& url) {
    Settings settings(settingsPath());
    settings.setString(SignalingAddress::kSettingKey, url);
    settings.sync();
    env.remove(SignalingAddress::kEnvironment);
  }
  // With `readErrors`, what the program writes to stderr is kept in the
  // process (readAllStandardError) instead of passing to the test's own.
  std::unique_ptr<QProcess> launch(const QStringList& args, bool readErrors = false) const {
    auto p = std::make_unique<QProcess>();
    p->setProgram(QStringLiteral(QM_APP_PROGRAM));
    p->setArguments(args);
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(readErrors ? QProcess::ForwardedOutputChannel : QProcess::ForwardedErrorChannel);
    p->start();
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
  }
  // A later launch: it hands its request over and ends by itself.
  int launchAgain(const QStringList& args) const {
    auto p = launch(args);
    if (!p->waitForFinished(30000)) return -1;
    return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -2;
  }
  // Sockets of running programs left in the runtime directory.
  QStringList sockets() const {
    return QDir(dir.filePath("run")).entryList({"quillomere-*.socket"}, QDir::System | QDir::Files);
  }
  // The program answers on its socket: it has come through its start.
  bool listening() const { return !sockets().isEmpty(); }

  QTemporaryDir dir;
  QProcessEnvironment env;
};

class AppDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(keyboard.ok());
    relay = e2e::launchRelay(QStringLiteral(QM_SIGNAL_RELAY_PROGRAM), 0);
    ASSERT_TRUE(relay->started());
    const auto address = e2e::relayListening(*relay, 10000);
    ASSERT_TRUE(address) << relay->errorOutput().toStdString();
    relayURL = address->url;
  }
  void TearDown() override {
    relay->terminate();
    relay->waitFinished(5000);
  }

  // SIGTERM (or another signal) ends the program in order, within the
  // shutdown's bound, leaving no window and no socket behind.
  void endsInOrder(QProcess& app, const Home& home, int signal) {
    const qint64 pid = app.processId();
    ASSERT_EQ(kill(pid_t(pid), signal), 0);
    ASSERT_TRUE(app.waitForFinished(20000));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_TRUE(x.ofProcess(pid).empty());
    EXPECT_TRUE(home.sockets().isEmpty());
  }

  // The program of a user who set it up before, started at login into a
  // tray of its own.
  struct InTray {
    explicit InTray(const QUrl& relay) : home(relay) { home.setUpBefore(); }
    Trayer trayer;
    Home home;
    std::unique_ptr<QProcess> app;
    QRect icon;
  };
  // It has come through its start and the tray shows its icon (the tray may
  // still move it as it makes room for it: only where it is drawn counts).
  ::testing::AssertionResult start(InTray& p) {
    if (!p.trayer.started(x)) return ::testing::AssertionFailure() << "no tray";
    p.app = p.home.launch({"--login"});
    if (!waitUntil(
            [&] {
              p.icon = x.embeddedIn(p.app->processId(), p.trayer.pid());
              return showsIcon(p.icon, false);
            },
            30000))
      return ::testing::AssertionFailure() << "no icon in the tray";
    if (!waitUntil([&] { return p.home.listening(); }))
      return ::testing::AssertionFailure() << "the program did not come through its start";
    return ::testing::AssertionSuccess();
  }

  // The shown window of `pid` with `role` holds the keyboard, so that what
  // is typed now reaches it: shown is not enough, a menu takes the keyboard
  // a moment later, and a window when the window manager gives it the focus.
  ::testing::AssertionResult holdsKeyboard(qint64 pid, const QString& role) {
    if (waitUntil([&] { return keyboard.heldBy(x.windowOf(pid, role)); }, kWindowMs))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the " << role.toStdString()
           << " does not hold the keyboard: " << keyboard.describe().toStdString();
  }

  // One click of `button` on the icon `pid` has in the tray of `trayPid`,
  // once the click reaches it as the server reports it (support/XPointer.h).
  ::testing::AssertionResult clickTrayIcon(qint64 pid, qint64 trayPid, int button = 1) {
    if (pointer.clickOn(x.embeddedWindowIn(pid, trayPid), button)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the tray icon does not take a click";
  }

  XWindowTree x;
  XKeyboard keyboard;
  XPointer pointer;
  std::unique_ptr<e2e::AgentProcess> relay;
  QUrl relayURL;
};

TEST_F(AppDesktop, WithATrayItWaitsThereAndALaterLaunchOpensIt) {
  // A start at login is quiet: the tray icon is all there is to see.
  InTray program(relayURL);
  ASSERT_TRUE(start(program));
  Trayer& trayer = program.trayer;
  Home& home = program.home;
  std::unique_ptr<QProcess>& app = program.app;
  QRect icon = program.icon;
  EXPECT_EQ(icon.width(), icon.height());
  EXPECT_FALSE(x.shows(app->processId(), "home-window"));
  saveScreenshot(grabScreen(icon.adjusted(-48, -4, 4, 4)), "app-tray-xembed-idle");

  // A click on the icon opens the host menu in a panel under it; Escape
  // closes it, and so does another click on the icon (which must not open it
  // again at once).
  ASSERT_TRUE(clickTrayIcon(app->processId(), trayer.pid()));
  QRect panel;
  ASSERT_TRUE(waitUntil([&] {
    for (const XWindowInfo& w : x.ofProcess(app->processId()))
      if (w.viewable && w.role == "tray-panel") panel = w.geometry;
    return !panel.isEmpty() && drawn(grabScreen(panel));
  }));
  EXPECT_GE(panel.top(), icon.bottom());
  saveScreenshot(grabScreen(panel.united(icon).adjusted(-8, -4, 8, 8)), "app-tray-panel-host-menu");
  ASSERT_TRUE(holdsKeyboard(app->processId(), "tray-panel"));
  QProcess::execute("xdotool", {"key", "Escape"});
  EXPECT_TRUE(waitUntil([&] { return !x.shows(app->processId(), "tray-panel"); }));
  ASSERT_TRUE(clickTrayIcon(app->processId(), trayer.pid()));
  ASSERT_TRUE(waitUntil([&] { return x.shows(app->processId(), "tray-panel"); }));
  ASSERT_TRUE(clickTrayIcon(app->processId(), trayer.pid()));
  EXPECT_TRUE(waitUntil([&] { return !x.shows(app->processId(), "tray-panel"); }));

  // Launching again hands over and ends; the first one shows its home window.
  EXPECT_EQ(home.launchAgain({}), 0);
  EXPECT_TRUE(waitUntil([&] { return x.shows(app->processId(), "home-window"); }));
  // In front, with the keyboard.
  EXPECT_TRUE(waitUntil([&] { return x.isActive(app->processId(), "home-window"); }));
  EXPECT_EQ(app->state(), QProcess::Running);

  const qint64 pid = app->processId();
  endsInOrder(*app, home, SIGTERM);
  EXPECT_TRUE(x.embeddedIn(pid, trayer.pid()).isEmpty());
  // Nothing it left blocks the next start.
  auto next = home.launch({"--login"});
  EXPECT_TRUE(waitUntil([&] { return home.listening(); }, 30000));
  EXPECT_EQ(next->state(), QProcess::Running);
  endsInOrder(*next, home, SIGTERM);
}

// "Quit Quillomere" in the tray icon's own menu asks the panel's question:
// "Cancel" keeps the program, "Quit" ends it in order.
TEST_F(AppDesktop, TheTrayIconsQuitAsksFirst) {
  InTray program(relayURL);
  ASSERT_TRUE(start(program));
  QProcess& app = *program.app;
  const qint64 pid = app.processId();
  // Its menu by the right button; the last entry is "Quit Quillomere". The
  // question then comes up in front, with the keyboard.
  const auto chooseQuit = [&]() -> ::testing::AssertionResult {
    if (auto clicked = clickTrayIcon(pid, program.trayer.pid(), 3); !clicked) return clicked;
    if (!waitUntil([&] { return x.shows(pid, "tray-menu"); }, kWindowMs))
      return ::testing::AssertionFailure() << "no menu";
    if (auto held = holdsKeyboard(pid, "tray-menu"); !held) return held;
    QProcess::execute("xdotool", {"key", "Up", "Return"});
    if (!waitUntil([&] { return x.isActive(pid, "quit-alert"); }, kWindowMs))
      return ::testing::AssertionFailure() << "no question in front";
    return holdsKeyboard(pid, "quit-alert");
  };

  ASSERT_TRUE(chooseQuit());
  QRect frame;
  ASSERT_TRUE(waitUntil([&] { return drawn(grabScreen(frame = x.frameOf(pid, "quit-alert"))); }));
  saveScreenshot(grabScreen(frame), "app-program-tray-quit-question");
  QProcess::execute("xdotool", {"key", "Escape"});
  EXPECT_TRUE(waitUntil([&] { return !x.shows(pid, "quit-alert"); }));
  EXPECT_EQ(app.state(), QProcess::Running);

  // "Quit" stands left of "Cancel", which has the keyboard.
  ASSERT_TRUE(chooseQuit());
  QProcess::execute("xdotool", {"key", "shift+Tab", "space"});
  ASSERT_TRUE(app.waitForFinished(20000));
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0);
  EXPECT_TRUE(program.home.sockets().isEmpty());
}

TEST_F(AppDesktop, WithoutATrayTheHomeWindowShowsAndALaterLaunchOpensTheViewer) {
  ASSERT_FALSE(x.trayManaged());
  Home home(relayURL);
  home.setUpBefore();
  auto app = home.launch({});
  ASSERT_TRUE(waitUntil([&] { return home.listening(); }, 30000));
  // Launches in the first minutes after boot are quiet by design.
  if (app::systemUptimeSeconds() > app::kBootQuietSeconds + 60) {
    EXPECT_TRUE(waitUntil([&] { return x.shows(app->processId(), "home-window"); }));
  }

  EXPECT_EQ(home.launchAgain({"--viewer"}), 0);
  EXPECT_TRUE(waitUntil([&] { return x.shows(app->processId(), "viewer-window"); }));
  EXPECT_TRUE(waitUntil([&] { return x.isActive(app->processId(), "viewer-window"); }));
  QRect frame;
  EXPECT_TRUE(
      waitUntil([&] { return drawn(grabScreen(frame = x.frameOf(app->processId(), "viewer-window"))); }));
  saveScreenshot(grabScreen(frame), "app-program-viewer-window");
  endsInOrder(*app, home, SIGINT);
}

TEST_F(AppDesktop, AFirstRunShowsTheSetupWindowAndThenTheHomeWindow) {
  Home home(relayURL);
  auto app = home.launch({});
  ASSERT_TRUE(waitUntil([&] { return x.isActive(app->processId(), "setup-window"); }, 30000));
  EXPECT_FALSE(x.shows(app->processId(), "home-window"));
  QRect frame;
  ASSERT_TRUE(
      waitUntil([&] { return drawn(grabScreen(frame = x.frameOf(app->processId(), "setup-window"))); }));
  saveScreenshot(grabScreen(frame), "app-program-setup-window");
  // Done (Return) closes it; the home window follows.
  ASSERT_TRUE(holdsKeyboard(app->processId(), "setup-window"));
  QProcess::execute("xdotool", {"key", "Return"});
  EXPECT_TRUE(waitUntil([&] { return !x.shows(app->processId(), "setup-window"); }));
  EXPECT_TRUE(waitUntil([&] { return x.shows(app->processId(), "home-window"); }));
  ASSERT_TRUE(
      waitUntil([&] { return drawn(grabScreen(frame = x.frameOf(app->processId(), "home-window"))); }));
  saveScreenshot(grabScreen(frame), "app-program-home-window");
  Settings settings(home.settingsPath());
  EXPECT_EQ(settings.boolValue(app::kSetupCompletedKey), true);
  endsInOrder(*app, home, SIGTERM);
}

// Run from a read-only folder, the program offers to move itself while it
// starts. A SIGTERM then ends it in order: the offer goes away, nothing moves,
// and the program does not go on into a loop that nothing can end.
TEST_F(AppDesktop, ATerminationWhileTheMoveIsOfferedEndsTheProgram) {
  QProcess probe;
  probe.start("/usr/bin/unshare", {"-rm", "/bin/true"});
  if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
    GTEST_SKIP() << "no mount namespace here: " << probe.readAllStandardError().toStdString();

  Home home(relayURL);
  home.setUpBefore();
  // An application folder whose program is this build's, on a read-only
  // mount of its own: the program is bound onto its place, the folder onto
  // itself read-only. A nested user namespace gives the program back the
  // test's own user, so the desktop's services know it.
  const QString folder = home.dir.filePath("media/Quillomere");
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile version(folder + "/VERSION");
  ASSERT_TRUE(version.open(QIODevice::WriteOnly));
  version.write("0.1.0\n");
  version.close();
  QFile program(folder + "/quillomere");
  ASSERT_TRUE(program.open(QIODevice::WriteOnly));
  program.close();
  const QString script = QStringLiteral(
      "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
      "mount --bind \"$1\" \"$0/quillomere\" && "
      "exec /usr/bin/unshare -U --map-user=\"$2\" --map-group=\"$3\" \"$0/quillomere\"");
  QProcess app;
  app.setProgram("/usr/bin/unshare");
  app.setArguments({"-rm", "/bin/sh", "-c", script, folder, QStringLiteral(QM_APP_PROGRAM),
                    QString::number(getuid()), QString::number(getgid())});
  app.setProcessEnvironment(home.env);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  app.start();
  ASSERT_TRUE(app.waitForStarted(10000));
  // The shell and unshare hand their process over by exec: the pid is the
  // program's.
  ASSERT_TRUE(waitUntil([&] { return x.shows(app.processId(), "move-offer"); }, 30000))
      << "exit code " << app.exitCode();
  QRect frame;
  ASSERT_TRUE(waitUntil([&] { return drawn(grabScreen(frame = x.frameOf(app.processId(), "move-offer"))); }));
  saveScreenshot(grabScreen(frame), "app-program-move-offer");

  endsInOrder(app, home, SIGTERM);
  EXPECT_FALSE(QFileInfo::exists(home.dir.filePath("home/Applications/Quillomere")));
}

TEST_F(AppDesktop, ProgramsWithTheirOwnHomesRunSideBySide) {
  Home first(relayURL), second(relayURL);
  auto a = first.launch({"--login"});
  auto b = second.launch({"--login"});
  ASSERT_TRUE(waitUntil([&] { return first.listening() && second.listening(); }, 30000));
  EXPECT_EQ(a->state(), QProcess::Running);
  EXPECT_EQ(b->state(), QProcess::Running);
  endsInOrder(*a, first, SIGTERM);
  endsInOrder(*b, second, SIGTERM);
}

// Two copies in one desktop session (one runtime directory), each with a
// home of its own: with the same application id they would read and write
// the same items in the keyring, so the second brings the first forward,
// says why and ends; with an id of its own (the README's recipe for a
// second copy) it runs beside the first.
TEST_F(AppDesktop, ASecondCopyThatWouldShareTheKeyringItemsDoesNotRunBesideTheFirst) {
  struct Case {
    const char* name;
    const char* applicationId;  // none: the default
    bool beside;
  };
  const Case cases[] = {
      {"the same application id", nullptr, false},
      {"an application id of its own", "org.quillomere.Quillomere.Second", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home first(relayURL), second(relayURL);
    first.setUpBefore();
    second.env.insert("XDG_RUNTIME_DIR", first.dir.filePath("run"));
    if (c.applicationId) second.env.insert("QUILLOMERE_APP_ID", c.applicationId);
    // Quiet: no window until something asks for one.
    auto a = first.launch({"--login"});
    ASSERT_TRUE(waitUntil([&] { return first.listening(); }, 30000));

    auto b = second.launch({"--viewer"}, true);
    if (c.beside) {
      ASSERT_TRUE(waitUntil([&] { return first.sockets().size() == 2; }, 30000));
      EXPECT_EQ(b->state(), QProcess::Running);
      EXPECT_FALSE(x.shows(a->processId(), "viewer-window"));
      endsInOrder(*b, second, SIGTERM);
    } else {
      ASSERT_TRUE(b->waitForFinished(30000));
      EXPECT_EQ(b->exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(b->exitCode(), 0);
      const QByteArray errors = b->readAllStandardError();
      EXPECT_TRUE(errors.contains(
          "quillomere: org.quillomere.Quillomere already runs with its data in " +
          QFile::encodeName(first.dir.filePath("data")) +
          ", and would share its keys in the keyring with this copy; it was brought forward instead. To "
          "run a second copy beside it, give that copy its own HOME and QUILLOMERE_APP_ID.\n"))
          << errors.toStdString();
      EXPECT_TRUE(waitUntil([&] { return x.shows(a->processId(), "viewer-window"); }, kWindowMs));
      EXPECT_EQ(first.sockets().size(), 1);
    }
    endsInOrder(*a, first, SIGTERM);
  }
}

// A start by the desktop session carries no signaling variable: the program
// signs in (both roles) at the address kept in its settings. The variable
// takes over for one run, and is not written.
TEST_F(AppDesktop, ALoginStartSignsInAtTheStoredAddressAndTheVariableOverridesItForOneRun) {
  SignalRelay kept, forOneRun;
  ASSERT_TRUE(kept.listen(QHostAddress::LocalHost, 0));
  ASSERT_TRUE(forOneRun.listen(QHostAddress::LocalHost, 0));
  Home home(relayURL);
  home.setUpBefore();
  home.storeSignalingAddress(kept.url().toString());

  auto app = home.launch({"--login"});
  EXPECT_TRUE(waitUntil([&] { return kept.signedInCount() == 2; }, 30000));
  endsInOrder(*app, home, SIGTERM);
  ASSERT_TRUE(waitUntil([&] { return kept.signedInCount() == 0; }));

  home.env.insert(SignalingAddress::kEnvironment, forOneRun.url().toString());
  auto again = home.launch({"--login"});
  EXPECT_TRUE(waitUntil([&] { return forOneRun.signedInCount() == 2; }, 30000));
  EXPECT_EQ(kept.connectionCount(), 0);
  endsInOrder(*again, home, SIGTERM);
  EXPECT_EQ(Settings(home.settingsPath()).stringValue(SignalingAddress::kSettingKey), kept.url().toString());
}

// A kept address the program cannot use: it starts and runs all the same,
// signed in nowhere, and says why in its log and in the host panel (the
// home window shows it where there is no tray).
TEST_F(AppDesktop, AStoredAddressThatCannotBeUsedLeavesTheProgramRunningAndSaysWhy) {
  Home home(relayURL);
  home.setUpBefore();
  const QString plain = "ws://relay.home.example:8700/v1/ws";
  home.storeSignalingAddress(plain);
  auto app = home.launch({"--login"}, true);
  ASSERT_TRUE(waitUntil([&] { return home.listening(); }, 30000));
  const QString said = "[rtc] signaling is off: The setting signalingURL in " + home.settingsPath() +
                       " is not valid: \"" + plain + "\": ws (without TLS) is only allowed for a loopback host";
  QString errors;
  // Log lines go to the journal where it runs.
  if (!QFileInfo("/run/systemd/journal/socket").exists())
    EXPECT_TRUE(waitUntil([&] { return (errors += app->readAllStandardError()).contains(said); }))
        << errors.toStdString();

  EXPECT_EQ(home.launchAgain({}), 0);
  QRect frame;
  EXPECT_TRUE(
      waitUntil([&] { return drawn(grabScreen(frame = x.frameOf(app->processId(), "home-window"))); }));
  saveScreenshot(grabScreen(frame), "app-program-home-window-signaling-address-not-valid");
  EXPECT_EQ(app->state(), QProcess::Running);
  endsInOrder(*app, home, SIGTERM);
}

// A bad address given for one run is for whoever started it to fix: the run
// ends at once and says why.
TEST_F(AppDesktop, ABadVariableEndsTheRunAtOnceWithTheReason) {
  Home home(relayURL);
  home.setUpBefore();
  home.env.insert(SignalingAddress::kEnvironment, "ws://relay.home.example:8700/v1/ws");
  auto app = home.launch({"--login"}, true);
  ASSERT_TRUE(app->waitForFinished(30000));
  EXPECT_EQ(app->exitCode(), 1);
  const QByteArray errors = app->readAllStandardError();
  EXPECT_TRUE(errors.contains("quillomere: QUILLOMERE_SIGNALING_URL is not valid: "
                              "\"ws://relay.home.example:8700/v1/ws\": ws (without TLS) is only allowed for a "
                              "loopback host; use wss\n"))
      << errors.toStdString();
  EXPECT_FALSE(home.listening());
}

// A Secret Service that takes every call and never answers: the windows and
// the tray answer all the same, and the panel says what it waits for. The
// case starts a session bus of its own with a silent owner of the name.
TEST_F(AppDesktop, AKeyringThatNeverAnswersHoldsUpNeitherTheTrayNorTheWindows) {
  QProcess bus;
  bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.waitForStarted(5000));
  ASSERT_TRUE(bus.waitForReadyRead(10000));
  const QString address = QString::fromLatin1(bus.readLine().trimmed());
  ASSERT_FALSE(address.isEmpty());
  QProcess silent;
  QProcessEnvironment busEnv = QProcessEnvironment::systemEnvironment();
  busEnv.insert("DBUS_SESSION_BUS_ADDRESS", address);
  silent.setProcessEnvironment(busEnv);
  silent.start("/usr/bin/python3", {"-c",
                                    "import dbus, time\n"
                                    "b = dbus.SessionBus()\n"
                                    "b.request_name('org.freedesktop.secrets')\n"
                                    "print('owned', flush=True)\n"
                                    "time.sleep(3600)\n"});
  ASSERT_TRUE(silent.waitForReadyRead(10000)) << silent.readAllStandardError().toStdString();

  Trayer trayer;
  ASSERT_TRUE(trayer.started(x));
  Home home(relayURL);
  home.setUpBefore();
  home.env.insert("DBUS_SESSION_BUS_ADDRESS", address);
  auto app = home.launch({"--login"});
  QRect icon;
  ASSERT_TRUE(
      waitUntil([&] { return !(icon = x.embeddedIn(app->processId(), trayer.pid())).isEmpty(); }, 30000));
  ASSERT_TRUE(waitUntil([&] { return home.listening(); }));

  // The tray's panel opens, and says what it waits for.
  QRect panel;
  const auto panelShown = [&] {
    for (const XWindowInfo& w : x.ofProcess(app->processId()))
      if (w.viewable && w.role == "tray-panel") panel = w.geometry;
    return !panel.isEmpty() && drawn(grabScreen(panel));
  };
  ASSERT_TRUE(clickTrayIcon(app->processId(), trayer.pid()));
  ASSERT_TRUE(waitUntil(panelShown));
  saveScreenshot(grabScreen(panel), "app-tray-panel-keyring-not-answering");
  ASSERT_TRUE(holdsKeyboard(app->processId(), "tray-panel"));
  QProcess::execute("xdotool", {"key", "Escape"});
  EXPECT_TRUE(waitUntil([&] { return !x.shows(app->processId(), "tray-panel"); }));
  // A second launch hands over, and the home window comes.
  EXPECT_EQ(home.launchAgain({}), 0);
  EXPECT_TRUE(waitUntil([&] { return x.shows(app->processId(), "home-window"); }));
  endsInOrder(*app, home, SIGTERM);

  silent.kill();
  silent.waitForFinished(5000);
  bus.terminate();
  if (!bus.waitForFinished(5000)) bus.kill();
  bus.waitForFinished(5000);
}

// --- pictures

TEST(TrayDesktop, IconStatesAndThePanelUnderTheIcon) {
  XWindowTree x;
  Trayer trayer;
  ASSERT_TRUE(trayer.started(x));
  auto* content = new QLabel("The host menu opens here.");
  content->setMargin(14);
  content->setFixedWidth(330);
  app::TrayIcon tray(content, {});
  // Embedded in the tray at the top right (until then it sits at 0,0; the
  // tray may still move it as it makes room) and drawn there.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  QRect icon;
  auto shows = [&](bool active) {
    return waitUntil(
        [&] {
          icon = tray.icon().geometry();
          return icon.left() > screen.center().x() && showsIcon(icon, active);
        },
        15000);
  };
  ASSERT_TRUE(shows(false));
  struct State {
    const char* picture;
    std::optional<QString> viewer;
  };
  saveScreenshot(grabScreen(icon.adjusted(-48, -4, 4, 4)), "app-tray-idle");
  const State states[] = {{"app-tray-active", QString("Eve's iPad")}, {"app-tray-idle-again", std::nullopt}};
  for (const auto& s : states) {
    tray.setActiveViewer(s.viewer);
    EXPECT_TRUE(shows(s.viewer.has_value()));
    saveScreenshot(grabScreen(icon.adjusted(-48, -4, 4, 4)), s.picture);
  }
  tray.togglePanel();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tray.panel(), qm::test::kWindowMs));
  // Where the server has it: Qt's own idea of the place may lag behind.
  QRect panel;
  ASSERT_TRUE(waitUntil([&] {
    panel = x.frameGeometry(tray.panel().winId());
    return !panel.isEmpty() && drawn(grabScreen(panel));
  }));

  // Under the icon, inside the screen.
  EXPECT_GE(panel.top(), icon.bottom());
  EXPECT_TRUE(screen.contains(panel));
  saveScreenshot(grabScreen(panel.united(icon).adjusted(-8, -4, 8, 8)), "app-tray-panel");
}

class NoNotifier final : public Notifier {
 public:
  void notify(const QString&, const QString&) override {}
};

class FixedReadiness final : public ReadinessPort {
 public:
  RebootReadiness check() override { return {}; }
  bool openAtLogin() override { return false; }
  void setOpenAtLogin(bool) override {}
  void enablePowerFailureRestart() override {}
  PaneGuide paneGuide(SettingsPane) override { return {}; }
  bool openPane(SettingsPane) override { return false; }
};

class AllowedEverything final : public PermissionProbe {
 public:
  bool screen() override { return true; }
  bool input() override { return true; }
  void requestScreen() override {}
  void requestInput() override {}
};

// The host menu in the tray's panel, opened as the user does it: with the
// pointer, so that the panel holds the pointer while it is open.
class OpenPanel {
 public:
  OpenPanel() {
    hostDeps.settings = &settings;
    hostDeps.power = &power;
    hostDeps.notifier = &notifier;
    hostDeps.makeSignaling = [this](const DeviceIdentity&) {
      auto signaling = std::make_unique<FakeSignaling>();
      net = signaling.get();
      return signaling;
    };
    host = std::make_unique<HostService>(store, hostDeps);
    // Signed in, so that the panel offers "Add device".
    net->setState(SignalingPort::State::ready("host-device"));
    HostMenuView::Actions actions;
    actions.quit = [this] { ++quits; };
    menu = new HostMenuView({*host, permissions, std::make_shared<FixedReadiness>()}, actions);
    tray = std::make_unique<app::TrayIcon>(menu, app::TrayIcon::Actions{});
  }
  ~OpenPanel() {
    tray.reset();
    host.reset();
  }

  // The tray has put the icon in its place and drawn it; where the server has
  // it (Qt's own idea of the place may lag behind when the tray moves).
  ::testing::AssertionResult iconShown() {
    if (!trayer.started(x)) return ::testing::AssertionFailure() << "no tray";
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    if (!waitUntil(
            [&] {
              const QRect r = iconOnServer();
              icon = r.center();
              return r.left() > screen.center().x() && showsIcon(r, false);
            },
            15000))
      return ::testing::AssertionFailure() << "the icon was not drawn in the tray";
    return ::testing::AssertionSuccess();
  }
  // Then a click on it opens the panel. The tray may still move the icon
  // after it was first drawn in place: a click that the move made miss is
  // made again where the icon is now.
  ::testing::AssertionResult open() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto shown = iconShown(); !shown) return shown;
      const auto takes = pointer.waitTakesClick(x.embeddedWindowIn(QCoreApplication::applicationPid(), trayer.pid()));
      if (!takes) return ::testing::AssertionFailure() << "the icon does not take a click";
      const QPoint at = *takes;
      XPointer::click(at);
      waitUntil([&] { return tray->panel().isVisible() || iconOnServer().center() != at; });
      if (tray->panel().isVisible()) break;
      if (iconOnServer().center() == at) return ::testing::AssertionFailure() << "the panel did not open";
    }
    if (!QTest::qWaitForWindowExposed(&tray->panel(), qm::test::kWindowMs))
      return ::testing::AssertionFailure() << "the panel was not shown";
    return ::testing::AssertionSuccess();
  }
  QRect iconOnServer() { return x.embeddedIn(QCoreApplication::applicationPid(), trayer.pid()); }

  // Waits until the server shows `window` drawn; its frame then.
  QRect shown(QWidget* window) {
    QRect frame;
    EXPECT_TRUE(waitUntil([&] {
      frame = x.frameGeometry(window->winId());
      return !frame.isEmpty() && drawn(grabScreen(frame));
    }));
    return frame;
  }
  // One real click on `button` of the top-level `window`.
  void click(QWidget* window, QWidget* button) {
    const QPoint at = x.geometry(window->winId()).topLeft() + button->mapTo(window, button->rect().center());
    QProcess::execute("xdotool",
                      {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
  }

  XWindowTree x;
  XPointer pointer;
  Trayer trayer;
  QTemporaryDir dir;
  Settings settings{dir.filePath("s.conf")};
  MemoryStore store;
  FakePowerPort power;
  NoNotifier notifier;
  AllowedEverything permissions;
  HostService::Deps hostDeps;
  FakeSignaling* net = nullptr;
  std::unique_ptr<HostService> host;
  HostMenuView* menu = nullptr;
  std::unique_ptr<app::TrayIcon> tray;
  QPoint icon;
  int quits = 0;
};

// The host menu in the tray's panel asks before it quits: its question stays
// up (the panel closing under it does not take it along) and its answer
// arrives.
TEST(TrayDesktop, TheQuestionsOfThePanelOutliveIt) {
  OpenPanel desk;
  ASSERT_TRUE(desk.open());
  auto* quit = desk.menu->findChild<QAction*>("menu-quit");
  ASSERT_TRUE(quit);
  quit->trigger();
  QPointer<kit::Alert> alert = desk.menu->alert();
  ASSERT_TRUE(alert);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(alert, qm::test::kWindowMs));
  QPushButton* confirm = alert->button("quit");
  ASSERT_TRUE(confirm);
  const QRect frame = desk.shown(alert);
  saveScreenshot(grabScreen(frame.united(QRect(desk.icon, QSize(1, 1))).adjusted(-4, -4, 4, 4)),
                 "app-tray-panel-question");
  // One click answers: the panel does not swallow it.
  desk.click(alert, confirm);
  EXPECT_TRUE(waitUntil([&] { return desk.quits == 1; }));
}

// The pairing question and the tray's panel, which holds the pointer while it
// is open: whichever came first, the first click on the question answers it.
TEST(TrayDesktop, TheFirstClickOnTheApprovalAlertAnswersItWhenThePanelIsAbout) {
  QApplication::setWindowIcon(QIcon(":/app/org.quillomere.Quillomere.svg"));
  const struct {
    const char* what;
    bool panelFirst;
    bool allow;
    const char* picture;
  } cases[] = {
      // The user pressed "Add device" in the panel; the other device sent the code.
      {"panel first", true, true, "app-tray-panel-then-approval"},
      // The question is up when the tray reports a click on the icon (a tray
      // that reports clicks over D-Bus does so whatever is modal).
      {"question first", false, false, "app-tray-approval-then-icon-clicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenPanel desk;
    ASSERT_TRUE(c.panelFirst ? desk.open() : desk.iconShown());
    // The screen's corner with the icon, where the panel opens.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect corner(screen.right() - 480, screen.top(), 481, 400);
    if (c.panelFirst) {
      // "Add device", clicked: the panel shows the code, the pointer rests on it.
      auto* add = desk.menu->findChild<QPushButton*>("add-device");
      ASSERT_TRUE(add && add->isEnabled());
      desk.click(&desk.tray->panel(), add);
      ASSERT_TRUE(waitUntil([&] { return desk.host->pairing().has_value(); }));
      ASSERT_TRUE(desk.tray->panel().isVisible());
      desk.shown(&desk.tray->panel());
      saveScreenshot(grabScreen(corner), QString::fromLatin1(c.picture) + "-1-before");
    }
    app::ApprovalAlert presenter;
    std::optional<std::optional<bool>> answer;
    presenter.show("Eve's iPad", [&](std::optional<bool> a) { answer = a; });
    QPointer<kit::Alert> alert = presenter.alert();
    ASSERT_TRUE(alert);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert, qm::test::kWindowMs));
    if (!c.panelFirst) emit desk.tray->icon().activated(QSystemTrayIcon::Trigger);
    const QRect frame = desk.shown(alert);
    EXPECT_FALSE(desk.tray->panel().isVisible()) << "nothing holds the pointer above the question";
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == alert; }));
    // The question and the corner where the panel was.
    saveScreenshot(grabScreen(frame.united(corner)), QString::fromLatin1(c.picture) + "-2-screen");
    saveScreenshot(grabScreen(frame.adjusted(-4, -4, 4, 4)), QString::fromLatin1(c.picture) + "-3-question");
    desk.click(alert, alert->button(c.allow ? "allow" : "deny"));
    EXPECT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, std::optional<std::optional<bool>>(c.allow));
    if (alert) presenter.dismiss();
  }
}

TEST(ApprovalAlertDesktop, StandsAboveOtherWindows) {
  QApplication::setWindowIcon(QIcon(":/app/org.quillomere.Quillomere.svg"));
  XWindowTree x;
  QWidget other;
  other.resize(800, 600);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, qm::test::kWindowMs));
  app::ApprovalAlert presenter;
  presenter.show("Eve's iPad", [](std::optional<bool>) {});
  kit::Alert* alert = presenter.alert();
  ASSERT_TRUE(alert);
  // It takes the keyboard, so Return answers it at once.
  EXPECT_TRUE(QTest::qWaitForWindowActive(alert, qm::test::kWindowMs));
  const unsigned long id = alert->winId();
  EXPECT_TRUE(waitUntil([&] { return x.hasState(id, "_NET_WM_STATE_ABOVE"); }));
  // Another window raised and activated afterwards stays below it.
  other.raise();
  other.activateWindow();
  EXPECT_TRUE(waitUntil([&] { return x.stackedAbove(id, other.winId()); }));
  // Where the server has it: Qt's own idea of the frame may lag behind.
  QRect frame;
  EXPECT_TRUE(waitUntil([&] {
    frame = x.frameGeometry(id);
    return !frame.isEmpty() && drawn(grabScreen(frame));
  }));
  saveScreenshot(grabScreen(frame.adjusted(-2, -2, 2, 2)), "app-approval-alert-framed");
  presenter.dismiss();
}

}  // namespace
}  // namespace qm::test
