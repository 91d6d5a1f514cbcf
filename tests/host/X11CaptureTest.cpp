// Screen capture on a private Xvfb: what is on a monitor arrives in the
// frames, at the right size and place, paced by changes.
#include "platform/x11/X11CaptureBackend.h"

#include "core/Log.h"
#include "core/WorkQueue.h"
#include "host/FakeCapture.h"
#include "host/ScreenCapturer.h"
#include "host/VirtualDisplayManager.h"
#include "platform/x11/X11DisplayBackend.h"
#include "platform/x11/X11Grabber.h"

#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

using qm::CaptureFailure;
using qm::DisplayId;
using qm::I420Frame;
using qm::ScreenCapturer;
using qm::StreamConfig;
using qm::test::Painter;
using qm::x11::X11CaptureBackend;
using qm::x11::X11DisplayBackend;
using qm::x11::X11Grabber;

namespace {

// The parts are ints rather than bytes, so that the differences taken in near() can go below zero.
struct Yuv {
  int y, u, v;
};
// BT.601, studio range: what the encoders expect.
constexpr Yuv kRed{82, 90, 240};
// Full green gives Y = 16 + 128.6 = 145, U = 128 - 74.2 = 54 and V = 128 - 93.8 = 34, all rounded.
constexpr Yuv kGreen{145, 54, 34};
constexpr Yuv kBlue{41, 240, 110};
// Without colour both chroma parts sit at their middle, 128, and luma at the low end of the studio
// range.
constexpr Yuv kBlack{16, 128, 128};

// Each chroma sample serves a block of 2 x 2 pixels, so pixel (101, 51) reads U and V at (50, 25).
// Rows are found by stride, as a row in memory may be longer than the picture is wide. The
// position must lie inside the frame; it is not checked.
Yuv at(const I420Frame& f, int x, int y) {
  return {f.dataY()[size_t(y) * f.strideY + x], f.dataU()[size_t(y / 2) * f.strideU + x / 2],
          f.dataV()[size_t(y / 2) * f.strideV + x / 2]};
}

::testing::AssertionResult near(const I420Frame& f, int x, int y, Yuv want) {
  const Yuv got = at(f, x, y);
  // Each part may be 3 off, which leaves room for rounding in the conversion. Red and black are 66
  // apart in Y alone, so this slack cannot mix them up.
  if (std::abs(got.y - want.y) <= 3 && std::abs(got.u - want.u) <= 3 && std::abs(got.v - want.v) <= 3)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "at " << x << "," << y << ": YUV " << got.y << "," << got.u << ","
                                       << got.v << " instead of " << want.y << "," << want.u << "," << want.v;
}

// Frames of one stream, taken on this thread's event loop.
struct Frames {
  std::mutex mutex;
  std::vector<std::shared_ptr<I420Frame>> list;
  // The frame callback keeps a pointer to this object, so it has to outlive the stream. The tests
  // declare it before the stream, which is then destroyed first.
  qm::StreamCallbacks callbacks() {
    qm::StreamCallbacks c;
    c.frame = [this](std::shared_ptr<I420Frame> f) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(f));
    };
    c.stopped = [](const qm::StreamStop&) {};
    return c;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return list.size();
  }
  std::shared_ptr<I420Frame> last() {
    std::lock_guard lock(mutex);
    return list.empty() ? nullptr : list.back();
  }
  // Runs the event loop for up to 3 s until more than the given number of frames have come, and
  // returns the newest, which need not be the one right after that number. A caller takes count()
  // before it makes a change and passes it in, so that a frame already there does not pass for the
  // new one. Null when the time runs out.
  std::shared_ptr<I420Frame> next(size_t after) {
    if (!QTest::qWaitFor([&] { return count() > after; }, 3000)) return nullptr;
    return last();
  }
};

struct X11Capture : ::testing::Test {
  // Declared first and so destroyed last, after the painter and both backends that work on this
  // screen.
  qm::test::XvfbScreen screen;
  std::shared_ptr<X11DisplayBackend> displays;
  std::shared_ptr<X11CaptureBackend> capture;
  std::unique_ptr<Painter> paint;

