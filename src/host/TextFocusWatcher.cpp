#include "host/TextFocusWatcher.h"

#include "core/AppConfig.h"

#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <mutex>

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

std::atomic<int> runningPollThreads{0};

// A polling thread's own: leaves the count when the thread's function has
// returned.
struct EndOfThread {
  ~EndOfThread() { --runningPollThreads; }
};

}  // namespace

struct TextFocusWatcher::Poller {
  Poller(DisplayPort& displays, DisplayId displayID, SourceFactory makeSource)
      : displays(displays), displayID(displayID), makeSource(std::move(makeSource)) {}

  void poll();

  DisplayPort& displays;
  std::atomic<DisplayId> displayID;
  SourceFactory makeSource;
  std::atomic<bool> stopped{false};
  // The polling thread's:
  std::unique_ptr<FocusSource> source;
  bool sourceMade = false;
  std::optional<Focus> last;
  // The watcher while it exists. Held while the displays are read and a
  // report is posted: once the watcher is gone neither happens (the
  // displays may be gone too).
  std::mutex ownerMutex;
  TextFocusWatcher* owner;
};

// Owns the poll timer on the watcher's thread.
class TextFocusWatcher::Worker : public QObject {
 public:
  explicit Worker(std::shared_ptr<Poller> poller) : poller_(std::move(poller)), timer_(this) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kInterval);
    QObject::connect(&timer_, &QTimer::timeout, this, [p = poller_.get()] { p->poll(); });
  }
  std::shared_ptr<Poller> poller_;
  QTimer timer_;
};

TextFocusWatcher::TextFocusWatcher(DisplayPort& displays, DisplayId displayID, SourceFactory makeSource,
                                   QObject* parent)
    : QObject(parent),
      poller_(std::make_shared<Poller>(displays, displayID, std::move(makeSource))),
      thread_(new QThread) {
  poller_->owner = this;
  thread_->setObjectName(applicationId() + QStringLiteral(".focus"));
  worker_ = new Worker(poller_);
  worker_->moveToThread(thread_);
  ++runningPollThreads;
  thread_->start(QThread::LowPriority);
}

TextFocusWatcher::~TextFocusWatcher() {
  {
    std::lock_guard lock(poller_->ownerMutex);
    poller_->owner = nullptr;
    poller_->stopped = true;
  }
  // The source belongs to the polling thread: it goes there, after a poll
  // that may still wait for another program. Nothing here waits for that.
  QThread* thread = thread_;
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  QMetaObject::invokeMethod(worker_, [w = worker_, thread] {
    w->timer_.stop();
    w->poller_->source.reset();
    delete w;
    // Counted until the thread has ended, Qt's own end of it (its finished
    // signal, its event loop's objects) included: a program that leaves once
    // none runs must not leave while one still winds down inside Qt.
    thread_local const EndOfThread counted;
    thread->quit();
  });
}

int TextFocusWatcher::runningThreads() {
  return runningPollThreads.load();
}

void TextFocusWatcher::start() {
  QMetaObject::invokeMethod(worker_, [w = worker_] { w->timer_.start(); });
}

void TextFocusWatcher::stop() {
  poller_->stopped = true;
  QMetaObject::invokeMethod(worker_, [w = worker_] { w->timer_.stop(); });
}

void TextFocusWatcher::setDisplay(DisplayId id) {
  poller_->displayID = id;
}

void TextFocusWatcher::poll() {
  poller_->poll();
}

void TextFocusWatcher::Poller::poll() {
  if (stopped) return;
  if (!sourceMade) {
    sourceMade = true;
    if (makeSource) source = makeSource();
  }
  if (!source || !source->available()) return;
  const auto element = source->focused();  // may wait for other programs
  std::lock_guard lock(ownerMutex);
  if (!owner || stopped) return;
  std::optional<QRect> bounds;
  if (auto d = displays.find(displayID)) bounds = d->bounds;
  const Focus focus = focusFor(element, bounds);
  if (last && isNearlyEqual(*last, focus)) return;
  last = focus;
  TextFocusWatcher* watcher = owner;
  QMetaObject::invokeMethod(
      watcher,
      [watcher, focus] {
        if (!watcher->poller_->stopped && watcher->onChange) watcher->onChange(focus);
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
