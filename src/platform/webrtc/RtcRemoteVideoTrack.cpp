#include "platform/webrtc/RtcRemoteVideoTrack.h"

#include "core/StageTrace.h"

#include <api/video/video_frame.h>
#include <rtc_base/thread.h>
#include <rtc_base/time_utils.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qm {

class RtcRemoteVideoTrack::Adapter final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void setSink(std::shared_ptr<VideoFrameSink> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }

  void OnFrame(const webrtc::VideoFrame& frame) override {
    // Held while the frame goes out, so that a sink replaced by setSink()
    // gets nothing after that call returns.
    stageTrace::mark(stageTrace::kFrameDecoded);
    if (stageTrace::enabled()) markReception(frame);
    std::lock_guard lock(mutex_);
    if (!sink_) return;
    rtc::scoped_refptr<webrtc::I420BufferInterface> i420 = frame.video_frame_buffer()->ToI420();
    if (!i420) return;
    // Shown straight from the decoder's buffer: it goes back to the
    // decoder's pool once the sink lets the frame go.
    const webrtc::I420BufferInterface* planes = i420.get();
    std::shared_ptr<const void> owner(planes, [held = std::move(i420)](const void*) mutable { held = nullptr; });
    auto out = I420Frame::borrow(planes->width(), planes->height(), planes->DataY(), planes->StrideY(),
                                 planes->DataU(), planes->StrideU(), planes->DataV(), planes->StrideV(),
                                 std::move(owner));
    out->timestampUs = rtc::TimeMicros();
    sink_->pushFrame(std::move(out));
  }

 private:
  // When the frame's packets arrived and its decoding began, on the stack's
  // clock (the system's monotonic clock, as the trace's).
  static void markReception(const webrtc::VideoFrame& frame) {
    int64_t first = INT64_MAX, last = 0;
    for (const webrtc::RtpPacketInfo& p : frame.packet_infos()) {
      if (!p.receive_time().IsFinite()) continue;
      first = std::min(first, p.receive_time().us());
      last = std::max(last, p.receive_time().us());
    }
    if (last) {
      stageTrace::markAt(stageTrace::kFrameFirstPacket, first, frame.packet_infos().size());
      stageTrace::markAt(stageTrace::kFrameLastPacket, last);
    }
    if (const auto t = frame.processing_time())
      stageTrace::markAt(stageTrace::kFrameDecodeStart, t->start.us());
  }

  std::mutex mutex_;
  std::shared_ptr<VideoFrameSink> sink_;
};

RtcRemoteVideoTrack::RtcRemoteVideoTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface> track)
    : track_(std::move(track)), adapter_(std::make_unique<Adapter>()) {}

RtcRemoteVideoTrack::~RtcRemoteVideoTrack() {
  // After RemoveSink returns, the adapter gets no further frame.
  if (attached_) track_->RemoveSink(adapter_.get());
  rtc::Thread* signaling = rtcSignalingThread();
  if (signaling && signaling->IsCurrent()) {
    // Inside one of the stack's calls: release the track once it has finished.
    signaling->PostTask([track = std::move(track_), live = RtcLiveObject()]() mutable { track = nullptr; });
  }
}

QString RtcRemoteVideoTrack::id() const { return QString::fromStdString(track_->id()); }

void RtcRemoteVideoTrack::setSink(std::shared_ptr<VideoFrameSink> sink) {
  adapter_->setSink(std::move(sink));
  std::lock_guard lock(mutex_);
  if (!attached_) {
    track_->AddOrUpdateSink(adapter_.get(), rtc::VideoSinkWants());
    attached_ = true;
  }
}

}  // namespace qm
