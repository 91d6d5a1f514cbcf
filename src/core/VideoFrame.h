#pragma once

#include <QtGlobal>

#include <cstdint>
#include <memory>
#include <vector>

namespace qm {

// One picture in I420 (planar Y, then U and V at half resolution), the form
// that goes into the video encoder. Capture produces it; the WebRTC glue wraps
// it without copying. Width and height may be odd: the chroma planes are then
// (width + 1) / 2 by (height + 1) / 2.
struct I420Frame {
  int width = 0;
  int height = 0;
  int strideY = 0;
  int strideU = 0;
  int strideV = 0;
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
  // Capture time on the monotonic clock, in microseconds.
  qint64 timestampUs = 0;

  // A frame of the given size with tightly packed planes (contents unset).
  static std::shared_ptr<I420Frame> allocate(int width, int height) {
    auto f = std::make_shared<I420Frame>();
    f->width = width;
    f->height = height;
    f->strideY = width;
    f->strideU = f->strideV = (width + 1) / 2;
    f->y.resize(size_t(f->strideY) * height);
    f->u.resize(size_t(f->strideU) * ((height + 1) / 2));
    f->v.resize(size_t(f->strideV) * ((height + 1) / 2));
    return f;
  }
};

// Where captured frames go: the screencast source of the video track. Called
// on the capture thread; implementations must not block it.
class VideoFrameSink {
 public:
  virtual ~VideoFrameSink() = default;
  virtual void pushFrame(std::shared_ptr<const I420Frame> frame) = 0;
};

}  // namespace qm
