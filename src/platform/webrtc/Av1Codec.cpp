/*
 * Encodes I420 video frames to AV1 with libaom and decodes AV1 back to I420 with dav1d, behind
 * WebRTC's encoder and decoder interfaces. On each side a setup call opens the library context, a
 * callback is registered, and every later call pushes one input through and hands the results to
 * that callback before returning. Without an open context or a callback, the encode and decode
 * calls answer "uninitialized". Releasing closes the context but keeps the callback, so the same
 * object can be set up again.
 */
#include "platform/webrtc/Av1Codec.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <api/video/encoded_image.h>
#include <api/video/video_frame.h>
#include <common_video/include/video_frame_buffer.h>
#include <dav1d/dav1d.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qm {
namespace {

constexpr int kRtpClockHz = 90000;

// One libaom context plus the settings needed to reopen it. Core count, frame rate and bitrate
// live outside the context, so a reopening in the middle of a stream continues with the latest
// rates.
class Av1Encoder final : public webrtc::VideoEncoder {
 public:
  ~Av1Encoder() override { Release(); }

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    Release();
    if (!codec || codec->width < 1 || codec->height < 1) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    cores_ = settings.number_of_cores;
    // These are stored before open(), which builds the configuration from them. Zero means unset:
    // a codec with no rates starts at 30 fps and 1000 kbps.
    frameRate_ = codec->maxFramerate > 0 ? codec->maxFramerate : 30;
    bitrateKbps_ = codec->startBitrate > 0 ? codec->startBitrate : 1000;
    return open(codec->width, codec->height);
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // May be called repeatedly: open_ guards the destroy, so a context that was never opened or is
  // already closed is left alone.
  int32_t Release() override {
    if (open_) aom_codec_destroy(&ctx_);
    open_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& rates) override {
    if (rates.framerate_fps > 0) frameRate_ = rates.framerate_fps;
    const uint32_t kbps = rates.bitrate.get_sum_kbps();
    // A total of zero keeps the previous target instead of configuring the encoder with no
    // bitrate. The frame rate above is kept even while closed.
    if (!open_ || kbps == 0) return;
    bitrateKbps_ = kbps;
    cfg_.rc_target_bitrate = kbps;
    aom_codec_enc_config_set(&ctx_, &cfg_);
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    if (!open_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    auto buffer = frame.video_frame_buffer()->ToI420();
    if (!buffer) return WEBRTC_VIDEO_CODEC_ERROR;
    // One key request among the listed frame types is enough to force a key frame.
    bool key = types && std::count(types->begin(), types->end(), webrtc::VideoFrameType::kVideoFrameKey);
    if (int(cfg_.g_w) != buffer->width() || int(cfg_.g_h) != buffer->height()) {
      // The stream changed size without a new InitEncode: start over at the new size.
      Release();
      if (open(buffer->width(), buffer->height()) != WEBRTC_VIDEO_CODEC_OK) return WEBRTC_VIDEO_CODEC_ERROR;
      // The new context has no reference frames, so the receiver must get a key frame here.
      key = true;
    }

    aom_image_t image;
    // Wraps without copying. aom_img_wrap derives the chroma planes as if they followed luma in
    // one block; the buffer's planes may lie apart and have their own strides, so all are set
    // explicitly below.
    aom_img_wrap(&image, AOM_IMG_FMT_I420, buffer->width(), buffer->height(), 1,
                 const_cast<uint8_t*>(buffer->DataY()));
    image.planes[AOM_PLANE_Y] = const_cast<uint8_t*>(buffer->DataY());
    image.planes[AOM_PLANE_U] = const_cast<uint8_t*>(buffer->DataU());
    image.planes[AOM_PLANE_V] = const_cast<uint8_t*>(buffer->DataV());
    image.stride[AOM_PLANE_Y] = buffer->StrideY();
    image.stride[AOM_PLANE_U] = buffer->StrideU();
    image.stride[AOM_PLANE_V] = buffer->StrideV();

    // Presentation time in RTP clock units, unwrapped across the 32-bit wrap.
    if (haveTimestamp_) pts_ += uint32_t(frame.timestamp() - lastTimestamp_);
    lastTimestamp_ = frame.timestamp();
    haveTimestamp_ = true;
    // In the same 1/90000 s units as pts_: 30 fps gives 3000. Rates below 1 fps count as 1, giving
    // at most 90000, and the outer max keeps the duration from reaching zero.
    const unsigned long duration = std::max(1, int(kRtpClockHz / std::max(1.0, frameRate_)));
    if (aom_codec_encode(&ctx_, &image, pts_, duration, key ? AOM_EFLAG_FORCE_KF : 0) != AOM_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;

    encoded_.clear();
    bool isKey = false;
    aom_codec_iter_t iter = nullptr;
    // One frame may come out in several packets; they are joined in order into one payload. Other
    // packet kinds, such as statistics, are skipped.
    while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&ctx_, &iter)) {
      if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const uint8_t*>(packet->data.frame.buf);
      encoded_.insert(encoded_.end(), data, data + packet->data.frame.sz);
      isKey |= (packet->data.frame.flags & AOM_FRAME_IS_KEY) != 0;
    }
    if (encoded_.empty()) return WEBRTC_VIDEO_CODEC_OK;  // the rate controller dropped the frame

    webrtc::EncodedImage image_out;
    // Create() copies the bytes, so encoded_ can be refilled for the next frame while the image is
    // still in use.
    image_out.SetEncodedData(webrtc::EncodedImageBuffer::Create(encoded_.data(), encoded_.size()));
    image_out._encodedWidth = buffer->width();
    image_out._encodedHeight = buffer->height();
    image_out.SetTimestamp(frame.timestamp());
    image_out.capture_time_ms_ = frame.render_time_ms();
    image_out._frameType = isKey ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    int qp = -1;
    // Reports the quantizer on the 0..255 scale, the one the thresholds in GetEncoderInfo() use.
    // It stays -1 if the call fails.
    aom_codec_control(&ctx_, AOME_GET_LAST_QUANTIZER, &qp);
    image_out.qp_ = qp;
    webrtc::CodecSpecificInfo info;
    info.codecType = webrtc::kVideoCodecAV1;
    callback_->OnEncodedImage(image_out, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "libaom";
    info.supports_native_handle = false;
    info.is_hardware_accelerated = false;
    info.scaling_settings = ScalingSettings(145, 205);  // qindex thresholds (0..255)
    return info;
  }

 private:
  int open(int width, int height) {
    if (aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg_, AOM_USAGE_REALTIME) != AOM_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    cfg_.g_w = width;
    cfg_.g_h = height;
    cfg_.g_timebase = {1, kRtpClockHz};
    // From 1280x720 pixels up, as many as 8 threads; below that, 4. With 16 cores, 1920x1080 gets
    // 8 and 640x480 gets 4; a core count of 0 becomes 1.
    cfg_.g_threads = std::clamp(cores_, 1, width * height >= 1280 * 720 ? 8 : 4);
    cfg_.g_lag_in_frames = 0;  // no look-ahead: every frame comes out at once
    cfg_.g_error_resilient = 0;
    cfg_.rc_end_usage = AOM_CBR;
    cfg_.rc_target_bitrate = bitrateKbps_;
    // These limits are on libaom's 0..63 scale, not the 0..255 scale of the reported quantizer.
    cfg_.rc_min_quantizer = 10;
    cfg_.rc_max_quantizer = 56;
    cfg_.rc_undershoot_pct = 50;
    cfg_.rc_overshoot_pct = 50;
    // Buffer sizes are in milliseconds of data at the target bitrate: at 1000 kbps, 1000 means
    // 1000 kbit.
    cfg_.rc_buf_sz = 1000;
    cfg_.rc_buf_initial_sz = 600;
    cfg_.rc_buf_optimal_sz = 600;
    cfg_.kf_mode = AOM_KF_DISABLED;  // key frames only when the receiver asks (PLI/FIR)
    if (aom_codec_enc_init(&ctx_, aom_codec_av1_cx(), &cfg_, 0) != AOM_CODEC_OK) return WEBRTC_VIDEO_CODEC_ERROR;
    // Set only after a successful init, so Release() never destroys an uninitialised context. The
    // controls below need the initialised context.
    open_ = true;
    aom_codec_control(&ctx_, AOME_SET_CPUUSED, 10);
    aom_codec_control(&ctx_, AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN);
    aom_codec_control(&ctx_, AV1E_SET_ROW_MT, 1);
    aom_codec_control(&ctx_, AV1E_SET_AQ_MODE, 3);
    aom_codec_control(&ctx_, AV1E_SET_COEFF_COST_UPD_FREQ, 3);
    aom_codec_control(&ctx_, AV1E_SET_MODE_COST_UPD_FREQ, 3);
    aom_codec_control(&ctx_, AV1E_SET_MV_COST_UPD_FREQ, 3);
    // Restarts the timeline: the first frame only records its timestamp and is encoded at 0.
    haveTimestamp_ = false;
    pts_ = 0;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  aom_codec_ctx_t ctx_{};
  aom_codec_enc_cfg_t cfg_{};
  bool open_ = false;
  int cores_ = 1;
  double frameRate_ = 30;
  uint32_t bitrateKbps_ = 1000;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  // Advances by the 32-bit difference of RTP timestamps, so a wrap does no harm: from 4294966296
  // to 2000 is a step of 3000.
  int64_t pts_ = 0;
  uint32_t lastTimestamp_ = 0;
  bool haveTimestamp_ = false;
  std::vector<uint8_t> encoded_;
};

// One dav1d context. Pictures leave it by reference, not by copy, and each is released by whoever
// drops the frame last.
class Av1Decoder final : public webrtc::VideoDecoder {
 public:
  ~Av1Decoder() override { Release(); }

  bool Configure(const Settings& settings) override {
    Release();
    Dav1dSettings s;
    dav1d_default_settings(&s);
    // At least 2 threads even on one core, and at most 8 on larger machines.
    s.n_threads = std::clamp(settings.number_of_cores(), 2, 8);
    s.max_frame_delay = 1;  // one temporal unit in, one picture out: no added latency
    return dav1d_open(&ctx_, &s) == 0;
  }

  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (ctx_) dav1d_close(&ctx_);
    ctx_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Decode(const webrtc::EncodedImage& input, bool, int64_t) override {
    if (!ctx_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (input.size() == 0) return WEBRTC_VIDEO_CODEC_ERROR;
    Dav1dData data{};
    uint8_t* target = dav1d_data_create(&data, input.size());
    if (!target) return WEBRTC_VIDEO_CODEC_MEMORY;
    // dav1d may hold on to its input after the call, so it gets its own reference-counted copy.
    std::memcpy(target, input.data(), input.size());
    // Feed the whole temporal unit, taking pictures out whenever dav1d wants room.
    for (int round = 0; round < 16; ++round) {
      // EAGAIN means dav1d takes no more until pictures are fetched; the data stays ours and is
      // offered again next round. The limit of 16 rounds keeps a stalled decoder from looping
      // forever.
      const int sent = dav1d_send_data(ctx_, &data);
      if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
        dav1d_data_unref(&data);
        return WEBRTC_VIDEO_CODEC_ERROR;
      }
      if (deliverPictures(input.Timestamp()) != WEBRTC_VIDEO_CODEC_OK) {
        dav1d_data_unref(&data);
        return WEBRTC_VIDEO_CODEC_ERROR;
      }
      if (data.sz == 0) break;
    }
    // Read before the unref, which clears the struct and its size.
    const bool leftOver = data.sz > 0;
    dav1d_data_unref(&data);
    return leftOver ? WEBRTC_VIDEO_CODEC_ERROR : WEBRTC_VIDEO_CODEC_OK;
  }

  DecoderInfo GetDecoderInfo() const override {
    DecoderInfo info;
    info.implementation_name = "dav1d";
    info.is_hardware_accelerated = false;
    return info;
  }
  const char* ImplementationName() const override { return "dav1d"; }

 private:
  // Fetches pictures until dav1d answers EAGAIN, which is the normal end. Every picture from one
  // input carries that input's RTP timestamp.
  int32_t deliverPictures(uint32_t rtpTimestamp) {
    for (;;) {
      // On the heap because the frame may outlive this call; the release callback below then owns
      // it.
      auto* picture = new Dav1dPicture{};
      const int got = dav1d_get_picture(ctx_, picture);
      if (got < 0) {
        delete picture;
        return got == DAV1D_ERR(EAGAIN) ? WEBRTC_VIDEO_CODEC_OK : WEBRTC_VIDEO_CODEC_ERROR;
      }
      // The I420 wrapper expects 8-bit samples with both chroma planes at half size, so other
      // formats are rejected. dav1d keeps one stride for both chroma planes, hence stride[1] twice
      // below.
      if (picture->p.layout != DAV1D_PIXEL_LAYOUT_I420 || picture->p.bpc != 8) {
        dav1d_picture_unref(picture);
        delete picture;
        return WEBRTC_VIDEO_CODEC_ERROR;
      }
      absl::optional<uint8_t> qp;
      if (picture->frame_hdr) qp = uint8_t(std::min(255, int(picture->frame_hdr->quant.yac)));
      // The picture's planes go downstream as they are; the last user releases them.
      auto buffer = webrtc::WrapI420Buffer(
          picture->p.w, picture->p.h, static_cast<const uint8_t*>(picture->data[0]), int(picture->stride[0]),
          static_cast<const uint8_t*>(picture->data[1]), int(picture->stride[1]),
          static_cast<const uint8_t*>(picture->data[2]), int(picture->stride[1]), [picture] {
            dav1d_picture_unref(picture);
            delete picture;
          });
      auto frame =
          webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_rtp(rtpTimestamp).build();
      callback_->Decoded(frame, absl::nullopt, qp);
    }
  }

  Dav1dContext* ctx_ = nullptr;
  webrtc::DecodedImageCallback* callback_ = nullptr;
};

}  // namespace

// The returned codec is idle until InitEncode() succeeds and a callback is registered; the decoder
// likewise needs Configure() and its callback.
std::unique_ptr<webrtc::VideoEncoder> createAv1Encoder() { return std::make_unique<Av1Encoder>(); }
std::unique_ptr<webrtc::VideoDecoder> createAv1Decoder() { return std::make_unique<Av1Decoder>(); }

}  // namespace qm
