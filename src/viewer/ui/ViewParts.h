#pragma once

#include "kit/Fonts.h"

#include <QColor>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace qm::viewerui {

// A plain-text label in a text style: never rendered as markup, so a name
// from another device shows as typed. An invalid colour keeps the palette's.
QLabel* textLabel(const QString& text, kit::TextStyle style, QWidget* parent = nullptr,
                  QFont::Weight weight = QFont::Normal, const QColor& color = {});

// Draws the label's text in `color`.
void setTextColor(QLabel* label, const QColor& color);

// The button that carries the sheet's main action, filled with the accent
// colour. It does not become Return's default by this.
void makeProminent(QPushButton* button);

// A button of the larger size used for the answers to a question.
void makeLarge(QPushButton* button);

}  // namespace qm::viewerui
