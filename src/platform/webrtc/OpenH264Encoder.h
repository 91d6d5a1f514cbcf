#pragma once

#include <api/video/video_frame_buffer.h>
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder.h>

#include <chrono>
#include <memory>
#include <optional>

namespace qm {

// How the application's H.264 encoder runs OpenH264 (the defaults are the
// library's own).
struct OpenH264Tuning {
  // Threads (OpenH264 encodes the slices of a picture in parallel, no more
  // than one per thread at a time).
  int threads = 1;
  // Slices of a picture where the packetization mode leaves their number to
  // the encoder; in single-NAL-unit mode each slice must fit one packet.
  int slices = 1;
  // OpenH264 moves the slices' borders from frame to frame to even out the
  // threads' work.
  bool loadBalancing = true;
  // 0 low, 1 medium, 2 high: how hard the motion search tries.
  int complexity = 0;
  // The deblocking filter: 0 on, 1 off, 2 on except across slice borders.
  int deblocking = 0;
  // The pre-processing run on the caller's thread before the slices are
  // coded: still-background detection, adaptive quantisation and scene
  // change detection (which may make a frame an IDR).
  bool backgroundDetection = true;
  bool adaptiveQuant = true;
  bool sceneChangeDetection = true;
  // OpenH264's screen-content mode. It prepares a feature search over the
  // whole picture for every frame, which took 60 % of the time of a 1080p
  // frame in which a few glyphs changed; its camera mode codes the same
  // screens with less CPU and a higher PSNR at the same bitrate (see
  // bench/EncoderBench.cpp), so it is off.
  bool screenContentTools = false;

  bool operator==(const OpenH264Tuning&) const = default;
};

// The tuning the host uses for a picture of w by h pixels with `cores`
// cores to run on.
OpenH264Tuning openH264Tuning(int width, int height, int cores);

// The cores this process may run on (its CPU affinity), at most `reported`
// (what the stack says the machine has) when that is positive.
int availableCores(int reported);

// H.264 over Debian's OpenH264 library, loaded at run time (the copy inside
// the WebRTC archive lacks most of its assembly), with the stream format the
// stack's own encoder produces. `format` is the negotiated one (its
// packetization mode decides the slicing); `tuning` replaces the host's
// choice (openH264Tuning) when given. Null when the library is missing
// or of another version: the stack's own encoder is used then.
std::unique_ptr<webrtc::VideoEncoder> createOpenH264Encoder(const webrtc::SdpVideoFormat& format,
                                                            std::optional<OpenH264Tuning> tuning = {});

// An encoder started ahead of the stack's InitEncode (warmOpenH264Encoder);
// the one not taken is freed when this goes.
class OpenH264Warmup;

// Starts, on a thread of its own, the encoder that createOpenH264Encoder
// (format) would start in InitEncode(codec, settings), and codes `picture`
// (of the codec's size) with it, thrown away: starting one at 1920x1080
// writes some 45 MB of new memory, which took 130-210 ms on a loaded
// machine, and its first pictures write more. The first InitEncode after
// that in this process that would start the same encoder takes this one
// instead, without waiting for it: one still starting or coding a picture is
// handed over once that is done, before the first frame is encoded; a
// different start bitrate is set as SetRates sets one. An encoder nobody
// took is freed when the handle goes, when an InitEncode starts one without
// it, or `keep` after it is ready. Null when the library is missing or the
// settings are refused.
std::shared_ptr<OpenH264Warmup> warmOpenH264Encoder(
    const webrtc::SdpVideoFormat& format, const webrtc::VideoCodec& codec,
    const webrtc::VideoEncoder::Settings& settings, rtc::scoped_refptr<webrtc::I420BufferInterface> picture,
    std::chrono::milliseconds keep = std::chrono::seconds(10));

// At quit: frees every encoder started ahead that is not taken yet and waits
// for their threads, which end with the step they are in (a start or a
// picture). A program that ends without it waits for them as its statics go.
void finishOpenH264Warmups();

// For tests: the OpenH264 encoders this process started so far, those that
// exist now, those started ahead that are ready for an InitEncode, and those
// started ahead that are kept for one (neither taken nor dropped, ready or
// not).
struct OpenH264Count {
  int started = 0;
  int alive = 0;
  int readyAhead = 0;
  int keptAhead = 0;
};
OpenH264Count openH264Count();

}  // namespace qm
