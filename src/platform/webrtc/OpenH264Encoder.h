#pragma once

#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder.h>

#include <memory>

namespace qm {

// How the application's H.264 encoder runs OpenH264.
struct OpenH264Tuning {
  // Threads, each encoding one slice of the picture; 0: openH264Threads().
  int threads = 0;
  // OpenH264's screen-content mode. It prepares a feature search over the
  // whole picture for every frame, which took 60 % of the time of a 1080p
  // frame in which a few glyphs changed; its camera mode codes the same
  // screens with less CPU and a higher PSNR at the same bitrate (see
  // bench/EncoderBench.cpp), so it is off.
  bool screenContentTools = false;
};

// The threads for a picture of w by h pixels on `cores` cores: one per
// 1920x1080 worth of pixels, at most 4 and never more than the cores. More
// slices cost CPU per frame, and a 1080p frame is quick on one thread.
int openH264Threads(int width, int height, int cores);

// H.264 over Debian's OpenH264 library, loaded at run time (the copy inside
// the WebRTC archive lacks most of its assembly), with the stream format the
// stack's own encoder produces. `format` is the negotiated one (its
// packetization mode decides the slicing). Null when the library is missing
// or of another version: the stack's own encoder is used then.
std::unique_ptr<webrtc::VideoEncoder> createOpenH264Encoder(const webrtc::SdpVideoFormat& format,
                                                            OpenH264Tuning tuning = {});

}  // namespace qm
