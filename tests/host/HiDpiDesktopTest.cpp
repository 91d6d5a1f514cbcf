// The high-resolution desktop against a display port that mirrors when told
// to, scripted windows and recorded waits.
#include "host/HiDpiDesktop.h"

#include "core/Log.h"

#include "FakeDisplayPort.h"
#include "FakeWindows.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeDisplayPort;
using test::FakeWindows;
using test::RecordingSleeper;

// A frame keeps its place relative to its display's origin, is scaled in width and height
// separately, then rounded. From 1440 x 900 to 1512 x 982 the factors are 1.05 and about 1.091, so
// 100, 50, 800, 600 becomes 105, 54.6, 840, 654.7 and rounds to 105, 55, 840, 655.
TEST(HiDpiDesktopMap, ScalesBetweenDisplaysToWholePoints) {
  struct Case {
    const char* name;
    QRectF frame, from, to, expected;
  };
  // In the case of halves the factor is 1.5: the place is -3 + 1.5 = -1.5 and the size 1.5, which
  // must round to -2 and 2. A source without width gives no factor, so the frame comes back as it
  // was.
  const Case cases[] = {
      {"onto a larger desktop",
       {100, 50, 800, 600},
       {0, 0, 1440, 900},
       {0, 0, 1512, 982},
       {105, 55, 840, 655}},
      {"and back", {105, 55, 840, 655}, {0, 0, 1512, 982}, {0, 0, 1440, 900}, {100, 50, 800, 600}},
      {"between displays at different origins",
       {1540, 100, 400, 300},
       {1440, 0, 1440, 900},
       {0, 0, 2880, 1800},
       {200, 200, 800, 600}},
      {"halves away from zero", {1, 1, 1, 1}, {0, 0, 2, 2}, {-3, -3, 3, 3}, {-2, -2, 2, 2}},
      {"nothing to scale from: unchanged",
       {10, 20, 30, 40},
       {0, 0, 0, 900},
       {0, 0, 1512, 982},
       {10, 20, 30, 40}},
  };
  for (const Case& c : cases) EXPECT_EQ(HiDpiDesktop::map(c.frame, c.from, c.to), c.expected) << c.name;
}

// up() mirrors over display 1; display 2 lies to its right for windows that must be left alone.
// Members are destroyed last to first, so the desktop goes before the layout, sleeper and registry
// it was handed.
class HiDpi : public ::testing::Test {
 protected:
  HiDpi() {
    displays->addDisplay(1, QRect(0, 0, 1440, 900), "Built-in");
    displays->addDisplay(2, QRect(1440, 0, 1920, 1080), "Side");
  }
  // Creates and mirrors a 1512 x 982 desktop over display 1.
  void up() {
    // A failed ASSERT leaves only this helper; the test that called up() goes on.
    ASSERT_TRUE(desktop.create(1512, 982, 1));
    ASSERT_TRUE(desktop.mirror(1));
  }
  QRectF hiDpiBounds() {
    // The id is dereferenced, so the bounds must be read after create() and before remove() clears
    // it.
    auto d = displays->find(*desktop.displayID());
    return d ? QRectF(d->bounds) : QRectF();
  }

  log::TestSink logs;
  std::shared_ptr<FakeDisplayPort> displays = std::make_shared<FakeDisplayPort>();
  FakeWindows windows;
  RecordingSleeper sleeper;
  WindowLayout layout{windows, sleeper};
  DisplayRegistry registry;
  HiDpiDesktop desktop{displays, layout, sleeper, registry};
};

