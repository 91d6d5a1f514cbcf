#include "host/TextFocusWatcher.h"

#include "core/AppConfig.h"

#include <QTimer>

#include <cmath>

namespace qm {
namespace {

// Whether r and d share a point, counting a rectangle without width or
// height (a caret line) as the points it covers.
bool overlaps(const QRectF& r, const QRectF& d) {
  auto axis = [](double lo, double hi, double dlo, double dhi) {
    return lo < dhi && (hi > dlo || (hi == lo && lo >= dlo));
  };
  return axis(r.left(), r.right(), d.left(), d.right()) && axis(r.top(), r.bottom(), d.top(), d.bottom());
}

}  // namespace

// Owns the poll timer on the watcher's thread.
class TextFocusWatcher::Worker : public QObject {
 public:
  explicit Worker(TextFocusWatcher* watcher) : timer_(this) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kInterval);
    QObject::connect(&timer_, &QTimer::timeout, this, [watcher] { watcher->poll(); });
  }
  QTimer timer_;
};

TextFocusWatcher::TextFocusWatcher(DisplayPort& displays, DisplayId displayID, SourceFactory makeSource,
                                   QObject* parent)
    : QObject(parent), displays_(displays), displayID_(displayID), makeSource_(std::move(makeSource)) {
  thread_.setObjectName(applicationId() + QStringLiteral(".focus"));
  worker_ = new Worker(this);
  worker_->moveToThread(&thread_);
  thread_.start(QThread::LowPriority);
}

TextFocusWatcher::~TextFocusWatcher() {
  stopped_ = true;
  // The source belongs to the polling thread: it goes there, after any poll
  // that is still running.
  QMetaObject::invokeMethod(
      worker_,
      [this] {
        worker_->timer_.stop();
        source_.reset();
        delete worker_;
      },
      Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

void TextFocusWatcher::start() {
  QMetaObject::invokeMethod(worker_, [w = worker_] { w->timer_.start(); });
}

void TextFocusWatcher::stop() {
  stopped_ = true;
  QMetaObject::invokeMethod(worker_, [w = worker_] { w->timer_.stop(); });
}

void TextFocusWatcher::setDisplay(DisplayId id) {
  displayID_ = id;
}

void TextFocusWatcher::poll() {
  if (stopped_) return;
  if (!sourceMade_) {
    sourceMade_ = true;
    if (makeSource_) source_ = makeSource_();
  }
  if (!source_ || !source_->available()) return;
  const auto element = source_->focused();
  std::optional<QRect> bounds;
  if (auto d = displays_.find(displayID_)) bounds = d->bounds;
  const Focus focus = focusFor(element, bounds);
  if (last_ && isNearlyEqual(*last_, focus)) return;
  last_ = focus;
  QMetaObject::invokeMethod(
      this,
      [this, focus] {
        if (!stopped_ && onChange) onChange(focus);
      },
      Qt::QueuedConnection);
}

TextFocusWatcher::Focus TextFocusWatcher::focusFor(const std::optional<FocusedElement>& element,
                                                   const std::optional<QRect>& display) {
  if (!element || !element->isText) return {};
  const QRectF d = display ? QRectF(*display) : QRectF();
  std::optional<QRectF> rect;
  if (element->caret && element->caret->height() > 0) {
    rect = element->caret;
  } else if (element->frame && element->frame->height() > 0 && element->frame->height() <= d.height() / 3) {
    // A frame taller than a third of the display (a whole document) says
    // nothing about where the typing happens.
    rect = element->frame;
  }
  if (!rect || d.width() <= 0 || d.height() <= 0 || !overlaps(*rect, d)) return {true, std::nullopt};
  return {true, QRectF((rect->x() - d.x()) / d.width(), (rect->y() - d.y()) / d.height(),
                       rect->width() / d.width(), rect->height() / d.height())};
}

bool TextFocusWatcher::isNearlyEqual(const Focus& a, const Focus& b) {
  if (a.active != b.active) return false;
  if (!a.rect || !b.rect) return !a.rect && !b.rect;
  // Only the line matters: a caret moving along a line is not news.
  return std::abs(a.rect->y() - b.rect->y()) < 0.01 && std::abs(a.rect->height() - b.rect->height()) < 0.01;
}

}  // namespace qm
