#include "platform/webrtc/HighLevelCodecFactories.h"

#include "platform/webrtc/Av1Codec.h"

#include <absl/strings/match.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>

namespace qm {
namespace {

std::vector<webrtc::SdpVideoFormat> withAv1(std::vector<webrtc::SdpVideoFormat> formats) {
  bool has = false;
  for (const auto& f : formats) has |= absl::EqualsIgnoreCase(f.name, kAv1CodecName);
  if (!has) formats.emplace_back(kAv1CodecName);
  std::vector<webrtc::SdpVideoFormat> out;
  out.reserve(formats.size());
  for (const auto& f : formats) out.push_back(highLevelFormat(f));
  return out;
}

}  // namespace

CodecDescription toCodecDescription(const webrtc::SdpVideoFormat& format) {
  return CodecDescription{format.name, format.parameters};
}

webrtc::SdpVideoFormat highLevelFormat(const webrtc::SdpVideoFormat& format) {
  CodecDescription rewritten = highLevelCodecInfo(toCodecDescription(format));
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
  if (absl::EqualsIgnoreCase(format.name, kAv1CodecName)) return createAv1Encoder();
  return inner_->CreateVideoEncoder(format);
}

HighLevelDecoderFactory::HighLevelDecoderFactory() : inner_(webrtc::CreateBuiltinVideoDecoderFactory()) {}
HighLevelDecoderFactory::~HighLevelDecoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> HighLevelDecoderFactory::GetSupportedFormats() const {
  return withAv1(inner_->GetSupportedFormats());
}

std::unique_ptr<webrtc::VideoDecoder> HighLevelDecoderFactory::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  if (absl::EqualsIgnoreCase(format.name, kAv1CodecName)) return createAv1Decoder();
  return inner_->CreateVideoDecoder(format);
}

}  // namespace qm
