#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>

class QWidget;

namespace qm::kit {
class QRCodeView;
}

// Small helpers that give the host windows' controls their sizes and styles
// in one place.
namespace qm::controls {

// Control sizes: the text of a small button is a step below the body text, of
// a mini button two steps.
enum class Size { Regular, Small, Mini };

// A push button of `size`; a prominent one is filled with the accent colour
// (the step a window wants the user to take next).
QPushButton* button(const QString& text, Size size, bool prominent = false, QWidget* parent = nullptr);

// A label that shows `text` as plain text (never as markup), in `font`,
// optionally in the secondary colour, wrapping when asked.
QLabel* label(const QString& text, const QFont& font, bool secondary = false, bool wrap = false,
              QWidget* parent = nullptr);

// Sets the colour a label's text is drawn in.
void setTextColor(QWidget* widget, const QColor& color);

// A QR code `side` wide on a white rounded pad, 8 around it: the light margin
// a reader needs, whatever the window's colours. `view` receives the code's
// view, whose text the caller sets.
QWidget* qrCodeOnWhite(int side, kit::QRCodeView** view, QWidget* parent = nullptr);

// A thin horizontal line across the width.
QWidget* divider(QWidget* parent = nullptr);

}  // namespace qm::controls
