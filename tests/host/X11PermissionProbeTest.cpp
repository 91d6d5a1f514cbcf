#include "platform/x11/X11PermissionProbe.h"

#include <gtest/gtest.h>

namespace qm::x11 {
namespace {

TEST(X11PermissionProbe, GrantedWhereTheDisplayServesItAndNotWithoutADisplay) {
  X11PermissionProbe here;  // the test's Xvfb, which has both extensions
  EXPECT_TRUE(here.screen());
  EXPECT_TRUE(here.input());
  // Nothing to ask: the answers stay as they are.
  here.requestScreen();
  here.requestInput();
  EXPECT_TRUE(here.screen());

  X11PermissionProbe nowhere(":4095");
  EXPECT_FALSE(nowhere.screen());
  EXPECT_FALSE(nowhere.input());
}

}  // namespace
}  // namespace qm::x11
