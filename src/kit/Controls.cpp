#include "kit/Controls.h"

#include "kit/Colors.h"
#include "kit/Fonts.h"
#include "kit/QRCodeView.h"
#include "kit/RoundedPanel.h"

#include <QFrame>
#include <QVBoxLayout>

namespace qm::controls {

QPushButton* button(const QString& text, Size size, bool prominent, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAutoDefault(false);
  switch (size) {
    case Size::Regular:
      break;
    case Size::Small:
      b->setFont(kit::textFont(kit::TextStyle::Subheadline));
      break;
    case Size::Mini:
      b->setFont(kit::textFont(kit::TextStyle::Caption));
      break;
  }
  if (prominent) {
    // Filled only while it can be pressed: a disabled one looks like any
    // other disabled button.
    QPalette pal = b->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      pal.setColor(group, QPalette::Button, kit::color::accent(b));
      pal.setColor(group, QPalette::ButtonText, QColor(Qt::white));
    }
    b->setPalette(pal);
  }
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

QLabel* label(const QString& text, const QFont& font, bool secondary, bool wrap, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  l->setText(text);
  l->setFont(font);
  l->setWordWrap(wrap);
  if (secondary) setTextColor(l, kit::color::secondary(l));
  return l;
}

void setTextColor(QWidget* widget, const QColor& color) {
  QPalette pal = widget->palette();
  pal.setColor(QPalette::WindowText, color);
  pal.setColor(QPalette::Text, color);
  widget->setPalette(pal);
}

QWidget* qrCodeOnWhite(int side, kit::QRCodeView** view, QWidget* parent) {
  constexpr int kPad = 8;
  auto* back = new kit::RoundedPanel(parent);
  back->setRadius(8);
  back->setFill(Qt::white);
  auto* pad = new QVBoxLayout(back);
  pad->setContentsMargins(kPad, kPad, kPad, kPad);
  *view = new kit::QRCodeView({}, back);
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
  pal.setColor(QPalette::WindowText, kit::color::primaryFill(line, 0.15));
  line->setPalette(pal);
  return line;
}

}  // namespace qm::controls
