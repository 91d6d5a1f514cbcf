// What the focus watcher makes of the focused element, and when it reports.
#include "host/TextFocusWatcher.h"

#include "FakeDisplayPort.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qm {
namespace {

using Focus = TextFocusWatcher::Focus;

constexpr QRect kDisplay(0, 0, 1920, 1080);

// A focused text element. Caret and frame are in desktop coordinates, and either may be missing.
FocusedElement text(std::optional<QRectF> caret, std::optional<QRectF> frame = std::nullopt) {
  return {true, caret, frame};
}

TEST(TextFocusWatcher, FocusForElement) {
  struct Case {
    const char* name;
    std::optional<FocusedElement> element;
    std::optional<QRect> display;
    Focus expected;
  };
  // Rectangles are expected as fractions of the display, measured from its origin: a caret at x
  // -720 on a display starting at -1440 and 1440 wide gives 720 / 1440 = 0.5. The frame stands in
  // for an unusable caret only up to a third of the display's height, 1080 / 3 = 360, so 360
  // passes and 361 does not. Without a usable rectangle the focus stays active but has no place.
  const Case cases[] = {
      {"nothing focused", std::nullopt, kDisplay, {false, {}}},
      {"a button", FocusedElement{false, QRectF(10, 10, 1, 10), QRectF(0, 0, 50, 20)}, kDisplay, {false, {}}},
      {"caret, normalised",
       text(QRectF(960, 540, 1, 27)),
       kDisplay,
       {true, QRectF(0.5, 0.5, 1 / 1920.0, 0.025)}},
      {"caret on a display at a negative origin",
       text(QRectF(-720, 100, 2, 90)),
       QRect(-1440, 0, 1440, 900),
       {true, QRectF(0.5, 100 / 900.0, 2 / 1440.0, 0.1)}},
      {"caret of no height falls back to the frame",
       text(QRectF(5, 5, 1, 0), QRectF(192, 108, 384, 108)),
       kDisplay,
       {true, QRectF(0.1, 0.1, 0.2, 0.1)}},
      {"frame of a third of the display counts",
       text(std::nullopt, QRectF(0, 0, 100, 360)),
       kDisplay,
       {true, QRectF(0, 0, 100 / 1920.0, 1 / 3.0)}},
      {"frame taller than a third does not",
       text(std::nullopt, QRectF(0, 0, 100, 361)),
       kDisplay,
       {true, {}}},
      {"nothing to place it by", text(std::nullopt), kDisplay, {true, {}}},
      {"on another display", text(QRectF(2000, 100, 1, 20)), kDisplay, {true, {}}},
      {"partly off the display is not clamped",
       text(QRectF(-10, 1070, 40, 20)),
       kDisplay,
       {true, QRectF(-10 / 1920.0, 1070 / 1080.0, 40 / 1920.0, 20 / 1080.0)}},
      {"display gone", text(QRectF(10, 10, 1, 20)), std::nullopt, {true, {}}},
      {"display without size", text(QRectF(10, 10, 1, 20)), QRect(0, 0, 0, 0), {true, {}}},
  };
  for (const Case& c : cases) {
    const Focus f = TextFocusWatcher::focusFor(c.element, c.display);
    EXPECT_EQ(f.active, c.expected.active) << c.name;
    // Fatal, because the comparisons below read both rectangles and would otherwise dereference an
    // empty one.
    ASSERT_EQ(f.rect.has_value(), c.expected.rect.has_value()) << c.name;
    if (f.rect) {
      EXPECT_NEAR(f.rect->x(), c.expected.rect->x(), 1e-9) << c.name;
      EXPECT_NEAR(f.rect->y(), c.expected.rect->y(), 1e-9) << c.name;
      EXPECT_NEAR(f.rect->width(), c.expected.rect->width(), 1e-9) << c.name;
      EXPECT_NEAR(f.rect->height(), c.expected.rect->height(), 1e-9) << c.name;
    }
  }
}

// Only top and height decide, each with a tolerance of 0.01: a top of 0.5099 against 0.50 differs
// by 0.0099 and is equal, a height of 0.0301 against 0.02 differs by 0.0101 and is not. Position
// and width along the line don't count, so typing does not look like a change.
TEST(TextFocusWatcher, NearlyEqualLooksAtTheLineOnly) {
  const Focus line{true, QRectF(0.1, 0.50, 0.001, 0.02)};
  struct Case {
    const char* name;
    Focus other;
    bool equal;
  };
  const Case cases[] = {
      {"caret moved along the line", {true, QRectF(0.6, 0.50, 0.002, 0.02)}, true},
      {"top moved by less than 0.01", {true, QRectF(0.1, 0.5099, 0.001, 0.02)}, true},
      {"next line", {true, QRectF(0.1, 0.52, 0.001, 0.02)}, false},
      {"height changed by more than 0.01", {true, QRectF(0.1, 0.50, 0.001, 0.0301)}, false},
      {"no rectangle now", {true, {}}, false},
      {"inactive", {false, QRectF(0.1, 0.50, 0.001, 0.02)}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextFocusWatcher::isNearlyEqual(line, c.other), c.equal) << c.name;
    // The comparison has to be symmetric, whichever of the two is the earlier report.
    EXPECT_EQ(TextFocusWatcher::isNearlyEqual(c.other, line), c.equal) << c.name << " (reversed)";
  }
  EXPECT_TRUE(TextFocusWatcher::isNearlyEqual({true, {}}, {true, {}}));
  EXPECT_TRUE(TextFocusWatcher::isNearlyEqual({false, {}}, {false, {}}));
}

// A focus the test sets; read on the watcher's thread.
class ScriptedSource : public FocusSource {
 public:
  // Shared between the test, which writes it, and the source, which the watcher creates through
  // its factory and reads while polling. The mutex guards every field, since the two sides may be
  // on different threads.
  struct Script {
    std::mutex mutex;
    bool available = true;
    std::optional<FocusedElement> element;
    // Counts calls of focused only; a poll that stops at available leaves it unchanged.
    int polls = 0;
  };
  explicit ScriptedSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  bool available() override {
    std::lock_guard lock(s_->mutex);
    return s_->available;
  }
  std::optional<FocusedElement> focused() override {
    std::lock_guard lock(s_->mutex);
    ++s_->polls;
    return s_->element;
  }

