#pragma once

// AV1 for the video codec factories. The WebRTC archive carries the AV1 RTP
// packetizer and depacketizer but no AV1 codec, so the application brings
// its own: libaom encodes (real-time mode, tuned for screen content), dav1d
// decodes.

#include <api/video_codecs/video_decoder.h>
#include <api/video_codecs/video_encoder.h>

#include <memory>

namespace qm {

inline constexpr const char* kAv1CodecName = "AV1";

std::unique_ptr<webrtc::VideoEncoder> createAv1Encoder();
std::unique_ptr<webrtc::VideoDecoder> createAv1Decoder();

}  // namespace qm
