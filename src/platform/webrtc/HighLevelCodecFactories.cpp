/*
 * Lists the codecs offered to the stack and makes an encoder or decoder for the one chosen. Both
 * factories take the built-in list, add AV1 when it is missing and rewrite each entry's parameters
 * through highLevelFormat. On creation the format's name picks the route: AV1 goes to the
 * application's own codec, H.264 encoding to OpenH264 with the built-in encoder as fallback, and
 * the rest to the built-in factory, whose VP9 encoders come back wrapped.
 */
#include "platform/webrtc/HighLevelCodecFactories.h"

#include "core/StageTrace.h"
#include "platform/webrtc/Av1Codec.h"
#include "platform/webrtc/OpenH264Encoder.h"

#include <absl/strings/match.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>

namespace qm {
namespace {

// VP9 in screen-sharing mode caps its base layer at 5 frames a second, which
// is all a single-layer screen stream has. Lift every layer to the stream's
// frame rate; the bitrate and the frame-rate limits of the sender still apply.
class ScreenshareVp9Encoder final : public webrtc::VideoEncoder {
 public:
  explicit ScreenshareVp9Encoder(std::unique_ptr<webrtc::VideoEncoder> inner) : inner_(std::move(inner)) {}
  void SetFecControllerOverride(webrtc::FecControllerOverride* o) override {
    inner_->SetFecControllerOverride(o);
  }
  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    // A null codec goes through as well, so the inner encoder picks the error code.
    if (!codec || codec->mode != webrtc::VideoCodecMode::kScreensharing)
      return inner_->InitEncode(codec, settings);
    // The caller's codec is const, so a copy is changed. It lives only until this call returns:
    // the inner encoder must not keep the pointer.
    webrtc::VideoCodec lifted = *codec;
    // Layers are only ever raised: with a stream maximum of 30, a layer at 5 becomes 30 and one at
    // 60 stays at 60.
    for (auto& layer : lifted.spatialLayers)
      layer.maxFramerate = std::max(layer.maxFramerate, float(codec->maxFramerate));
    return inner_->InitEncode(&lifted, settings);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* c) override {
    return inner_->RegisterEncodeCompleteCallback(c);
  }
  int32_t Release() override { return inner_->Release(); }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    return inner_->Encode(frame, types);
  }
  void SetRates(const RateControlParameters& parameters) override { inner_->SetRates(parameters); }
  // The base class has empty defaults for these feedback calls, so one left out here would still
  // compile but never reach the inner encoder.
  void OnPacketLossRateUpdate(float rate) override { inner_->OnPacketLossRateUpdate(rate); }
  void OnRttUpdate(int64_t rtt) override { inner_->OnRttUpdate(rtt); }
  void OnLossNotification(const LossNotification& n) override { inner_->OnLossNotification(n); }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

 private:
  std::unique_ptr<webrtc::VideoEncoder> inner_;
};

std::vector<webrtc::SdpVideoFormat> withAv1(std::vector<webrtc::SdpVideoFormat> formats) {
  bool has = false;
  for (const auto& f : formats) has |= absl::EqualsIgnoreCase(f.name, kAv1CodecName);
  // Added at the end, so the built-in formats keep their order ahead of it.
  if (!has) formats.emplace_back(kAv1CodecName);
  std::vector<webrtc::SdpVideoFormat> out;
  out.reserve(formats.size());
  for (const auto& f : formats) out.push_back(highLevelFormat(f));
  return out;
}

}  // namespace

// The encoder must not be null, as the wrapper calls it without a check.
std::unique_ptr<webrtc::VideoEncoder> wrapScreenshareVp9(std::unique_ptr<webrtc::VideoEncoder> encoder) {
  return std::make_unique<ScreenshareVp9Encoder>(std::move(encoder));
}

CodecDescription toCodecDescription(const webrtc::SdpVideoFormat& format) {
  return CodecDescription{format.name, format.parameters};
}

webrtc::SdpVideoFormat highLevelFormat(const webrtc::SdpVideoFormat& format) {
  CodecDescription rewritten = highLevelCodecInfo(toCodecDescription(format));
  // Only the parameters are taken from the rewritten description; the name and scalability modes
  // come from the original, as toCodecDescription does not pass the modes on.
  if (rewritten.parameters == format.parameters) return format;
  return webrtc::SdpVideoFormat(format.name, rewritten.parameters, format.scalability_modes);
}

HighLevelEncoderFactory::HighLevelEncoderFactory() : inner_(webrtc::CreateBuiltinVideoEncoderFactory()) {}
HighLevelEncoderFactory::~HighLevelEncoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> HighLevelEncoderFactory::GetSupportedFormats() const {
  return withAv1(inner_->GetSupportedFormats());
}

std::unique_ptr<webrtc::VideoEncoder> HighLevelEncoderFactory::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  // Marked before the choice, so also when no encoder results.
  stageTrace::mark(stageTrace::kHostEncoderCreated);
  if (absl::EqualsIgnoreCase(format.name, kAv1CodecName)) return createAv1Encoder();
  // Null when the system's library did not load or its version differs; the built-in factory then
  // gets the same format.
  if (absl::EqualsIgnoreCase(format.name, "H264"))
    if (auto encoder = createOpenH264Encoder(format)) return encoder;
  auto encoder = inner_->CreateVideoEncoder(format);
  // The built-in factory may return null, which has to reach the caller as null and not inside a
  // wrapper.
  if (encoder && absl::EqualsIgnoreCase(format.name, "VP9")) return wrapScreenshareVp9(std::move(encoder));
  return encoder;
}

HighLevelDecoderFactory::HighLevelDecoderFactory() : inner_(webrtc::CreateBuiltinVideoDecoderFactory()) {}
HighLevelDecoderFactory::~HighLevelDecoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> HighLevelDecoderFactory::GetSupportedFormats() const {
  return withAv1(inner_->GetSupportedFormats());
}

std::unique_ptr<webrtc::VideoDecoder> HighLevelDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  // AV1 is the only special case here: H.264 and VP9 decoders come from the built-in factory
  // unwrapped.
  if (absl::EqualsIgnoreCase(format.name, kAv1CodecName)) return createAv1Decoder();
  return inner_->CreateVideoDecoder(format);
}

}  // namespace qm
