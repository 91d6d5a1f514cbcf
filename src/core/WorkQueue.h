#pragma once

#include "core/Clock.h"

#include <QString>

#include <functional>
#include <memory>

namespace qm {

// A serial queue of work on one thread with an event loop (the capture and
// focus queues): work runs one item at a time, in the order it was posted, and
// the queue's timers fire on the same thread. Tests substitute a queue over
// their own thread with virtual time.
class WorkQueue {
 public:
  virtual ~WorkQueue() = default;

  // Runs `fn` later on the queue.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the queue and waits for it; runs it at once when called on
  // the queue. Never call it from a thread the queue's work waits for.
  virtual void sync(std::function<void()> fn) = 0;
  // True on the queue's thread.
  virtual bool isCurrent() const = 0;

  // Time as the queue's work sees it. The scheduler's timers fire on the
  // queue; schedule them from the queue only.
  virtual Clock& clock() = 0;
  virtual Scheduler& scheduler() = 0;

  // A queue with a thread of its own, named `label` (the system shows its
  // first 15 bytes), using the real clock and timers. It may be destroyed on
  // any thread, its own included.
  static std::shared_ptr<WorkQueue> create(const QString& label);
};

}  // namespace qm
