#include "kit/Controls.h"

#include "kit/Colors.h"
#include "support/Screenshot.h"

#include <QPainter>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

namespace qm::kit {
namespace {

QImage render(QPushButton& button, qreal dpr) {
  button.resize(button.minimumSize().expandedTo(button.sizeHint()));
  QImage canvas(button.size() * dpr, QImage::Format_ARGB32_Premultiplied);
  canvas.setDevicePixelRatio(dpr);
  canvas.fill(Qt::transparent);
  QPainter p(&canvas);
  button.render(&p);
  return canvas;
}

// The lightest pixel of the middle row, on the text's strokes.
QColor lightestInMiddle(const QImage& image) {
  QColor best(Qt::black);
  const int y = image.height() / 2;
  for (int x = 0; x < image.width(); ++x) {
    const QColor c = image.pixelColor(x, y);
    if (c.lightness() > best.lightness()) best = c;
  }
  return best;
}

// The accent button at every size and at both scales: filled with the accent
// and lettered in white while it can be pressed (a palette-tinted button is
// shaded by the style into a pale fill under white text); disabled, drawn as
// any other disabled button, at the size it has enabled.
TEST(AccentButton, FilledWhileEnabledAndAnyButtonWhileDisabledAtOneSize) {
  const struct {
    const char* name;
    ControlSize size;
  } sizes[] = {{"regular", ControlSize::Regular}, {"small", ControlSize::Small}, {"mini", ControlSize::Mini}};
  for (qreal dpr : {1.0, 2.0}) {
    QImage sheet(QSize(360, 80) * dpr, QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(dpr);
    sheet.fill(Qt::white);
    QPainter pictures(&sheet);
    int x = 8;
    for (const auto& s : sizes) {
      SCOPED_TRACE(s.name);
      SCOPED_TRACE(dpr);
      std::unique_ptr<QPushButton> accent(button(QStringLiteral("Open Settings"), s.size, true));
      const QImage on = render(*accent, dpr);
      const QSize enabledSize = accent->size();
      // Inside the border, left of the text.
      EXPECT_EQ(on.pixelColor(QPoint(6, enabledSize.height() / 2) * dpr).rgb(),
                color::accent(accent.get()).rgb());
      // White text: at 1x the thinnest strokes are blended a little.
      const QColor text = lightestInMiddle(on);
      EXPECT_GE(std::min({text.red(), text.green(), text.blue()}), 224) << text.name().toStdString();

      accent->setEnabled(false);
      const QImage off = render(*accent, dpr);
      EXPECT_EQ(accent->size(), enabledSize);
      std::unique_ptr<QPushButton> plain(button(QStringLiteral("Open Settings"), s.size));
      plain->setEnabled(false);
      plain->setMinimumSize(enabledSize);
      EXPECT_EQ(render(*plain, dpr), off);

      pictures.drawImage(QPoint(x, 8), on);
      pictures.drawImage(QPoint(x, 8 + enabledSize.height() + 8), off);
      x += enabledSize.width() + 16;
    }
    pictures.end();
    test::saveScreenshot(sheet, QString("kit-accent-buttons@%1x").arg(dpr));
  }
}

}  // namespace
}  // namespace qm::kit
