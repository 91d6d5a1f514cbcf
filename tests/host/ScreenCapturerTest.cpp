#include "host/ScreenCapturer.h"

#include "core/Log.h"
#include "host/FakeCapture.h"

#include <gtest/gtest.h>

#include <vector>

#include <QTest>

#include <thread>

using qm::CaptureFailure;
using qm::DisplayId;
using qm::ScreenCapturer;
using qm::StreamStop;
using namespace std::chrono_literals;
using CaptureError = ScreenCapturer::CaptureError;

namespace {

TEST(CaptureOutputSize, ScalesIntoTheWidthLimitAndTheViewportNeverUpAndToEvenSides) {
  struct Case {
    double w, h;
    std::optional<QSizeF> cap;
    QSize want;
  };
  const Case cases[] = {
      {5120, 2880, std::nullopt, {4096, 2304}},
      {6016, 3384, std::nullopt, {4096, 2304}},
      {2880, 1800, QSizeF(1920, 1080), {1728, 1080}},
      {3024, 1964, QSizeF(1170, 2532), {1170, 758}},
      {1920, 1080, QSizeF(3840, 2160), {1920, 1080}},  // never enlarged
      {1920, 1080, QSizeF(0, 1080), {1920, 1080}},     // a cap with a zero side is ignored
      {1920, 1080, QSizeF(-5, 500), {1920, 1080}},
      {1365, 767, std::nullopt, {1364, 766}},  // odd sides round down to even
      {1365, 767, QSizeF(683, 384), {682, 382}},
      {0, 0, std::nullopt, {2, 2}},
      {1, 1, std::nullopt, {2, 2}},
      // Plain double arithmetic: (322 / 641) * 641 lands just below 322, so the
      // even floor gives 320.
      {641, 481, QSizeF(322, 10000), {320, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(ScreenCapturer::outputSize(c.w, c.h, c.cap), c.want);
  }
}

struct Capture : ::testing::Test {
  qm::test::VirtualTime time;
  std::shared_ptr<qm::test::TestWorkQueue> queue = std::make_shared<qm::test::TestWorkQueue>(time);
  std::shared_ptr<qm::test::FakeDisplayPort> port = std::make_shared<qm::test::FakeDisplayPort>();
  std::shared_ptr<qm::test::FakeCaptureBackend> backend =
      std::make_shared<qm::test::FakeCaptureBackend>(port);
  std::shared_ptr<qm::test::RecordingSink> sink = std::make_shared<qm::test::RecordingSink>();
  qm::DisplayRegistry registry;
  qm::log::TestSink log;
  std::shared_ptr<ScreenCapturer> capturer;
  std::vector<DisplayId> restarted;
  int blocked = 0;
  int failed = 0;

  void SetUp() override {
    port->addDisplay(1, QRect(0, 0, 1920, 1080), "main");
    port->addDisplay(2, QRect(1920, 0, 1280, 1024), "side");
    capturer = ScreenCapturer::create(sink, backend, port, queue, registry);
    capturer->onRestart = [this](DisplayId d) { restarted.push_back(d); };
    capturer->onBlocked = [this] { ++blocked; };
    capturer->onFailed = [this] { ++failed; };
  }

  void settle() { qm::test::settle(*queue, {&capturer->gate()}); }
  // Moves virtual time in small steps, letting the gate's thread catch up
  // after each, so hops between threads happen at the right virtual time.
  void advance(qm::Duration d) {
    for (qm::Duration t{0}; t < d; t += 10ms) {
      time.advance(10ms);
      settle();
    }
  }
  template <class T>
  void finish(const QFuture<T>& f) {
    settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.isFinished(); }, 5000));
  }
  // The start's failure, or null.
  std::exception_ptr outcome(QFuture<void> f) {
    finish(f);
    try {
      f.waitForFinished();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  static std::optional<CaptureError::Kind> kindOf(std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const CaptureError& c) {
      return c.kind;
    } catch (...) {
    }
    return std::nullopt;
  }
  std::optional<DisplayId> current() {
    auto f = capturer->currentDisplay();
    finish(f);
    return f.result();
  }
  int lines(const QString& prefix) {
    int n = 0;
    for (auto& l : log.lines(qm::log::Category::Host)) n += l.startsWith(prefix) ? 1 : 0;
    return n;
  }
};

TEST_F(Capture, StartedDisplayStreamsFramesStampedWithTheQueueClock) {
  EXPECT_EQ(current(), std::nullopt);
  ASSERT_EQ(outcome(capturer->start(2)), nullptr);
  EXPECT_EQ(current(), 2u);
  auto* s = backend->last();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->config().display, 2u);
  EXPECT_EQ(s->config().width, 1280);
  EXPECT_EQ(s->config().height, 1024);
  EXPECT_EQ(s->config().maxFrameRate, 60);
  EXPECT_TRUE(s->config().showCursor);
  EXPECT_EQ(log.count(qm::log::Category::Host, "capture started on display 2 at 1280x1024"), 1);

