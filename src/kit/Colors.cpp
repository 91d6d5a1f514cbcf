/*
 * Supplies fixed status colours and colours read from a widget's palette, or from the
 * application's palette when the widget is null. Nothing is cached here, so a caller that keeps a
 * colour must ask again after a palette change.
 */
#include "kit/Colors.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace qm::kit::color {

namespace {
QPalette paletteOf(const QWidget* widget) {
  return widget ? widget->palette() : QApplication::palette();
}
}  // namespace

QColor green() {
  return QColor(0x2f, 0xa8, 0x4f);
}
QColor yellow() {
  return QColor(0xf2, 0xc0, 0x1e);
}
QColor orange() {
  return QColor(0xf0, 0x8a, 0x12);
}
QColor red() {
  return QColor(0xe0, 0x3a, 0x30);
}
QColor gray() {
  return QColor(0x8e, 0x8e, 0x93);
}

QColor accent(const QWidget* widget) {
  return paletteOf(widget).color(QPalette::Highlight);
}

QColor secondary(const QWidget* widget) {
  QColor text = paletteOf(widget).color(QPalette::WindowText);
  text.setAlphaF(0.6);
  return text;
}

QColor primaryFill(const QWidget* widget, qreal opacity) {
  return withAlpha(paletteOf(widget).color(QPalette::WindowText), opacity);
}

QColor withAlpha(QColor color, qreal opacity) {
  // Scales the alpha the colour already has instead of replacing it: alpha 0.5 at opacity 0.6
  // becomes 0.3.
  color.setAlphaF(color.alphaF() * opacity);
  return color;
}

}  // namespace qm::kit::color
