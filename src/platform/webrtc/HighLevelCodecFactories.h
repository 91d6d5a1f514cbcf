#pragma once

// The video codec factories handed to the peer-connection factory. Each wraps
// the stack's built-in factory (H.264, VP8, VP9) and adds the application's
// AV1; every listed format passes through highLevelCodecInfo (H.264 announced
// at level 5.2). Create calls receive the negotiated format as it is; VP9
// encoders come wrapped (wrapScreenshareVp9), H.264 encoders are the
// application's own over the system's OpenH264 (createOpenH264Encoder) when
// that library is there.

#include "core/CodecPreferences.h"

#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>

#include <memory>
#include <vector>

namespace qm {

CodecDescription toCodecDescription(const webrtc::SdpVideoFormat& format);
webrtc::SdpVideoFormat highLevelFormat(const webrtc::SdpVideoFormat& format);

// The stack's VP9 encoder runs a screen stream at no more than 5 frames a
// second (its screen-sharing base layer); this wrapper gives every layer the
// stream's own maximum frame rate. Everything else passes through.
std::unique_ptr<webrtc::VideoEncoder> wrapScreenshareVp9(std::unique_ptr<webrtc::VideoEncoder> encoder);

class HighLevelEncoderFactory final : public webrtc::VideoEncoderFactory {
 public:
  HighLevelEncoderFactory();
  ~HighLevelEncoderFactory() override;
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::unique_ptr<webrtc::VideoEncoderFactory> inner_;
};

class HighLevelDecoderFactory final : public webrtc::VideoDecoderFactory {
 public:
  HighLevelDecoderFactory();
  ~HighLevelDecoderFactory() override;
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override;

 private:
  std::unique_ptr<webrtc::VideoDecoderFactory> inner_;
};

}  // namespace qm
