/*
 * Draws symbols by name and inspects the pixels for size, tint, transparency and coverage. The
 * name table feeds both the per-symbol checks and a contact sheet saved as a picture, so a name
 * added there is covered by both. Unknown names are tested apart, since they must still give a
 * pixmap of the requested size.
 */
#include "kit/Symbol.h"

#include "support/Screenshot.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace qm::kit {
namespace {

// Every symbol a window of the program asks for.
const char* const kSymbols[] = {
    "arrow.up",
    "arrow.up.left.and.arrow.down.right",
    "checkmark",
    "checkmark.circle.fill",
    "chevron.left",
    "chevron.right",
    "circle",
    "desktopcomputer",
    "display",
    "doc.on.doc",
    "dot.radiowaves.left.and.right",
    "ellipsis.circle",
    "exclamationmark.circle",
    "exclamationmark.triangle",
    "exclamationmark.triangle.fill",
    "ipad",
    "iphone",
    "laptopcomputer",
    "lock.shield",
    "macmini",
    "menubar.arrow.up.rectangle",
    "plus",
    "rectangle.3.group",
    "slider.horizontal.3",
    "sparkles",
    "xmark",
    "xmark.circle",
    "xmark.circle.fill",
};

// Counts pixels more than half opaque, so faint antialiased edges don't pass for a drawing; each
// comparison adds 0 or 1.
int opaquePixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 128;
  return n;
}

TEST(Symbol, EveryNameDrawsInTheAskedColourAndSize) {
  const QColor orange(240, 138, 18);
  for (const char* name : kSymbols) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(hasSymbol(name));
    for (qreal dpr : {1.0, 2.0}) {
      const QPixmap pixmap = symbolPixmap(name, 24, orange, dpr);
      const QImage image = pixmap.toImage();
      EXPECT_EQ(image.size(), QSize(24, 24) * dpr);
      EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(24, 24));
      // The minimum grows with the pixel area: 20 at ratio 1, 80 at ratio 2.
      EXPECT_GT(opaquePixels(image), 20 * dpr * dpr);
      // Only the tint shows, however the drawing was coloured.
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          const QColor c = image.pixelColor(x, y);
          // Partly transparent edge pixels are skipped, because colour stored premultiplied by
          // alpha loses precision and may not come back as the exact tint.
          if (c.alpha() < 250) continue;
          EXPECT_EQ(c.rgb(), orange.rgb()) << x << "," << y;
        }
      }
    }
  }
}

TEST(Symbol, FilledShapesKeepTheirCutOutsClear) {
  // The tick inside the filled circle is a hole, not white paint.
  const QImage tick = symbolPixmap("checkmark.circle.fill", 48, Qt::black, 1.0).toImage();
  EXPECT_EQ(qAlpha(tick.pixel(1, 1)), 0);      // outside the circle
  EXPECT_EQ(qAlpha(tick.pixel(24, 10)), 255);  // the body
  // The limit is 40 rather than 0, which leaves room for some antialiasing at this point.
  EXPECT_LT(qAlpha(tick.pixel(21, 31)), 40);   // on the tick's stroke
}

TEST(Symbol, UnknownNameKeepsItsPlaceAndDrawsNothing) {
  EXPECT_FALSE(hasSymbol("no.such.symbol"));
  EXPECT_FALSE(hasSymbol(""));
  const QImage image = symbolPixmap("no.such.symbol", 16, Qt::black, 2.0).toImage();
  // 16 logical pixels at ratio 2 make 32 physical ones, so a layout keeps its space even when the
  // name is unknown.
  EXPECT_EQ(image.size(), QSize(32, 32));
  EXPECT_EQ(opaquePixels(image), 0);
}

TEST(Symbol, SheetOfAllSymbolsForReview) {
  const int cell = 40, columns = 7, dpr = 2;
  // Rounds up so that a partly filled last row still gets space: 28 names in 7 columns give 34 / 7
  // = 4 rows, and a 29th would give 5.
  const int rows = (std::size(kSymbols) + columns - 1) / columns;
  QImage sheet(columns * cell * dpr, rows * cell * dpr, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(Qt::white);
  QPainter p(&sheet);
  for (size_t i = 0; i < std::size(kSymbols); ++i) {
    const QPixmap pm = symbolPixmap(kSymbols[i], 28, QColor(30, 30, 30), dpr);
    p.drawImage(QPoint((i % columns) * cell * dpr + 6 * dpr, (i / columns) * cell * dpr + 6 * dpr),
                pm.toImage());
  }
  // Painting is ended before the sheet is handed on, so no painter is still active on the image
  // while it is saved.
  p.end();
  EXPECT_FALSE(test::saveScreenshot(sheet, "kit-symbols").isEmpty());
}

}  // namespace
}  // namespace qm::kit
