#pragma once

#include "core/WorkQueue.h"
#include "support/VirtualTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>

namespace qm::test {

// Work posted from any thread runs on the thread that created the queue (the
// test's), when it processes events. Time is the test's virtual time.
class TestWorkQueue final : public WorkQueue {
 public:
  explicit TestWorkQueue(VirtualTime& time) : time_(time) {}
  void post(std::function<void()> fn) override {
    ++pending_;
    QMetaObject::invokeMethod(
        &receiver_,
        [this, fn = std::move(fn)] {
          fn();
          --pending_;
        },
        Qt::QueuedConnection);
  }
  void sync(std::function<void()> fn) override {
    if (isCurrent())
      fn();
    else
      QMetaObject::invokeMethod(&receiver_, std::move(fn), Qt::BlockingQueuedConnection);
  }
  bool isCurrent() const override { return QThread::currentThread() == receiver_.thread(); }
  Clock& clock() override { return time_; }
  Scheduler& scheduler() override { return time_; }
  int pending() const { return pending_.load(); }

 private:
  VirtualTime& time_;
  QObject receiver_;
  std::atomic<int> pending_{0};
};

// Processes events until `busy` has said no three times in a row: what was
// set off so far has happened. Bounded by real time.
inline void settle(const std::function<bool()>& busy) {
  QElapsedTimer t;
  t.start();
  int quiet = 0;
  while (t.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!busy()) {
      if (++quiet >= 3) return;
    } else {
      quiet = 0;
      std::this_thread::yield();
    }
  }
}

}  // namespace qm::test