  void SetUp() override {
    ASSERT_TRUE(screen.ok());
    // The main monitor covers x from 0 to 1919, so the first monitor added beside it starts at x =
    // 1920. The tests count on this when they paint.
    ASSERT_TRUE(screen.setOutputMode(1920, 1080));
    displays = X11DisplayBackend::open();
    capture = X11CaptureBackend::open();
    ASSERT_TRUE(displays);
    ASSERT_TRUE(capture);
    paint = std::make_unique<Painter>(screen.dpy());
    paint->pointerTo(5, 1075);  // out of the way
  }
  DisplayId mainId() { return displays->mainDisplay(); }
  // The cursor is left out unless asked for, so that a picture holds just what was painted.
  StreamConfig config(DisplayId id, QSize size, bool cursor = false) {
    StreamConfig c;
    c.display = id;
    c.width = size.width();
    c.height = size.height();
    c.showCursor = cursor;
    return c;
  }
};

TEST_F(X11Capture, PatternOfTheChosenMonitorArrivesAtItsPlace) {
  auto side = displays->createVirtualDisplay(qm::VirtualDisplaySpec{"Side", 1280, 720});
  ASSERT_TRUE(side);
  // Painting takes screen coordinates, frames have those of their monitor: this block starts at x
  // = 2020 on the screen and at x = 100 in the side monitor's frames.
  paint->fill(QRect(1920 + 100, 50, 200, 100), 0xff0000);
  paint->fill(QRect(1920 + 600, 300, 100, 100), 0x00ff00);
  paint->fill(QRect(100, 100, 100, 100), 0x0000ff);  // on the other monitor

  auto listed = capture->shareableDisplays();
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), side->id()), listed.end());

  Frames sideFrames, mainFrames;
  auto a = capture->start(config(side->id(), {1280, 720}), sideFrames.callbacks());
  auto b = capture->start(config(mainId(), {1920, 1080}), mainFrames.callbacks());
  auto f = sideFrames.next(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1280);
  EXPECT_EQ(f->height, 720);
  EXPECT_TRUE(near(*f, 200, 100, kRed));
  // The block starts at (100, 50). This probe reads the chroma sample for columns 100 and 101 and
  // rows 50 and 51, all red. The next one, at (98, 48), reads the sample for columns 98 and 99 and
  // rows 48 and 49, all black. No probe mixes the two colours.
  EXPECT_TRUE(near(*f, 101, 51, kRed));
  EXPECT_TRUE(near(*f, 98, 48, kBlack)) << "just outside the red rectangle";
  EXPECT_TRUE(near(*f, 650, 350, kGreen));
  EXPECT_TRUE(near(*f, 1000, 600, kBlack));
  // A frame read from the origin of the screen, not of the monitor, would show the blue block
  // here.
  EXPECT_TRUE(near(*f, 150, 150, kBlack)) << "the other monitor's blue stays out";

  auto m = mainFrames.next(0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(near(*m, 150, 150, kBlue));
  a->stop();
  b->stop();
}

