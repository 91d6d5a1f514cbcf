/*
 * Takes one label through a wide, a narrow and a replaced text, checking that only the displayed
 * text shrinks.
 */
#include "kit/ElidedLabel.h"

#include <gtest/gtest.h>

namespace qm::kit {
namespace {

TEST(ElidedLabel, CutsToItsWidthAndNeverTakesMarkup) {
  ElidedLabel label("<b>Studio</b> of a very long name indeed");
  label.resize(400, 20);
  label.show();
  EXPECT_EQ(label.text(), "<b>Studio</b> of a very long name indeed");
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  // At 60 pixels the string no longer fits, so text() must end in an ellipsis (U+2026) while
  // fullText() still returns it whole.
  label.resize(60, 20);
  EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
  EXPECT_LE(label.fontMetrics().horizontalAdvance(label.text()), 60);
  EXPECT_EQ(label.fullText(), "<b>Studio</b> of a very long name indeed");
  label.setFullText("Short");
  EXPECT_EQ(label.text(), "Short");
  // It never asks for more room than nothing.
  EXPECT_EQ(label.minimumSizeHint().width(), 0);
}

}  // namespace
}  // namespace qm::kit