  time.advance(50ms);
  s->emitFrame(100);
  ASSERT_EQ(sink->count(), 1u);
  EXPECT_EQ(sink->frames()[0]->timestampUs, 50'000);
  EXPECT_EQ(sink->frames()[0]->dataY()[0], 100);
}

TEST_F(Capture, DisplayThatShowsUpWithinThreeSecondsIsCaptured) {
  backend->setShareable(std::vector<DisplayId>{1});
  auto f = capturer->start(2);
  advance(1s);
  EXPECT_FALSE(f.isFinished());
  backend->setShareable(std::nullopt);
  advance(400ms);
  EXPECT_EQ(outcome(f), nullptr);
  EXPECT_EQ(backend->attempts(), std::vector<DisplayId>{2});
  EXPECT_EQ(lines("display 2 is not listed"), 0);
}

TEST_F(Capture, DisplayThatNeverShowsUpFailsAfterThreeSecondsWithOneLine) {
  auto f = capturer->start(5);
  advance(2900ms);
  EXPECT_FALSE(f.isFinished());
  advance(200ms);
  EXPECT_EQ(kindOf(outcome(f)), CaptureError::Kind::displayNotFound);
  EXPECT_EQ(backend->listings(), 11) << "a look every 300 ms from 0 to 3 s";
  EXPECT_EQ(log.count(qm::log::Category::Host, "display 5 is not listed for capture"), 1);
  EXPECT_TRUE(backend->attempts().empty());
}

TEST_F(Capture, CloseWhileWaitingForTheDisplayEndsTheWaitAtTheNextLook) {
  auto start = capturer->start(5);
  advance(500ms);
  auto close = capturer->close();
  advance(300ms);
  EXPECT_EQ(kindOf(outcome(start)), CaptureError::Kind::closed);
  finish(close);
  EXPECT_EQ(lines("display 5"), 0);
  EXPECT_EQ(kindOf(outcome(capturer->start(1))), CaptureError::Kind::closed) << "closed for good";
  EXPECT_TRUE(backend->attempts().empty());
}

TEST_F(Capture, UnreadableDisplayListIsPassedOn) {
  backend->failListing(true);
  auto e = outcome(capturer->start(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(ScreenCapturer::describe(e), "content unavailable");
}

TEST_F(Capture, SwitchStartsTheNewStreamBeforeStoppingTheOldAndDropsTheOldOnesFrames) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  auto* a = backend->last();
  a->emitFrame(1);
  ASSERT_EQ(outcome(capturer->start(2)), nullptr);
  auto* b = backend->last();
  EXPECT_EQ(backend->events(), (std::vector<std::string>{"start 1", "start 2", "stop 1"}));

  a->stopped = false;  // a frame of the old stream still on its way
  a->emitFrame(1);
  b->emitFrame(2);
  auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->dataY()[0], 2);
}

TEST_F(Capture, FailedStartKeepsThePreviousStream) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  backend->failStarts(1);
  auto e = outcome(capturer->start(2));
  ASSERT_TRUE(e);
  EXPECT_EQ(ScreenCapturer::describe(e), "stream could not start");
  EXPECT_FALSE(backend->last()->stopped);
  EXPECT_EQ(current(), 1u);
  backend->last()->emitFrame();
  EXPECT_EQ(sink->count(), 1u);
}