// Frame sizes come out even and keep the shape of the monitor. 1280 x 720 under a cap of 640 x 480
// is halved to 640 x 360. 1365 x 767 under 683 x 384 fits as 683 x 383.8, which goes down to 682 x
// 382.
TEST_F(X11Capture, OddAndCappedSizesAreScaledAsAWhole) {
  struct Case {
    QSize monitor;
    std::optional<QSizeF> cap;
    QSize frame;
  };
  const Case cases[] = {
      {{1365, 767}, std::nullopt, {1364, 766}},
      {{1280, 720}, QSizeF(640, 480), {640, 360}},
      {{1365, 767}, QSizeF(683, 384), {682, 382}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.monitor.width() << "x" << c.monitor.height());
    auto d =
        displays->createVirtualDisplay(qm::VirtualDisplaySpec{"Odd", c.monitor.width(), c.monitor.height()});
    ASSERT_TRUE(d);
    // A red block over the monitor's middle fifth.
    const QRect bounds = displays->find(d->id())->bounds;
    Window w = paint->fill(QRect(bounds.x() + bounds.width() * 2 / 5, bounds.y() + bounds.height() * 2 / 5,
                                 bounds.width() / 5, bounds.height() / 5),
                           0xff0000);
    const QSize size = ScreenCapturer::outputSize(c.monitor.width(), c.monitor.height(), c.cap);
    ASSERT_EQ(size, c.frame);
    Frames frames;
    auto s = capture->start(config(d->id(), size), frames.callbacks());
    auto f = frames.next(0);
    ASSERT_TRUE(f);
    EXPECT_EQ(QSize(f->width, f->height), c.frame);
    // The block spans 2/5 to 3/5 of each side, so the centre is red and the points at 1/5 and 4/5
    // are black at every scale. A picture cut off instead of scaled would fail: the block on 1280
    // x 720 starts at x = 512, well right of the centre of a 640 wide frame.
    EXPECT_TRUE(near(*f, f->width / 2, f->height / 2, kRed));
    EXPECT_TRUE(near(*f, f->width / 5, f->height / 5, kBlack));
    EXPECT_TRUE(near(*f, f->width * 4 / 5, f->height * 4 / 5, kBlack));
    s->stop();
    // The monitor goes with its handle at the end of the pass, and the next one can take the same
    // place, where a block left behind would show up.
    XDestroyWindow(screen.dpy(), w);
  }
}

TEST_F(X11Capture, PointerIsDrawnInWhenAsked) {
  paint->fill(QRect(0, 0, 400, 400), 0xff0000);
  // On the edge between two bands of rows that are read apart.
  const int edge = 2 * X11Grabber::kBandRows;
  paint->pointerTo(200, edge);
  // The pass without a cursor comes first and shows that the square is red all over, so what
  // differs in the second pass comes from the pointer.
  for (bool cursor : {false, true}) {
    Frames frames;
    auto s = capture->start(config(mainId(), {1920, 1080}, cursor), frames.callbacks());
    auto f = frames.next(0);
    ASSERT_TRUE(f);
    // Counted apart over the 20 x 20 square around the pointer. With one sum, a pointer drawn into
    // just one of the two bands would still pass.
    int notRedAbove = 0, notRedBelow = 0;
    for (int y = edge - 10; y < edge + 10; ++y)
      for (int x = 190; x < 210; ++x) (y < edge ? notRedAbove : notRedBelow) += near(*f, x, y, kRed) ? 0 : 1;
    if (cursor) {
      EXPECT_GT(notRedAbove, 0) << "no pointer in the picture above the edge";
      EXPECT_GT(notRedBelow, 0) << "no pointer in the picture below the edge";
    } else {
      EXPECT_EQ(notRedAbove + notRedBelow, 0);
    }
    s->stop();
  }
}

// The picture is read in bands of rows: every row lands in its place,
// the last, shorter band included.
TEST_F(X11Capture, RowsAtTheEdgesOfTheBandsLandInTheirPlace) {
  std::vector<int> redRows;
  for (int edge = X11Grabber::kBandRows; edge < 1080; edge += X11Grabber::kBandRows) {
    paint->fill(QRect(0, edge - 1, 1920, 2), 0xff0000);  // the last row of a band and the first of the next
    redRows.push_back(edge - 1);
    redRows.push_back(edge);
  }
  // The last row of the monitor is also the end of the last band.
  paint->fill(QRect(0, 1079, 1920, 1), 0xff0000);
  redRows.push_back(1079);
  Frames frames;
  auto s = capture->start(config(mainId(), {1920, 1080}), frames.callbacks());
  auto f = frames.next(0);
  ASSERT_TRUE(f);
  for (int y = 0; y < 1080; ++y) {
    const bool red = std::find(redRows.begin(), redRows.end(), y) != redRows.end();
    // The first, middle and last column, so that a row shifted sideways or cut short is noticed at
    // its ends.
    for (int x : {0, 960, 1919}) {
      // Just luma is compared, as a chroma sample spans two rows that may differ in colour: rows
      // 1078, black, and 1079, red, share chroma row 539.
      const int luma = at(*f, x, y).y;
      EXPECT_NEAR(luma, red ? kRed.y : kBlack.y, 3) << "row " << y << ", column " << x;
    }
  }
  s->stop();
}

