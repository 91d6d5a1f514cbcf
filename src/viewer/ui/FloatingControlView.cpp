/*
 * Draws the floating round button and tells a click on it from a drag. A press records the pointer
 * and widget positions, moves past the threshold shift the widget, and the release either calls
 * onClick or snaps to a side and saves the placement. The placement is kept as fractions, which
 * applyPlacement() turns into a position for the parent's current size. Changes of the statistics
 * or the open state only refresh the description and repaint.
 */
#include "viewer/ui/FloatingControlView.h"

#include "kit/Symbol.h"
#include "viewer/ui/ControlButtonPosition.h"
#include "viewer/ui/LinkSummary.h"
#include "viewer/ui/SessionControlsState.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>

#include <cmath>

namespace qm {
namespace {

constexpr double kPadding = 8;  // around the 46-point face
constexpr double kFace = control::kSize - 2 * kPadding;
constexpr int kSymbolSize = 18;
constexpr double kDot = 10;
constexpr double kDotOffset = 2;
constexpr double kShadowRadius = 6;
constexpr double kShadowDrop = 2;

}  // namespace

FloatingControlView::FloatingControlView(SessionControlsState& state, Settings& settings, QWidget* parent)
    : QAbstractButton(parent), state_(state), settings_(settings), snap_(this, "pos") {
  setObjectName(QStringLiteral("floating-control"));
  setFixedSize(sizeHint());
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(tr("Controls"));
  setCursor(Qt::ArrowCursor);
  // Only loaded here; the widget does not move to it until applyPlacement() is called.
  placement_ = loadControlButtonPosition(settings_);
  connect(&state_, &SessionControlsState::statsChanged, this, &FloatingControlView::stateChanged);
  connect(&state_, &SessionControlsState::openChanged, this, &FloatingControlView::stateChanged);
  // Space on the focused control.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (onClick) onClick();
  });
  stateChanged();
}

QSize FloatingControlView::sizeHint() const {
  return QSize(int(control::kSize), int(control::kSize));
}

void FloatingControlView::stateChanged() {
  setAccessibleDescription(linkSummary(state_.stats()));
  update();
}

void FloatingControlView::applyPlacement(bool animated) {
  QWidget* container = parentWidget();
  if (!container) return;
  const QPointF center = control::centerFor(placement_, QSizeF(container->size()));
  // The centre becomes a top-left corner: in a parent 262 wide, x 1 gives centre 229 and left edge
  // 229 - 31 = 198.
  const QPoint origin(int(std::lround(center.x() - width() / 2.0)),
                      int(std::lround(center.y() - height() / 2.0)));
  // A snap still running would go on setting the position and override the new one.
  snap_.stop();
  if (animated) {
    snap_.setStartValue(pos());
    snap_.setEndValue(origin);
    snap_.start();
  } else {
    move(origin);
  }
}

// The mouse handlers do not call the base class, so a mouse click emits no clicked() signal and
// reaches onClick once, from the release.
void FloatingControlView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  snap_.stop();
  dragStart_ = DragStart{e->globalPosition(), pos()};
  dragged_ = false;
}

void FloatingControlView::mouseMoveEvent(QMouseEvent* e) {
  if (!dragStart_) return;
  // Global coordinates, because the widget moves with the pointer and local ones would shift under
  // it.
  const QPointF delta = e->globalPosition() - dragStart_->mouse;
  // Once past the threshold the press stays a drag, even if the pointer returns to where it began.
  if (!dragged_ && !control::isDrag(delta)) return;
  dragged_ = true;
  // No limit while dragging: the control may leave the window partly.
  move(dragStart_->origin + delta.toPoint());
}

void FloatingControlView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !dragStart_) return;
  // Cleared before onClick runs, so isPressed() is already false inside the callback.
  dragStart_.reset();
  if (!dragged_) {
    if (onClick) onClick();
    return;
  }
  QWidget* container = parentWidget();
  if (!container) return;
  // QRectF keeps the exact middle, where QRect's integer centre would be half a point short for an
  // even size.
  const QPointF center = QRectF(geometry()).center();
  placement_ = snapControlButtonPosition(center, QSizeF(container->size()));
  applyPlacement(true);
  saveControlButtonPosition(settings_, placement_.x(), placement_.y());
}

const QPixmap& FloatingControlView::symbol(const QString& name) {
  const qreal dpr = devicePixelRatioF();
  // Rendered again only when the name or the screen's pixel ratio changes, not on each repaint.
  if (name != symbolName_ || symbolPixmap_.devicePixelRatio() != dpr) {
    symbolName_ = name;
    symbolPixmap_ = kit::symbolPixmap(name, kSymbolSize, Qt::white, dpr);
  }
  return symbolPixmap_;
}

void FloatingControlView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF face(kPadding, kPadding, kFace, kFace);

  // Shadow: black at 35 %, fading over 6 points, 2 points down.
  const QPointF shadowCenter = face.center() + QPointF(0, kShadowDrop);
  const double outer = kFace / 2 + kShadowRadius;
  QRadialGradient shadow(shadowCenter, outer);
  // Full strength ends at radius 23 - 6 = 17 of 29, about 0.59 of the gradient.
  shadow.setColorAt((kFace / 2 - kShadowRadius) / outer, QColor::fromRgbF(0, 0, 0, 0.35));
  shadow.setColorAt(1.0, QColor::fromRgbF(0, 0, 0, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(shadow);
  p.drawEllipse(shadowCenter, outer, outer);

  p.setBrush(QColor::fromRgbF(0, 0, 0, 0.55));
  p.drawEllipse(face);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.25), 1));
  // Inset by half the pen's width so the one-point outline stays inside the face.
  p.drawEllipse(face.adjusted(0.5, 0.5, -0.5, -0.5));
  if (hasFocus()) {
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.drawEllipse(face.adjusted(-2, -2, 2, 2));
  }

  const QPixmap& glyph =
      symbol(state_.open() ? QStringLiteral("xmark") : QStringLiteral("slider.horizontal.3"));
  const QSizeF glyphSize = QSizeF(glyph.size()) / glyph.devicePixelRatio();
  p.drawPixmap(QPointF(face.center().x() - glyphSize.width() / 2, face.center().y() - glyphSize.height() / 2),
               glyph);

  // The face spans 8 to 54, so the dot's left edge is 54 - 2 - 10 = 42 and its top 10.
  const QRectF dot(face.right() - kDotOffset - kDot, face.top() + kDotOffset, kDot, kDot);
  p.setBrush(qualityColor(linkQuality(state_.stats())));
  p.setPen(QPen(QColor::fromRgbF(0, 0, 0, 0.6), 1.5));
  p.drawEllipse(dot);
}

}  // namespace qm