TEST_F(Capture, StillScreenRepeatsTheLastFrameEveryTickWithFreshTimes) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  advance(500ms);
  EXPECT_EQ(sink->count(), 0u) << "nothing before the first frame";

  backend->last()->emitFrame(42);  // t = 0.5: ticks come at 0.6, 0.8, 1.0
  advance(500ms);
  auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 4u)
      << "the follow-up at 0.533; 0.6 is too soon after the frame; 0.8 and 1.0 repeat it";
  EXPECT_EQ(frames[1]->timestampUs, 533'333);
  EXPECT_EQ(frames[2]->timestampUs, 800'000);
  EXPECT_EQ(frames[3]->timestampUs, 1'000'000);
  EXPECT_EQ(qm::test::lumaOf(*frames[3]), qm::test::lumaOf(*frames[0]));
  EXPECT_NE(frames[3].get(), frames[0].get()) << "a repeat is its own frame object";

  time.advance(50ms);
  backend->last()->emitFrame(43);  // t = 1.05: its follow-up at 1.083, 1.2 is too soon, 1.4 repeats it
  advance(400ms);
  frames = sink->frames();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[5]->timestampUs, 1'083'333);
  EXPECT_EQ(frames[6]->dataY()[0], 43);
  EXPECT_EQ(frames[6]->timestampUs, 1'400'000);
}

