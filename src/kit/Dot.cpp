/*
 * Paints an antialiased filled ellipse over the whole widget, whose size the constructor fixes;
 * setting a different colour schedules a repaint.
 */
#include "kit/Dot.h"

#include <QPainter>

namespace qm::kit {

Dot::Dot(int diameter, QWidget* parent) : QWidget(parent) {
  setFixedSize(diameter, diameter);
}

void Dot::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawEllipse(QRectF(rect()));
}

}  // namespace qm::kit