TEST_F(HiDpi, WindowsGoOntoTheDesktopAndBackExactly) {
  windows.add(10, QRectF(100, 50, 800, 600));
  windows.add(20, QRectF(1500, 100, 400, 300));  // centre on display 2: stays
  // The fractions tell two sizes apart: the display is specified with whole points, 1512, while
  // points() keeps 1512.7.
  const auto id = desktop.create(1512.7, 982.2, 1);
  ASSERT_TRUE(id);
  EXPECT_EQ(desktop.points(), QSizeF(1512.7, 982.2)) << "the size asked for, not cut";
  ASSERT_EQ(displays->createdSpecs().size(), 1u);
  EXPECT_EQ(displays->createdSpecs()[0].width, 1512);
  EXPECT_EQ(displays->createdSpecs()[0].name, QStringLiteral("Quillomere HiDPI"));
  EXPECT_TRUE(displays->createdSpecs()[0].hiDPI);
  EXPECT_TRUE(registry.owner(*id));

  ASSERT_TRUE(desktop.mirror(1));
  const QRectF r = hiDpiBounds();
  const QRectF placed = windows.frames[10];
  EXPECT_EQ(placed, QRectF(r.x() + 105, 55, 840, 655));
  EXPECT_EQ(windows.frames[20], QRectF(1500, 100, 400, 300));
  EXPECT_EQ(logs.lines(log::Category::Host).back(),
            QStringLiteral("retina desktop: 1 windows scaled onto it"));

  desktop.remove();
  EXPECT_EQ(windows.frames[10], QRectF(100, 50, 800, 600));
  EXPECT_EQ(windows.frames[20], QRectF(1500, 100, 400, 300));
  EXPECT_EQ(logs.lines(log::Category::Host).back(),
            QStringLiteral("retina desktop removed, 1 windows scaled back"));
  EXPECT_FALSE(desktop.displayID());
  EXPECT_FALSE(desktop.points());
  EXPECT_TRUE(displays->liveVirtual().empty());
  EXPECT_FALSE(registry.owner(*id));
  // The mirroring was ended before the display went.
  ASSERT_EQ(displays->mirrorCalls().size(), 2u);
  // A call without a master ends the mirroring; the first of the two calls began it.
  EXPECT_EQ(displays->mirrorCalls()[1].master, std::nullopt);

  // The 1200 ms come once. Going up and coming down then each wait 1500 ms after the change of
  // mirroring, and kSettle once windows were placed.
  EXPECT_EQ(sleeper.waits(),
            (std::vector<Duration>{1200ms, 1500ms, WindowLayout::kSettle, 1500ms, WindowLayout::kSettle}));
}

TEST_F(HiDpi, WindowsTheUserMovedGoToTheSameRelativePlace) {
  windows.add(10, QRectF(100, 50, 800, 600));   // dragged by 10 points
  windows.add(11, QRectF(300, 300, 400, 200));  // nudged by 2 points: counts as untouched
  up();
  const QRectF r = hiDpiBounds();
  const QRectF target10 = windows.frames[10], target11 = windows.frames[11];
  windows.frames[10] = target10.translated(10, 0);
  // The nudged window now stands at 316, 328. Scaling that back would give 301, 301, so the
  // expected 300, 300 shows that the remembered frame was used instead.
  windows.frames[11] = target11.translated(1, 1);
  desktop.remove();
  // The dragged window has no old frame to return to: 115 / 1.05 is 109.5, so it lands at x = 110,
  // not 100.
  EXPECT_EQ(windows.frames[10], HiDpiDesktop::map(target10.translated(10, 0), r, QRectF(0, 0, 1440, 900)));
  EXPECT_NE(windows.frames[10], QRectF(100, 50, 800, 600));
  EXPECT_EQ(windows.frames[11], QRectF(300, 300, 400, 200));
}

TEST_F(HiDpi, WindowsThatCannotBeReadGoBackToTheirOldFrames) {
  windows.add(10, QRectF(100, 50, 800, 600));
  up();
  // This is the scaled frame on the desktop, not the original one.
  auto saved = windows.frames[10];
  windows.frames.erase(10);  // unreadable just before the mirroring ends
  // With no frame to read, nothing tells whether the user moved the window, so its old frame has
  // to count later, however far off it then stands.
  desktop.unmirror();
  windows.frames[10] = saved.translated(300, 300);  // readable again, far off
  desktop.remove();
  EXPECT_EQ(windows.frames[10], QRectF(100, 50, 800, 600));
}

