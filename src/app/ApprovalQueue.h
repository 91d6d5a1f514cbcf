#pragma once

#include "core/Clock.h"
#include "host/HostService.h"

#include <QString>

#include <deque>
#include <functional>
#include <optional>

namespace qm::app {

// Where the question "allow this device?" is put to the user. The real one is
// an alert window (ApprovalAlert); tests use a fake.
class ApprovalPresenter {
 public:
  using Answer = std::function<void(std::optional<bool> allow)>;
  virtual ~ApprovalPresenter() = default;
  // Shows the question about the device `name`. `answered` runs once, when
  // the question closes: true (allow), false (don't allow), or none when it
  // closed without an answer (dismissed).
  virtual void show(const QString& name, Answer answered) = 0;
  // No other modal window of the program stands above the question.
  virtual bool isFrontmost() const = 0;
  // Closes the question without an answer.
  virtual void dismiss() = 0;
};

// The pairing approvals the host service asks for, put to the user one at a
// time. A decision reaches the host service only when the user gave one: a
// question that stays unanswered for 80 seconds (also behind another modal
// window), or that the host service withdraws, closes without one (the host
// service then ends the request by itself). Requests that arrive while a
// question is up wait their turn and each shows once the one before it has
// closed. Main thread.
class ApprovalQueue {
 public:
  static constexpr Duration kTimeLimit = 80s;

  ApprovalQueue(ApprovalPresenter& presenter, Scheduler& scheduler);
  ~ApprovalQueue();

  // The host service's approvePairing hook.
  void present(const HostService::PairApproval& approval, HostService::Decision decide);
  // The host service's cancelApproval hook: closes the question that is up,
  // without an answer, unless another modal window stands above it.
  void cancel();

  bool showing() const { return showing_; }
  std::size_t waiting() const { return queue_.size(); }

 private:
  struct Request {
    QString name;
    HostService::Decision decide;
  };
  void showNext();
  void closed(const HostService::Decision& decide, std::optional<bool> allow);

  ApprovalPresenter& presenter_;
  Scheduler& scheduler_;
  std::deque<Request> queue_;
  bool showing_ = false;
  Timer limit_;
  Timer next_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::app
