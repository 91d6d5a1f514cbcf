#include "platform/webrtc/ScreencastSource.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <common_video/include/video_frame_buffer.h>
#include <rtc_base/time_utils.h>

#include <atomic>
#include <cmath>

namespace qm {
namespace {

class ScreencastSink final : public VideoFrameSink {
 public:
  ScreencastSink(rtc::scoped_refptr<ScreencastSource> source,
                 std::function<void(const std::shared_ptr<const I420Frame>&)> first)
      : source_(std::move(source)), first_(std::move(first)) {}
  void pushFrame(std::shared_ptr<const I420Frame> frame) override {
    seeFirst(frame);
    source_->push(std::move(frame));
  }
  bool offerFrame(std::shared_ptr<const I420Frame> frame) override {
    seeFirst(frame);
    return source_->push(std::move(frame));
  }
  std::optional<qint64> takesFromUs() const override { return source_->takesFromUs(); }

 private:
  void seeFirst(const std::shared_ptr<const I420Frame>& frame) {
    if (first_ && frame && frame->isWellFormed() && !seen_.exchange(true)) first_(frame);
  }

  rtc::scoped_refptr<ScreencastSource> source_;
  const std::function<void(const std::shared_ptr<const I420Frame>&)> first_;
  std::atomic<bool> seen_{false};
};

}  // namespace

bool ScreencastSource::push(std::shared_ptr<const I420Frame> frame) {
  // Planes too small for the stated size and strides would make the encoder
  // read past them.
  if (!frame || !frame->isWellFormed()) return false;
  // The capture time is on the same monotonic clock as the stack's; a stamp
  // from elsewhere (zero, the future, long ago) is replaced by the time now.
  const int64_t now = rtc::TimeMicros();
  int64_t stamp = frame->timestampUs;
  if (stamp <= 0 || stamp > now || now - stamp > rtc::kNumMicrosecsPerSec) stamp = now;

  int outWidth = 0, outHeight = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
  if (!AdaptFrame(frame->width, frame->height, stamp, &outWidth, &outHeight, &cropWidth, &cropHeight, &cropX,
                  &cropY))
    return false;  // no encoder wants a frame now, or its frame-rate limit let this one go
  lastTakenUs_ = stamp;
  const I420Frame& f = *frame;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = webrtc::WrapI420Buffer(
      f.width, f.height, f.dataY(), f.strideY, f.dataU(), f.strideU, f.dataV(), f.strideV,
      [keep = std::move(frame)] {});
  if (outWidth != f.width || outHeight != f.height) {
    auto scaled = webrtc::I420Buffer::Create(outWidth, outHeight);
    scaled->CropAndScaleFrom(*buffer->GetI420(), cropX, cropY, cropWidth, cropHeight);
    buffer = scaled;
  }
  OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(stamp).build());
  return true;
}

std::optional<int64_t> ScreencastSource::takesFromUs() {
  const int64_t last = lastTakenUs_;
  const float rate = video_adapter()->GetMaxFramerate();
  if (last < 0 || !std::isfinite(rate) || rate < 1) return std::nullopt;
  // The limit's interval in whole nanoseconds, as it counts it, rounded up
  // to the stamps' microseconds.
  const auto intervalNs = int64_t(double(rtc::kNumNanosecsPerSec) / rate);
  return last + (intervalNs + rtc::kNumNanosecsPerMicrosec - 1) / rtc::kNumNanosecsPerMicrosec;
}

std::shared_ptr<VideoFrameSink> makeScreencastSink(
    rtc::scoped_refptr<ScreencastSource> source,
    std::function<void(const std::shared_ptr<const I420Frame>&)> first) {
  return std::make_shared<ScreencastSink>(std::move(source), std::move(first));
}

}  // namespace qm
