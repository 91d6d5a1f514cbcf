#include "app/AppDelegate.h"

#include "app/ApprovalAlert.h"
#include "app/LaunchPolicy.h"
#include "app/ShellWindow.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/StageTrace.h"
#include "host/PermissionProbe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace qm::app {

namespace {
// The host service's orderly shutdown waits this long at most for a session's
// teardown.
constexpr double kShutdownSeconds = 8.0;
constexpr int kHomeRetries = 10;
constexpr QSize kViewerWindowSize(420, 360);
constexpr QSize kSetupWindowSize(540, 680);

HostService::Deps hostDeps(AppDelegate::Deps& deps) {
  HostService::Deps host = deps.host;
  host.settings = deps.settings;
  if (!host.clock) host.clock = deps.clock;
  if (!host.scheduler) host.scheduler = deps.scheduler;
  return host;
}
}  // namespace

AppDelegate::AppDelegate(Deps deps, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      settings_(*deps_.settings),
      clock_(deps_.clock ? *deps_.clock : Clock::system()),
      scheduler_(deps_.scheduler ? *deps_.scheduler : Scheduler::system()),
      host_(std::make_unique<HostService>(*deps_.store, hostDeps(deps_))),
      quit_([this](std::function<void()> done) { shutdown(std::move(done)); },
            [this] {
              if (deps_.finish) {
                deps_.finish();
              } else if (launching_) {
                // Before the main loop runs, quit() does nothing at all;
                // exit() ends the loop the launch waits in, and main does
                // not start its own after it.
                QCoreApplication::exit(0);
              } else {
                QCoreApplication::quit();
              }
            },
            deps_.underTestRunner) {
  ApprovalPresenter* presenter = deps_.approvals;
  if (!presenter) {
    ownPresenter_ = std::make_unique<ApprovalAlert>();
    presenter = ownPresenter_.get();
  }
  approvalQueue_ = std::make_unique<ApprovalQueue>(*presenter, scheduler_);
}

AppDelegate::~AppDelegate() {
  host_->approvePairing = nullptr;
  host_->cancelApproval = nullptr;
  delete session_.data();
  delete viewerWindow_.data();
  delete setupWindow_.data();
  home_.reset();
}

void AppDelegate::launch(const QStringList& arguments) {
  if (launched_) return;
  launched_ = true;

  // Before anything else: the test writes the settings it reads, also when
  // the launch stops at the next step.
  LaunchFacts facts;
  facts.now = QDateTime::fromMSecsSinceEpoch(clock_.wallMs(), Qt::UTC);
  facts.loginLaunch = hasArgument(arguments, kLoginArgument);
  facts.uptimeSeconds = deps_.uptime ? deps_.uptime() : systemUptimeSeconds();
  quiet_ = app::launchedQuietly(settings_, facts);

  launching_ = true;
  const bool moving = deps_.offerMove && deps_.offerMove();
  launching_ = false;
  // A quit asked for while the offer was up: nothing more starts.
  if (moving || quit_.shuttingDown() || quit_.finished()) return;

  ApprovalQueue* queue = approvalQueue_.get();
  host_->approvePairing = [queue](const HostService::PairApproval& approval, HostService::Decision decide) {
    queue->present(approval, std::move(decide));
  };
  host_->cancelApproval = [queue] { queue->cancel(); };

  observeWindows();

  viewer_ = std::make_unique<ViewerService>(deps_.platform, deps_.deviceName, *deps_.store, deps_.viewer);
  // Neither role may pair with the other role of the same computer. The
  // identities may come later, from a keyring that is still locked.
  linkOwnIdentities();
  connect(host_.get(), &HostService::identityChanged, this, &AppDelegate::linkOwnIdentities);
  connect(viewer_.get(), &ViewerService::identityChanged, this, &AppDelegate::linkOwnIdentities);

  host_->startSignaling();
  if (host_->keepAwake()) host_->power().acquire();
  // Desktop notifications need no permission on Linux: nothing to ask for.
  viewer_->startSignaling();
  if (deps_.startUpdater) deps_.startUpdater();

  if (hasArgument(arguments, kViewerArgument)) {
    openViewer();
    return;
  }
  const bool setupOpened = showSetupIfNeeded();
  if (!setupOpened && !quiet_ && !deps_.underTestRunner) showHome();
}

void AppDelegate::linkOwnIdentities() {
  if (const auto& id = host_->identity()) viewer_->setOwnHostID(id->deviceID());
  if (const auto& id = viewer_->identity()) host_->ownViewerID = id->deviceID();
}

bool AppDelegate::showSetupIfNeeded() {
  if (deps_.underTestRunner) return false;
  // A session that cannot be shared at all counts as a missing permission:
  // the setup window says what to do.
  const bool permissions =
      deps_.permissions->screen() && deps_.permissions->input() && deps_.permissions->shareableSession();
  if (checkSetup(settings_, permissions, !host_->viewers().isEmpty()) == SetupCheck::complete) return false;
  showHomeAfterSetup_ = true;
  showSetup();
  return true;
}

// --- windows

void AppDelegate::openViewer() {
  if (!viewer_) return;
  if (!viewerWindow_) {
    QPointer<AppDelegate> self(this);
    QWidget* content = deps_.windows.viewerContent(*viewer_, [self](const PairedHost& host) {
      if (self) self->openSession(host);
    });
    viewerWindow_ = new ShellWindow(QStringLiteral("viewer-window"), tr("Computer list"), content,
                                    kViewerWindowSize, true);
    watch(viewerWindow_, QStringLiteral("viewer-window"));
  }
  front(viewerWindow_);
}

void AppDelegate::openSession(const PairedHost& host) {
  if (!viewer_) return;
  stageTrace::mark(stageTrace::kConnectClicked);
  // Closing a session window leaves its session, before the next one starts.
  if (session_) session_->close();
  viewer_->connect(host, ViewerService::kUserRetries);
  SessionWindow* window = deps_.windows.session(*viewer_, host, settings_);
  window->setParent(this);
  connect(window, &SessionWindow::closed, this, [this, window] {
    if (session_ == window) session_ = nullptr;
    window->deleteLater();
    scheduleActivationUpdate();
  });
  session_ = window;
  watch(window->window(), QStringLiteral("session-window"));
  window->show();
  front(window->window());
  stageTrace::mark(stageTrace::kSessionWindowShown);
}

void AppDelegate::showSetup() {
  if (!setupWindow_) {
    QPointer<AppDelegate> self(this);
    auto done = [self] {
      if (!self) return;
      self->settings_.setBool(QString::fromLatin1(kSetupCompletedKey), true);
      if (self->setupWindow_) self->setupWindow_->close();
    };
    auto relaunch = [self] {
      if (!self) return;
      if (self->deps_.relaunch)
        self->deps_.relaunch();
      else
        log::host("relaunch: not available in this build");
    };
    QWidget* content = deps_.windows.setupContent(*host_, done, relaunch);
    setupWindow_ =
        new ShellWindow(QStringLiteral("setup-window"), tr("Setup guide"), content, kSetupWindowSize, false);
    // The launch's setup check opened it: the home window follows when it
    // closes, once.
    connect(setupWindow_, &ShellWindow::closed, this, [this] {
      QTimer::singleShot(0, this, [this] {
        if (!showHomeAfterSetup_) return;
        showHomeAfterSetup_ = false;
        showHome();
      });
    });
    watch(setupWindow_, QStringLiteral("setup-window"));
  }
  front(setupWindow_);
}

void AppDelegate::showHome() {
  if (!home_) {
    home_.reset(deps_.windows.home(*host_, hostMenuActions()));
    watch(home_->window(), QStringLiteral("home-window"));
  }
  QWidget* window = home_->window();
  if (window->isVisible())
    front(window);
  else
    home_->show(kHomeRetries);
}

void AppDelegate::reopen() {
  const std::vector<WindowFacts> facts = windowFacts();
  const ReopenAction action = reopenAction(facts);
  if (action.showHome) {
    showHome();
    return;
  }
  front(windowsInOrder()[action.front]);
}

HostMenuActions AppDelegate::hostMenuActions() {
  QPointer<AppDelegate> self(this);
  HostMenuActions actions;
  actions.openViewer = [self] {
    if (self) self->openViewer();
  };
  actions.openSetup = [self] {
    if (self) self->showSetup();
  };
  actions.checkForUpdates = [self] {
    if (self) self->checkForUpdates();
  };
  actions.quit = [self] {
    if (self) self->requestQuit();
  };
  return actions;
}

void AppDelegate::checkForUpdates() {
  if (deps_.checkForUpdates)
    deps_.checkForUpdates();
  else
    log::host("updates: not available in this build");
}

QWidget* AppDelegate::viewerWindow() const {
  return viewerWindow_.data();
}

QWidget* AppDelegate::setupWindow() const {
  return setupWindow_.data();
}

std::array<QWidget*, 4> AppDelegate::windowsInOrder() const {
  return {session_ ? session_->window() : nullptr, viewerWindow(), setupWindow(),
          home_ ? home_->window() : nullptr};
}

std::vector<WindowFacts> AppDelegate::windowFacts() const {
  std::vector<WindowFacts> facts;
  for (const QWidget* w : windowsInOrder())
    // A window keeps its minimised state when it is closed: only an open one
    // counts as minimised.
    facts.push_back(w ? WindowFacts{true, w->isVisible(), w->isVisible() && w->isMinimized()}
                      : WindowFacts{});
  return facts;
}

void AppDelegate::front(QWidget* window) {
  if (!window) return;
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

// --- activation policy

void AppDelegate::observeWindows() {
  observing_ = true;
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &AppDelegate::scheduleActivationUpdate);
  scheduleActivationUpdate();
}

void AppDelegate::watch(QWidget* window, const QString& role) {
  if (!window) return;
  window->installEventFilter(this);
  // Tells our windows apart for the window manager (and for tests that look
  // at the X server), all being titled alike.
  window->setWindowRole(role);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Close:
    case QEvent::WindowStateChange:
      scheduleActivationUpdate();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::scheduleActivationUpdate() {
  // On a later turn, once the window has finished showing, closing or
  // becoming active.
  if (!observing_ || activationUpdatePending_) return;
  activationUpdatePending_ = true;
  QTimer::singleShot(0, this, [this] {
    activationUpdatePending_ = false;
    updateActivationPolicy();
  });
}

void AppDelegate::updateActivationPolicy() {
  const std::vector<WindowFacts> facts = windowFacts();
  if (const auto change = policyChange(activation_, false, facts)) {
    activation_ = *change;
    emit activationChanged(activation_);
  }
}

// --- quitting

void AppDelegate::requestQuit() {
  quit_.request();
}

void AppDelegate::shutdown(std::function<void()> done) {
  // A running viewer session says "bye" first, so the computer it controls
  // ends it now rather than when the link times out; the host's own shutdown
  // that follows keeps the event loop running long enough to send it.
  if (viewer_) viewer_->disconnect();
  host_->shutdown(kShutdownSeconds, std::move(done));
}

}  // namespace qm::app
