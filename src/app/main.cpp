// quillomere: the application. Sits in the desktop's tray as a host that this
// user's own devices may control, and opens viewer windows to control other
// computers.
//
//   quillomere [--viewer] [--login]
//
// --viewer opens the list of paired computers instead of the home window;
// --login marks a start by the desktop session at login (quiet: no window).
// A second launch with the same application id in this desktop session
// hands its request to the running program and ends.
#include "app/AppDelegate.h"
#include "app/AppWindows.h"
#include "app/LaunchPolicy.h"
#include "app/SingleInstance.h"
#include "app/TerminationSignals.h"
#include "app/TrayIcon.h"
#include "app/update/AppFolder.h"
#include "app/update/AppUpkeep.h"
#include "core/AppConfig.h"
#include "core/ForgottenDevices.h"
#include "core/KeyVault.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/SignalingClientPort.h"
#include "host/HostSession.h"
#include "host/UnsharedDesktop.h"
#include "host/VirtualDisplayManager.h"
#include "platform/Allocator.h"
#include "platform/dbus/AccessibilityBridgeGuard.h"
#include "platform/dbus/ComputerName.h"
#include "platform/dbus/DBusNotifier.h"
#include "platform/dbus/DBusPowerPort.h"
#include "platform/desktop/DesktopReadiness.h"
#include "platform/desktop/SessionType.h"
#include "platform/secret/KeychainStore.h"
#include "platform/webrtc/WebRtc.h"
#include "platform/x11/X11DisplayBackend.h"
#include "platform/x11/X11HostDesktop.h"
#include "platform/x11/X11PermissionProbe.h"
#include "platform/x11/X11UserActivity.h"
#include "platform/x11/XConnection.h"

#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QSessionManager>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>

using namespace qm;

namespace {

// Sessions that are still closing hold the desktop's ports and the links.
constexpr std::chrono::milliseconds kSessionDrainMs{10000};

int run(QApplication& app) {
  const QStringList arguments = QCoreApplication::arguments();
  // From the very start: a termination request that comes while the program
  // is still starting waits for the event loop and ends it in order.
  app::TerminationSignals terminations;

  app::SingleInstance instance;
  if (!instance.claim()) {
    if (!instance.error().isEmpty()) {
      std::fprintf(stderr, "quillomere: %s\n", qPrintable(instance.error()));
      return 1;
    }
    // Another launch of this user's program runs: it does what was asked.
    // A start at login has nothing to ask of it. One with a data directory of
    // its own would still read and write the same items in the keyring, so
    // it does not run beside it either: this launch says so.
    const bool atLogin = app::hasArgument(arguments, app::kLoginArgument);
    const QString running = instance.runningDataDirectory();
    if (!running.isEmpty() && running != instance.dataDirectory())
      std::fprintf(stderr,
                   "quillomere: %s already runs with its data in %s, and would share its keys in the "
                   "keyring with this copy; %s To run a second copy beside it, give that copy its own "
                   "HOME and QUILLOMERE_APP_ID.\n",
                   qPrintable(applicationId()), qPrintable(running),
                   atLogin ? "this copy does not start." : "it was brought forward instead.");
    if (atLogin) return 0;
    const QByteArray request = app::hasArgument(arguments, app::kViewerArgument)
                                   ? QByteArray(app::SingleInstance::kViewer)
                                   : QByteArray(app::SingleInstance::kReopen);
    if (instance.forward(request)) return 0;
    std::fprintf(stderr, "quillomere: another instance is running but does not answer\n");
    return 1;
  }

  Settings settings;
  // Where both roles sign in. A bad address given for this run alone is for
  // whoever started it to fix at once; a bad stored one leaves the program
  // running but off, and the panel and the log say why.
  const SignalingAddress address = SignalingAddress::resolve(settings);
  if (!address.usable()) {
    if (address.source == SignalingAddress::Source::Environment) {
      std::fprintf(stderr, "quillomere: %s\n", qPrintable(address.problem));
      return 1;
    }
    log::rtc(QStringLiteral("signaling is off: ") + address.problem);
  }
  // The keys are read on a thread of their own from here on: a keyring that
  // waits for its password, or a service that does not answer, never holds
  // up the windows.
  auto vault = std::make_unique<KeyVault>(makeKeychainStore(), KeyVault::applicationAccounts());
  KeyVault& keys = *vault;
  // A device forgotten while the key store does not take the change stays
  // forgotten across a quit.
  ForgottenDevices forgotten(ForgottenDevices::besideSettings(settings.fileName()));
  std::unique_ptr<PeerLinkFactory> links = makeWebRtcLinkFactory();
  const bool shareableSession = desktop::sessionType() == desktop::SessionType::X11;
  std::unique_ptr<x11::X11HostDesktop> hostDesktop = x11::X11HostDesktop::open();
  if (!shareableSession)
    log::host("this is a Wayland session, which cannot be shared: viewers are told the picture is blocked");
  else if (hostDesktop)
    VirtualDisplayManager::installShared(hostDesktop->displays());
  else
    log::host("this display cannot be shared: no X server with RandR 1.5, XTest and XFixes");
  std::unique_ptr<x11::XConnection> activity = x11::XConnection::open();
  dbus::DBusPowerPort power(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), applicationId(),
                            [&activity] {
                              if (activity) x11::declareUserActivity(*activity);
                            });
  dbus::DBusNotifier notifier(QDBusConnection::sessionBus(), applicationId());
  x11::X11PermissionProbe permissions({}, shareableSession);
  const QString name = dbus::computerName();
  const QString platform = QString::fromLatin1(SignalingClient::kPlatform);

