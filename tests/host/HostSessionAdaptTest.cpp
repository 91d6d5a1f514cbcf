// Blocked capture with its resume poll, and the frame rate that follows the
// link's bitrate estimate.
#include "host/SessionHarness.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::kinds;
using test::only;
using Limits = test::FakePeerLink::Limits;

TEST(HostSessionRules, FrameRateLadder) {
  struct Case {
    double kbps;
    int rate;
  };
  for (const Case& c : {Case{3000, 60}, Case{2999, 30}, Case{1500, 30}, Case{1499, 20}, Case{1000, 20},
                        Case{999, 15}, Case{750, 15}, Case{749, 10}, Case{1, 10}}) {
    EXPECT_EQ(HostSession::frameRateFor(c.kbps), c.rate) << c.kbps;
  }
}

class HostSessionFrameRate : public test::SessionTest {
 protected:
  void SetUp() override {
    started(1);
    openChannels();
    advance(5s, 100ms);  // one second before the first check
  }
  // The next check finds this sample (or none).
  int check(std::optional<double> target, std::optional<double> available = std::nullopt,
            bool answer = true) {
    if (answer) {
      LinkStats s;
      s.targetKbps = target;
      s.availableKbps = available;
      link->samples.push_back(s);
    }
    advance(first_ ? 1s : 2s, 100ms);
    first_ = false;
    return session->frameRate();
  }
  bool first_ = true;
};

TEST_F(HostSessionFrameRate, LowersAtOnceAndRaisesOnlyAfterThreeChecksInARow) {
  EXPECT_EQ(check(2480), 30);
  EXPECT_EQ(hostLines("frame rate 60 -> 30 at 2480 kbps"), 1);
  EXPECT_EQ(link->limits.back(), (Limits{25'000'000, 30}));
  EXPECT_EQ(check(800.9), 15);
  EXPECT_EQ(hostLines("frame rate 30 -> 15 at 800 kbps"), 1);

  // Asking 30, 15, 30, 30, 30: the equal request resets the count, so the
  // change comes at the fifth check. Checks without a value neither count
  // nor reset, and a target of 0 is no value even beside an available bitrate.
  EXPECT_EQ(check(1500), 15);
  EXPECT_EQ(check(800), 15);
  EXPECT_EQ(check(1500), 15);
  EXPECT_EQ(check(1500), 15);
  EXPECT_EQ(check(std::nullopt, std::nullopt), 15);
  EXPECT_EQ(check(std::nullopt, std::nullopt, false), 15);
  EXPECT_EQ(check(0, 5000), 15);
  EXPECT_EQ(check(1500), 30);
  EXPECT_EQ(link->limits.back(), (Limits{25'000'000, 30}));

  // Without a target, the available bitrate counts; lowering needs no votes
  // and resets any.
  EXPECT_EQ(check(std::nullopt, 5000), 30);
  EXPECT_EQ(check(std::nullopt, 5000), 30);
  EXPECT_EQ(check(500), 10);
  EXPECT_EQ(check(5000), 10);
  EXPECT_EQ(check(5000), 10);
  EXPECT_EQ(check(5000), 60);
  EXPECT_EQ(link->limits.size(), 6u);  // the start's and five changes
}

TEST_F(HostSessionFrameRate, CaptureReadsNoMorePicturesThanTheLinkSends) {
  EXPECT_EQ(backend->last()->config().maxFrameRate, 60);
  EXPECT_EQ(check(800), 15);
  settle();
  EXPECT_EQ(backend->last()->config().maxFrameRate, 15);
  EXPECT_EQ(check(5000), 15);
  EXPECT_EQ(check(5000), 15);
  EXPECT_EQ(check(5000), 60);
  settle();
  EXPECT_EQ(backend->last()->config().maxFrameRate, 60);
}

TEST_F(HostSessionFrameRate, NothingChangesOnceTheTeardownBegan) {
  closeSession();
  const int requests = link->statsRequests;
  EXPECT_EQ(check(500), 60);
  EXPECT_EQ(link->statsRequests, requests);
}

class HostSessionBlocked : public test::SessionTest {};

TEST_F(HostSessionBlocked, RepeatedBlocksTellEveryoneAgainButKeepOnePoll) {
  started(2);
  openChannels();
  ctl->take();
  backend->setAccess(false);
  session->captureWasBlocked();
  advance(1s);
  session->captureWasBlocked();
  EXPECT_EQ(kinds(ctl->take()), (QStringList{"captureBlocked", "captureBlocked"}));
  EXPECT_EQ(blockedReports, (std::vector<bool>{true, true}));
  EXPECT_TRUE(session->isCaptureBlocked());

  // No access: the poll tries nothing.
  advance(6s, 100ms);
  EXPECT_EQ(backend->attempts().size(), 1u);

  // Access is back: one recapture of the shared display at the next tick,
  // then "captureResumed" before the display list.
  backend->setAccess(true);
  advance(3s, 100ms);
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{2, 2}));
  EXPECT_FALSE(session->isCaptureBlocked());
  EXPECT_EQ(blockedReports, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(hostLines("capture works again"), 1);
  EXPECT_EQ(kinds(ctl->take()), (QStringList{"captureResumed", "displays"}));
  advance(10s, 500ms);
  EXPECT_EQ(backend->attempts().size(), 2u) << "the poll ended with the resume";
}

TEST_F(HostSessionBlocked, AResumeThatBeganBeforeANewerBlockCountsForNothing) {
  started(1);
  openChannels();
  session->captureWasBlocked();
  advance(2900ms);
  time.advance(100ms);           // the poll starts a recapture...
  session->captureWasBlocked();  // ... and capture is blocked again meanwhile
  settle();
  EXPECT_EQ(backend->attempts().size(), 2u);
  EXPECT_TRUE(session->isCaptureBlocked());
  EXPECT_EQ(hostLines("capture works again"), 0);
  advance(3s, 100ms);
  EXPECT_FALSE(session->isCaptureBlocked());
  EXPECT_EQ(backend->attempts().size(), 3u);
}

TEST_F(HostSessionBlocked, AFailedRecaptureIsTriedAgainAtTheNextTick) {
  started(2);
  openChannels();
  session->captureWasBlocked();
  backend->failStarts(2);  // the display and the fallback
  advance(3s, 100ms);
  EXPECT_TRUE(session->isCaptureBlocked());
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{2, 2, 1}));
  advance(3s, 100ms);
  EXPECT_FALSE(session->isCaptureBlocked());
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{2, 2, 1, 2}));
}

TEST_F(HostSessionBlocked, TheCapturersBlockedEventBlocksTheSession) {
  started(1);
  openChannels();
  ctl->take();
  backend->last()->emitStop(StreamStop::Kind::permissionDenied, "denied");
  settle();
  EXPECT_TRUE(session->isCaptureBlocked());
  EXPECT_EQ(blockedReports, std::vector<bool>{true});
  EXPECT_EQ(kinds(ctl->take()), QStringList{"captureBlocked"});
}

TEST_F(HostSessionBlocked, LateEventsAfterTheTeardownChangeNothing) {
  started(1);
  openChannels();
  session->captureWasBlocked();
  closeSession();
  ctl->take();
  session->captureWasBlocked();
  advance(10s, 500ms);
  EXPECT_EQ(blockedReports, std::vector<bool>{true});
  EXPECT_EQ(backend->attempts().size(), 1u);
  EXPECT_EQ(hostLines("capture works again"), 0);
}

}  // namespace
}  // namespace qm
