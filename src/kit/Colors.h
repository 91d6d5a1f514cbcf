#pragma once

#include <QColor>

class QWidget;

namespace qm::kit {

// The few colours the windows use beyond the palette. Status colours are
// fixed, so that green means the same on every desktop theme; accent and text
// colours come from the widget's palette.
namespace color {

QColor green();
QColor yellow();
QColor orange();
QColor red();
QColor gray();

// The palette's highlight colour: buttons, marks and symbols that stand out.
QColor accent(const QWidget* widget);
// Text and symbols of lesser weight.
QColor secondary(const QWidget* widget);
// The palette's text colour at `opacity`: the faint fills behind tiles, rows
// and cards (7 % in most places).
QColor primaryFill(const QWidget* widget, qreal opacity);

QColor withAlpha(QColor color, qreal opacity);

}  // namespace color
}  // namespace qm::kit
