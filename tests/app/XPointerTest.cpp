// What the desktop tests wait for before they click (support/XPointer.h), on
// a real X server with a window manager: a click reaches a window where it is
// shown and nothing lies above it, or a window inside it there.
#include "support/Wait.h"
#include "support/XPointer.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

TEST(XPointerDesktop, AClickReachesAWindowOnlyWhereItIsShownAndNothingCoversIt) {
  XPointer pointer;
  ASSERT_TRUE(pointer.ok());
  QWidget below;
  below.setGeometry(100, 100, 400, 300);
  EXPECT_FALSE(pointer.takesClick(below.winId())) << "not shown yet";
  below.show();
  const auto at = pointer.waitTakesClick(below.winId());
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, pointer.viewable(below.winId()).center());

  // A native window inside it takes the click for it.
  QWidget* inner = new QWidget(&below);
  inner->setGeometry(0, 0, 400, 300);
  inner->winId();
  inner->show();
  ASSERT_TRUE(waitUntil([&] { return !pointer.viewable(inner->winId()).isEmpty(); }));
  EXPECT_TRUE(pointer.reaches(inner->winId(), *at));
  EXPECT_TRUE(pointer.reaches(below.winId(), *at));

  // Another window over its centre takes the click there.
  QWidget above;
  above.setGeometry(at->x() - 50, at->y() - 50, 100, 100);
  above.show();
  ASSERT_TRUE(pointer.waitTakesClick(above.winId()));
  EXPECT_TRUE(pointer.reaches(above.winId(), *at));
  EXPECT_FALSE(pointer.reaches(below.winId(), *at));
  EXPECT_FALSE(pointer.takesClick(below.winId()));

  above.hide();
  EXPECT_EQ(pointer.waitTakesClick(below.winId()), at);
  below.hide();
  EXPECT_TRUE(waitUntil([&] { return pointer.viewable(below.winId()).isEmpty(); }));
  EXPECT_FALSE(pointer.takesClick(below.winId()));
  EXPECT_FALSE(pointer.reaches(below.winId(), *at));
}

}  // namespace
}  // namespace qm::test
