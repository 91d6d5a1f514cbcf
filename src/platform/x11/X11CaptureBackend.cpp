#include "platform/x11/X11CaptureBackend.h"

#include "platform/x11/RandrMonitors.h"
#include "platform/x11/XConnection.h"

#include <QObject>
#include <QRect>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <sys/ipc.h>
#include <sys/shm.h>

// Xlib last: its macros (None, Bool, Status, ...) clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace qm::x11 {

namespace {

// How often a stream checks that its monitor is still there, and as large.
constexpr int kMonitorCheckMs = 500;

QRect rootRect(XConnection& conn) {
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XErrorTrap trap(conn);
  XGetGeometry(conn.display(), conn.root(), &root, &x, &y, &w, &h, &border, &depth);
  if (!trap.ok()) return {};
  return QRect(0, 0, int(w), int(h));
}

// The pointer as XFixes reports it.
struct Pointer {
  int x = 0, y = 0;  // hot spot, root coordinates
  int xhot = 0, yhot = 0;
  int width = 0, height = 0;
  unsigned long serial = 0;
  std::vector<uint32_t> argb;  // premultiplied
  QRect rect() const { return QRect(x - xhot, y - yhot, width, height); }
};

class X11Stream final : public CaptureStream {
 public:
  X11Stream(StreamConfig config, StreamCallbacks callbacks)
      : config_(config), callbacks_(std::move(callbacks)) {}
  ~X11Stream() override { stop(); }

  // Sets everything up; false with a reason when the stream cannot run.
  bool open(const QByteArray& displayName, QString* why) {
    conn_ = XConnection::open(displayName);
    if (!conn_) return fail(why, "no connection to the X server");
    Display* dpy = conn_->display();
    auto monitor = findMonitor();
    if (!monitor) return fail(why, QStringLiteral("display %1 is not a monitor").arg(config_.display));
    if (!rootRect(*conn_).contains(monitor->rect))
      return fail(why, QStringLiteral("display %1 lies outside the screen").arg(config_.display));
    rect_ = monitor->rect;

    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, conn_->root(), &attrs);
    visual_ = attrs.visual;
    depth_ = attrs.depth;
    if (depth_ < 24 || visual_->red_mask != 0xff0000 || visual_->green_mask != 0xff00 ||
        visual_->blue_mask != 0xff)
      return fail(why, "the screen's pixel format is not 24-bit RGB");

    int eventBase, errorBase, major = 0, minor = 0;
    if (!XDamageQueryExtension(dpy, &damageEvent_, &errorBase) || !XDamageQueryVersion(dpy, &major, &minor))
      return fail(why, "the X server lacks DAMAGE");
    if (!XFixesQueryExtension(dpy, &eventBase, &errorBase) || !XFixesQueryVersion(dpy, &major, &minor) ||
        major < 2)
      return fail(why, "the X server lacks XFIXES 2");
    {
      XErrorTrap trap(*conn_);
      damage_ = XDamageCreate(dpy, conn_->root(), XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(dpy, nullptr, 0);
      if (!trap.ok()) return fail(why, "damage tracking could not start");
    }
    if (!allocateImage()) return fail(why, "no image buffer for the screen");

    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start(std::max(1, 1000 / std::max(1, config_.maxFrameRate)));
    monitorCheck_.setInterval(kMonitorCheckMs);
    QObject::connect(&monitorCheck_, &QTimer::timeout, [this] { checkMonitor(); });
    monitorCheck_.start();
    dirty_ = true;  // the first picture comes at the first tick
    return true;
  }

  bool update(const StreamConfig& config) override {
    if (stopped_ || config.width <= 0 || config.height <= 0) return false;
    config_.width = config.width;
    config_.height = config.height;
    pool_.clear();
    dirty_ = true;
    return true;
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    timer_.stop();
    monitorCheck_.stop();
    if (conn_ && !conn_->isBroken()) {
      XErrorTrap trap(*conn_);
      if (damage_) XDamageDestroy(conn_->display(), damage_);
      if (region_) XFixesDestroyRegion(conn_->display(), region_);
      freeImage();
      trap.ok();
    } else {
      freeImage();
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

  bool allocateImage() {
    Display* dpy = conn_->display();
    if (XShmQueryExtension(dpy)) {
      XErrorTrap trap(*conn_);
      image_ = XShmCreateImage(dpy, visual_, unsigned(depth_), ZPixmap, nullptr, &shm_, unsigned(rect_.width()),
                               unsigned(rect_.height()));
      if (image_) {
        shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          shm_.readOnly = False;
          // Marked for removal at once: it goes when the last of us and the
          // server detaches, even if this process dies.
          const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm_);
          XSync(dpy, False);
          shmctl(shm_.shmid, IPC_RMID, nullptr);
          if (attached && trap.ok() && image_->bits_per_pixel == 32) {
            useShm_ = true;
            return true;
          }
        }
        freeImage();
      }
    }
    // Without shared memory (a remote server): plain requests, slower.
    useShm_ = false;
    return true;
  }

