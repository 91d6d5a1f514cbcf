#pragma once

#include "core/VideoFrame.h"

#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace qm::x11 {

class XConnection;

// The working part of a capture stream: reads a rectangle of the root window
// (through shared memory when the server offers it), draws the pointer in and
// converts the picture to I420. Used on the connection's thread only.
class X11Grabber {
 public:
  // A pointer picture: premultiplied ARGB, `rect` in root coordinates.
  struct Pointer {
    QRect rect;
    std::vector<uint32_t> argb;
  };

  // For rectangles of `size`; null with the reason when the screen's pixel
  // format cannot be read this way.
  static std::unique_ptr<X11Grabber> create(XConnection& conn, QSize size, QString* why);
  ~X11Grabber();
  X11Grabber(const X11Grabber&) = delete;
  X11Grabber& operator=(const X11Grabber&) = delete;

  // Reads `rect` (of the size given at creation) now. False when the server
  // refused, for instance because the rectangle no longer lies on the screen.
  bool grab(QRect rect);
  // Draws the pointer over the last picture, which shows `rect`.
  void drawPointer(const Pointer& pointer, QRect rect);
  // The last picture in I420 at the frame's size (scaled when it differs).
  void convert(I420Frame& frame);

 private:
  struct Impl;
  explicit X11Grabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::x11
