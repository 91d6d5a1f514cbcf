// The line's rules in time of the test's own: what the line benchmark's
// figures rest on. (The benchmark checks the line on the real clock too,
// before it measures anything over it.)
#include "EmulatedLine.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qm::e2e {
namespace {

TEST(LineModel, PacketsLeaveOneAfterAnotherAtTheRateAndArriveAfterTheDelay) {
  struct Case {
    const char* name;
    double rate;
    double delayMs;
    size_t bytes;
    int64_t eachUs;  // what one packet takes at the rate
  };
  const Case cases[] = {
      {"10 Mbit/s, 20 ms", 10e6, 20, 1250, 1000},
      {"100 Mbit/s, 1 ms", 100e6, 1, 1250, 100},
      {"20 Mbit/s, 20 ms", 20e6, 20, 1000, 400},
      {"no limit, 5 ms", 0, 5, 1250, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineModel line({c.rate, c.delayMs, 0, 0, 0, 1});
    // All at once, and the queue holds them all.
    for (int i = 0; i < 100; ++i) {
      const auto arrival = line.admit(c.bytes, 0);
      ASSERT_TRUE(arrival);
      EXPECT_EQ(*arrival, (i + 1) * c.eachUs + int64_t(c.delayMs * 1000)) << "packet " << i;
    }
    // Long after: the line is idle again.
    EXPECT_EQ(line.admit(c.bytes, 1'000'000), 1'000'000 + c.eachUs + int64_t(c.delayMs * 1000));
    EXPECT_EQ(line.counts().delivered, 101);
    EXPECT_EQ(line.counts().bytes, int64_t(101 * c.bytes));
  }
}

TEST(LineModel, AFullQueueDropsAtItsTailUntilItHasDrained) {
  // 30 ms at 20 Mbit/s: 75,000 bytes.
  LineModel line({20e6, 20, 0, 0, 30, 1});
  EXPECT_EQ(line.queueBytes(), 75'000);
  int delivered = 0;
  for (int i = 0; i < 100; ++i) delivered += line.admit(1000, 0).has_value();
  EXPECT_EQ(delivered, 75);
  EXPECT_EQ(line.counts().dropped, 25);
  // Half drained after 15 ms: room for half again.
  delivered = 0;
  for (int i = 0; i < 100; ++i) delivered += line.admit(1000, 15'000).has_value();
  EXPECT_EQ(delivered, 37);
  // The last one admitted leaves when the queue it joined has gone out.
  EXPECT_EQ(line.admit(1000, 60'000), 60'000 + 400 + 20'000);
}

TEST(LineModel, LossComesOutAsSetAndTheSameSeedLosesTheSamePackets) {
  struct Case {
    double loss;
    int64_t least, most;  // of 200,000 packets
  };
  for (const Case& c : {Case{0, 0, 0}, Case{0.005, 900, 1100}, Case{0.05, 9700, 10300}}) {
    SCOPED_TRACE(c.loss);
    for (uint64_t seed : {1, 2, 99}) {
      LineModel line({20e6, 20, 0, c.loss, 30, seed}), again({20e6, 20, 0, c.loss, 30, seed});
      std::vector<int> lost;
      for (int i = 0; i < 200'000; ++i) {
        // 1000 bytes every millisecond: well under the rate, so no queue drops.
        const bool arrived = line.admit(1000, i * 1000).has_value();
        EXPECT_EQ(again.admit(1000, i * 1000).has_value(), arrived);
        if (!arrived) lost.push_back(i);
      }
      EXPECT_GE(line.counts().lost, c.least);
      EXPECT_LE(line.counts().lost, c.most);
      EXPECT_EQ(line.counts().dropped, 0);
      EXPECT_EQ(int64_t(lost.size()), line.counts().lost);
    }
  }
}

TEST(LineModel, JitterAddsUpToItsBoundAndKeepsTheOrder) {
  LineModel spaced({0, 20, 10, 0, 0, 5});
  std::set<int64_t> extras;
  for (int i = 0; i < 1000; ++i) {
    // 50 ms apart: no packet catches up with the one before.
    const int64_t sent = i * 50'000;
    const int64_t extra = *spaced.admit(100, sent) - sent - 20'000;
    EXPECT_GE(extra, 0);
    EXPECT_LE(extra, 10'000);
    extras.insert(extra / 1000);
  }
  EXPECT_GE(extras.size(), 10u) << "every millisecond of the range is reached";

  LineModel close({0, 20, 10, 0, 0, 5});
  int64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    const int64_t arrival = *close.admit(100, i * 100);
    EXPECT_GE(arrival, last) << "packet " << i << " overtook the one before";
    last = arrival;
  }
}

}  // namespace
}  // namespace qm::e2e
