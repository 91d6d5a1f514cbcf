/*
 * Checks that a gate runs the operations it is given one at a time, in arrival order, on a thread
 * of its own, while each caller gets a future for its own result or failure. Work goes in through
 * run, which ends with the function's return, or runAsync, which ends with its completion. The
 * tests wait on the future of the last operation and then compare a locked journal of events. The
 * main thread keeps processing events during those waits, because chained steps and timers run
 * there.
 */
#include "host/SerialGate.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using qm::SerialGate;
using namespace std::chrono_literals;

namespace {

// Records events from several threads in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return events;
  }
};

template <class T>
bool finishes(const QFuture<T>& f, int ms = 5000) {
  // Keeps the event loop turning while it waits; blocking in waitForFinished would starve timers
  // and continuations that belong to the main thread.
  return QTest::qWaitFor([&] { return f.isFinished(); }, ms);
}

TEST(SerialGate, RunsInArrivalOrderEachAfterThePreviousFinished) {
  SerialGate gate;
  Journal j;
  auto a = gate.run([&] {
    j.add("a start");
    std::this_thread::sleep_for(100ms);
    j.add("a end");
    return 1;
  });
  auto b = gate.run([&] {
    j.add("b");
    return 2;
  });
  auto c = gate.run([&] { j.add("c"); });
  // Waiting for c alone is enough: it arrived last, so a and b have finished once it has.
  ASSERT_TRUE(finishes(c));
  EXPECT_EQ(a.result(), 1);
  EXPECT_EQ(b.result(), 2);
  EXPECT_EQ(j.get(), (std::vector<std::string>{"a start", "a end", "b", "c"}));
}

TEST(SerialGate, FailureReachesOnlyItsOwnCallerAndTheNextOneRuns) {
  SerialGate gate;
  // The return type is spelled out because a body that only throws would be deduced as void,
  // giving a QFuture<void>.
  auto bad = gate.run([]() -> int { throw std::runtime_error("display gone"); });
  auto good = gate.run([] { return 7; });
  ASSERT_TRUE(finishes(good));
  EXPECT_EQ(good.result(), 7);
  try {
    // Waiting on a failed future rethrows the exception stored in it, here on the test's thread.
    bad.waitForFinished();
    ADD_FAILURE() << "the failure was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "display gone");
  }
}

TEST(SerialGate, OperationsRunOnTheGateThreadAndResultsChainOnTheCaller) {
  SerialGate gate;
  QObject context;  // lives on this (the main) thread
  std::thread::id opThread;
  QThread* chainThread = nullptr;
  std::optional<int> got;
  gate.run([&] {
        opThread = std::this_thread::get_id();
        EXPECT_TRUE(gate.isGateThread());
        return 5;
      })
      .then(&context, [&](int v) {
        chainThread = QThread::currentThread();
        got = v;
      });
  // Waits for the chained step, not the operation. Since got is set last, chainThread and opThread
  // are written by then and need no lock.
  ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 5000));
  EXPECT_NE(opThread, std::this_thread::get_id());
  EXPECT_EQ(chainThread, QThread::currentThread());
  EXPECT_EQ(*got, 5);
  EXPECT_FALSE(gate.isGateThread());
}

TEST(SerialGate, IdleGateRunsAtOnce) {
  SerialGate gate;
  ASSERT_TRUE(finishes(gate.run([] {})));
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  gate.run([] {}).waitForFinished();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(SerialGate, AsyncOperationHoldsTheGateUntilItCompletes) {
  SerialGate gate;
  Journal j;
  QObject context;
  // Completes from the main thread's event loop, 50 ms later. The gate's
  // thread has no event loop of its own, so the timer starts on main.
  auto a = gate.runAsync<int>([&](SerialGate::Completion<int> done) {
    j.add("a begins");
    QMetaObject::invokeMethod(&context, [&j, &context, done] {
      QTimer::singleShot(50, &context, [&j, done] {
        j.add("a completes");
        done.resolve(3);
        done.resolve(4);  // a second outcome is ignored
      });
    });
  });
  auto b = gate.run([&] { j.add("b"); });
  ASSERT_TRUE(finishes(b));
  EXPECT_EQ(a.result(), 3);
  EXPECT_EQ(j.get(), (std::vector<std::string>{"a begins", "a completes", "b"}));
}

TEST(SerialGate, ForgottenCompletionFailsItsCallerAndFreesTheGate) {
  SerialGate gate;
  // The completion is destroyed unresolved when the function returns; that turns into Abandoned
  // for this caller and lets the next operation run.
  auto lost = gate.runAsync<int>([](SerialGate::Completion<int>) {});
  auto next = gate.run([] { return 1; });
  ASSERT_TRUE(finishes(next));
  EXPECT_THROW(lost.waitForFinished(), SerialGate::Abandoned);
}

TEST(SerialGate, DroppedFutureAndDestroyedGateDoNotCancelQueuedOperations) {
  Journal j;
  // Declared outside the block so that it can still be waited on after the gate is gone.
  QFuture<void> last;
  {
    SerialGate gate;
    gate.run([&] {
      std::this_thread::sleep_for(50ms);
      j.add("first");
    });  // future dropped at once
    gate.run([&] { j.add("second"); });
    last = gate.run([&] { j.add("third"); });
  }  // gate destroyed while the first is still running
  ASSERT_TRUE(finishes(last));
  EXPECT_EQ(j.get(), (std::vector<std::string>{"first", "second", "third"}));
}

// The display gate's operations wait for the capturer gate's; with many of both
// queued this must neither deadlock nor starve.
TEST(SerialGate, NestedGatesWithManyQueuedOperationsFinish) {
  SerialGate outer(QStringLiteral("outer")), inner(QStringLiteral("inner"));
  std::atomic<int> innerRuns{0};
  std::vector<QFuture<int>> results;
  for (int i = 0; i < 50; ++i) {
    inner.run([&] { ++innerRuns; });  // direct work on the inner gate too
    results.push_back(outer.run([&inner, &innerRuns, i] {
      auto f = inner.run([&innerRuns, i] {
        ++innerRuns;
        return i * 2;
      });
      // Blocks the outer gate's thread until the inner gate has served this call. It can't
      // deadlock as long as no inner operation waits for the outer gate.
      return f.result();
    }));
  }
  ASSERT_TRUE(finishes(results.back(), 10000));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].result(), i * 2);
  // 50 direct runs plus 50 nested ones. Each direct run is queued before the nested one of its
  // round, so all have finished once the last outer result is there.
  EXPECT_EQ(innerRuns.load(), 100);
}

}  // namespace
