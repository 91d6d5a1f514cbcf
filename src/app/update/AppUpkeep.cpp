/*
 * Fills the delegate's hooks with moving, updating and relaunching. The delegate is fetched
 * through a function because it is built from the very hooks filled here. The updater, its
 * activity source and its gate are made together on first use, whether by the start hook or by a
 * manual check. The hooks capture this object, so it must be alive whenever one runs.
 */
#include "app/update/AppUpkeep.h"

#include "app/update/AppMover.h"
#include "app/update/Relauncher.h"
#include "app/update/ServiceActivity.h"
#include "app/update/UpdateGate.h"
#include "app/update/UpdateWindow.h"
#include "app/update/Updater.h"
#include "app/update/Version.h"
#include "core/Settings.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace qm::app {

AppUpkeep::AppUpkeep(Settings& settings, std::optional<AppFolder> folder)
    : settings_(settings), folder_(std::move(folder)) {}

// Defined here, where the types that the header only forward-declares are complete, as unique_ptr
// needs to delete them.
AppUpkeep::~AppUpkeep() = default;

void AppUpkeep::install(AppDelegate::Deps& deps, std::function<AppDelegate*()> delegate) {
  delegate_ = std::move(delegate);
  deps.offerMove = [this] { return offerMove(); };
  deps.startUpdater = [this] { startUpdater(); };
  deps.checkForUpdates = [this] { checkForUpdates(); };
  deps.relaunch = [this] { relaunch(); };
}

void AppUpkeep::quit() {
  AppDelegate* delegate = delegate_ ? delegate_() : nullptr;
  if (!delegate) return;
  // The delegate is the timer's context, so the call is dropped if the delegate goes first.
  QTimer::singleShot(0, delegate, [d = QPointer<AppDelegate>(delegate)] {
    if (d) d->requestQuit();
  });
}

bool AppUpkeep::offerMove() {
  // A local is enough: the posted quit holds no reference to the mover.
  AppMover mover(folder_, {ops_, prompt_,
                           [](const QString& program) {
                             return Relauncher::start(program, QCoreApplication::applicationPid());
                           },
                           [this] { quit(); }, AppMover::defaultApplicationsPath()});
  return mover.offerMove();
}

void AppUpkeep::makeUpdater() {
  // A second updater would leave the window attached to a destroyed one.
  if (updater_) return;
  AppDelegate* delegate = delegate_();
  Updater::Deps deps;
  deps.ops = &ops_;
  deps.startRelaunch = [](const QString& program) {
    return Relauncher::start(program, QCoreApplication::applicationPid());
  };
  deps.quit = [this] { quit(); };
  updater_ = std::make_unique<Updater>(folder_, appVersion(), UpdateSource::read(settings_), deps);
  // Viewer and shutdown state are passed as functions, so they are read when asked for, not fixed
  // now.
  activity_ = std::make_unique<ServiceActivity>(
      delegate->host(), [delegate] { return delegate->viewer(); },
      [delegate] { return delegate->shuttingDown(); });
  // The gate keeps to the activity source made just before it; members are destroyed in reverse,
  // so the gate goes first.
  gate_ = std::make_unique<UpdateGate>(*activity_, settings_, Clock::system(), Scheduler::system());
  QObject::connect(updater_.get(), &Updater::readyToInstall, gate_.get(), &UpdateGate::readyToInstall);
  QObject::connect(updater_.get(), &Updater::willRelaunch, gate_.get(), &UpdateGate::willRelaunch);
}

void AppUpkeep::startUpdater() {
  makeUpdater();
  updater_->start();
}

void AppUpkeep::checkForUpdates() {
  makeUpdater();
  if (!window_) {
    window_ = std::make_unique<UpdateWindow>();
    window_->attach(*updater_);
  }
  window_->present();
  updater_->checkNow();
}

void AppUpkeep::relaunch() {
  Relauncher::relaunch(folder_ ? folder_->executable : QCoreApplication::applicationFilePath(),
                       [this] { quit(); });
}

}  // namespace qm::app
