/*
 * Keeps the whole text apart from the shortened one that QLabel holds, and cuts it anew from the
 * whole on each resize, so widening brings characters back.
 */
#include "kit/ElidedLabel.h"

namespace qm::kit {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  elide();
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  elide();
}

QSize ElidedLabel::minimumSizeHint() const {
  // A minimum width of 0 lets a layout shrink the label below its current text.
  return {0, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width())));
}

}  // namespace qm::kit
