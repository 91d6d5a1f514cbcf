// The capturer's pictures on their way into the encoder: through the
// screencast source and the frame-rate limit the encoder asks of it (the
// stack's own adapter), in virtual time, the stack's clock included.
#include "host/FakeCapture.h"
#include "host/ScreenCapturer.h"
#include "platform/webrtc/ScreencastSource.h"
#include "support/Wait.h"

#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>
#include <rtc_base/time_utils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// The stack's clock, read from the test's virtual time.
class StackClock final : public rtc::ClockInterface {
 public:
  explicit StackClock(test::VirtualTime& time) : time_(time) {}
  int64_t TimeNanos() const override { return time_.monotonic().count(); }

 private:
  test::VirtualTime& time_;
};

// Where the encoder would be: each frame's time and first luma sample.
class EncoderInput final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  struct Frame {
    Duration at;
    int luma;
  };
  explicit EncoderInput(test::VirtualTime& time) : time_(time) {}
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back({time_.monotonic(), frame.video_frame_buffer()->ToI420()->DataY()[0]});
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // When the picture of luma `value` first came, if it did.
  std::optional<Duration> firstOf(int value) const {
    for (const Frame& f : frames())
      if (f.luma == value) return f.at;
    return std::nullopt;
  }

 private:
  test::VirtualTime& time_;
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
};

struct HandOver : ::testing::Test {
  test::VirtualTime time;
  std::shared_ptr<test::TestWorkQueue> queue = std::make_shared<test::TestWorkQueue>(time);
  std::shared_ptr<test::FakeDisplayPort> port = std::make_shared<test::FakeDisplayPort>();
  std::shared_ptr<test::FakeCaptureBackend> backend = std::make_shared<test::FakeCaptureBackend>(port);
  rtc::scoped_refptr<ScreencastSource> source = rtc::make_ref_counted<ScreencastSource>();
  DisplayRegistry registry;
  StackClock clock{time};
  rtc::ClockInterface* stackClock = nullptr;
  EncoderInput encoder{time};
  std::shared_ptr<ScreenCapturer> capturer;

  void SetUp() override {
    stackClock = rtc::SetClockForTesting(&clock);
    port->addDisplay(1, QRect(0, 0, 640, 360), "main");
    capturer = ScreenCapturer::create(makeScreencastSink(source), backend, port, queue, registry);
  }
  void TearDown() override {
    capturer->close();
    settle();
    capturer.reset();
    track().RemoveSink(&encoder);
    rtc::SetClockForTesting(stackClock);
  }

  // Capture at `rate` pictures a second into an encoder that asks for as
  // many, as a session sets both.
  void start(int rate) {
    rtc::VideoSinkWants wants;
    wants.max_framerate_fps = rate;
    track().AddOrUpdateSink(&encoder, wants);
    capturer->setFrameRate(rate);
    auto started = capturer->start(1);
    settle();
    ASSERT_TRUE(test::waitUntil([&] { return started.isFinished(); }));
    settle();
  }
  // Capture at `rate`: started the first time, the running capture and the
  // encoder's ask changed to it later, as a session changes its rate.
  void runAt(int rate) {
    if (!capturing) {
      start(rate);
      capturing = true;
      return;
    }
    capturer->setFrameRate(rate);
    rtc::VideoSinkWants wants;
    wants.max_framerate_fps = rate;
    track().AddOrUpdateSink(&encoder, wants);
    settle();
  }
  bool capturing = false;
  // The source as the stack's video track sees it.
  rtc::VideoSourceInterface<webrtc::VideoFrame>& track() { return *source; }
  void settle() { test::settle(*queue, {&capturer->gate()}); }
  // Virtual time in steps of a millisecond, the queue's work done after each.
  void advance(Duration d) {
    const Duration end = time.monotonic() + d;
    while (time.monotonic() < end) {
      time.advance(std::min<Duration>(1ms, end - time.monotonic()));
      settle();
    }
  }
  void show(int luma) {
    backend->last()->emitFrame(uint8_t(luma));
    settle();
  }
};

// A change read just after an idle repeat comes before the slot the
// encoder's frame-rate limit set after that repeat (half an interval on), and
// is let go there; it reaches the encoder within two frame intervals, not at
// the next idle repeat 200 to 400 ms later.
TEST_F(HandOver, AChangeJustAfterAnIdleRepeatReachesTheEncoderWithinTwoFrameIntervals) {
  struct Case {
    int rate;
    Duration afterRepeat;
  };
  const Case cases[] = {{60, 1ms}, {60, 7ms}, {30, 1ms}, {30, 15ms}};
  int luma = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " fps, " << c.afterRepeat.count() / 1000000
                                    << " ms after the repeat");
    runAt(c.rate);
    // A picture, then a still screen until an idle repeat has gone out.
    const size_t before = encoder.frames().size();
    show(++luma);
    for (int ms = 0; ms < 500 && encoder.frames().size() < before + 3; ++ms) advance(1ms);
    ASSERT_EQ(encoder.frames().size(), before + 3) << "the picture, its follow-up and its idle repeat";
    ASSERT_EQ(encoder.frames().back().luma, luma);
    const Duration repeatAt = time.monotonic();

    advance(c.afterRepeat);
    const Duration changedAt = time.monotonic();
    show(++luma);
    advance(Duration(2s) / c.rate + 1ms);
    const std::optional<Duration> arrived = encoder.firstOf(luma);
    ASSERT_TRUE(arrived) << "the change " << (changedAt - repeatAt).count() / 1000000
                         << " ms after the repeat has not reached the encoder";
    EXPECT_LE(*arrived - changedAt, Duration(2s) / c.rate);
    advance(400ms);  // still: the next case starts after a pause
  }
}