  void freeImage() {
    if (useShm_ && image_ && conn_ && !conn_->isBroken()) XShmDetach(conn_->display(), &shm_);
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    shm_ = {};
    if (plain_) {
      XDestroyImage(plain_);
      plain_ = nullptr;
    }
    if (image_) {
      image_->data = nullptr;  // not ours to free: the segment is
      XDestroyImage(image_);
      image_ = nullptr;
    }
    useShm_ = false;
  }

  void end(StreamStop::Kind kind, const QString& why) {
    if (stopped_) return;
    auto stopped = callbacks_.stopped;
    stop();
    if (stopped) stopped({kind, why});  // may destroy us: nothing after this
  }

  bool connectionLost() {
    if (!conn_->isBroken()) return false;
    end(StreamStop::Kind::failed, "the connection to the X server was lost");
    return true;
  }

  void checkMonitor() {
    if (stopped_ || connectionLost()) return;
    auto monitor = findMonitor();
    if (connectionLost()) return;
    if (!monitor) return end(StreamStop::Kind::displayGone, QStringLiteral("display %1 went away").arg(config_.display));
    if (monitor->rect.size() != rect_.size())
      return end(StreamStop::Kind::displayGone, QStringLiteral("display %1 changed its size to %2x%3")
                                                    .arg(config_.display)
                                                    .arg(monitor->rect.width())
                                                    .arg(monitor->rect.height()));
    if (monitor->rect.topLeft() != rect_.topLeft()) {
      rect_ = monitor->rect;
      dirty_ = true;
    }
  }