TEST_F(X11Capture, NewFramesOnlyWhenTheMonitorChangesOrThePointerMovesOverIt) {
  Window w = paint->fill(QRect(100, 100, 200, 200), 0xff0000);
  Frames frames;
  auto s = capture->start(config(mainId(), {1920, 1080}, true), frames.callbacks());
  ASSERT_TRUE(frames.next(0));
  QTest::qWait(300);  // let the first picture's own damage settle
  // Serves twice: as the count that must not grow while nothing changes, and as the mark after
  // which the recoloured picture is awaited.
  const size_t still = frames.count();
  QTest::qWait(500);
  EXPECT_EQ(frames.count(), still) << "a still screen gives no new pictures";

  paint->recolor(w, 0x00ff00);
  auto f = frames.next(still);
  ASSERT_TRUE(f);
  EXPECT_TRUE(near(*f, 200, 200, kGreen));

  const size_t beforeMove = frames.count();
  paint->pointerTo(900, 500);
  EXPECT_TRUE(frames.next(beforeMove)) << "the pointer moved over the monitor";

  // A change on a part of the screen outside the monitor is not its change.
  auto other = displays->createVirtualDisplay(qm::VirtualDisplaySpec{"Other", 640, 480});
  ASSERT_TRUE(other);
  Window away = paint->fill(QRect(1920 + 10, 10, 50, 50), 0x0000ff);
  QTest::qWait(300);
  // Taken after the wait, so that pictures caused by adding the monitor and the window are not
  // blamed on the recolouring.
  const size_t beforeAway = frames.count();
  paint->recolor(away, 0xff0000);
  QTest::qWait(300);
  EXPECT_EQ(frames.count(), beforeAway);
  s->stop();
}

// Changes are read as they come, but never more often than the frame rate
// allows: a window that changes far more often gives no more pictures.
TEST_F(X11Capture, AScreenThatKeepsChangingIsReadAtMostAtTheFrameRate) {
  Window w = paint->fill(QRect(100, 100, 200, 200), 0xff0000);
  Frames frames;
  StreamConfig c = config(mainId(), {1920, 1080});
  c.maxFrameRate = 5;
  auto s = capture->start(c, frames.callbacks());
  ASSERT_TRUE(frames.next(0));
  const auto from = std::chrono::steady_clock::now();
  const size_t before = frames.count();
  // About 100 changes a second, for a second.
  for (int i = 0; i < 100; ++i) {
    // The colour alternates, so each call really changes pixels.
    paint->recolor(w, i % 2 ? 0x00ff00 : 0x0000ff);
    QTest::qWait(10);
  }
  const size_t seen = frames.count() - before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  EXPECT_GE(seen, 1u) << "the changes were read";
  // The bound uses the measured time, because the waits may take longer than 10 ms each. A loop of
  // 1.1 s allows 1.1 * 5 + 1 = 6.5, so 6 pictures. The extra one is for a picture that was already
  // due when counting began.
  EXPECT_LE(double(seen), seconds * 5 + 1) << seen << " pictures in " << seconds << " s";

  // The rate follows the stream's configuration.
  c.maxFrameRate = 2;
  // The running stream takes the new rate without a restart. Counting and timing start afresh
  // after it, so pictures taken at the old rate do not weigh on the lower bound.
  ASSERT_TRUE(s->update(c));
  const auto slower = std::chrono::steady_clock::now();
  const size_t atSlower = frames.count();
  for (int i = 0; i < 100; ++i) {
    paint->recolor(w, i % 2 ? 0x00ff00 : 0x0000ff);
    QTest::qWait(10);
  }
  const double slowerSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - slower).count();
  EXPECT_LE(double(frames.count() - atSlower), slowerSeconds * 2 + 1);
  s->stop();
}

