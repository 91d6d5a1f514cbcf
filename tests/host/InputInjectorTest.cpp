// The injector's logic against a sink that records what it is asked to post.
#include "host/InputInjector.h"

#include "core/MacKeyTable.h"
#include "support/VirtualTime.h"

#include "FakeDisplayPort.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

namespace qm {
namespace {

// Stands in for the real sink: each posting call becomes one string in log, in call order, so a
// test can compare the order and content of what was posted in one go. Moves and button events
// also update pointer, because the injector reads the location back through pointerLocation, for
// instance for relative moves.
class RecordingSink : public InputSink {
 public:
  std::optional<QPointF> pointerLocation() override { return pointer; }
  void movePointer(QPointF to) override {
    pointer = to;
    log.push_back(QStringLiteral("move %1,%2").arg(to.x()).arg(to.y()));
  }
  void button(MouseButton b, bool down, QPointF at, int clickCount) override {
    pointer = at;
    // A left press at the centre of the first display with a count of 1 reads "left down 960,540
    // x1".
    log.push_back(QStringLiteral("%1 %2 %3,%4 x%5")
                      .arg(mouseButtonName(b), down ? "down" : "up")
                      .arg(at.x())
                      .arg(at.y())
                      .arg(clickCount));
  }
  void scroll(int vertical, int horizontal) override {
    log.push_back(QStringLiteral("scroll %1 %2").arg(vertical).arg(horizontal));
  }
  double scrollStepPixels() const override { return step; }
  void key(int evdev, bool down) override {
    log.push_back(QStringLiteral("key %1 %2").arg(evdev).arg(down ? "down" : "up"));
  }
  void typeText(const QString& text) override { log.push_back("text " + text); }
  Duration doubleClickInterval() override { return interval; }

  std::optional<QPointF> pointer = QPointF(0, 0);
  double step = 1;
  Duration interval = std::chrono::milliseconds(500);
  QStringList log;
};

// Display 2 lies to the left of display 1, so its x coordinates are negative. The injector takes
// sink, displays and time in its constructor, so they must stay declared before it. The displays
// are added in the constructor body, when the injector already exists, so it has to look up their
// geometry later, as events arrive.
class Injector : public ::testing::Test {
 protected:
  Injector() {
    displays.addDisplay(1, QRect(0, 0, 1920, 1080));
    displays.addDisplay(2, QRect(-1440, 0, 1440, 900));
  }
  // Empties the log as it reads it, so each expectation covers only the events since the previous
  // call.
  QStringList take() {
    QStringList out = sink.log;
    sink.log.clear();
    return out;
  }
  void press(MouseButton b, double x, double y) { injector.apply(InputEvent::Button{b, true, x, y}); }
  void release(MouseButton b, double x, double y) { injector.apply(InputEvent::Button{b, false, x, y}); }
  void key(quint16 code, bool down) { injector.apply(InputEvent::Key{code, down}); }