  // Reads the damage events; true when our rectangle was touched.
  void takeDamage() {
    Display* dpy = conn_->display();
    bool damaged = false;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == damageEvent_ + XDamageNotify) damaged = true;
    }
    if (!damaged) return;
    // Take the damage away (so the next change reports again) and see where it was.
    XDamageSubtract(dpy, damage_, 0, region_);
    int n = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy, region_, &n, &bounds);
    for (int i = 0; i < n && !dirty_; ++i)
      dirty_ = rect_.intersects(QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height));
    if (rects) XFree(rects);
  }

  // Looks at the pointer; marks a new picture when it moved or changed
  // shape over our rectangle.
  void takePointer() {
    if (!config_.showCursor) return;
    XFixesCursorImage* c = XFixesGetCursorImage(conn_->display());
    if (!c) {
      // XFixes may refuse the image (seen after another client set the root
      // cursor); the picture then goes without a pointer.
      if (pointer_) dirty_ = dirty_ || rect_.intersects(pointer_->rect());
      pointer_.reset();
      return;
    }
    Pointer p;
    p.x = c->x;
    p.y = c->y;
    p.xhot = c->xhot;
    p.yhot = c->yhot;
    p.width = c->width;
    p.height = c->height;
    p.serial = c->cursor_serial;
    p.argb.resize(size_t(c->width) * c->height);
    for (size_t i = 0; i < p.argb.size(); ++i) p.argb[i] = uint32_t(c->pixels[i]);  // longs on 64-bit
    XFree(c);
    const bool changed = !pointer_ || pointer_->x != p.x || pointer_->y != p.y || pointer_->serial != p.serial;
    if (changed && (rect_.intersects(p.rect()) || (pointer_ && rect_.intersects(pointer_->rect())))) dirty_ = true;
    pointer_ = std::move(p);
  }

  void tick() {
    if (stopped_ || connectionLost()) return;
    takeDamage();
    takePointer();
    if (connectionLost() || !dirty_) return;
    if (!grab()) return;
    dirty_ = false;
    drawPointer();
    deliver();
  }

  bool grab() {
    Display* dpy = conn_->display();
    XErrorTrap trap(*conn_);
    if (useShm_) {
      XShmGetImage(dpy, conn_->root(), image_, rect_.x(), rect_.y(), AllPlanes);
    } else {
      if (plain_) XDestroyImage(plain_);
      plain_ = XGetImage(dpy, conn_->root(), rect_.x(), rect_.y(), unsigned(rect_.width()), unsigned(rect_.height()),
                         AllPlanes, ZPixmap);
    }
    if (trap.ok() && (useShm_ || (plain_ && plain_->bits_per_pixel == 32))) return true;
    if (connectionLost()) return false;
    // The rectangle no longer fits the screen: the monitor changed under us.
    checkMonitor();
    if (!stopped_)
      end(StreamStop::Kind::failed, "the screen could not be read: " +
                                        (trap.error() ? trap.error()->text() : QStringLiteral("unknown error")));
    return false;
  }

  XImage* picture() const { return useShm_ ? image_ : plain_; }

  void drawPointer() {
    if (!pointer_ || pointer_->argb.empty()) return;
    XImage* img = picture();
    const QRect onScreen = pointer_->rect().intersected(rect_);
    for (int y = onScreen.top(); y <= onScreen.bottom(); ++y) {
      auto* row = reinterpret_cast<uint32_t*>(img->data + size_t(y - rect_.y()) * img->bytes_per_line);
      const uint32_t* src = &pointer_->argb[size_t(y - pointer_->rect().y()) * pointer_->width];
      for (int x = onScreen.left(); x <= onScreen.right(); ++x) {
        const uint32_t s = src[x - pointer_->rect().x()];
        const uint32_t a = s >> 24;
        if (a == 0) continue;
        uint32_t& d = row[x - rect_.x()];
        // Premultiplied "over": out = src + dst * (1 - alpha).
        uint32_t out = 0;
        for (int shift = 0; shift < 24; shift += 8) {
          const uint32_t sc = (s >> shift) & 0xff, dc = (d >> shift) & 0xff;
          out |= std::min<uint32_t>(255, sc + dc * (255 - a) / 255) << shift;
        }
        d = out | 0xff000000u;
      }
    }
  }

  std::shared_ptr<I420Frame> frameFromPool() {
    // A frame nobody else holds any more can be filled again.
    for (auto& f : pool_)
      if (f.use_count() == 1) return f;
    auto f = I420Frame::allocate(config_.width, config_.height);
    if (pool_.size() < 4) pool_.push_back(f);
    return f;
  }

  void deliver() {
    XImage* img = picture();
    const int w = rect_.width(), h = rect_.height();
    auto frame = frameFromPool();
    const auto* argb = reinterpret_cast<const uint8_t*>(img->data);
    if (w == config_.width && h == config_.height) {
      libyuv::ARGBToI420(argb, img->bytes_per_line, frame->y.data(), frame->strideY, frame->u.data(), frame->strideU,
                         frame->v.data(), frame->strideV, w, h);
    } else {
      if (!full_ || full_->width != w || full_->height != h) full_ = I420Frame::allocate(w, h);
      libyuv::ARGBToI420(argb, img->bytes_per_line, full_->y.data(), full_->strideY, full_->u.data(), full_->strideU,
                         full_->v.data(), full_->strideV, w, h);
      libyuv::I420Scale(full_->y.data(), full_->strideY, full_->u.data(), full_->strideU, full_->v.data(),
                        full_->strideV, w, h, frame->y.data(), frame->strideY, frame->u.data(), frame->strideU,
                        frame->v.data(), frame->strideV, config_.width, config_.height, libyuv::kFilterBox);
    }
    if (callbacks_.frame) callbacks_.frame(std::move(frame));
  }

  StreamConfig config_;
  StreamCallbacks callbacks_;
  std::unique_ptr<XConnection> conn_;
  QRect rect_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int damageEvent_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  XImage* plain_ = nullptr;
  bool useShm_ = false;
  bool dirty_ = false;
  bool stopped_ = false;
  std::optional<Pointer> pointer_;
  std::vector<std::shared_ptr<I420Frame>> pool_;
  std::shared_ptr<I420Frame> full_;
  QTimer timer_;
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
  const QRect screen = rootRect(*conn_);
  std::vector<DisplayId> ids;
  for (auto& m : listMonitors(*conn_, true))
    if (screen.contains(m.rect) && !m.rect.isEmpty()) ids.push_back(DisplayId(m.name));
  if (conn_->isBroken()) throw CaptureFailure("the connection to the X server was lost");
  return ids;
}

std::unique_ptr<CaptureStream> X11CaptureBackend::start(const StreamConfig& config, StreamCallbacks callbacks) {
  auto stream = std::make_unique<X11Stream>(config, std::move(callbacks));
  QString why;
  if (!stream->open(displayName_, &why)) throw CaptureFailure(why);
  return stream;
}

}  // namespace qm::x11
