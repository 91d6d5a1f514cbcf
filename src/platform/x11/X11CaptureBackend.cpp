#include "platform/x11/X11CaptureBackend.h"

#include "core/StageTrace.h"
#include "host/CapturePacer.h"
#include "platform/x11/RandrMonitors.h"
#include "platform/x11/X11Grabber.h"
#include "platform/x11/XConnection.h"

#include <QObject>
#include <QRect>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

// Xlib last: its macros (None, Bool, Status, ...) clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace qm::x11 {

namespace {

// How often a stream checks that its monitor is still there, and as large.
constexpr int kMonitorCheckMs = 500;

Duration monotonicNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

// Whole milliseconds, rounded up: a timer never fires before the interval is up.
int ceilMs(Duration d) {
  return int(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

// The pointer as XFixes reports it.
struct PointerState {
  int x = 0, y = 0;  // hot spot, root coordinates
  unsigned long serial = 0;
  X11Grabber::Pointer picture;
};

class X11Stream final : public CaptureStream {
 public:
  X11Stream(StreamConfig config, StreamCallbacks callbacks)
      : config_(config), callbacks_(std::move(callbacks)), pacer_(config.maxFrameRate) {}
  ~X11Stream() override { stop(); }

  // Sets everything up; false with a reason when the stream cannot run.
  bool open(const QByteArray& displayName, QString* why) {
    conn_ = XConnection::open(displayName);
    if (!conn_) return fail(why, "no connection to the X server");
    Display* dpy = conn_->display();
    auto monitor = findMonitor();
    if (!monitor) return fail(why, QStringLiteral("display %1 is not a monitor").arg(config_.display));
    if (!screenRect(*conn_).contains(monitor->rect))
      return fail(why, QStringLiteral("display %1 lies outside the screen").arg(config_.display));
    rect_ = monitor->rect;

    int eventBase, errorBase, major = 0, minor = 0;
    if (!XDamageQueryExtension(dpy, &damageEvent_, &errorBase) || !XDamageQueryVersion(dpy, &major, &minor))
      return fail(why, "the X server lacks DAMAGE");
    if (!XFixesQueryExtension(dpy, &eventBase, &errorBase) || !XFixesQueryVersion(dpy, &major, &minor) ||
        major < 2)
      return fail(why, "the X server lacks XFIXES 2");
    grabber_ = X11Grabber::create(*conn_, rect_.size(), why);
    if (!grabber_) return false;
    {
      XErrorTrap trap(*conn_);
      damage_ = XDamageCreate(dpy, conn_->root(), XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(dpy, nullptr, 0);
      if (!trap.ok()) return fail(why, "damage tracking could not start");
    }

    // Damage events wake the stream as they arrive; nothing polls the screen.
    events_ = std::make_unique<QSocketNotifier>(ConnectionNumber(dpy), QSocketNotifier::Read);
    QObject::connect(events_.get(), &QSocketNotifier::activated, [this] { takeEvents(); });
    readTimer_.setTimerType(Qt::PreciseTimer);
    readTimer_.setSingleShot(true);
    QObject::connect(&readTimer_, &QTimer::timeout, [this] { read(); });
    // The pointer sends no events when it moves: it is looked at once per
    // frame interval, and only when it is drawn in.
    pointerTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pointerTimer_, &QTimer::timeout, [this] { pointerTick(); });
    if (config_.showCursor) pointerTimer_.start(ceilMs(pacer_.interval()));
    monitorCheck_.setInterval(kMonitorCheckMs);
    QObject::connect(&monitorCheck_, &QTimer::timeout, [this] { checkMonitor(); });
    monitorCheck_.start();
    dirty_ = true;
    readTimer_.start(0);  // the first picture once the stream is in place
    pacer_.changed(monotonicNow());
    return true;
  }

  bool update(const StreamConfig& config) override {
    if (stopped_ || config.width <= 0 || config.height <= 0) return false;
    if (config.maxFrameRate != config_.maxFrameRate) {
      config_.maxFrameRate = config.maxFrameRate;
      pacer_.setFrameRate(config.maxFrameRate);
      if (pointerTimer_.isActive()) pointerTimer_.start(ceilMs(pacer_.interval()));
    }
    if (config.width != config_.width || config.height != config_.height) {
      config_.width = config.width;
      config_.height = config.height;
      pool_.clear();
      changed();
    }
    return true;
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    events_.reset();
    readTimer_.stop();
    pointerTimer_.stop();
    monitorCheck_.stop();
    grabber_.reset();
    if (conn_ && !conn_->isBroken()) {
      XErrorTrap trap(*conn_);
      if (damage_) XDamageDestroy(conn_->display(), damage_);
      if (region_) XFixesDestroyRegion(conn_->display(), region_);
      trap.ok();
    }
    conn_.reset();
  }

 private:
  static bool fail(QString* why, const QString& text) {
    if (why) *why = text;
    return false;
  }

  std::optional<RandrMonitor> findMonitor() {
    for (auto& m : listMonitors(*conn_, true))
      if (DisplayId(m.name) == config_.display) return m;
    return std::nullopt;
  }

  void end(StreamStop::Kind kind, const QString& why) {
    if (stopped_) return;
    auto stopped = callbacks_.stopped;
    stop();
    if (stopped) stopped({kind, why});  // may destroy us: nothing after this
  }

  bool connectionLost() {
    if (!conn_ || !conn_->isBroken()) return false;
    end(StreamStop::Kind::failed, "the connection to the X server was lost");
    return true;
  }

  // False when the stream ended (and may be gone): then touch nothing.
  bool checkMonitor() {
    if (stopped_ || connectionLost()) return false;
    auto monitor = findMonitor();
    if (connectionLost()) return false;
    if (!monitor) {
      end(StreamStop::Kind::displayGone, QStringLiteral("display %1 went away").arg(config_.display));
      return false;
    }
    if (monitor->rect.size() != rect_.size()) {
      end(StreamStop::Kind::displayGone, QStringLiteral("display %1 changed its size to %2x%3")
                                             .arg(config_.display)
                                             .arg(monitor->rect.width())
                                             .arg(monitor->rect.height()));
      return false;
    }
    if (monitor->rect.topLeft() != rect_.topLeft()) {
      rect_ = monitor->rect;
      changed();
    }
    return true;
  }

  // The picture is out of date: read it as soon as the pacer allows.
  void changed() {
    dirty_ = true;
    const auto delay = pacer_.changed(monotonicNow());
    if (delay) readTimer_.start(ceilMs(*delay));
  }

  // Events arrived (or Xlib queued some while waiting for a reply).
  void takeEvents() {
    if (stopped_ || connectionLost()) return;
    takeDamage();
    if (connectionLost()) return;
    if (dirty_) changed();
  }

  void pointerTick() {
    if (stopped_ || connectionLost()) return;
    takePointer();
    takeEvents();
  }

  // Reads the damage events; marks a new picture when our rectangle was
  // touched.
  void takeDamage() {
    Display* dpy = conn_->display();
    bool damaged = false;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == damageEvent_ + XDamageNotify) damaged = true;
    }
    if (!damaged) return;
    // Take the damage away (so that the next change reports again) and see
    // where it was.
    XDamageSubtract(dpy, damage_, 0, region_);
    int n = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy, region_, &n, &bounds);
    for (int i = 0; i < n && !dirty_; ++i)
      dirty_ = rect_.intersects(QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height));
    if (rects) XFree(rects);
  }

  // Looks at the pointer; marks a new picture when it moved or changed shape
  // over our rectangle.
  void takePointer() {
    if (!config_.showCursor) return;
    XFixesCursorImage* c = XFixesGetCursorImage(conn_->display());
    if (!c) {
      // XFixes may refuse the image (seen after another client set the root
      // cursor); the picture then goes without a pointer.
      if (pointer_) dirty_ = dirty_ || rect_.intersects(pointer_->picture.rect);
      pointer_.reset();
      return;
    }
    PointerState p;
    p.x = c->x;
    p.y = c->y;
    p.serial = c->cursor_serial;
    p.picture.rect = QRect(c->x - c->xhot, c->y - c->yhot, c->width, c->height);
    p.picture.argb.resize(size_t(c->width) * c->height);
    for (size_t i = 0; i < p.picture.argb.size(); ++i) p.picture.argb[i] = uint32_t(c->pixels[i]);  // longs
    XFree(c);
    const bool changed =
        !pointer_ || pointer_->x != p.x || pointer_->y != p.y || pointer_->serial != p.serial;
    if (changed &&
        (rect_.intersects(p.picture.rect) || (pointer_ && rect_.intersects(pointer_->picture.rect))))
      dirty_ = true;
    pointer_ = std::move(p);
  }

  void read() {
    if (stopped_ || connectionLost()) return;
    pacer_.read(monotonicNow());
    takeDamage();
    takePointer();
    if (connectionLost() || !dirty_) return;
    stageTrace::mark(stageTrace::kHostScreenRead);
    auto frame = frameFromPool();
    if (!grabber_->capture(rect_, pointer_ ? &pointer_->picture : nullptr, *frame)) {
      if (connectionLost()) return;
      // The rectangle no longer fits the screen: the monitor changed under us.
      if (checkMonitor()) end(StreamStop::Kind::failed, "the screen could not be read");
      return;
    }
    dirty_ = false;
    stageTrace::mark(stageTrace::kHostFrameCaptured);
    if (callbacks_.frame) callbacks_.frame(std::move(frame));
    // What changed meanwhile (Xlib may have queued it while we waited for
    // the picture) is read at the next interval.
    takeEvents();
  }

  std::shared_ptr<I420Frame> frameFromPool() {
    // A frame nobody else holds any more can be filled again.
    for (auto& f : pool_)
      if (f.use_count() == 1) return f;
    auto f = I420Frame::allocate(config_.width, config_.height);
    if (pool_.size() < 4) pool_.push_back(f);
    return f;
  }

  StreamConfig config_;
  StreamCallbacks callbacks_;
  std::unique_ptr<XConnection> conn_;
  std::unique_ptr<X11Grabber> grabber_;
  QRect rect_;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  bool dirty_ = false;
  bool stopped_ = false;
  std::optional<PointerState> pointer_;
  std::vector<std::shared_ptr<I420Frame>> pool_;
  CapturePacer pacer_;
  std::unique_ptr<QSocketNotifier> events_;
  QTimer readTimer_;
  QTimer pointerTimer_;
  QTimer monitorCheck_;
};

}  // namespace