 private:
  std::shared_ptr<Script> s_;
};

// Drives the watcher by hand: a test sets the focus, calls tick and looks at the collected
// reports. Unless a test calls start, polling happens on the test's thread.
class TextFocusWatcherPoll : public ::testing::Test {
 protected:
  TextFocusWatcherPoll() {
    displays.addDisplay(1, kDisplay);
    displays.addDisplay(2, QRect(1920, 0, 1280, 720));
    watcher = std::make_unique<TextFocusWatcher>(
        displays, 1, [s = script] { return std::make_unique<ScriptedSource>(s); });
    // Needs no lock, because reports arrive through the event loop of the thread that runs the
    // test.
    watcher->onChange = [this](const Focus& f) { reports.push_back(f); };
  }
  void set(std::optional<FocusedElement> e) {
    std::lock_guard lock(script->mutex);
    script->element = std::move(e);
  }
  // One poll, with its report (if any) delivered.
  void tick() {
    // A poll only queues its report; processing events is what delivers it. A test that needs the
    // moment between the two calls poll directly.
    watcher->poll();
    QCoreApplication::processEvents();
  }

  // Declared before the watcher, which refers to it, so that it is destroyed after it.
  test::FakeDisplayPort displays;
  std::shared_ptr<ScriptedSource::Script> script = std::make_shared<ScriptedSource::Script>();
  std::unique_ptr<TextFocusWatcher> watcher;
  std::vector<Focus> reports;
};

// On a display 1080 high, y 108 is 0.1. Moving to x 400 keeps that line and stays silent, while y
// 130 is about 0.120, more than 0.01 away, and is reported.
TEST_F(TextFocusWatcherPoll, ReportsFirstThenOnlyChanges) {
  set(text(QRectF(100, 108, 1, 20)));
  tick();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].active);
  EXPECT_NEAR(reports[0].rect->y(), 0.1, 1e-9);

  set(text(QRectF(400, 108, 1, 20)));  // typing along the line
  tick();
  EXPECT_EQ(reports.size(), 1u);

  set(text(QRectF(100, 130, 1, 20)));  // Return: the next line
  tick();
  ASSERT_EQ(reports.size(), 2u);

  set(FocusedElement{false, {}, {}});  // a button
  // Three polls of the same button yield one report: an unchanged inactive focus is not repeated.
  tick();
  tick();
  tick();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], (Focus{false, {}}));
}

// The element stays put and only the watched display changes. Display 1 can't place it, so the
// first report has no rectangle; on display 2, 720 high, it becomes 216 / 720 = 0.3 with height 36
// / 720 = 0.05.
TEST_F(TextFocusWatcherPoll, OtherDisplayReportsWhenTheNormalisedLineMoves) {
  set(text(QRectF(1920 + 100, 216, 1, 36)));  // on display 2
  tick();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].rect) << "not on display 1";

  watcher->setDisplay(2);
  tick();
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_TRUE(reports[1].rect);
  EXPECT_NEAR(reports[1].rect->y(), 0.3, 1e-9);
  EXPECT_NEAR(reports[1].rect->height(), 0.05, 1e-9);
}