// A repeat on a still screen (the idle repeat, or a change's follow-up) that
// ends a pause of the frame-rate limit moves its next slot to half an
// interval after that repeat; a change read just before that slot is let go
// there, and reaches the encoder at the slot (at most one interval after the
// repeat), not two of the capturer's intervals after the change, which at
// 30 fps made a key press wait 67 ms.
TEST_F(HandOver, AChangeJustAfterARepeatReachesTheEncoderByTheLimitsNextSlot) {
  enum class Before { idleRepeat, followUp };
  struct Case {
    int rate;
    Before before;
    Duration afterRepeat;
  };
  const Case cases[] = {{60, Before::idleRepeat, 1ms}, {60, Before::followUp, 1ms},
                        {30, Before::idleRepeat, 1ms}, {30, Before::idleRepeat, 15ms},
                        {30, Before::followUp, 1ms},   {30, Before::followUp, 15ms}};
  int luma = 20;
  for (const Case& c : cases) {
    const Duration interval = Duration(1s) / c.rate;
    SCOPED_TRACE(testing::Message() << c.rate << " fps, " << c.afterRepeat.count() / 1000000
                                    << " ms after the "
                                    << (c.before == Before::idleRepeat ? "idle repeat" : "follow-up"));
    runAt(c.rate);
    advance(500ms);  // still: the limit starts over with the next picture
    size_t before = encoder.frames().size();
    show(++luma);
    if (c.before == Before::idleRepeat) {
      for (int ms = 0; ms < 500 && encoder.frames().size() < before + 3; ++ms) advance(1ms);
      ASSERT_EQ(encoder.frames().size(), before + 3) << "the picture, its follow-up and its idle repeat";
    } else {
      // A second change three intervals on, in the limit's cadence; its
      // follow-up comes once the screen has gone still (two of its gaps
      // later, up to the idle period), well over two intervals after the
      // slot, and starts it over.
      advance(3 * interval);
      before = encoder.frames().size();
      show(++luma);
      for (int ms = 0; ms <= 300 && encoder.frames().size() < before + 2; ++ms) advance(1ms);
      ASSERT_EQ(encoder.frames().size(), before + 2) << "the second change and its follow-up";
    }
    ASSERT_EQ(encoder.frames().back().luma, luma);
    const Duration repeatAt = encoder.frames().back().at;

    advance(c.afterRepeat - (time.monotonic() - repeatAt));
    const Duration changedAt = time.monotonic();
    show(++luma);
    advance(2 * interval + 1ms);
    const std::optional<Duration> arrived = encoder.firstOf(luma);
    ASSERT_TRUE(arrived) << "the change has not reached the encoder";
    EXPECT_LE(*arrived - repeatAt, interval + 1ms)
        << "the change reached the encoder " << (*arrived - changedAt).count() / 1000
        << " us after it was read";
    advance(400ms);
  }
}

// The video's loss repair finds a frame's lost last packet only by a later
// packet: a change reaches the encoder, on a still screen, followed by one
// repeat within two frame intervals (not only by the idle repeat 200 to 400 ms
// later), and by nothing else before the idle repeat.
TEST_F(HandOver, AChangeOnAStillScreenIsFollowedByOneRepeatWithinTwoFrameIntervals) {
  int luma = 20;
  for (const int rate : {60, 30}) {
    SCOPED_TRACE(testing::Message() << rate << " fps");
    runAt(rate);
    advance(500ms);  // still
    const size_t before = encoder.frames().size();
    const Duration changedAt = time.monotonic();
    show(++luma);
    advance(Duration(2s) / rate + 1ms);
    std::vector<EncoderInput::Frame> frames = encoder.frames();
    ASSERT_EQ(frames.size(), before + 2) << "the change and one repeat of it";
    EXPECT_EQ(frames[before].luma, luma);
    EXPECT_EQ(frames[before + 1].luma, luma);
    EXPECT_LE(frames[before + 1].at - changedAt, Duration(2s) / rate);
    advance(ScreenCapturer::kIdleEvery - Duration(2s) / rate - 2ms);
    EXPECT_EQ(encoder.frames().size(), before + 2) << "nothing more before the idle repeat";
  }
}

