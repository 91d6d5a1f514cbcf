/*
 * Draws a track with a knob whose place comes from the animation while it runs and from the
 * checked state at rest. A user's toggle arrives in nextCheckState(), which flips the state and
 * then starts the slide; setChecked() from code arrives in checkStateSet(), which ends any slide
 * at once. Qt does not call checkStateSet() from within nextCheckState(), so the two paths do not
 * disturb each other.
 */
#include "kit/Switch.h"

#include "kit/Colors.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

namespace qm::kit {

namespace {
constexpr int kWidth = 38;
constexpr int kHeight = 22;
constexpr int kInset = 2;
}  // namespace

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  knob_.setDuration(120);
  knob_.setStartValue(0.0);
  knob_.setEndValue(0.0);
  connect(&knob_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

QSize Switch::sizeHint() const {
  return QSize(kWidth, kHeight);
}

void Switch::checkStateSet() {
  // Set from code (setChecked): no animation, the switch simply is there.
  knob_.stop();
  knob_.setStartValue(isChecked() ? 1.0 : 0.0);
  knob_.setEndValue(isChecked() ? 1.0 : 0.0);
  update();
}

void Switch::nextCheckState() {
  QAbstractButton::nextCheckState();
  slideTo(isChecked());
}

void Switch::slideTo(bool on) {
  // The state has already flipped here. A toggle in mid-slide continues from the knob's present
  // place, say 0.4, rather than jumping; at rest the start is the side opposite the new state.
  // This must be read before stop(), after which the animation no longer counts as running.
  const double from =
      knob_.state() == QAbstractAnimation::Running ? knob_.currentValue().toDouble() : (on ? 0.0 : 1.0);
  knob_.stop();
  knob_.setStartValue(from);
  knob_.setEndValue(on ? 1.0 : 0.0);
  knob_.start();
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track =
      QRectF(0, 0, kWidth, kHeight).translated((width() - kWidth) / 2.0, (height() - kHeight) / 2.0);
  const double t = knob_.state() == QAbstractAnimation::Running ? knob_.currentValue().toDouble()
                                                                : (isChecked() ? 1.0 : 0.0);
  QColor off = color::primaryFill(this, 0.18);
  QColor on = color::accent(this);
  QColor fill(qRound(off.red() + (on.red() - off.red()) * t),
              qRound(off.green() + (on.green() - off.green()) * t),
              qRound(off.blue() + (on.blue() - off.blue()) * t),
              qRound(off.alpha() + (on.alpha() - off.alpha()) * t));
  if (!isEnabled()) fill = color::withAlpha(fill, 0.45);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, kHeight / 2.0, kHeight / 2.0);

  const double d = kHeight - 2 * kInset;
  // The knob is 22 - 4 = 18 wide and travels 38 - 4 - 18 = 16, so its left edge moves from 2 (off)
  // to 18 (on) within the track, with the same inset at both ends.
  const QRectF knob(track.left() + kInset + t * (kWidth - 2 * kInset - d), track.top() + kInset, d, d);
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawEllipse(knob.translated(0, 0.7));
  p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
  p.drawEllipse(knob);

  if (hasFocus()) {
    QPen ring(color::withAlpha(color::accent(this), 0.6), 2);
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    // Inset by half the 2-wide pen, so that the ring stays within the track; the radius shrinks by
    // the same 1.
    p.drawRoundedRect(track.adjusted(1, 1, -1, -1), kHeight / 2.0 - 1, kHeight / 2.0 - 1);
  }
}

}  // namespace qm::kit
