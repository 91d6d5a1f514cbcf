#include "viewer/ui/RemoteScreenView.h"

#include "core/MacKeyTable.h"
#include "core/StageTrace.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>

#include <cmath>

namespace qm {
namespace {

MouseButton buttonOf(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return MouseButton::left;
    case Qt::RightButton:
      return MouseButton::right;
    default:
      return MouseButton::middle;  // every button beyond the second
  }
}

bool isTabKey(const QKeyEvent* e) {
  return (e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab) &&
         !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
}

}  // namespace

RemoteScreenView::RemoteScreenView(Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler) {
  setObjectName(QStringLiteral("remote-screen"));
  // What screen readers and other assistive tools call it.
  setAccessibleName(tr("Remote screen"));
  resize(kInitialSize);
  // Reachable with Tab; a left click takes the keyboard itself (other
  // buttons do not).
  setFocusPolicy(Qt::TabFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAutoFillBackground(false);
  // Runs on the presenter's thread; the view outlives every call (its
  // destructor stops the presenter first).
  presenter_ = std::make_shared<FramePresenter>([this] {
    QMetaObject::invokeMethod(
        this, [this] { showNewPicture(); }, Qt::QueuedConnection);
  });
}

RemoteScreenView::~RemoteScreenView() {
  if (track_) track_->setSink(nullptr);
  presenter_->stop();
}

void RemoteScreenView::attach(std::shared_ptr<RemoteVideoTrack> track) {
  if (track_) track_->setSink(nullptr);
  presenter_->clear();
  track_ = std::move(track);
  if (track_) track_->setSink(presenter_);
}

void RemoteScreenView::detachTrack() {
  if (!track_) return;
  track_->setSink(nullptr);
  presenter_->clear();
  track_.reset();
}

QRectF RemoteScreenView::videoRect() const {
  return RemoteInput::videoRect(QSizeF(size()), videoSize_);
}

QPointF RemoteScreenView::normalizedPoint(const QPointF& position) const {
  return RemoteInput::normalizedPoint(position, videoRect());
}

void RemoteScreenView::releaseHeldModifiers() {
  send(input_.releaseAll());
}

void RemoteScreenView::send(const std::vector<InputEvent>& events) {
  if (!onInput) return;
  for (const InputEvent& e : events) onInput(e);
}

// --- keys

bool RemoteScreenView::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ShortcutOverride: {
      // Claimed, the key reaches keyPressEvent instead of the application's
      // shortcuts: every key while they go to the host, and Ctrl+W here.
      auto* k = static_cast<QKeyEvent*>(e);
      if (captureShortcuts_ || (k->modifiers() == Qt::ControlModifier && k->key() == Qt::Key_W)) {
        e->accept();
        return true;
      }
      return QWidget::event(e);
    }
    case QEvent::KeyPress: {
      stageTrace::mark(stageTrace::kKeyEvent);
      auto* k = static_cast<QKeyEvent*>(e);
      // Tab moves the focus (to the overlay's buttons, the control) only
      // while keys do not go to the host.
      if (!captureShortcuts_ && isTabKey(k)) return QWidget::event(e);
      keyPressed(k);
      return true;
    }
    case QEvent::KeyRelease:
      keyReleased(static_cast<QKeyEvent*>(e));
      return true;
    default:
      return QWidget::event(e);
  }
}

bool RemoteScreenView::isCapturedShortcut(const QKeyEvent* e, quint16 code) const {
  return captureShortcuts_ && (e->modifiers() & Qt::ControlModifier) && !MacKeyTable::isModifier(code);
}

void RemoteScreenView::keyPressed(QKeyEvent* e) {
  if (!captureShortcuts_ && e->modifiers() == Qt::ControlModifier && e->key() == Qt::Key_W) {
    // As the window's close button would.
    if (QWidget* w = window(); w && w != this) w->close();
    return;
  }
  const auto code = RemoteInput::wireCode(e->nativeScanCode());
  if (!code) return;  // a key the host has no code for
  if (!isCapturedShortcut(e, *code)) {
    send(input_.keyPressed(*code, e->isAutoRepeat()));
    return;
  }
  if (*code == mackey::kV && onPaste) {
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty() && !onPaste(text)) {
      input_.shortcutPressed(*code);  // not sent, and its release is not either
      return;
    }
  }
  send(input_.shortcutPressed(*code));
  if (*code == mackey::kC || *code == mackey::kX) scheduleCopy();
}

