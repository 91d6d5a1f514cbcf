/*
 * Renders the view offscreen and judges the result by its pixels and by an outside decoder. The
 * drawing tests go through renderOnWhite, which supplies the white surround; decode then saves
 * such a picture to disk and lets zbarimg read it back. Encoding is also tested directly, for
 * repeatable output and for input that gives no code.
 */
#include "kit/QRCodeView.h"

#include "support/Screenshot.h"

#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace qm::kit {
namespace {

const QString kUrl = "quillomere://pair?c=ABCD-EFGH-JKMN&h=0123456789abcdef0123456789abcdef";

// The view drawn into a white frame with the light margin its callers give it.
QImage renderOnWhite(QRCodeView& view, QSize size, int margin, qreal dpr) {
  view.resize(size);
  // The canvas is sized in physical pixels: a 130 view with margin 8 at ratio 2 gives (130 + 16) *
  // 2 = 292 a side. The ratio is set before the painter opens, so the painting below can use
  // logical coordinates.
  QImage canvas((size + QSize(2 * margin, 2 * margin)) * dpr, QImage::Format_RGB32);
  canvas.setDevicePixelRatio(dpr);
  canvas.fill(Qt::white);
  QPainter p(&canvas);
  // Passing DrawChildren alone leaves out the window background, so the canvas's white stays
  // wherever the view paints nothing.
  view.render(&p, QPoint(margin, margin), QRegion(), QWidget::DrawChildren);
  return canvas;
}

QString decode(const QImage& image, const QString& name) {
  const QString path = test::saveScreenshot(image, name);
  QProcess zbar;
  // With --raw the output is the bare payload without a symbology prefix, and trimmed() removes
  // the newline after it, so the result can be compared with the text directly.
  zbar.start(QStandardPaths::findExecutable("zbarimg"), {"--raw", "-q", path});
  if (!zbar.waitForFinished(30000)) return "<zbarimg did not finish>";
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST(QRCodeView, SameTextSameModules) {
  const QImage a = QRCodeView::encode(kUrl);
  ASSERT_FALSE(a.isNull());
  EXPECT_EQ(a.width(), a.height());
  EXPECT_EQ(a, QRCodeView::encode(kUrl));
  EXPECT_NE(a, QRCodeView::encode(kUrl + "x"));
  // Only black and white: nothing blended.
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      ASSERT_TRUE(a.pixel(x, y) == qRgb(0, 0, 0) || a.pixel(x, y) == qRgb(255, 255, 255));
}

TEST(QRCodeView, ReadsBackAtTheSizesItIsShownAt) {
  ASSERT_FALSE(QStandardPaths::findExecutable("zbarimg").isEmpty());
  for (int size : {130, 150, 180}) {
    for (qreal dpr : {1.0, 2.0}) {
      SCOPED_TRACE(size);
      SCOPED_TRACE(dpr);
      QRCodeView view(kUrl);
      const QImage image = renderOnWhite(view, QSize(size, size), 8, dpr);
      // Sharp modules: no grey anywhere.
      for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) {
          const QRgb c = image.pixel(x, y);
          ASSERT_TRUE(c == qRgb(0, 0, 0) || c == qRgb(255, 255, 255)) << x << "," << y;
        }
      EXPECT_EQ(decode(image, QString("kit-qr-%1@%2x").arg(size).arg(dpr)), kUrl);
    }
  }
}

TEST(QRCodeView, WideFrameGetsACentredSquare) {
  QRCodeView view(kUrl);
  const QImage image = renderOnWhite(view, QSize(300, 100), 0, 1.0);
  // The bounds start inverted, so the first black pixel sets all four; with no black pixel top
  // would stay at 100 and fail the check against 0.
  int left = image.width(), right = -1, top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == qRgb(0, 0, 0)) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  // The finder patterns sit in three corners, so the dark pixels span the code.
  EXPECT_EQ(top, 0);
  EXPECT_EQ(bottom, 99);
  EXPECT_EQ(right - left, bottom - top);
  // A 100 pixel square in a 300 pixel frame leaves 200 over, 100 on each side; one pixel is
  // allowed for rounding.
  EXPECT_NEAR(left, 100, 1);
}

TEST(QRCodeView, TooLongATextDrawsNothing) {
  // Lowercase letters need byte mode, where the largest QR code holds 2953 bytes, so 3000 cannot
  // fit.
  const QString tooLong(3000, QChar('x'));
  EXPECT_TRUE(QRCodeView::encode(tooLong).isNull());
  EXPECT_TRUE(QRCodeView::encode("").isNull());
  QRCodeView view(tooLong);
  const QImage image = renderOnWhite(view, QSize(150, 150), 0, 1.0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixel(x, y), qRgb(255, 255, 255));
  // A text that fits again brings the code back.
  view.setText(kUrl);
  EXPECT_FALSE(view.modules().isNull());
}

}  // namespace
}  // namespace qm::kit