TEST_F(TextFocusWatcherPoll, SilentWithoutAccessibilityAndAfterStop) {
  {
    // The lock has its own block because set takes the same mutex, which is not recursive; holding
    // it longer would deadlock.
    std::lock_guard lock(script->mutex);
    script->available = false;
  }
  set(text(QRectF(100, 100, 1, 20)));
  tick();
  tick();
  EXPECT_TRUE(reports.empty()) << "not even an inactive report";
  {
    std::lock_guard lock(script->mutex);
    script->available = true;
  }
  tick();
  EXPECT_EQ(reports.size(), 1u);

  // A report already on its way when the watcher stops is not delivered.
  set(text(QRectF(100, 500, 1, 20)));
  // Polls without processing events, so the report for the new line is still queued when stop is
  // called.
  watcher->poll();
  watcher->stop();
  QCoreApplication::processEvents();
  tick();
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(TextFocusWatcherPoll, TimerPollsOnItsOwnThreadAndReportsOnOurs) {
  set(text(QRectF(100, 108, 1, 20)));
  std::vector<Qt::HANDLE> threads;
  // Replaced before start, so the callback is not changed while the polling thread is running.
  watcher->onChange = [&](const Focus& f) {
    reports.push_back(f);
    threads.push_back(QThread::currentThreadId());
  };
  watcher->start();
  (void)QTest::qWaitFor([&] { return !reports.empty(); }, 3000);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(threads[0], QThread::currentThreadId());
  // Polling goes on at its pace; without a change there is nothing more.
  QTest::qWait(600);
  EXPECT_EQ(reports.size(), 1u);
  // The timer is still polling at this point, so the counter is read under the lock.
  std::lock_guard lock(script->mutex);
  EXPECT_GE(script->polls, 2);
}

// A program leaves once no polling thread runs (HostSession::drain): a
// thread counts as running until it has ended, Qt's own end of it included,
// not only until its last poll. The thread is held in that end (its finished
// signal) until the count has been read.
TEST_F(TextFocusWatcherPoll, AThreadCountsAsRunningUntilItHasEnded) {
  // Keeps processing events instead of blocking, for up to 10 seconds, and tells whether the count
  // reached zero.
  const auto drained = [] {
    QElapsedTimer waited;
    waited.start();
    while (TextFocusWatcher::runningThreads() > 0 && waited.elapsed() < 10000) QCoreApplication::processEvents();
    return TextFocusWatcher::runningThreads() == 0;
  };
  // The count covers more than one watcher, so it must start from zero for the expected value of
  // exactly 1 to mean the new thread.
  watcher.reset();  // the fixture's
  ASSERT_TRUE(drained());
  struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    bool polling = false;
    bool ending = false;  // the thread is in its end
    bool read = false;    // the count was read meanwhile
  };
  // Shared ownership keeps the mutex and condition alive for the thread, even if a failed
  // assertion leaves the test early.
  auto e = std::make_shared<Ending>();
  watcher = std::make_unique<TextFocusWatcher>(displays, 1, [s = script, e] {
    // Made on the polling thread, at its first poll.
    QObject::connect(
        QThread::currentThread(), &QThread::finished, QThread::currentThread(),
        [e] {
          std::unique_lock lock(e->mutex);
          e->ending = true;
          e->cv.notify_all();
          // Waiting releases the mutex, so the test can take it and read the count. The time limit
          // lets the thread end even if the test never answers.
          e->cv.wait_for(lock, std::chrono::seconds(30), [&] { return e->read; });
        },
        Qt::DirectConnection);
    std::lock_guard lock(e->mutex);
    e->polling = true;
    return std::make_unique<ScriptedSource>(s);
  });
  watcher->start();
  // The flag is set after the finished handler is connected, so destroying the watcher from here
  // on is sure to meet the hook.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::lock_guard lock(e->mutex);
        return e->polling;
      },
      5000));
  // The thread will now stop inside the hook until read is set, which happens further down; a
  // destructor that joined it would stall here until the hook's time limit.
  watcher.reset();
  int counted = -1;
  {
    std::unique_lock lock(e->mutex);
    ASSERT_TRUE(e->cv.wait_for(lock, std::chrono::seconds(30), [&] { return e->ending; }));
    // Read with the mutex held and read still false, so the thread can't have left its hook yet.
    counted = TextFocusWatcher::runningThreads();
    e->read = true;
    e->cv.notify_all();
  }
  EXPECT_EQ(counted, 1) << "counted as ended while its thread still ends";
  EXPECT_TRUE(drained());
}

}  // namespace
}  // namespace qm
