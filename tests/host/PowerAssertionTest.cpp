/*
 * Checks that a PowerAssertion holds at most one assertion on its port, however often acquire and
 * release are called, and gives it back on release or destruction. The fake port counts the calls
 * and keeps the assertions still held, so a test sees both sides.
 */
#include "host/PowerAssertion.h"

#include "FakePowerPort.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(PowerAssertion, HeldOnceFromAcquireUntilRelease) {
  test::FakePowerPort port;
  PowerAssertion a(port, kPreventUserIdleSystemSleep, "why");
  a.release();  // nothing held: no system call
  EXPECT_EQ(port.releases, 0);

  a.acquire();
  a.acquire();
  EXPECT_EQ(port.creates, 1);
  EXPECT_TRUE(a.isHeld());
  ASSERT_EQ(port.held.size(), 1u);
  EXPECT_EQ(port.held.begin()->second, std::make_pair(QString(kPreventUserIdleSystemSleep), QString("why")));

  a.release();
  a.release();
  EXPECT_EQ(port.releases, 1);
  EXPECT_FALSE(a.isHeld());
  EXPECT_EQ(a.assertionID(), 0u);
  EXPECT_TRUE(port.held.empty());
}

TEST(PowerAssertion, RefusalLeavesItNotHeldAndTheNextAcquireAsksAgain) {
  test::FakePowerPort port;
  port.refuseNext = 1;
  PowerAssertion a(port, kPreventUserIdleDisplaySleep, "why");
  a.acquire();
  EXPECT_FALSE(a.isHeld());
  a.acquire();
  // The refused attempt counts as a create too: one refused, one granted.
  EXPECT_EQ(port.creates, 2);
  EXPECT_TRUE(a.isHeld());
}

TEST(PowerAssertion, DestructionGivesTheAssertionBack) {
  test::FakePowerPort port;
  {
    PowerAssertion a(port, kPreventUserIdleSystemSleep, "why");
    a.acquire();
  }
  EXPECT_TRUE(port.held.empty());
  EXPECT_EQ(port.releases, 1);
}

}  // namespace
}  // namespace qm
