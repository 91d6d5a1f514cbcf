/*
 * Runs the shutdown once and then the finish callback, also at most once, however many requests
 * arrive.
 */
#include "app/QuitController.h"

#include <QPointer>

namespace qm::app {

QuitController::QuitController(std::function<void(std::function<void()>)> shutdown,
                               std::function<void()> finish, bool immediate, QObject* parent)
    : QObject(parent), shutdown_(std::move(shutdown)), finish_(std::move(finish)), immediate_(immediate) {}

void QuitController::request() {
  if (finished_) return;
  if (shuttingDown_ || immediate_) {
    finishNow();
    return;
  }
  shuttingDown_ = true;
  QPointer<QuitController> self(this);
  // The shutdown may report back after this object is gone.
  shutdown_([self] {
    if (self) self->finishNow();
  });
}

void QuitController::finishNow() {
  if (finished_) return;
  // Set before the call, so a request made from within finish_ returns at once.
  finished_ = true;
  finish_();
}

}  // namespace qm::app
