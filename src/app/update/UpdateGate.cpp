#include "app/update/UpdateGate.h"

#include "app/LaunchPolicy.h"
#include "core/Log.h"
#include "core/Settings.h"

#include <QDateTime>

#include <algorithm>

namespace qm::app {

UpdateGate::UpdateGate(const UpdateActivity& activity, Settings& settings, Clock& clock, Scheduler& scheduler,
                       QObject* parent)
    : QObject(parent), activity_(activity), settings_(settings), clock_(clock), scheduler_(scheduler) {}

bool UpdateGate::idle() const {
  return !activity_.hostHasActiveViewer() && !activity_.viewerConnectingOrConnected() &&
         !activity_.pairingBusy() && !activity_.quitting();
}

void UpdateGate::readyToInstall(std::function<void()> install) {
  std::erase_if(timers_, [](const Timer& t) { return !t->active(); });
  // Each timer dies with the gate, so nothing runs once it is gone.
  timers_.push_back(scheduler_.after(Duration::zero(), [this, install = std::move(install)]() mutable {
    pending_ = std::move(install);
    installIfIdle();
  }));
}

void UpdateGate::installIfIdle() {
  if (!pending_) return;
  if (!idle()) {
    std::erase_if(timers_, [](const Timer& t) { return !t->active(); });
    timers_.push_back(scheduler_.after(kRetry, [this] { installIfIdle(); }));
    return;
  }
  log::host("installing a downloaded update");
  // Not marked here: an installation that fails starts nothing, and the
  // launch after it must not be quiet. willRelaunch() marks the one that does.
  const std::function<void()> install = std::exchange(pending_, nullptr);
  install();
}

void UpdateGate::willRelaunch() {
  settings_.setDate(QString::fromLatin1(kRelaunchingForUpdateKey),
                    QDateTime::fromMSecsSinceEpoch(clock_.wallMs(), Qt::UTC));
  // Read by the next process, which may start within a second.
  settings_.sync();
}

}  // namespace qm::app
