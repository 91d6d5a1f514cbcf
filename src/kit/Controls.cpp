#include "kit/Controls.h"

#include "kit/Colors.h"
#include "kit/Fonts.h"
#include "kit/QRCodeView.h"
#include "kit/RoundedPanel.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qm::kit {

QPushButton* button(const QString& text, ControlSize size, bool prominent, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAutoDefault(false);
  switch (size) {
    case ControlSize::Regular:
      break;
    case ControlSize::Small:
      b->setFont(textFont(TextStyle::Subheadline));
      break;
    case ControlSize::Mini:
      b->setFont(textFont(TextStyle::Caption));
      break;
  }
  if (prominent) makeProminent(b);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

void makeProminent(QPushButton* button) {
  // A style sheet rather than the palette: styles shade a button's colour
  // differently by state, which leaves white text on a pale fill. Its rules
  // hold only while the button is enabled; a disabled one is drawn by the
  // style, as any other.
  const QColor accent = color::accent(button);
  const QColor text = button->palette().color(QPalette::HighlightedText);
  const QSize drawn = button->sizeHint();
  button->setStyleSheet(
      QStringLiteral(
          "QPushButton:enabled { background: %1; color: %2; border: 1px solid %3; border-radius: 4px;"
          " padding: 3px 14px; }"
          "QPushButton:enabled:hover { background: %4; }"
          "QPushButton:enabled:pressed { background: %3; }"
          "QPushButton:enabled:focus { border: 2px solid %5; }")
          .arg(accent.name(), text.name(), accent.darker(125).name(), accent.lighter(110).name(),
               accent.darker(170).name()));
  // Never smaller than the style draws a button, so that it lines up with
  // its neighbours, and as wide disabled as enabled, so that nothing moves
  // when it turns on.
  button->setMinimumSize(drawn.expandedTo(button->sizeHint()));
}

void makeLarge(QPushButton* button) {
  button->setMinimumHeight(button->sizeHint().height() + 8);
  button->setMinimumWidth(110);
}

QLabel* label(const QString& text, const QFont& font, bool secondary, bool wrap, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setFont(font);
  l->setWordWrap(wrap);
  if (secondary) setTextColor(l, color::secondary(l));
  return l;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette pal = widget->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  widget->setPalette(pal);
}

QWidget* qrCodeOnWhite(int side, QRCodeView** view, QWidget* parent) {
  constexpr int kPad = 8;
  auto* back = new RoundedPanel(parent);
  back->setRadius(8);
  back->setFill(Qt::white);
  auto* pad = new QVBoxLayout(back);
  pad->setContentsMargins(kPad, kPad, kPad, kPad);
  *view = new QRCodeView({}, back);
  (*view)->setFixedSize(side, side);
  pad->addWidget(*view);
  back->setFixedSize(side + 2 * kPad, side + 2 * kPad);
  return back;
}

QWidget* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette pal = line->palette();
  pal.setColor(QPalette::WindowText, color::primaryFill(line, 0.15));
  line->setPalette(pal);
  return line;
}

}  // namespace qm::kit
