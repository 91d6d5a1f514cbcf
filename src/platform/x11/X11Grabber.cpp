#include "platform/x11/X11Grabber.h"

#include "platform/x11/XConnection.h"

#include <algorithm>
#include <cstdlib>

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <sys/ipc.h>
#include <sys/shm.h>

// Xlib last: its macros (None, Bool, Status, ...) clash with other headers.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <xcb/shm.h>

namespace qm::x11 {

namespace {

// Draws the pointer over a band of the picture, which shows `band` (root
// coordinates) with rows `stride` bytes apart.
void drawPointerOver(uint8_t* pixels, int stride, QRect band, const X11Grabber::Pointer& pointer) {
  if (pointer.argb.size() < size_t(pointer.rect.width()) * pointer.rect.height()) return;
  const QRect visible = pointer.rect.intersected(band);
  for (int y = visible.top(); y <= visible.bottom(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(pixels + size_t(y - band.y()) * stride);
    const uint32_t* src = &pointer.argb[size_t(y - pointer.rect.y()) * pointer.rect.width()];
    for (int x = visible.left(); x <= visible.right(); ++x) {
      const uint32_t s = src[x - pointer.rect.x()];
      const uint32_t a = s >> 24;
      if (a == 0) continue;
      uint32_t& dst = row[x - band.x()];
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

}  // namespace

struct X11Grabber::Impl {
  XConnection& conn;
  QSize size;
  int bandRows = 0;
  Visual* visual = nullptr;
  int depth = 0;
  XShmSegmentInfo shm{};
  XImage* shmImage = nullptr;       // the shared segment (two bands), when in use
  std::shared_ptr<I420Frame> full;  // conversion at full size before scaling

  explicit Impl(XConnection& c) : conn(c) {}

  ~Impl() {
    if (shmImage && !conn.isBroken()) {
      XErrorTrap trap(conn);
      XShmDetach(conn.display(), &shm);
      trap.ok();
    }
    dropShm();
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
                               unsigned(2 * bandRows));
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

  // Reads the bands of `rect` one after the other and calls take(band, top
  // row, pixels, stride) for each. Through shared memory the next band is
  // asked for before this one is taken, into the segment's other half: the
  // server copies it meanwhile, and no band waits for a round trip of its
  // own. False when the server refused.
  template <class Take>
  bool readBands(QRect rect, Take&& take) {
    const int bands = (rect.height() + bandRows - 1) / bandRows;
    auto bandAt = [&](int i) {
      const int top = i * bandRows;
      return QRect(rect.x(), rect.y() + top, rect.width(), std::min(bandRows, rect.height() - top));
    };
    Display* dpy = conn.display();
    if (!shmImage) {
      // Without shared memory (a remote server): plain requests, slower.
      for (int i = 0; i < bands; ++i) {
        const QRect band = bandAt(i);
        XImage* plain = XGetImage(dpy, conn.root(), band.x(), band.y(), unsigned(band.width()),
                                  unsigned(band.height()), AllPlanes, ZPixmap);
        if (!plain) return false;
        const bool usable = plain->bits_per_pixel == 32;
        if (usable) take(band, i * bandRows, reinterpret_cast<uint8_t*>(plain->data), plain->bytes_per_line);
        XDestroyImage(plain);
        if (!usable) return false;
      }
      return true;
    }
    xcb_connection_t* c = XGetXCBConnection(dpy);
    const int stride = shmImage->bytes_per_line;
    const uint32_t half = uint32_t(stride) * uint32_t(bandRows);
    auto ask = [&](int i) {
      const QRect band = bandAt(i);
      auto cookie = xcb_shm_get_image(c, xcb_drawable_t(conn.root()), int16_t(band.x()), int16_t(band.y()),
                                      uint16_t(band.width()), uint16_t(band.height()), ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_shm_seg_t(shm.shmseg), (i % 2) * half);
      xcb_flush(c);
      return cookie;
    };
    xcb_shm_get_image_cookie_t next = ask(0);
    for (int i = 0; i < bands; ++i) {
      xcb_generic_error_t* error = nullptr;
      xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(c, next, &error);
      const QRect band = bandAt(i);
      const bool read = reply && reply->size >= uint32_t(stride) * uint32_t(band.height());
      std::free(reply);
      std::free(error);
      if (!read) return false;
      if (i + 1 < bands) next = ask(i + 1);
      take(band, i * bandRows, reinterpret_cast<uint8_t*>(shm.shmaddr) + (i % 2) * half, stride);
    }
    return true;
  }
};

std::unique_ptr<X11Grabber> X11Grabber::create(XConnection& conn, QSize size, QString* why) {
  auto impl = std::make_unique<Impl>(conn);
  impl->size = size;
  impl->bandRows = std::max(1, std::min(kBandRows, size.height()));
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
  if (!impl->attachShm()) impl->dropShm();
  return std::unique_ptr<X11Grabber>(new X11Grabber(std::move(impl)));
}

X11Grabber::X11Grabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Grabber::~X11Grabber() = default;

bool X11Grabber::capture(QRect rect, const Pointer* pointer, I420Frame& frame) {
  auto& d = *impl_;
  if (rect.size() != d.size) return false;
  const int w = d.size.width(), h = d.size.height();
  const bool scaled = w != frame.width || h != frame.height;
  if (scaled && !d.full) d.full = I420Frame::allocate(w, h);
  I420Frame& f = scaled ? *d.full : frame;

  XErrorTrap trap(d.conn);
  const bool read = d.readBands(rect, [&](QRect band, int top, uint8_t* pixels, int stride) {
    if (pointer) drawPointerOver(pixels, stride, band, *pointer);
    // libyuv's "ARGB" is B, G, R, A in memory: the server's 32-bit pixels.
    // Bands start on even rows, so each begins a chroma row of its own.
    const size_t chromaRow = size_t(top / 2);
    libyuv::ARGBToI420(pixels, stride, f.y.data() + size_t(top) * f.strideY, f.strideY,
                       f.u.data() + chromaRow * f.strideU, f.strideU, f.v.data() + chromaRow * f.strideV,
                       f.strideV, w, band.height());
  });
  if (!trap.ok() || !read) return false;
  if (scaled)
    libyuv::I420Scale(f.y.data(), f.strideY, f.u.data(), f.strideU, f.v.data(), f.strideV, w, h,
                      frame.y.data(), frame.strideY, frame.u.data(), frame.strideU, frame.v.data(),
                      frame.strideV, frame.width, frame.height, libyuv::kFilterBox);
  return true;
}

}  // namespace qm::x11