TEST_F(X11Capture, StreamOfAnUnknownDisplayDoesNotStart) {
  Frames frames;
  // The failure is thrown to the caller of start(), not told through the stopped callback, so
  // there is no stream to stop.
  EXPECT_THROW(capture->start(config(12345, {640, 480}), frames.callbacks()), CaptureFailure);
}

// The whole path: a monitor made by the manager is listed, captured through
// the capturer, and when it is removed the capturer moves to the main display.
TEST_F(X11Capture, ManagerMonitorIsListedCapturedAndOnRemovalCaptureMovesToMain) {
  qm::log::TestSink log;
  qm::DisplayRegistry registry;
  qm::VirtualDisplayManager manager(displays, true, registry);
  auto id = manager.create(1280, 720, false, "Quillomere");
  ASSERT_TRUE(id);
  paint->fill(QRect(1920 + 100, 50, 200, 100), 0xff0000);

  // Keeps every frame, since the test compares later ones with earlier ones. The capturer has a
  // work queue of its own, so frames may be pushed from another thread, hence the lock.
  struct Sink : qm::VideoFrameSink {
    std::mutex mutex;
    std::vector<std::shared_ptr<const I420Frame>> frames;
    void pushFrame(std::shared_ptr<const I420Frame> f) override {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    }
    std::shared_ptr<const I420Frame> last() {
      std::lock_guard lock(mutex);
      return frames.empty() ? nullptr : frames.back();
    }
  };
  auto sink = std::make_shared<Sink>();
  auto capturer =
      ScreenCapturer::create(sink, capture, displays, qm::WorkQueue::create("test.capture"), registry);
  // Zero means no restart so far. Atomic, as the callback may run on another thread than the test.
  std::atomic<DisplayId> restartedOn{0};
  capturer->onRestart = [&](DisplayId d) { restartedOn = d; };

  auto shareable = capturer->shareableDisplays();
  ASSERT_NE(std::find(shareable.begin(), shareable.end(), *id), shareable.end());
  auto started = capturer->start(*id);
  // Waiting this way keeps the event loop running, which a blocking wait on the future would not.
  ASSERT_TRUE(QTest::qWaitFor([&] { return started.isFinished(); }, 5000));
  // The future is finished by now, so this does not block. It rethrows an exception stored in the
  // future, so a start that failed ends the test here.
  started.waitForFinished();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sink->last() != nullptr; }, 3000));
  auto f = sink->last();
  EXPECT_EQ(f->width, 1280);
  EXPECT_TRUE(near(*f, 200, 100, kRed));
  // The screen stands still: the last picture comes again, with later times.
  auto count = [&] {
    std::lock_guard lock(sink->mutex);
    return sink->frames.size();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return count() >= 3; }, 3000));
  {
    std::lock_guard lock(sink->mutex);
    // The third frame is compared with the first, so the picture stays the same over more than one
    // repeat.
    EXPECT_EQ(qm::test::lumaOf(*sink->frames[2]), qm::test::lumaOf(*sink->frames[0]));
    EXPECT_GT(sink->frames[2]->timestampUs, sink->frames[1]->timestampUs);
    EXPECT_GT(sink->frames[1]->timestampUs, sink->frames[0]->timestampUs);
  }

  manager.removeAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return restartedOn.load() != 0; }, 5000));
  EXPECT_EQ(restartedOn.load(), mainId());
  // Exactly one message: the loss of the display is reported once, though the capture goes on
  // elsewhere.
  EXPECT_EQ(log.count(qm::log::Category::Host, QString("capture stopped: display %1 went away").arg(*id)), 1);
  auto current = capturer->currentDisplay();
  ASSERT_TRUE(QTest::qWaitFor([&] { return current.isFinished(); }, 3000));
  EXPECT_EQ(current.result(), mainId());
  // The width tells the sources apart: 1280 for the removed monitor, 1920 for the main one. The
  // frames keep going to the same sink.
  ASSERT_TRUE(QTest::qWaitFor([&] { return sink->last() && sink->last()->width == 1920; }, 3000));

  // The restart callback refers to a local of this test, so the capturer is closed, and the
  // closing awaited, before the test returns.
  auto closed = capturer->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.isFinished(); }, 3000));
}

}  // namespace
