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
// converts the picture to I420. The picture is read a band of rows at a
// time, the server copying the next band while this one is converted: the
// shared segment holds two bands (2 MB at 1920 pixels wide) instead of the
// whole screen (8 MB at 1080p), and a frame takes less time than one read of
// the whole. Used on the connection's thread only.
class X11Grabber {
 public:
  // Rows read per request: even, so that no band splits a pair of rows that
  // share their chroma.
  static constexpr int kBandRows = 128;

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

  // Reads `rect` (of the size given at creation) now, with the pointer drawn
  // over it when given, into `frame` in I420 (scaled when its size differs).
  // False when the server refused, for instance because the rectangle no
  // longer lies on the screen; the frame's contents are then undefined.
  bool capture(QRect rect, const Pointer* pointer, I420Frame& frame);

 private:
  struct Impl;
  explicit X11Grabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::x11