TEST_F(Capture, PictureTheSinkLetGoIsOfferedAgainEveryTwoFrameIntervalsUntilTakenOrTheIdleRepeat) {
  struct Case {
    int rate;
    int letGo;
    std::vector<qint64> offersUs;  // from the picture on, over the next 250 ms
  };
  // Once taken, the picture is followed by one repeat two intervals later.
  const Case cases[] = {
      {60, 0, {0, 33'333}},
      {60, 2, {0, 33'333, 66'666, 99'999}},
      {30, 1, {0, 66'666, 133'333}},
      {60, 1000, {0, 33'333, 66'666, 99'999, 133'333, 166'666, 199'999}},  // then the idle repeat's turn
      {5, 1000, {0, 200'000}},
  };
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  const qm::Duration startedAt = time.monotonic();  // the idle ticks' phase
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " fps, " << c.letGo << " let go");
    finish(capturer->setFrameRate(c.rate));
    advance(1s);
    // Just after an idle tick: the next ones come 199 and 399 ms after the
    // picture, the first too soon to repeat it.
    time.advance(ScreenCapturer::kIdleEvery - (time.monotonic() - startedAt) % ScreenCapturer::kIdleEvery +
                 1ms);
    settle();
    const size_t before = sink->count();
    const qint64 pictureUs = std::chrono::duration_cast<std::chrono::microseconds>(time.monotonic()).count();
    sink->letGo(c.letGo);
    backend->last()->emitFrame(uint8_t(c.letGo % 200));
    time.advance(250ms);
    settle();
    sink->letGo(0);
    const auto frames = sink->frames();
    std::vector<qint64> offers;
    for (size_t i = before; i < frames.size(); ++i) {
      offers.push_back(frames[i]->timestampUs - pictureUs);
      EXPECT_EQ(frames[i]->dataY()[0], c.letGo % 200);
    }
    EXPECT_EQ(offers, c.offersUs);
  }
}

// A picture let go just after a repeat was taken (on a still screen) is
// offered again from the time the sink says it takes one, in whole
// milliseconds; when that time has passed or is two intervals away, two
// intervals later; after a picture taken (a screen that keeps changing), once
// the screen has gone still: two of its gaps after the picture.
TEST_F(Capture, PictureLetGoAfterARepeatIsOfferedAgainWhenTheSinkTakesOne) {
  struct Case {
    bool afterPicture;             // a picture taken 20 ms before, not only the idle repeat
    std::optional<qint64> fromUs;  // what the sink says, from the picture on
    std::vector<qint64> offersUs;  // from the picture on, over the next 60 ms
  };
  const Case cases[] = {
      {false, 5'000, {0, 5'000, 38'333}},  // then its follow-up, two intervals after it was taken
      {false, 5'300, {0, 6'000, 39'333}}, {false, -1'000, {0, 33'333}}, {false, 40'000, {0, 33'333}},
      {false, std::nullopt, {0, 33'333}}, {true, 5'000, {0, 40'000}},  // 20 ms after the picture before
  };
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  finish(capturer->setFrameRate(60));
  backend->last()->emitFrame(1);
  uint8_t luma = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.afterPicture ? "after a picture, " : "after the idle repeat, ")
                                    << (c.fromUs ? std::to_string(*c.fromUs) : std::string("no time")));
    advance(1s);  // still: the idle repeat was the last frame taken
    if (c.afterPicture) {
      backend->last()->emitFrame(++luma);
      time.advance(20ms);
      settle();
    }
    const size_t before = sink->count();
    const qint64 pictureUs = std::chrono::duration_cast<std::chrono::microseconds>(time.monotonic()).count();
    sink->takesFrom(c.fromUs ? std::optional<qint64>(pictureUs + *c.fromUs) : std::nullopt);
    sink->letGo(1);
    backend->last()->emitFrame(++luma);
    time.advance(60ms);
    settle();
    const auto frames = sink->frames();
    std::vector<qint64> offers;
    for (size_t i = before; i < frames.size(); ++i) {
      offers.push_back(frames[i]->timestampUs - pictureUs);
      EXPECT_EQ(frames[i]->dataY()[0], luma);
    }
    EXPECT_EQ(offers, c.offersUs);
  }
}

// A picture taken is followed once the screen has gone still: nothing new
// for two of its own gaps (the longer of the last two), two frame intervals
// at least, the idle period at most; a gap over 120 ms is a pause, after
// which a change is a lone one.
TEST_F(Capture, APictureTakenIsFollowedOnceTheScreenHasBeenStillForTwoOfItsGaps) {
  struct Case {
    int rate;
    std::vector<qm::Duration> gaps;  // between the pictures before the last
    qint64 followUpUs;               // after the last picture
  };
  const Case cases[] = {
      {60, {}, 33'333},            // a lone change
      {60, {40ms, 40ms}, 80'000},  // 25 a second
      {60, {42ms, 35ms}, 84'000},  // read a little late, then early
      {60, {20ms}, 40'000},        // 50 a second
      {60, {10ms}, 33'333},        // two frame intervals at least
      {30, {40ms}, 80'000},       {30, {20ms}, 66'666},
      {60, {100ms}, 200'000},  // 10 a second: up to the idle period
      {60, {150ms}, 33'333},   // a pause before: a lone change again
  };
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  uint8_t luma = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " fps, " << c.gaps.size() << " gaps before, the last "
                                    << (c.gaps.empty() ? 0 : c.gaps.back().count() / 1000000) << " ms");
    finish(capturer->setFrameRate(c.rate));
    advance(1s);  // still
    backend->last()->emitFrame(++luma);
    for (const qm::Duration gap : c.gaps) {
      time.advance(gap);
      settle();
      backend->last()->emitFrame(++luma);
    }
    const size_t before = sink->count();
    const qint64 lastUs = std::chrono::duration_cast<std::chrono::microseconds>(time.monotonic()).count();
    time.advance(ScreenCapturer::kIdleEvery);
    settle();
    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), before + 1) << "one follow-up before the idle repeat's turn";
    EXPECT_EQ(frames.back()->dataY()[0], luma);
    EXPECT_EQ(frames.back()->timestampUs - lastUs, c.followUpUs);
  }
}

TEST_F(Capture, NewerPictureTakesThePlaceOfOneLetGo) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  sink->letGo(1);
  backend->last()->emitFrame(1);
  time.advance(20ms);
  backend->last()->emitFrame(2);
  time.advance(150ms);
  settle();
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 3u) << "the one let go is not offered again; the newer one is followed up";
  EXPECT_EQ(frames[1]->dataY()[0], 2);
  EXPECT_EQ(frames[2]->dataY()[0], 2);
}

TEST_F(Capture, LastPictureIsRepeatedAtOnceWhenAsked) {
  capturer->repeatLastFrame();
  settle();
  EXPECT_EQ(sink->count(), 0u) << "nothing to repeat before the first frame";
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  backend->last()->emitFrame(42);
  time.advance(30ms);
  capturer->repeatLastFrame();
  settle();
  auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]->dataY()[0], 42);
  EXPECT_EQ(frames[1]->timestampUs, frames[0]->timestampUs + 30'000);
}

TEST_F(Capture, WithdrawnPermissionIsReportedOnceAndNotRestarted) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  backend->last()->emitStop(StreamStop::Kind::permissionDenied, "not permitted");
  advance(8s);
  EXPECT_EQ(blocked, 1);
  EXPECT_EQ(backend->attempts().size(), 1u);
  EXPECT_EQ(log.count(qm::log::Category::Host, "capture stopped: not permitted"), 1);
  EXPECT_EQ(failed, 0);
}

TEST_F(Capture, StoppedStreamIsRestartedThreeTimesThenReportedFailed) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  backend->failStarts(3);
  backend->last()->emitStop(StreamStop::Kind::failed, "connection lost");
  // Attempts 1 second after the stop, then 2 seconds after each failure.
  const std::pair<qm::Duration, size_t> expected[] = {{990ms, 1},  {20ms, 2}, {1980ms, 2}, {20ms, 3},
                                                      {1980ms, 3}, {20ms, 4}, {5s, 4}};
  for (auto [step, attempts] : expected) {
    advance(step);
    EXPECT_EQ(backend->attempts().size(), attempts) << "at " << qm::toSeconds(time.monotonic()) << " s";
  }
  EXPECT_EQ(log.count(qm::log::Category::Host, "capture stopped: connection lost"), 1);
  EXPECT_EQ(log.count(qm::log::Category::Host, "capture restart 1 failed: stream could not start"), 1);
  EXPECT_EQ(log.count(qm::log::Category::Host, "capture restart 3 failed: stream could not start"), 1);
  EXPECT_EQ(lines("capture restart"), 3);
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(restarted.empty());
}

TEST_F(Capture, VanishedDisplayIsRestartedOnTheFallbackDisplay) {
  ASSERT_EQ(outcome(capturer->start(2)), nullptr);
  port->removeDisplay(2);
  backend->failStarts(1);
  backend->last()->emitStop(StreamStop::Kind::displayGone, "display went away");
  advance(4s);
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{2, 1, 1})) << "the main display, twice";
  EXPECT_EQ(restarted, std::vector<DisplayId>{1});
  EXPECT_EQ(lines("capture restart"), 1);
  advance(5s);
  EXPECT_EQ(backend->attempts().size(), 3u) << "no attempt after a success";
  EXPECT_EQ(current(), 1u);
  backend->last()->emitFrame();
  EXPECT_EQ(sink->count(), 1u);
}

// A restart must not take capture back to a display the owner moved away
// from between two attempts.
TEST_F(Capture, RestartGivesUpWhenTheOwnerMovedCaptureMeanwhile) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  backend->failStarts(1);
  backend->last()->emitStop(StreamStop::Kind::failed, "connection lost");
  advance(1500ms);  // attempt 1 on display 1 has failed
  ASSERT_EQ(backend->attempts().size(), 2u);
  ASSERT_EQ(outcome(capturer->start(2)), nullptr);  // the viewer chose display 2
  advance(8s);
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{1, 1, 2}));
  EXPECT_EQ(current(), 2u);
  EXPECT_TRUE(restarted.empty());
  EXPECT_EQ(failed, 0);
}

TEST_F(Capture, StreamReplacedWithinTheSecondIsNotRestarted) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  backend->last()->emitStop(StreamStop::Kind::failed, "gone");
  advance(300ms);
  ASSERT_EQ(outcome(capturer->start(2)), nullptr);
  advance(5s);
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{1, 2}));
}

