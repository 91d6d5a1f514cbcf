#pragma once

#include <QtGlobal>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

// One picture in I420 (planar Y, then U and V at half resolution), the form
// that goes into the video encoder. Capture produces it; the WebRTC glue wraps
// it without copying. Width and height may be odd: the chroma planes are then
// (width + 1) / 2 by (height + 1) / 2.
//
// A frame either owns its planes (y, u, v) or borrows them from a buffer it
// keeps alive (a decoder's picture, shown without a copy); readers go through
// dataY(), dataU() and dataV(), which serve both.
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

  const uint8_t* dataY() const { return owner_ ? borrowed_[0] : y.data(); }
  const uint8_t* dataU() const { return owner_ ? borrowed_[1] : u.data(); }
  const uint8_t* dataV() const { return owner_ ? borrowed_[2] : v.data(); }

  // Sizes and strides that fit the planes.
  bool isWellFormed() const {
    if (width <= 0 || height <= 0) return false;
    const size_t cw = size_t(width + 1) / 2, ch = size_t(height + 1) / 2;
    if (strideY < width || strideU < int(cw) || strideV < int(cw)) return false;
    if (owner_) return borrowed_[0] && borrowed_[1] && borrowed_[2];
    return y.size() >= size_t(strideY) * size_t(height) && u.size() >= size_t(strideU) * ch &&
           v.size() >= size_t(strideV) * ch;
  }

  // A frame over planes that `owner` keeps alive for as long as the frame lives.
  static std::shared_ptr<I420Frame> borrow(int width, int height, const uint8_t* y, int strideY, const uint8_t* u,
                                           int strideU, const uint8_t* v, int strideV,
                                           std::shared_ptr<const void> owner) {
    auto f = std::make_shared<I420Frame>();
    f->width = width;
    f->height = height;
    f->strideY = strideY;
    f->strideU = strideU;
    f->strideV = strideV;
    f->borrowed_[0] = y;
    f->borrowed_[1] = u;
    f->borrowed_[2] = v;
    f->owner_ = std::move(owner);
    return f;
  }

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

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* borrowed_[3] = {nullptr, nullptr, nullptr};
};

// Where captured frames go: the screencast source of the video track. Called
// on the capture thread; implementations must not block it.
class VideoFrameSink {
 public:
  virtual ~VideoFrameSink() = default;
  virtual void pushFrame(std::shared_ptr<const I420Frame> frame) = 0;
  // pushFrame(), saying whether the frame went on: false when the sink let it
  // go for now (the frame-rate limit the encoder asked for, or no encoder
  // yet), so that the producer offers the picture again a little later. A
  // sink without such a limit takes every frame.
  virtual bool offerFrame(std::shared_ptr<const I420Frame> frame) {
    pushFrame(std::move(frame));
    return true;
  }
  // Once offerFrame() let a frame go for its frame-rate limit: a capture time
  // (microseconds) from which the limit surely takes the next frame, when the
  // sink knows one.
  virtual std::optional<qint64> takesFromUs() const { return std::nullopt; }
};

}  // namespace qm
