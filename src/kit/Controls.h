#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>

class QWidget;

namespace qm::kit {

class QRCodeView;

// The small controls both roles' windows are built from, so that a button or
// a label looks the same in every window and is made in one place.

// Control sizes: the text of a small button is a step below the body text, of
// a mini button two steps.
enum class ControlSize { Regular, Small, Mini };

// A push button of `size` that Return does not press by itself; a prominent
// one is an accent button (makeProminent).
QPushButton* button(const QString& text, ControlSize size, bool prominent = false, QWidget* parent = nullptr);

// Makes `button` the accent button: filled with the accent colour, white text,
// for the step a window wants the user to take next. It does not become
// Return's default by this. Filled only while it can be pressed: a disabled
// one looks like any other disabled button.
void makeProminent(QPushButton* button);

// A button of the larger size used for the answers to a question.
void makeLarge(QPushButton* button);

// A label that shows `text` as plain text (never as markup), so that a name
// from another device shows as typed, in `font`, optionally in the secondary
// colour, wrapping when asked.
QLabel* label(const QString& text, const QFont& font, bool secondary = false, bool wrap = false,
              QWidget* parent = nullptr);

// Sets the colour a label's text is drawn in.
void setTextColor(QWidget* widget, const QColor& color);

// A QR code `side` wide on a white rounded pad, 8 around it: the light margin
// a reader needs, whatever the window's colours. `view` receives the code's
// view, whose text the caller sets.
QWidget* qrCodeOnWhite(int side, QRCodeView** view, QWidget* parent = nullptr);

// A thin horizontal line across the width.
QWidget* divider(QWidget* parent = nullptr);

}  // namespace qm::kit
