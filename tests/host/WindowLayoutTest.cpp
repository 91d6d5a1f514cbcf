// Listing and moving windows with one check, against scripted windows.
#include "host/WindowLayout.h"

#include "FakeWindows.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::FakeWindows;
using test::RecordingSleeper;

// Window 1 stands in the order but has no frame, so it is left out of the list, and frame(1) is
// empty. The other two keep the order of the port.
TEST(WindowLayout, ListsReadableWindowsInOrder) {
  FakeWindows port;
  port.order = {3, 1, 2};
  port.frames = {{3, QRectF(0, 0, 10, 10)}, {2, QRectF(5, 5, 20, 20)}};  // 1 is gone
  RecordingSleeper sleeper;
  WindowLayout layout(port, sleeper);
  const std::vector<WindowLayout::Window> expected{{3, QRectF(0, 0, 10, 10)}, {2, QRectF(5, 5, 20, 20)}};
  EXPECT_EQ(layout.windows(), expected);
  EXPECT_FALSE(layout.frame(1));
}

// The offset is judged as a sum over the rectangle. adjusted(3, 0, 4, 0) moves the left edge by 3
// and the right edge by 4, so x is 3 off and the width 1 off, 4 in all, and one set is enough.
TEST(WindowLayout, AsksAgainOnlyForWindowsFurtherOffThanFourPoints) {
  const QRectF wanted(100, 100, 800, 600);
  struct Case {
    const char* name;
    std::function<QRectF(const QRectF&)> lands;
    int sets;
  };
  const Case cases[] = {
      {"lands exactly", [](const QRectF& f) { return f; }, 1},
      {"3 off in x and 1 in width: 4 in all", [](const QRectF& f) { return f.adjusted(3, 0, 4, 0); }, 1},
      {"5 off in y", [](const QRectF& f) { return f.translated(0, 5); }, 2},
      {"refuses to resize: set twice, then left",
       [](const QRectF& f) { return QRectF(f.topLeft(), QSizeF(300, 200)); }, 2},
  };
  for (const Case& c : cases) {
    FakeWindows port;
    port.frames[7] = QRectF(0, 0, 300, 200);
    port.adjust[7] = c.lands;
    RecordingSleeper sleeper;
    WindowLayout(port, sleeper).apply({{7, wanted}});
    EXPECT_EQ(port.sets[7], c.sets) << c.name;
    // One wait is expected in each case, so a second set is not followed by another wait.
    EXPECT_EQ(sleeper.waits(), std::vector<Duration>{WindowLayout::kSettle}) << c.name;
  }
}

TEST(WindowLayout, EmptyOrVanishedWindowsStillWaitAndAreNotRetried) {
  FakeWindows port;
  RecordingSleeper sleeper;
  WindowLayout layout(port, sleeper);
  layout.apply({});
  EXPECT_EQ(sleeper.waits(), std::vector<Duration>{WindowLayout::kSettle});
  layout.apply({{42, QRectF(0, 0, 10, 10)}});  // not there: unreadable after the wait
  // The set is made before the frame is read, so it counts even though the window is gone.
  EXPECT_EQ(port.sets[42], 1);
}

}  // namespace
}  // namespace qm