TEST_F(HiDpi, RefusedTwiceThenMirrored) {
  windows.add(10, QRectF(100, 50, 800, 600));
  // One answer for each attempt, used in order.
  displays->scriptMirror({false, false, true});
  ASSERT_TRUE(desktop.create(1512, 982, 1));
  EXPECT_TRUE(desktop.mirror(1));
  EXPECT_EQ(logs.lines(log::Category::Host),
            (std::vector<QString>{QStringLiteral("virtual display 100 created: 1512x982 hiDPI=true"),
                                  "retina mirroring attempt 1 refused", "retina mirroring attempt 2 refused",
                                  "retina desktop: 1 windows scaled onto it"}));
  // Each refusal costs a pause of 1000 ms before the next attempt; success is followed by the
  // usual 1500 ms and kSettle.
  EXPECT_EQ(sleeper.waits(), (std::vector<Duration>{1200ms, 1000ms, 1000ms, 1500ms, WindowLayout::kSettle}));
}

TEST_F(HiDpi, RefusedMirroringLeavesWindowsAloneAndRemovalSaysNothingOfThem) {
  windows.add(10, QRectF(100, 50, 800, 600));
  displays->scriptMirror({false, false, false});
  const auto id = desktop.create(1512, 982, 1);
  ASSERT_TRUE(id);
  EXPECT_FALSE(desktop.mirror(1));
  EXPECT_EQ(logs.count(log::Category::Host, "retina mirroring attempt 3 refused"), 1);
  EXPECT_EQ(windows.sets[10], 0);
  EXPECT_EQ(desktop.displayID(), id) << "created, not mirrored, until removed";

  // Cleared so that only what remove() logs is looked at; creation and the refusals have already
  // logged lines.
  logs.clear();
  desktop.remove();
  EXPECT_TRUE(logs.lines(log::Category::Host).empty());
  EXPECT_TRUE(displays->liveVirtual().empty());
  EXPECT_FALSE(registry.owner(*id));
  EXPECT_EQ(displays->mirrorCalls().size(), 3u) << "nothing to end";
}

TEST_F(HiDpi, NoDisplayNoDesktop) {
  displays->refuseCreation();
  EXPECT_FALSE(desktop.create(1512, 982, 1));
  EXPECT_FALSE(desktop.displayID());
  // Without a created display this fails before the port is asked, as the empty list of calls
  // below confirms.
  EXPECT_FALSE(desktop.mirror(1));
  desktop.remove();  // from idle: nothing
  EXPECT_TRUE(displays->mirrorCalls().empty());
}

TEST_F(HiDpi, WindowsComeBackWhereTheyWereWhenTheirDisplayWentAway) {
  windows.add(10, QRectF(100, 50, 800, 600));
  up();
  // Display 1 has no bounds to scale back onto from here on, so only the remembered frame can
  // place the window.
  displays->removeDisplay(1);
  desktop.remove();
  EXPECT_EQ(windows.frames[10], QRectF(100, 50, 800, 600)) << "not scaled onto a display without size";
}

TEST_F(HiDpi, DestroyedWhileUpTakesItsDisplayOutOfTheRegistry) {
  std::optional<DisplayId> id;
  {
    // No remove() is called: leaving the scope must do the cleaning up. The registry and port
    // outlive this desktop, so they can be checked afterwards.
    HiDpiDesktop other(displays, layout, sleeper, registry);
    id = other.create(1000, 800, 2);
    ASSERT_TRUE(id);
  }
  EXPECT_FALSE(registry.owner(*id));
  EXPECT_TRUE(displays->liveVirtual().empty());
}

}  // namespace
}  // namespace qm
