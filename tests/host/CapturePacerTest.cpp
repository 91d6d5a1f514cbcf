// When a capture stream reads the screen: at once after a quiet spell, at
// the frame interval while the screen keeps changing, never without a change.
#include "host/CapturePacer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qm::CapturePacer;
using qm::Duration;

namespace {

// One step: at `at`, a change (answered with the delay before the read, or
// none when one is due already) or the read itself.
struct Step {
  enum { change, read } what;
  Duration at;
  std::optional<Duration> delay;  // for a change
};

struct Case {
  const char* name;
  int fps;
  std::vector<Step> steps;
};

TEST(CapturePacer, ReadsAChangeAtOnceOrAtTheFrameIntervalAndFoldsChangesTogether) {
  const Duration none = Duration::min();  // marks "no read asked for"
  auto step = [&](decltype(Step::change) what, Duration at, Duration delay = Duration::min()) {
    return Step{what, at, delay == none ? std::nullopt : std::optional<Duration>(delay)};
  };
  const Case cases[] = {
      {"the first change is read at once", 60, {step(Step::change, 5ms, 0ms)}},
      {"a change long after the last read is read at once",
       60,
       {step(Step::change, 0ms, 0ms), step(Step::read, 0ms), step(Step::change, 500ms, 0ms)}},
      {"a change soon after a read waits for the rest of the interval",
       50,
       {step(Step::change, 0ms, 0ms), step(Step::read, 0ms), step(Step::change, 5ms, 15ms)}},
      {"changes before the due read are read with it",
       50,
       {step(Step::change, 0ms, 0ms), step(Step::read, 0ms), step(Step::change, 5ms, 15ms),
        step(Step::change, 8ms, none), step(Step::change, 19ms, none), step(Step::read, 20ms),
        step(Step::change, 21ms, 19ms)}},
      {"exactly one interval after the read is soon enough",
       10,
       {step(Step::change, 0ms, 0ms), step(Step::read, 0ms), step(Step::change, 100ms, 0ms)}},
      {"a slow read counts from when it happened",
       20,
       {step(Step::change, 0ms, 0ms), step(Step::read, 30ms), step(Step::change, 40ms, 40ms)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturePacer pacer(c.fps);
    for (const Step& s : c.steps) {
      if (s.what == Step::read) {
        EXPECT_TRUE(pacer.due()) << "a read without a change asked for it";
        pacer.read(s.at);
        EXPECT_FALSE(pacer.due());
      } else {
        EXPECT_EQ(pacer.changed(s.at), s.delay) << "change at " << s.at.count();
        EXPECT_TRUE(pacer.due());
      }
    }
  }
}

TEST(CapturePacer, FrameRateSetsTheIntervalWithAFloorOfOneAFrameASecond) {
  CapturePacer pacer(60);
  EXPECT_EQ(pacer.interval(), Duration(1s) / 60);
  pacer.setFrameRate(15);
  EXPECT_EQ(pacer.interval(), Duration(1s) / 15);
  pacer.changed(0ms);
  pacer.read(0ms);
  EXPECT_EQ(pacer.changed(10ms), Duration(1s) / 15 - 10ms) << "the new rate bounds the next read";
  pacer.setFrameRate(0);
  EXPECT_EQ(pacer.interval(), Duration(1s));
}

}  // namespace