  std::unique_ptr<app::TrayIcon> tray;
  // The program as the desktop should start it (at login, after a restart):
  // the one in the application folder when it runs from one.
  const std::optional<app::AppFolder> folder = app::AppFolder::current();
  const QString program = folder ? folder->executable : QCoreApplication::applicationFilePath();

  desktop::DesktopReadiness::Options readinessOptions;
  readinessOptions.applicationId = applicationId();
  readinessOptions.program = program;
  readinessOptions.settingsFile = settings.fileName();
  app::AppWindowsContext context;
  context.settings = &settings;
  context.permissions = &permissions;
  context.readiness = std::make_shared<desktop::DesktopReadiness>(readinessOptions);
  context.keys = &keys;
  context.clock = &Clock::system();
  context.trayIconGeometry = [&tray] { return tray ? tray->icon().geometry() : QRect(); };
  context.signalingProblem = address.problem;
  const app::AppWindows windows = app::makeAppWindows(context);

  app::AppDelegate::Deps deps;
  deps.settings = &settings;
  deps.store = &keys.items();
  deps.permissions = &permissions;
  deps.host.keyStore = &keys;
  deps.host.forgotten = &forgotten;
  deps.host.power = &power;
  deps.host.notifier = &notifier;
  deps.host.makeSignaling = [address, name, platform](const DeviceIdentity& identity) {
    return makeSignalingPort(address, identity, DeviceIdentity::Role::Host, name, platform);
  };
  if (hostDesktop && shareableSession) {
    deps.host.makeSession = makeHostSessionFactory(hostDesktop->sessionEnv(*links));
    deps.host.displays = &VirtualDisplayManager::shared();
  } else if (hostDesktop) {
    deps.host.makeSession = makeHostSessionFactory(unsharedSessionEnv(hostDesktop->sessionEnv(*links)));
  }
  deps.viewer.keyStore = &keys;
  deps.viewer.forgotten = &forgotten;
  deps.viewer.peerLinks = links.get();
  deps.viewer.makeSignaling = [address](const DeviceIdentity& identity, const QString& deviceName,
                                        const QString& platformText) {
    return makeSignalingPort(address, identity, DeviceIdentity::Role::Viewer, deviceName, platformText);
  };
  deps.platform = platform;
  deps.deviceName = name;
  deps.underTestRunner = qEnvironmentVariableIsSet(app::kTestRunnerVariable);
  deps.windows = windows;

  // The application folder: moved into place when it runs from a read-only
  // medium, started again by "Restart Quillomere", and kept up to date. Each
  // ends this process through the ordinary quit path.
  app::AppDelegate* delegatePtr = nullptr;
  auto upkeep = std::make_unique<app::AppUpkeep>(settings, folder);
  upkeep->install(deps, [&delegatePtr] { return delegatePtr; });
  auto delegate = std::make_unique<app::AppDelegate>(std::move(deps));
  delegatePtr = delegate.get();

  HostMenuView* trayMenu = windows.hostMenu(delegate->host(), delegate->hostMenuActions());
  app::TrayIcon::Actions trayActions;
  trayActions.open = [d = delegate.get()] { d->reopen(); };
  // The same question as the panel's own Quit.
  trayActions.quit = [trayMenu] { trayMenu->confirmQuit(); };
  tray = std::make_unique<app::TrayIcon>(trayMenu, trayActions);
  HostService& host = delegate->host();
  QObject::connect(&host, &HostService::activeChanged, tray.get(), [&host, &tray] {
    tray->setActiveViewer(host.active() ? std::optional(host.active()->name) : std::nullopt);
  });

  QObject::connect(&instance, &app::SingleInstance::requested, delegate.get(),
                   [d = delegate.get()](const QByteArray& request) {
                     if (request == app::SingleInstance::kViewer)
                       d->openViewer();
                     else if (request == app::SingleInstance::kReopen)
                       d->reopen();
                   });
  QObject::connect(&terminations, &app::TerminationSignals::received, delegate.get(),
                   [d = delegate.get()] { d->requestQuit(); });
  // The desktop session ends (logout, shutdown): leave in order.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, delegate.get(),
                   [d = delegate.get()](QSessionManager&) { d->requestQuit(); });

  delegate->launch(arguments);
  // A quit that ended the program during the launch (SIGTERM while the move
  // offer was up) cannot end a loop that starts later: Qt clears it in exec().
  const int rc = delegate->finished() ? 0 : QApplication::exec();

  // Nothing may install an update or reach the services from here on.
  upkeep.reset();
  tray.reset();
  delegate.reset();
  // Before any way out, also the hasty one below: the vault says which
  // changes never reached the key store.
  vault.reset();
  if (!HostSession::drain(kSessionDrainMs)) {
    // A teardown is stuck inside the desktop's ports or the links: freeing
    // them would pull them from under it.
    log::host("a session teardown still runs, leaving without it");
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  links.reset();
  shutdownWebRtc();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  shareMallocArenas();
  // Sessions come and go for weeks; what each one allocated must go too.
  returnLargeBlocksToTheSystem();
  // Xlib must be made thread-safe before anything in the process uses it.
  x11::initializeXlib();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillomere"));
  QApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDefaultApplicationId));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/org.quillomere.Quillomere.svg")));
  // The program lives in the tray: closing its last window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  // Before the accessibility bridge is up: a malformed call from a client on
  // its bus would otherwise end the program.
  dbus::AccessibilityBridgeGuard::install();
  return run(app);
}