// The offer again adds no picture: a screen that changes at the frame rate
// sends each picture once, and a still one its last picture's follow-up and
// the idle repeat.
TEST_F(HandOver, AScreenChangingAtTheFrameRateOrStillGetsNoPictureTwice) {
  start(60);
  const Duration interval = Duration(1s) / 60;
  for (int luma = 30; luma < 90; ++luma) {
    show(luma);
    advance(interval);
  }
  std::vector<EncoderInput::Frame> frames = encoder.frames();
  ASSERT_EQ(frames.size(), 60u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].luma, int(30 + i));

  const Duration lastChange = time.monotonic() - interval;
  advance(1s);
  frames = encoder.frames();
  ASSERT_GE(frames.size(), 65u);
  EXPECT_LE(frames.size(), 66u)
      << "a still second: the last picture's follow-up, the idle repeat four or five times, nothing else";
  EXPECT_EQ(frames[60].luma, 89);
  EXPECT_LE(frames[60].at - lastChange, Duration(2s) / 60) << "the follow-up";
  for (size_t i = 61; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].luma, 89);
    EXPECT_GT(frames[i].at - lastChange, ScreenCapturer::kIdleEvery);
  }
}

// A screen that keeps changing (a video, an animation, scrolling) sends each
// picture once, as it comes: the follow-up and the offer again wait until the
// screen has gone still, so the encoder takes as many pictures a second as
// the screen shows and one repeat when it stops. Capture reads each picture 2
// to 8 ms after it changed; the limit is the stack's, at the capture's 60 fps.
TEST_F(HandOver, AScreenThatKeepsChangingGetsEachPictureOnceAndOneRepeatWhenItStops) {
  start(60);
  uint32_t seed = 54;
  auto readLate = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return Duration(2ms) + std::chrono::microseconds((seed >> 8) % 6001);
  };
  int run = 0;
  for (const int rate : {10, 24, 25, 30, 50, 60}) {
    SCOPED_TRACE(testing::Message() << rate << " pictures a second");
    advance(1s);  // still: each run starts after a pause
    const size_t before = encoder.frames().size();
    // Two seconds of pictures, lumas base + 1, base + 2, ...
    const int base = (run++ % 2) * 128;
    const Duration begin = time.monotonic();
    std::vector<Duration> shownAt;
    for (int k = 0; k < 2 * rate; ++k) {
      advance(begin + Duration(1s) * k / rate + readLate() - time.monotonic());
      shownAt.push_back(time.monotonic());
      show(base + 1 + k);
    }
    const Duration lastShown = shownAt.back();
    const int last = base + int(shownAt.size());
    advance(ScreenCapturer::kIdleEvery);  // the idle repeat's turn comes after this

    const std::vector<EncoderInput::Frame> all = encoder.frames();
    const std::vector<EncoderInput::Frame> frames(all.begin() + long(before), all.end());
    ASSERT_FALSE(frames.empty());
    // While the screen changes: repeats (of the first picture, before the
    // second came, it being a change on a still screen until then, or of any
    // other), and pictures that reached the encoder later than they came.
    int taken = 0, repeatsOfTheFirst = 0, repeatsOfOthers = 0, late = 0, afterTheLast = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const EncoderInput::Frame& f = frames[i];
      ASSERT_GT(f.luma, base);
      ASSERT_LE(f.luma, last);
      if (f.at > lastShown) {
        EXPECT_EQ(f.luma, last);
        ++afterTheLast;
      }
      const bool repeat = i > 0 && frames[i - 1].luma == f.luma;
      if (repeat && f.at <= lastShown)
        ++(f.luma == base + 1 && f.at < shownAt[1] ? repeatsOfTheFirst : repeatsOfOthers);
      if (repeat) continue;
      ++taken;
      if (f.at <= lastShown && f.at != shownAt[size_t(f.luma - base - 1)]) ++late;
    }
    const std::string encodes = std::to_string(frames.size()) + " encodes for " +
                                std::to_string(shownAt.size()) + " pictures, " + std::to_string(taken) +
                                " of them taken";
    EXPECT_EQ(repeatsOfOthers, 0) << encodes;
    EXPECT_LE(repeatsOfTheFirst, 1) << encodes;
    EXPECT_EQ(late, 0) << encodes;
    // Up to 30 a second the limit takes every picture as it comes; faster,
    // it lets some go, and the next one takes their place.
    if (rate <= 30) {
      EXPECT_EQ(taken, int(shownAt.size())) << encodes;
    }
    EXPECT_GE(taken, int(shownAt.size()) * 3 / 4) << encodes;
    // Once the screen stopped: the follow-up of the last picture (after its
    // offer again, when the limit had let it go).
    EXPECT_EQ(frames.back().luma, last);
    EXPECT_GE(afterTheLast, 1);
    EXPECT_LE(afterTheLast, 2);
    EXPECT_EQ(frames.size() >= 2 ? (frames.end() - 2)->luma : 0, last) << "the last frame is a repeat";
  }
}

}  // namespace
}  // namespace qm
