/*
 * Derives fonts from the application's font by scaling its pixel size with a ratio for each style;
 * the monospaced font takes only its size from there. Sizes are computed on each call, so fonts
 * handed out earlier do not follow a later change of the application's font.
 */
#include "kit/Fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>

namespace qm::kit {

namespace {

// Sizes in pixels for a 13-pixel body text.
double referencePixels(TextStyle style) {
  switch (style) {
    case TextStyle::LargeTitle:
      return 26;
    case TextStyle::Title:
      return 22;
    case TextStyle::Title2:
      return 17;
    case TextStyle::Title3:
      return 15;
    case TextStyle::Headline:
      return 13;
    case TextStyle::Body:
      return 13;
    case TextStyle::Callout:
      return 12;
    case TextStyle::Subheadline:
      return 11;
    case TextStyle::Footnote:
      return 10;
    case TextStyle::Caption:
      return 10;
    case TextStyle::Caption2:
      return 10;
  }
  return 13;
}

// With a 16-pixel body, Title gives 16 * 22 / 13 = 27.08, so 27; with a 10-pixel body, Caption
// gives 7.69, rounded to 8 and then raised to the floor of 9.
QFont sized(QFont base, TextStyle style) {
  // QFontInfo reports pixels even for a font set in points, where QFont::pixelSize() is -1.
  const double bodyPixels = QFontInfo(base).pixelSize() > 0 ? QFontInfo(base).pixelSize() : 13.0;
  // Caption2 is the smallest style; it must stay readable on a desktop whose
  // body font is already small.
  const int pixels = std::max(9, static_cast<int>(std::lround(bodyPixels * referencePixels(style) / 13.0)));
  base.setPixelSize(pixels);
  return base;
}

}  // namespace

QFont textFont(TextStyle style) {
  return textFont(style, style == TextStyle::Headline ? QFont::DemiBold : QFont::Normal);
}

QFont textFont(TextStyle style, QFont::Weight weight) {
  QFont f = sized(QApplication::font(), style);
  f.setWeight(weight);
  return f;
}

QFont monospacedFont(TextStyle style) {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  QFont f = sized(QApplication::font(), style);
  fixed.setPixelSize(f.pixelSize());
  return fixed;
}

}  // namespace qm::kit