std::shared_ptr<X11CaptureBackend> X11CaptureBackend::open(const QByteArray& displayName) {
  auto conn = XConnection::open(displayName);
  if (!conn || !hasMonitors(*conn)) return nullptr;
  return std::shared_ptr<X11CaptureBackend>(new X11CaptureBackend(displayName, std::move(conn)));
}

X11CaptureBackend::X11CaptureBackend(QByteArray displayName, std::unique_ptr<XConnection> conn)
    : displayName_(std::move(displayName)), conn_(std::move(conn)) {}

X11CaptureBackend::~X11CaptureBackend() = default;

std::vector<DisplayId> X11CaptureBackend::shareableDisplays() {
  std::lock_guard lock(mutex_);
  if (conn_->isBroken()) throw CaptureFailure("the connection to the X server was lost");
  const QRect screen = screenRect(*conn_);
  std::vector<DisplayId> ids;
  for (auto& m : listMonitors(*conn_, true))
    if (screen.contains(m.rect) && !m.rect.isEmpty()) ids.push_back(DisplayId(m.name));
  if (conn_->isBroken()) throw CaptureFailure("the connection to the X server was lost");
  return ids;
}

std::unique_ptr<CaptureStream> X11CaptureBackend::start(const StreamConfig& config,
                                                        StreamCallbacks callbacks) {
  auto stream = std::make_unique<X11Stream>(config, std::move(callbacks));
  QString why;
  if (!stream->open(displayName_, &why)) throw CaptureFailure(why);
  return stream;
}

}  // namespace qm::x11
