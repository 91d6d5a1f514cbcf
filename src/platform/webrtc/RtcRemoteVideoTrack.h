#pragma once

#include "core/PeerLink.h"
#include "platform/webrtc/RtcFactory.h"

#include <api/media_stream_interface.h>

#include <memory>
#include <mutex>

namespace qm {

// The peer's video track behind the RemoteVideoTrack port: copies each
// decoded frame into an I420Frame for the sink the viewer supplies.
class RtcRemoteVideoTrack final : public RemoteVideoTrack {
 public:
  explicit RtcRemoteVideoTrack(rtc::scoped_refptr<webrtc::VideoTrackInterface> track);
  ~RtcRemoteVideoTrack() override;

  QString id() const override;
  void setSink(std::shared_ptr<VideoFrameSink> sink) override;

 private:
  class Adapter;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track_;
  std::unique_ptr<Adapter> adapter_;
  std::mutex mutex_;  // guards attaching the adapter
  bool attached_ = false;
  RtcLiveObject live_;
};

}  // namespace qm
