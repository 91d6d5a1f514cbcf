/*
 * Tests the virtual clock that other tests rely on, and then the real scheduler and clock. Virtual
 * timers run inside advance(), in order of due time, while system timers need a running event
 * loop. In both, the returned Timer owns the schedule, so resetting it ends the timer.
 */
#include "core/Clock.h"

#include "support/VirtualTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(VirtualTime, RunsTimersInDueOrderAtTheirDueTime) {
  test::VirtualTime time;
  std::vector<std::pair<int, double>> fired;
  auto a = time.after(2s, [&] { fired.push_back({1, toSeconds(time.monotonic())}); });
  auto b = time.after(1s, [&] { fired.push_back({2, toSeconds(time.monotonic())}); });
  // First delay and period are separate: 0.5, then 1.5 and 2.5. The last is due exactly when
  // advance() ends and still has to run.
  auto c = time.every(500ms, 1s, [&] { fired.push_back({3, toSeconds(time.monotonic())}); });
  time.advance(2.5);
  const std::vector<std::pair<int, double>> expected{{3, 0.5}, {2, 1.0}, {3, 1.5}, {1, 2.0}, {3, 2.5}};
  EXPECT_EQ(fired, expected);
  EXPECT_FALSE(a->active());
  EXPECT_TRUE(c->active());
}

TEST(VirtualTime, DestroyedOrCancelledTimersNeverFire) {
  test::VirtualTime time;
  int n = 0;
  auto a = time.after(1s, [&] { ++n; });
  auto b = time.every(1s, 1s, [&] { ++n; });
  a.reset();
  b->cancel();
  time.advance(10.0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(time.pending(), 0u);
}

TEST(VirtualTime, CallbackMayCancelItselfAndScheduleMore) {
  test::VirtualTime time;
  Timer repeating, later;
  int ticks = 0;
  repeating = time.every(1s, 1s, [&] {
    if (++ticks == 3) {
      // The timer is destroyed from inside its own callback. The new one is due at 3 + 5 = 8
      // seconds, just beyond the 7.9 reached first.
      repeating.reset();
      later = time.after(5s, [&] { ticks = 100; });
    }
  });
  time.advance(7.9);
  EXPECT_EQ(ticks, 3);
  time.advance(0.1);
  EXPECT_EQ(ticks, 100);
}

TEST(VirtualTime, WallClockFollowsMonotonicAndCanBeSet) {
  test::VirtualTime time(1000);
  time.advance(1.5);
  EXPECT_EQ(time.wallMs(), 2500);
  time.setWallMs(10);
  // The set time moves on from 10 by 1000 ms, giving 1010; the earlier 2500 plays no further part.
  time.advance(1.0);
  EXPECT_EQ(time.wallMs(), 1010);
}

TEST(SystemScheduler, OneShotAndRepeatingTimersFireFromTheEventLoop) {
  auto& scheduler = Scheduler::system();
  int once = 0, repeats = 0;
  auto a = scheduler.after(10ms, [&] { ++once; });
  Timer b;
  // `b` is declared beforehand so that the callback can refer to it and reset it on the third run.
  b = scheduler.every(5ms, 5ms, [&] {
    if (++repeats == 3) b.reset();
  });
  EXPECT_EQ(once, 0);  // never inside the scheduling call
  QElapsedTimer t;
  t.start();
  while ((once == 0 || repeats < 3) && t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeats, 3);
  EXPECT_FALSE(a->active());
}

TEST(SystemClock, MonotonicNeverGoesBack) {
  auto& clock = Clock::system();
  Duration last = clock.monotonic();
  for (int i = 0; i < 1000; ++i) {
    const Duration now = clock.monotonic();
    EXPECT_GE(now, last);
    last = now;
  }
  EXPECT_GT(clock.wallMs(), 1'600'000'000'000);
}

}  // namespace
}  // namespace qm
