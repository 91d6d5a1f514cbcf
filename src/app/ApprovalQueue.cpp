#include "app/ApprovalQueue.h"

namespace qm::app {

ApprovalQueue::ApprovalQueue(ApprovalPresenter& presenter, Scheduler& scheduler)
    : presenter_(presenter), scheduler_(scheduler) {}

ApprovalQueue::~ApprovalQueue() {
  *alive_ = false;
}

void ApprovalQueue::present(const HostService::PairApproval& approval, HostService::Decision decide) {
  queue_.push_back({approval.name, std::move(decide)});
  // Never inside the host service's call: the question shows on a later turn.
  if (!showing_ && !next_) next_ = scheduler_.after(Duration::zero(), [this] { showNext(); });
}

void ApprovalQueue::cancel() {
  if (!showing_ || !presenter_.isFrontmost()) return;
  presenter_.dismiss();
}

void ApprovalQueue::showNext() {
  next_.reset();
  if (showing_ || queue_.empty()) return;
  Request request = std::move(queue_.front());
  queue_.pop_front();
  showing_ = true;
  // The limit closes the question whatever stands above it: the host
  // service refuses the request soon after, and the next one must not wait
  // behind a question whose answer would be ignored.
  limit_ = scheduler_.after(kTimeLimit, [this] { presenter_.dismiss(); });
  std::weak_ptr<bool> alive = alive_;
  presenter_.show(request.name, [this, alive, decide = std::move(request.decide)](std::optional<bool> allow) {
    if (alive.expired()) return;
    closed(decide, allow);
  });
}

void ApprovalQueue::closed(const HostService::Decision& decide, std::optional<bool> allow) {
  limit_.reset();
  showing_ = false;
  if (!queue_.empty() && !next_) next_ = scheduler_.after(Duration::zero(), [this] { showNext(); });
  if (allow && decide) decide(*allow);
}

}  // namespace qm::app
