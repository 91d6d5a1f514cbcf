#pragma once

// Shared by the files of HostService; not part of its interface.

#include "host/HostService.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qm {

// A one-shot event on the main thread: a teardown that later work waits for.
// Waiters run in the order they were added, when it finishes, or at once when
// it already has.
class HostService::Completion {
 public:
  bool isDone() const { return done_; }
  void then(std::function<void()> fn) {
    if (done_)
      fn();
    else
      waiters_.push_back(std::move(fn));
  }
  void finish() {
    if (done_) return;
    done_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& fn : waiters) fn();
  }

  // The session being closed; kept until its close() has reported back.
  std::shared_ptr<HostSessionPort> session;
  // Says so when close() takes too long.
  Timer watchdog;

 private:
  bool done_ = false;
  std::vector<std::function<void()>> waiters_;
};

namespace host_detail {

// Whether a wire timestamp lies less than `toleranceMs` from now (both in
// milliseconds since 1970). Any pair of 64-bit values is handled; a
// difference too large to represent is out of tolerance.
inline bool withinClockTolerance(qint64 timestampMs, qint64 nowMs, qint64 toleranceMs) {
  qint64 diff = 0;
  if (__builtin_sub_overflow(timestampMs, nowMs, &diff)) return false;
  if (diff == std::numeric_limits<qint64>::min()) return false;
  return (diff < 0 ? -diff : diff) < toleranceMs;
}

}  // namespace host_detail
}  // namespace qm
