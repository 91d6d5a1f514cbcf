/*
 * Operates one switch by mouse, keyboard and code, counting the signals it sends.
 */
#include "kit/Switch.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::kit {
namespace {

TEST(Switch, ClickSpaceAndCodeEachReportOneChange) {
  Switch sw;
  sw.show();
  QSignalSpy toggled(&sw, &Switch::toggled);

  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_TRUE(sw.isChecked());
  sw.setFocus();
  QTest::keyClick(&sw, Qt::Key_Space);
  EXPECT_FALSE(sw.isChecked());
  sw.setChecked(true);
  sw.setChecked(true);  // no change, no report
  // Click gives true, Space false and the first setChecked true; the repeated call adds nothing,
  // hence three.
  ASSERT_EQ(toggled.count(), 3);
  EXPECT_EQ(toggled[0][0].toBool(), true);
  EXPECT_EQ(toggled[1][0].toBool(), false);
  EXPECT_EQ(toggled[2][0].toBool(), true);

  // Once disabled, a click must change neither the state nor the count.
  sw.setEnabled(false);
  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_TRUE(sw.isChecked());
  EXPECT_EQ(toggled.count(), 3);
}

}  // namespace
}  // namespace qm::kit
