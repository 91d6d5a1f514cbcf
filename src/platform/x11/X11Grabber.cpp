#include "platform/x11/X11Grabber.h"

#include "platform/x11/XConnection.h"

#include <algorithm>

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <sys/ipc.h>
#include <sys/shm.h>

// Xlib last: its macros (None, Bool, Status, ...) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace qm::x11 {

struct X11Grabber::Impl {
  XConnection& conn;
  QSize size;
  Visual* visual = nullptr;
  int depth = 0;
  XShmSegmentInfo shm{};
  XImage* shmImage = nullptr;       // the shared segment, when in use
  XImage* plain = nullptr;          // the last picture without shared memory
  std::shared_ptr<I420Frame> full;  // conversion at full size before scaling

  explicit Impl(XConnection& c) : conn(c) {}

  ~Impl() {
    if (shmImage && !conn.isBroken()) {
      XErrorTrap trap(conn);
      XShmDetach(conn.display(), &shm);
      trap.ok();
    }
    dropShm();
    if (plain) XDestroyImage(plain);
  }

  // Lets go of the shared segment on our side.
  void dropShm() {
    if (shmImage) {
      shmImage->data = nullptr;  // the segment's memory, not the image's
      XDestroyImage(shmImage);
      shmImage = nullptr;
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    shm = {};
  }

  bool attachShm() {
    Display* dpy = conn.display();
    if (!XShmQueryExtension(dpy)) return false;
    XErrorTrap trap(conn);
    shmImage = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &shm, unsigned(size.width()),
                               unsigned(size.height()));
    if (!shmImage || shmImage->bits_per_pixel != 32) return false;
    shm.shmid = shmget(IPC_PRIVATE, size_t(shmImage->bytes_per_line) * shmImage->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    shm.shmaddr = shmImage->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm);
    XSync(dpy, False);
    // Marked for removal at once: the segment goes when both sides have let
    // go of it, even if this process dies.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    return attached && trap.ok();
  }

  XImage* picture() const { return shmImage ? shmImage : plain; }
};

std::unique_ptr<X11Grabber> X11Grabber::create(XConnection& conn, QSize size, QString* why) {
  auto impl = std::make_unique<Impl>(conn);
  impl->size = size;
  XWindowAttributes attrs;
  {
    XErrorTrap trap(conn);
    XGetWindowAttributes(conn.display(), conn.root(), &attrs);
    if (!trap.ok()) {
      if (why) *why = "the screen cannot be read";
      return nullptr;
    }
  }
  impl->visual = attrs.visual;
  impl->depth = attrs.depth;
  if (impl->depth < 24 || impl->visual->red_mask != 0xff0000 || impl->visual->green_mask != 0xff00 ||
      impl->visual->blue_mask != 0xff) {
    if (why) *why = "the screen's pixel format is not 24-bit RGB";
    return nullptr;
  }
  // Without shared memory (a remote server): plain requests, slower.
  if (!impl->attachShm()) impl->dropShm();
  return std::unique_ptr<X11Grabber>(new X11Grabber(std::move(impl)));
}

X11Grabber::X11Grabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Grabber::~X11Grabber() = default;

bool X11Grabber::grab(QRect rect) {
  auto& d = *impl_;
  if (rect.size() != d.size) return false;
  XErrorTrap trap(d.conn);
  if (d.shmImage) {
    XShmGetImage(d.conn.display(), d.conn.root(), d.shmImage, rect.x(), rect.y(), AllPlanes);
  } else {
    if (d.plain) XDestroyImage(d.plain);
    d.plain = XGetImage(d.conn.display(), d.conn.root(), rect.x(), rect.y(), unsigned(rect.width()),
                        unsigned(rect.height()), AllPlanes, ZPixmap);
  }
  return trap.ok() && d.picture() && d.picture()->bits_per_pixel == 32;
}

void X11Grabber::drawPointer(const Pointer& pointer, QRect rect) {
  XImage* img = impl_->picture();
  if (!img || pointer.argb.size() < size_t(pointer.rect.width()) * pointer.rect.height()) return;
  const QRect visible = pointer.rect.intersected(rect);
  for (int y = visible.top(); y <= visible.bottom(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(img->data + size_t(y - rect.y()) * img->bytes_per_line);
    const uint32_t* src = &pointer.argb[size_t(y - pointer.rect.y()) * pointer.rect.width()];
    for (int x = visible.left(); x <= visible.right(); ++x) {
      const uint32_t s = src[x - pointer.rect.x()];
      const uint32_t a = s >> 24;
      if (a == 0) continue;
      uint32_t& dst = row[x - rect.x()];
      // Premultiplied "over": out = src + dst * (1 - alpha).
      uint32_t out = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t sc = (s >> shift) & 0xff, dc = (dst >> shift) & 0xff;
        out |= std::min<uint32_t>(255, sc + dc * (255 - a) / 255) << shift;
      }
      dst = out | 0xff000000u;
    }
  }
}

void X11Grabber::convert(I420Frame& frame) {
  auto& d = *impl_;
  XImage* img = d.picture();
  if (!img) return;
  const int w = d.size.width(), h = d.size.height();
  const auto* bgrx = reinterpret_cast<const uint8_t*>(img->data);
  // libyuv's "ARGB" is B, G, R, A in memory: the server's 32-bit pixels.
  if (w == frame.width && h == frame.height) {
    libyuv::ARGBToI420(bgrx, img->bytes_per_line, frame.y.data(), frame.strideY, frame.u.data(),
                       frame.strideU, frame.v.data(), frame.strideV, w, h);
    return;
  }
  if (!d.full) d.full = I420Frame::allocate(w, h);
  I420Frame& f = *d.full;
  libyuv::ARGBToI420(bgrx, img->bytes_per_line, f.y.data(), f.strideY, f.u.data(), f.strideU, f.v.data(),
                     f.strideV, w, h);
  libyuv::I420Scale(f.y.data(), f.strideY, f.u.data(), f.strideU, f.v.data(), f.strideV, w, h, frame.y.data(),
                    frame.strideY, frame.u.data(), frame.strideU, frame.v.data(), frame.strideV, frame.width,
                    frame.height, libyuv::kFilterBox);
}

}  // namespace qm::x11