TEST_F(Capture, ViewportIsAppliedToTheRunningStreamAndToLaterStarts) {
  capturer->setViewportCap(QSizeF(1280, 720));
  finish(capturer->applyViewport());
  EXPECT_EQ(lines("capture resized"), 0) << "nothing to resize";

  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  EXPECT_EQ(backend->last()->config().width, 1280);
  capturer->setViewportCap(QSizeF(960, 1080));
  finish(capturer->applyViewport());
  EXPECT_EQ(backend->last()->updates, 1);
  EXPECT_EQ(backend->last()->config().width, 960);
  EXPECT_EQ(backend->last()->config().height, 540);
  EXPECT_EQ(log.count(qm::log::Category::Host, "capture resized to 960x540 for the viewer"), 1);
}

TEST_F(Capture, FrameRateReachesTheRunningStreamAndLaterStartsWithinTheMaximum) {
  finish(capturer->setFrameRate(30));
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  EXPECT_EQ(backend->last()->config().maxFrameRate, 30);
  finish(capturer->setFrameRate(15));
  EXPECT_EQ(backend->last()->updates, 1);
  EXPECT_EQ(backend->last()->config().maxFrameRate, 15);
  EXPECT_EQ(backend->last()->config().width, 1920) << "the size stays";
  finish(capturer->setFrameRate(240));
  EXPECT_EQ(backend->last()->config().maxFrameRate, ScreenCapturer::kMaxFrameRate);
  ASSERT_EQ(outcome(capturer->start(2)), nullptr);
  EXPECT_EQ(backend->last()->config().maxFrameRate, ScreenCapturer::kMaxFrameRate);
}