void RemoteScreenView::keyReleased(QKeyEvent* e) {
  if (const auto code = RemoteInput::wireCode(e->nativeScanCode()))
    send(input_.keyReleased(*code, e->isAutoRepeat()));
}

void RemoteScreenView::scheduleCopy() {
  std::erase_if(copies_, [](const Timer& t) { return !t || !t->active(); });
  // The timer dies with the view, so a view that has gone asks nothing.
  copies_.push_back(scheduler_.after(kCopyDelay, [this] {
    if (onCopy) onCopy();
  }));
}

void RemoteScreenView::focusOutEvent(QFocusEvent* e) {
  releaseHeldModifiers();
  QWidget::focusOutEvent(e);
}

// --- mouse

void RemoteScreenView::mousePressEvent(QMouseEvent* e) {
  const MouseButton b = buttonOf(e->button());
  if (b == MouseButton::left) setFocus(Qt::MouseFocusReason);
  send(input_.buttonPressed(b, normalizedPoint(e->position())));
}

void RemoteScreenView::mouseDoubleClickEvent(QMouseEvent* e) {
  // The host counts clicks itself: a second press is a press.
  mousePressEvent(e);
}

void RemoteScreenView::mouseReleaseEvent(QMouseEvent* e) {
  send(input_.buttonReleased(buttonOf(e->button()), normalizedPoint(e->position())));
}

void RemoteScreenView::mouseMoveEvent(QMouseEvent* e) {
  // Plain moves only while the window is active; drags always (they keep
  // coming when the pointer leaves the window).
  if (e->buttons() == Qt::NoButton && !window()->isActiveWindow()) return;
  const QPointF p = normalizedPoint(e->position());
  send({InputEvent::MoveTo{p.x(), p.y()}});
}

void RemoteScreenView::wheelEvent(QWheelEvent* e) {
  send({RemoteInput::scroll(e->pixelDelta(), e->angleDelta())});
}

// --- picture

QSize RemoteScreenView::deviceSize() const {
  const qreal dpr = devicePixelRatioF();
  return QSize(int(std::lround(width() * dpr)), int(std::lround(height() * dpr)));
}

void RemoteScreenView::updateViewSize() {
  presenter_->setViewSize(isVisible() ? deviceSize() : QSize(), devicePixelRatioF());
}

void RemoteScreenView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  updateViewSize();
}

void RemoteScreenView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  updateViewSize();
}

void RemoteScreenView::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // Nothing is converted for a view nobody sees; the last frame waits.
  presenter_->setViewSize({});
}

void RemoteScreenView::paintEvent(QPaintEvent*) {
  // The scale may have changed with the screen.
  updateViewSize();
  bool fresh = false;
  if (auto picture = presenter_->take()) {
    shown_ = std::move(*picture);
    videoSize_ = QSizeF(shown_.frameSize);
    fresh = true;
  }
  QPainter p(this);
  const QImage& image = shown_.image;
  if (image.isNull()) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  const qreal dpr = devicePixelRatioF();
  const QSize device = deviceSize();
  const QRectF fit = videoRect();
  QRectF target;
  if (QSize(std::lround(fit.width() * dpr), std::lround(fit.height() * dpr)) == image.size()) {
    // Pixel for pixel: placed on whole device pixels, never resampled here.
    const QPoint origin((device.width() - image.width()) / 2, (device.height() - image.height()) / 2);
    target = QRectF(QPointF(origin) / dpr, QSizeF(image.size()) / dpr);
    p.drawImage(target.topLeft(), image);
  } else {
    // The view was resized and the picture for the new size is on its way.
    target = fit;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image);
  }
  QRegion bands(rect());
  bands -= target.toAlignedRect();
  for (const QRect& r : bands) p.fillRect(r, Qt::black);
  if (!fresh) return;
  stageTrace::mark(stageTrace::kFramePainted, shown_.serial);
  Q_EMIT framePainted(shown_.frameTimestampUs);
}

void RemoteScreenView::showNewPicture() {
  // Painted and flushed to the window at once: update() would wait for a
  // low-priority request behind every other event.
  const quint64 before = shown_.serial;
  repaint();
  if (shown_.serial != before) stageTrace::mark(stageTrace::kFrameFlushed, shown_.serial);
}

}  // namespace qm
