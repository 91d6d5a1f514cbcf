/*
 * Builds plain-text labels and restyles push buttons; the button functions measure the button as
 * it is at the call, so its text and font must be set before.
 */
#include "viewer/ui/ViewParts.h"

#include "kit/Colors.h"

#include <QLabel>
#include <QPushButton>

namespace qm::viewerui {

QLabel* textLabel(const QString& text, kit::TextStyle style, QWidget* parent, QFont::Weight weight,
                  const QColor& color) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(kit::textFont(style, weight));
  if (color.isValid()) setTextColor(label, color);
  return label;
}

// Starts from the label's own palette, so its other colours stay; WindowText is the role a label
// normally draws its text with.
void setTextColor(QLabel* label, const QColor& color) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  label->setPalette(pal);
}

void makeProminent(QPushButton* button) {
  // A style sheet rather than the palette: styles shade a button's colour
  // differently by state, which leaves white text on a pale fill.
  const QColor accent = kit::color::accent(button);
  const QColor text = button->palette().color(QPalette::HighlightedText);
  // Measured before the style sheet replaces the native frame and padding, so the minimum set at
  // the end keeps at least the native size.
  const QSize size = button->sizeHint();
  // Colours go in as fixed names, so a later palette change needs a new call. Pressed follows
  // hover because both match a button held under the pointer, and the later rule wins.
  button->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
                     " padding: 3px 14px; }"
                     "QPushButton:hover { background: %4; }"
                     "QPushButton:pressed { background: %3; }"
                     "QPushButton:focus { border: 2px solid %5; }"
                     "QPushButton:disabled { background: %6; color: %7; border-color: %6; }")
          .arg(accent.name(), text.name(), accent.darker(125).name(), accent.lighter(110).name(),
               accent.darker(170).name(), kit::color::gray().name(), text.darker(110).name()));
  button->setMinimumSize(size);
}

void makeLarge(QPushButton* button) {
  // A hint 30 high gives a minimum of 38.
  button->setMinimumHeight(button->sizeHint().height() + 8);
  button->setMinimumWidth(110);
}

}  // namespace qm::viewerui
