/*
 * Paints a rounded rectangle from the stored radius, fill and outline; the setters schedule a
 * repaint, and with neither colour valid nothing is drawn.
 */
#include "kit/RoundedPanel.h"

#include <QPainter>

namespace qm::kit {

RoundedPanel::RoundedPanel(QWidget* parent) : QWidget(parent) {}

void RoundedPanel::setRadius(qreal radius) {
  radius_ = radius;
  update();
}

void RoundedPanel::setFill(const QColor& fill) {
  fill_ = fill;
  update();
}

void RoundedPanel::setStroke(const QColor& stroke, qreal width) {
  stroke_ = stroke;
  strokeWidth_ = width;
  update();
}

void RoundedPanel::paintEvent(QPaintEvent*) {
  if (!fill_.isValid() && !stroke_.isValid()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A pen is centred on its path, so the rectangle shrinks by half the pen's width to keep the
  // outline inside the widget: width 2 insets each side by 1.
  const qreal half = stroke_.isValid() ? strokeWidth_ / 2 : 0;
  const QRectF r = QRectF(rect()).adjusted(half, half, -half, -half);
  p.setPen(stroke_.isValid() ? QPen(stroke_, strokeWidth_) : QPen(Qt::NoPen));
  p.setBrush(fill_.isValid() ? QBrush(fill_) : QBrush(Qt::NoBrush));
  p.drawRoundedRect(r, radius_, radius_);
}

}  // namespace qm::kit
