#pragma once

#include "core/VideoFrame.h"

#include <media/base/adapted_video_track_source.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qm {

// The video source of the screen track, in screencast mode: the encoder
// keeps text sharp and lowers the frame rate before the resolution. Capture
// pushes I420 frames from its own thread; each goes to the encoder without
// a copy (a scaled copy only when the encoder asks for a smaller picture).
class ScreencastSource : public rtc::AdaptedVideoTrackSource {
 public:
  // False when the frame went nowhere: malformed, no encoder wants frames
  // now, or the frame-rate limit the encoder asked for let it go (the
  // stack's adapter keeps a cadence at that rate and lets go a frame that
  // comes before its next slot; after a pause the next slot is half an
  // interval after the frame that ended it).
  bool push(std::shared_ptr<const I420Frame> frame);
  // A capture time (microseconds) from which the frame-rate limit surely
  // takes a frame: one interval at its rate after the last frame it took
  // (its next slot is never later). None before a frame was taken or
  // without a limit.
  std::optional<int64_t> takesFromUs();

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  std::atomic<int64_t> lastTakenUs_{-1};
};

// The capture-facing side of a source; keeps only the source alive.
// `first` (when given) sees the first well-formed frame before the source
// does, on the thread that pushed it.
std::shared_ptr<VideoFrameSink> makeScreencastSink(
    rtc::scoped_refptr<ScreencastSource> source,
    std::function<void(const std::shared_ptr<const I420Frame>&)> first = {});

}  // namespace qm