TEST_F(Capture, CloseStopsEverythingAndMayBeRepeatedFromAnyThread) {
  ASSERT_EQ(outcome(capturer->start(1)), nullptr);
  auto* s = backend->last();
  s->emitFrame();
  s->emitStop(StreamStop::Kind::failed, "gone");  // a restart would follow
  QFuture<void> a, b;
  std::thread other([&] { a = capturer->close(); });
  other.join();
  b = capturer->close();
  finish(a);
  finish(b);
  EXPECT_EQ(current(), std::nullopt);
  advance(6s);
  EXPECT_EQ(backend->attempts().size(), 1u) << "no restart after close";
  EXPECT_EQ(sink->count(), 1u) << "no idle repeats after close";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(kindOf(outcome(capturer->start(2))), CaptureError::Kind::closed);
}

TEST_F(Capture, PermissionErrors) {
  auto denied = std::make_exception_ptr(CaptureFailure("declined", true));
  auto other = std::make_exception_ptr(CaptureFailure("busy"));
  auto notFound = std::make_exception_ptr(CaptureError(CaptureError::Kind::displayNotFound));
  EXPECT_TRUE(capturer->isPermissionError(denied));
  EXPECT_FALSE(capturer->isPermissionError(other));
  EXPECT_FALSE(capturer->isPermissionError(notFound));
  backend->setAccess(false);
  EXPECT_TRUE(capturer->isPermissionError(other)) << "no access at all";
  EXPECT_EQ(ScreenCapturer::describe(notFound), "displayNotFound");
}

}  // namespace