  test::FakeDisplayPort displays;
  RecordingSink sink;
  test::VirtualTime time;
  InputInjector injector{sink, displays, 1, time};
};

TEST(InputInjectorGeometry, NormalisedPointsMapOntoTheDisplay) {
  struct Case {
    QRect display;
    double x, y;
    QPointF expected;
  };
  // A point is the display's origin plus the fraction of its size, held within the display: 1920 +
  // 0.25 * 1280 = 2240 and 100 + 0.5 * 720 = 460 in the last case. Fractions outside 0 to 1 end on
  // the border pixels.
  const Case cases[] = {
      {QRect(0, 0, 1920, 1080), 0.5, 0.5, {960, 540}},
      {QRect(0, 0, 1920, 1080), 1, 1, {1919, 1079}},  // the last pixel, not the edge
      {QRect(0, 0, 1920, 1080), -0.2, 1.7, {0, 1079}},
      {QRect(-1440, 0, 1440, 900), 0, 0, {-1440, 0}},
      {QRect(1920, 100, 1280, 720), 0.25, 0.5, {2240, 460}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InputInjector::point(c.display, c.x, c.y), c.expected) << c.x << "," << c.y;
}

TEST(InputInjectorGeometry, PointsOffEveryDisplayComeBackToTheNearest) {
  const std::vector<QRect> displays{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 720)};
  struct Case {
    QPointF p, expected;
  };
  // For (1950, 800) the second display's closest pixel is (1950, 719), 81 away, while the first
  // display's is (1919, 800), only 31 away.
  const Case cases[] = {
      {{1950, 500}, {1950, 500}},  // inside the second display
      {{1950, 800}, {1919, 800}},  // below the second, beside the first: the first is nearer
      {{4000, 100}, {3199, 100}}, {{-5, -5}, {0, 0}}, {{1919.5, 1200}, {1919, 1079}},
  };
  for (const Case& c : cases) EXPECT_EQ(InputInjector::clampToDisplays(c.p, displays), c.expected) << c.p.x();
  EXPECT_EQ(InputInjector::clampToDisplays({-99, -99}, {}), QPointF(-99, -99)) << "no display: unchanged";
  // Equally near to two displays: the earlier one wins.
  const std::vector<QRect> twins{QRect(0, 0, 100, 100), QRect(200, 0, 100, 100)};
  // x = 149.5 is 50.5 from both 99, the last pixel of the first display, and 200, the first pixel
  // of the second.
  EXPECT_EQ(InputInjector::clampToDisplays({149.5, 50}, twins), QPointF(99, 50));
}

TEST(InputInjectorText, Chunks) {
  using C = InputInjector::TextChunk;
  const QString emoji = QStringLiteral("😀");
  struct Case {
    const char* name;
    QString text;
    QList<C> expected;
  };
  // Runs are measured in UTF-16 units, of which the emoji takes two. After 19 letters it would end
  // at 21, past the limit of 20, so the run closes early and the whole pair opens the next one.
  // The key chunks carry Mac codes: 48 is Tab and 36 is Return.
  const Case cases[] = {
      {"empty", QString(), {}},
      {"tab and line ends become keys; CR LF is two Returns",
       QStringLiteral("ab\tc\r\nd"),
       {C::unicode("ab"), C::key(48), C::unicode("c"), C::key(36), C::key(36), C::unicode("d")}},
      {"45 characters in runs of 20",
       QString(45, 'x'),
       {C::unicode(QString(20, 'x')), C::unicode(QString(20, 'x')), C::unicode(QString(5, 'x'))}},
      {"a surrogate pair is never split",
       QString(19, 'x') + emoji + "y",
       {C::unicode(QString(19, 'x')), C::unicode(emoji + "y")}},
      {"19 and an emoji fit in one run only without the rest",
       QString(19, 'x') + emoji,
       {C::unicode(QString(19, 'x')), C::unicode(emoji)}},
      {"non-ASCII stays as it is", QStringLiteral("é€✓"), {C::unicode(QStringLiteral("é€✓"))}},
  };
  for (const Case& c : cases) EXPECT_EQ(InputInjector::chunks(c.text), c.expected) << c.name;
}

TEST_F(Injector, MovesAndDisplays) {
  injector.apply(InputEvent::MoveTo{0.5, 0.5});
  injector.setDisplayID(2);
  injector.apply(InputEvent::MoveTo{0, 0});
  EXPECT_EQ(take(), (QStringList{"move 960,540", "move -1440,0"}));

  // A relative move is kept on a display; the pointer was at (-1440, 0).
  injector.apply(InputEvent::MoveBy{-50, 10.5});
  // -1440 - 50 gives -1490, which is brought back to the left edge, while y = 10.5 is inside the
  // display and keeps its fraction.
  EXPECT_EQ(take(), (QStringList{"move -1440,10.5"}));

  // A display that went away takes no moves; a press still happens, where
  // the pointer is, so that its release is not lost.
  injector.setDisplayID(99);
  injector.apply(InputEvent::MoveTo{0.5, 0.5});
  press(MouseButton::left, 0.5, 0.5);
  EXPECT_EQ(take(), (QStringList{"left down -1440,10.5 x1"}));
}

TEST_F(Injector, ImplausibleEventsPostNothing) {
  injector.apply(InputEvent::MoveTo{2.0000001, 0});
  injector.apply(InputEvent::MoveBy{20000.5, 0});
  injector.apply(InputEvent::Scroll{std::nan(""), 0});
  injector.apply(InputEvent::Key{128, true});
  // The missing x is not the reason for the refusal, since a press with neither coordinate is
  // accepted and lands at the pointer; y = 3.0 is.
  injector.apply(InputEvent::Button{MouseButton::left, true, std::nullopt, 3.0});
  // Text that is too long is dropped whole, not cut to a permitted length.
  injector.apply(InputEvent::Text{QString(4097, 'a')});
  EXPECT_TRUE(take().isEmpty());
  // A refused press must not be remembered, or releaseAll would later post a release for a button
  // that never went down.
  EXPECT_TRUE(injector.buttonsDown().isEmpty());
}

TEST_F(Injector, ClickCounting) {
  // (seconds since start, button, x, down?) -> the count posted.
  struct Step {
    double at;
    MouseButton button;
    double x;
    int count;
  };
  const double px = 1 / 1920.0;  // one pixel, normalised
  // Time and distance are taken from the previous press, not from the first of the series: the
  // third press comes 0.6 s after the first but only 0.3 s after the second, so it still counts as
  // 3.
  const Step steps[] = {
      {0.0, MouseButton::left, 0.5, 1},
      {0.3, MouseButton::left, 0.5 + 3 * px, 2},   // within 4 points and the interval
      {0.6, MouseButton::left, 0.5, 3},            // keeps growing
      {1.2, MouseButton::left, 0.5, 1},            // 0.6 s of pause: a new click
      {1.3, MouseButton::left, 0.5 + 5 * px, 1},   // 5 points away
      {1.4, MouseButton::right, 0.5 + 5 * px, 1},  // another button
      {1.5, MouseButton::left, 0.5 + 5 * px, 1},   // the right press came between
  };
  double now = 0;
  for (const Step& s : steps) {
    // The steps hold absolute times while advance takes a difference.
    time.advance(s.at - now);
    now = s.at;
    press(s.button, s.x, 0.5);
    release(s.button, s.x, 0.5);
    const QStringList log = take();
    ASSERT_EQ(log.size(), 2) << s.at;
    EXPECT_TRUE(log[0].endsWith(QStringLiteral(" x%1").arg(s.count))) << s.at << ": " << log[0].toStdString();
    EXPECT_TRUE(log[1].endsWith(QStringLiteral(" x%1").arg(s.count)))
        << "the release carries its press's count";
  }
}

TEST_F(Injector, ScrollCarriesFractionsOver) {
  struct Case {
    const char* name;
    double step;
    std::vector<std::pair<double, double>> deltas;  // (dx, dy) per event
    QStringList expected;
  };
  // Whole steps are posted and the rest is kept, rounding towards zero: -0.6 posts nothing, then
  // -1.2 posts -1. With steps of 10, 25 posts 2 and keeps 5, and the next 5 completes another
  // step. The log puts vertical first, although the deltas are (dx, dy).
  const Case cases[] = {
      {"pixels: 0.4 three times", 1, {{0, 0.4}, {0, 0.4}, {0, 0.4}}, {"scroll 1 0"}},
      {"pixels: -0.6 twice", 1, {{0, -0.6}, {0, -0.6}}, {"scroll -1 0"}},
      {"wheel steps of 10: 25 then 5", 10, {{0, 25}, {0, 5}}, {"scroll 2 0", "scroll 1 0"}},
      {"wheel steps: each axis on its own", 10, {{-15, 4}, {-5, 6}}, {"scroll 0 -1", "scroll 1 -1"}},
      {"wheel steps: back and forth cancels", 10, {{0, 6}, {0, -6}, {0, 6}}, {}},
  };
  for (const Case& c : cases) {
    // A new sink and injector for each case, so that no remainder carries over from the one
    // before.
    RecordingSink s;
    s.step = c.step;
    InputInjector fresh(s, displays, 1, time);
    for (auto [dx, dy] : c.deltas) fresh.apply(InputEvent::Scroll{dx, dy});
    EXPECT_EQ(s.log, c.expected) << c.name;
  }
}

TEST_F(Injector, KeysMapToPhysicalKeysAndUnmappedOnesAreDropped) {
  key(mackey::kA, true);
  key(mackey::kA, false);
  key(mackey::kCommand, true);
  key(mackey::kFunction, true);  // no Linux key
  key(52, true);
  EXPECT_EQ(take(),
            (QStringList{QStringLiteral("key %1 down").arg(KEY_A), QStringLiteral("key %1 up").arg(KEY_A),
                         QStringLiteral("key %1 down").arg(KEY_LEFTMETA)}));
  // Held modifiers are kept by their Mac code, apart from ordinary keys. Function is absent
  // because it has no Linux key and was never posted.
  EXPECT_EQ(injector.modifierKeysDown(), QSet<quint16>{mackey::kCommand});
  EXPECT_TRUE(injector.keysDown().isEmpty()) << "a dropped key is not remembered as held";
}

TEST_F(Injector, ReleaseAllLetsGoOfButtonsThenKeysThenModifiers) {
  sink.pointer = QPointF(100, 200);
  injector.apply(InputEvent::Button{MouseButton::left, true, std::nullopt, std::nullopt});
  injector.apply(InputEvent::Button{MouseButton::middle, true, std::nullopt, std::nullopt});
  key(mackey::kShift, true);
  key(mackey::kRightShift, true);
  // Left and right Shift are tracked separately, so this leaves the right one held and releaseAll
  // has just that one to lift.
  key(mackey::kShift, false);
  key(mackey::kX, true);
  take();
  // The pointer moves while the buttons are down; the releases must be posted where it is now, not
  // at (100, 200) where they were pressed.
  sink.pointer = QPointF(300, 400);
  injector.releaseAll();
  EXPECT_EQ(take(),
            (QStringList{"left up 300,400 x1", "middle up 300,400 x1", QStringLiteral("key %1 up").arg(KEY_X),
                         QStringLiteral("key %1 up").arg(KEY_RIGHTSHIFT)}));
  EXPECT_TRUE(injector.buttonsDown().isEmpty());
  EXPECT_TRUE(injector.keysDown().isEmpty());
  EXPECT_TRUE(injector.modifierKeysDown().isEmpty());
  injector.releaseAll();
  EXPECT_TRUE(take().isEmpty()) << "nothing left to release";
}

TEST_F(Injector, TextIsTypedWithTheViewersModifiersLifted) {
  key(mackey::kControl, true);
  key(mackey::kCapsLock, true);  // toggles on a press: left alone
  key(mackey::kRightOption, true);
  take();
  injector.apply(InputEvent::Text{QStringLiteral("é\tz")});
  // With Control still down, the typed characters could act as shortcuts. The held modifiers
  // therefore go up before the first chunk and come down again after the last, in the same order.
  // The tab splits the text into three chunks and is posted as a full key press.
  EXPECT_EQ(take(), (QStringList{
                        QStringLiteral("key %1 up").arg(KEY_LEFTCTRL),
                        QStringLiteral("key %1 up").arg(KEY_RIGHTALT),
                        "text é",
                        QStringLiteral("key %1 down").arg(KEY_TAB),
                        QStringLiteral("key %1 up").arg(KEY_TAB),
                        "text z",
                        QStringLiteral("key %1 down").arg(KEY_LEFTCTRL),
                        QStringLiteral("key %1 down").arg(KEY_RIGHTALT),
                    }));
  // Still held as far as the viewer is concerned.
  EXPECT_EQ(injector.modifierKeysDown(),
            (QSet<quint16>{mackey::kControl, mackey::kCapsLock, mackey::kRightOption}));

  injector.apply(InputEvent::Text{QString()});
  EXPECT_TRUE(take().isEmpty()) << "empty text posts nothing, not even the lifts";
}

}  // namespace
}  // namespace qm
