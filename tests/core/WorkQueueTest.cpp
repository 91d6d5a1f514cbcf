#include "core/WorkQueue.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

using qm::WorkQueue;

namespace {

TEST(WorkQueue, RunsPostedWorkInOrderOnItsOwnThreadWithItsTimers) {
  auto queue = WorkQueue::create("test.queue");
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<QThread*> workThread{nullptr}, timerThread{nullptr};
  qm::Timer timer;
  for (int i = 0; i < 5; ++i)
    queue->post([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      workThread = QThread::currentThread();
    });
  queue->sync([&] {
    EXPECT_TRUE(queue->isCurrent());
    // Timers are scheduled from the queue and fire on it.
    timer = queue->scheduler().after(std::chrono::milliseconds(10), [&] { timerThread = QThread::currentThread(); });
    queue->sync([] {});  // sync on the queue itself runs at once instead of waiting for itself
  });
  EXPECT_FALSE(queue->isCurrent());
  ASSERT_TRUE(QTest::qWaitFor([&] { return timerThread.load() != nullptr; }, 3000));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(workThread.load(), QThread::currentThread());
  EXPECT_EQ(timerThread.load(), workThread.load());
  queue->sync([&] { timer.reset(); });
}

TEST(WorkQueue, MayBeReleasedByItsOwnWork) {
  auto queue = WorkQueue::create("test.queue");
  std::atomic<bool> ran{false};
  auto* raw = queue.get();
  std::shared_ptr<WorkQueue> last = std::move(queue);
  raw->post([&ran, last = std::move(last)]() mutable {
    last.reset();  // the queue ends inside its own work
    ran = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return ran.load(); }, 3000));
  QTest::qWait(50);  // the thread object goes on this thread's event loop
}

}  // namespace
