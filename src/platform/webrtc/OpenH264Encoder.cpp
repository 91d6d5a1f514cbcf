#include "platform/webrtc/OpenH264Encoder.h"

#include "core/Log.h"
#include "core/StageTrace.h"

#include <api/video/encoded_image.h>
#include <api/video/video_frame.h>
#include <common_video/h264/h264_bitstream_parser.h>
#include <modules/video_coding/codecs/h264/include/h264_globals.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/platform_thread.h>
// Debian's OpenH264 headers: the ABI of the library loaded below, not the
// older copy inside the WebRTC archive.
#include <wels/codec_api.h>
#include <wels/codec_ver.h>

#include <QString>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

// The quantiser thresholds at which the stack would scale the picture (as
// its own H.264 encoder reports them).
constexpr int kLowQp = 24, kHighQp = 37;
constexpr int kMaxThreads = 8, kMaxSlices = 16;

// Debian's OpenH264, loaded once for the life of the process. The WebRTC
// archive carries a copy of its own, built without most of the assembly
// that makes OpenH264 fast (a 1080p screen frame took three times as long),
// so the host loads the system's library by name and uses only the
// functions it looks up there; nothing else in the process sees it.
struct OpenH264Library {
  int (*create)(ISVCEncoder**) = nullptr;
  void (*destroy)(ISVCEncoder*) = nullptr;

  static const OpenH264Library* get() {
    static std::once_flag once;
    static OpenH264Library library;
    static bool loaded = false;
    std::call_once(once, [] { loaded = library.load(); });
    return loaded ? &library : nullptr;
  }

 private:
  bool load() {
    void* handle = dlopen("libopenh264.so.7", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      log::rtc(QStringLiteral("OpenH264 library not found; using the built-in H.264 encoder"));
      return false;
    }
    auto version = reinterpret_cast<void (*)(OpenH264Version*)>(dlsym(handle, "WelsGetCodecVersionEx"));
    create = reinterpret_cast<int (*)(ISVCEncoder**)>(dlsym(handle, "WelsCreateSVCEncoder"));
    destroy = reinterpret_cast<void (*)(ISVCEncoder*)>(dlsym(handle, "WelsDestroySVCEncoder"));
    OpenH264Version v{};
    if (version) version(&v);
    // The structures passed in are those of the headers built against.
    if (!create || !destroy || !version || v.uMajor != OPENH264_MAJOR || v.uMinor != OPENH264_MINOR) {
      log::rtc(QStringLiteral("OpenH264 library %1.%2 does not match; using the built-in H.264 encoder")
                   .arg(v.uMajor)
                   .arg(v.uMinor));
      dlclose(handle);  // nothing of it was used
      return false;
    }
    return true;  // kept loaded: encoders may live until the process ends
  }
};

std::atomic<int> encodersStarted{0}, encodersAlive{0};

webrtc::H264PacketizationMode packetizationOf(const webrtc::SdpVideoFormat& format) {
  auto it = format.parameters.find("packetization-mode");
  return it != format.parameters.end() && it->second == "1" ? webrtc::H264PacketizationMode::NonInterleaved
                                                            : webrtc::H264PacketizationMode::SingleNalUnit;
}

// Everything an encoder is started with.
struct Setup {
  int width = 0;
  int height = 0;
  uint32_t targetBps = 0;
  float frameRate = 0;
  bool frameDrop = false;
  uint32_t intraPeriod = 0;
  OpenH264Tuning tuning;
  webrtc::H264PacketizationMode packetization = webrtc::H264PacketizationMode::NonInterleaved;
  size_t maxPayload = 0;  // single NAL unit mode only

  // The same encoder but perhaps for the target bitrate, which OpenH264
  // checks when it starts and reads first when it codes a frame under rate
  // control; until then setting it (setBitrate) is the same as starting
  // with it.
  bool sameButBitrate(const Setup& o) const {
    return width == o.width && height == o.height && frameRate == o.frameRate && frameDrop == o.frameDrop &&
           intraPeriod == o.intraPeriod && tuning == o.tuning && packetization == o.packetization &&
           maxPayload == o.maxPayload;
  }
};

constexpr RC_MODES kRateControl = RC_BITRATE_MODE;

void setBitrate(ISVCEncoder* encoder, uint32_t bps) {
  SBitrateInfo target{};
  target.iLayer = SPATIAL_LAYER_ALL;
  target.iBitrate = int(std::min<uint32_t>(bps, INT32_MAX));
  encoder->SetOption(ENCODER_OPTION_BITRATE, &target);
}

// A started encoder, or null (the caller says so).
ISVCEncoder* startEncoder(const OpenH264Library& library, const Setup& s) {
  ISVCEncoder* encoder = nullptr;
  if (library.create(&encoder) != 0 || !encoder) return nullptr;
  ++encodersStarted;
  ++encodersAlive;
  const OpenH264Tuning& t = s.tuning;
  SEncParamExt p;
  encoder->GetDefaultParams(&p);
  // A screencast too is coded in camera mode unless asked (OpenH264Tuning).
  p.iUsageType = t.screenContentTools ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = s.width;
  p.iPicHeight = s.height;
  p.iTargetBitrate = int(std::min<uint32_t>(s.targetBps, INT32_MAX));
  // The stack's maximum is no ceiling OpenH264 should enforce itself.
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = kRateControl;
  p.fMaxFrameRate = s.frameRate;
  p.bEnableFrameSkip = s.frameDrop;
  p.uiIntraPeriod = s.intraPeriod;
  // The same SPS/PPS ids on every key frame, so decoders need not reset.
  p.eSpsPpsIdStrategy = SPS_LISTING;
  p.uiMaxNalSize = 0;
  p.iMultipleThreadIdc = (unsigned short)std::clamp(t.threads, 1, kMaxThreads);
  p.bUseLoadBalancing = t.loadBalancing;
  p.iComplexityMode = ECOMPLEXITY_MODE(std::clamp(t.complexity, int(LOW_COMPLEXITY), int(HIGH_COMPLEXITY)));
  p.iLoopFilterDisableIdc = std::clamp(t.deblocking, 0, 2);
  p.bEnableBackgroundDetection = t.backgroundDetection;
  p.bEnableAdaptiveQuant = t.adaptiveQuant;
  p.bEnableSceneChangeDetect = t.sceneChangeDetection;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = s.width;
  layer.iVideoHeight = s.height;
  layer.fFrameRate = s.frameRate;
  layer.iSpatialBitrate = p.iTargetBitrate;
  layer.iMaxSpatialBitrate = p.iMaxBitrate;
  if (s.packetization == webrtc::H264PacketizationMode::NonInterleaved) {
    // Packets are cut from the slices by the packetiser.
    layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    layer.sSliceArgument.uiSliceNum = unsigned(std::clamp(t.slices, 1, kMaxSlices));
  } else {
    // Each NAL unit must fit one packet.
    layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    layer.sSliceArgument.uiSliceSizeConstraint = unsigned(s.maxPayload);
    p.uiMaxNalSize = unsigned(s.maxPayload);
  }
  if (encoder->InitializeExt(&p) != cmResultSuccess) {
    library.destroy(encoder);
    --encodersAlive;
    return nullptr;
  }
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return encoder;
}

void stopEncoder(const OpenH264Library& library, ISVCEncoder* encoder) {
  encoder->Uninitialize();
  library.destroy(encoder);
  --encodersAlive;
}

SSourcePicture sourcePicture(const webrtc::I420BufferInterface& buffer, int64_t timestampMs) {
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = buffer.width();
  picture.iPicHeight = buffer.height();
  picture.uiTimeStamp = timestampMs;
  picture.iStride[0] = buffer.StrideY();
  picture.iStride[1] = buffer.StrideU();
  picture.iStride[2] = buffer.StrideV();
  picture.pData[0] = const_cast<uint8_t*>(buffer.DataY());
  picture.pData[1] = const_cast<uint8_t*>(buffer.DataU());
  picture.pData[2] = const_cast<uint8_t*>(buffer.DataV());
  return picture;
}

void logNotStarted(const Setup& s) {
  log::rtc(QStringLiteral("H.264 encoder could not start at %1x%2").arg(s.width).arg(s.height));
}

// An encoder started ahead (warmOpenH264Encoder), on a thread of its own that
// starts it, codes the throwaway pictures and keeps it for an InitEncode.
struct WarmEncoder {
  enum class Step { starting, coding, ready, gone };
  Setup setup;
  Step step = Step::starting;
  ISVCEncoder* encoder = nullptr;  // while ready
  // An InitEncode takes it once the step under way is done.
  bool claimed = false;
  // Nobody will take it: freed once the step under way is done, and from
  // then on its thread touches nothing of the program's (no log line), as
  // the program may be ending.
  bool dropped = false;
  bool done = false;  // its thread has nothing left to do
  rtc::PlatformThread thread;
};

// Every encoder started ahead whose thread was not joined yet. Never
// destroyed: a thread may still end after everything else.
struct WarmEncoders {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<WarmEncoder>> all;

  static WarmEncoders& get() {
    static auto* warm = new WarmEncoders;
    return *warm;
  }

  // For InitEncode, which starts an encoder for `s`: the one started ahead
  // for it when that is ready; when it is still starting or coding a
  // throwaway picture, a claim on it instead, which collect() turns into the
  // encoder once that is done, so that InitEncode itself never waits. Every
  // other one that nobody claimed is freed: the host streams one session at
  // a time, and the stack starts its encoder without them.
  struct Claim {
    ISVCEncoder* encoder = nullptr;
    std::shared_ptr<WarmEncoder> pending;
  };
  Claim claim(const Setup& s) {
    std::lock_guard lock(mutex);
    std::shared_ptr<WarmEncoder> match;
    for (const auto& w : all) {
      if (w->step == WarmEncoder::Step::gone || w->dropped || w->claimed) continue;
      if (!match && w->setup.sameButBitrate(s))
        match = w;
      else
        w->dropped = true;
    }
    changed.notify_all();
    if (!match) return {};
    if (match->step == WarmEncoder::Step::ready) return {std::exchange(match->encoder, nullptr), nullptr};
    match->claimed = true;
    return {nullptr, match};
  }

  // The claimed encoder, once the step under way is done (waited for);
  // null when it could not start or was freed at quit.
  ISVCEncoder* collect(const std::shared_ptr<WarmEncoder>& w) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return w->dropped || w->step == WarmEncoder::Step::ready || w->step == WarmEncoder::Step::gone;
    });
    w->claimed = false;
    ISVCEncoder* encoder = w->dropped ? nullptr : std::exchange(w->encoder, nullptr);
    changed.notify_all();
    return encoder;
  }

  // Nobody will take `w`, unless an InitEncode claimed it (`claimed`: the
  // claim itself is given up).
  void drop(const std::shared_ptr<WarmEncoder>& w, bool claimed = false) {
    std::lock_guard lock(mutex);
    if (w->claimed && !claimed) return;
    w->claimed = false;
    w->dropped = true;
    changed.notify_all();
  }

  // The threads to join: those that have ended, or (`every`, at quit) all,
  // each of them dropped first.
  std::vector<rtc::PlatformThread> takeThreads(bool every) {
    std::lock_guard lock(mutex);
    std::vector<rtc::PlatformThread> threads;
    for (const auto& w : all) {
      if (every) {
        w->dropped = true;
        w->claimed = false;
      }
      if (every || w->done) threads.push_back(std::move(w->thread));
    }
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& w) { return w->thread.empty(); }),
              all.end());
    changed.notify_all();
    return threads;
  }
};

// On a thread of its own: starts the encoder, codes `picture` with it and
// keeps it for a taker.
void warmUp(const OpenH264Library& library, std::shared_ptr<WarmEncoder> w,
            rtc::scoped_refptr<webrtc::I420BufferInterface> picture, std::chrono::milliseconds keep) {
  using Step = WarmEncoder::Step;
  const auto began = std::chrono::steady_clock::now();
  WarmEncoders& warm = WarmEncoders::get();
  ISVCEncoder* encoder = startEncoder(library, w->setup);
  std::unique_lock lock(warm.mutex);
  int coded = 0;
  // The picture only writes the memory the encoder works in; coded twice,
  // as the pre-processing takes a new source picture for each frame, unless
  // an InitEncode claimed the encoder already. Rate control is off meanwhile
  // so that it learns nothing from it: the first picture coded for the
  // viewer is rated as a new encoder's first one is.
  for (; encoder && coded < 2 && !w->claimed && !w->dropped; ++coded) {
    w->step = Step::coding;
    lock.unlock();
    int mode = RC_OFF_MODE;
    encoder->SetOption(ENCODER_OPTION_RC_MODE, &mode);
    SSourcePicture source = sourcePicture(*picture, 0);
    SFrameBSInfo info{};
    encoder->EncodeFrame(&source, &info);
    mode = kRateControl;
    encoder->SetOption(ENCODER_OPTION_RC_MODE, &mode);
    lock.lock();
  }
  if (!w->dropped) {
    if (!encoder)
      logNotStarted(w->setup);
    else
      log::rtc(
          QStringLiteral("H.264 encoder started ahead at %1x%2 in %3 ms, %4 pictures coded")
              .arg(w->setup.width)
              .arg(w->setup.height)
              .arg(
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
                  0, 'f', 1)
              .arg(coded));
  }
  picture = nullptr;
  w->step = Step::ready;
  w->encoder = encoder;
  warm.changed.notify_all();
  // Kept until taken or dropped, or until `keep` has passed without a claim.
  const auto until = std::chrono::steady_clock::now() + keep;
  while (w->encoder && !w->dropped) {
    if (w->claimed)
      warm.changed.wait(lock);
    else if (warm.changed.wait_until(lock, until) == std::cv_status::timeout && !w->claimed)
      break;
  }
  encoder = std::exchange(w->encoder, nullptr);  // null once taken
  if (encoder && !w->dropped) log::rtc(QStringLiteral("H.264 encoder started ahead was not used"));
  w->step = Step::gone;
  warm.changed.notify_all();
  lock.unlock();
  if (encoder) stopEncoder(library, encoder);
  lock.lock();
  w->done = true;
}

class OpenH264Encoder final : public webrtc::VideoEncoder {
 public:
  OpenH264Encoder(const OpenH264Library& library, webrtc::H264PacketizationMode packetization,
                  std::optional<OpenH264Tuning> tuning)
      : library_(library), packetization_(packetization), tuning_(tuning) {}
  ~OpenH264Encoder() override { Release(); }

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    Release();
    if (!configure(codec, settings)) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    return open(codec->width, codec->height);
  }

  // What InitEncode(codec, settings) would start; none for settings it refuses.
  std::optional<Setup> setupFor(const webrtc::VideoCodec& codec, const Settings& settings) {
    if (!configure(&codec, settings)) return std::nullopt;
    return setupAt(codec.width, codec.height);
  }

  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    if (encoder_) stopEncoder(library_, std::exchange(encoder_, nullptr));
    if (claim_) WarmEncoders::get().drop(std::exchange(claim_, nullptr), true);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& rates) override {
    if (!encoder_ && !claim_) return;
    if (rates.framerate_fps >= 1.0) frameRate_ = float(rates.framerate_fps);
    const uint32_t bps = rates.bitrate.get_sum_bps();
    if (bps == 0) {
      sending_ = false;  // paused: nothing is encoded until a bitrate comes back
      return;
    }
    if (!sending_) keyFrameRequested_ = true;  // the receiver missed everything since the pause
    sending_ = true;
    targetBps_ = bps;
    if (!encoder_) return;  // set on the claimed one when it comes (collectClaimed)
    setBitrate(encoder_, bps);
    encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &frameRate_);
  }

  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    if ((!encoder_ && !claim_) || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!sending_) return WEBRTC_VIDEO_CODEC_NO_OUTPUT;
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer = frame.video_frame_buffer()->ToI420();
    if (!buffer) return WEBRTC_VIDEO_CODEC_ERROR;
    bool key = keyFrameRequested_ ||
               (types && std::find(types->begin(), types->end(), webrtc::VideoFrameType::kVideoFrameKey) !=
                             types->end());
    if (buffer->width() != width_ || buffer->height() != height_) {
      // A new size without a new InitEncode: start over at that size.
      Release();
      if (open(buffer->width(), buffer->height()) != WEBRTC_VIDEO_CODEC_OK) return WEBRTC_VIDEO_CODEC_ERROR;
      key = true;
    }
    if (!collectClaimed()) return WEBRTC_VIDEO_CODEC_ERROR;

    SSourcePicture picture = sourcePicture(*buffer, frame.ntp_time_ms());
    if (key) {
      encoder_->ForceIntraFrame(true);
      keyFrameRequested_ = false;
    }
    SFrameBSInfo info{};
    const auto began = std::chrono::steady_clock::now();
    stageTrace::mark(stageTrace::kHostEncodeStart);
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) {
      log::rtc(QStringLiteral("H.264 encoding failed"));
      return WEBRTC_VIDEO_CODEC_ERROR;
    }

    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
      return WEBRTC_VIDEO_CODEC_OK;  // the rate controller dropped the frame

    // Every NAL unit of every layer, start codes included, in order.
    size_t size = 0;
    for (int l = 0; l < info.iLayerNum; ++l)
      for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n)
        size += size_t(info.sLayerInfo[l].pNalLengthInByte[n]);
    if (size == 0) return WEBRTC_VIDEO_CODEC_OK;
    stageTrace::mark(stageTrace::kHostFrameEncoded, size);
    auto data = webrtc::EncodedImageBuffer::Create(size);
    size_t at = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t layerSize = 0;
      for (int n = 0; n < layer.iNalCount; ++n) layerSize += size_t(layer.pNalLengthInByte[n]);
      std::memcpy(data->data() + at, layer.pBsBuf, layerSize);
      at += layerSize;
    }

    webrtc::EncodedImage image;
    image.SetEncodedData(data);
    image._encodedWidth = uint32_t(width_);
    image._encodedHeight = uint32_t(height_);
    image.SetTimestamp(frame.timestamp());
    image.capture_time_ms_ = frame.render_time_ms();
    image.SetColorSpace(frame.color_space());
    const bool idr = info.eFrameType == videoFrameTypeIDR;
    image._frameType = idr || info.eFrameType == videoFrameTypeI ? webrtc::VideoFrameType::kVideoFrameKey
                                                                 : webrtc::VideoFrameType::kVideoFrameDelta;
    parser_.ParseBitstream(rtc::ArrayView<const uint8_t>(data->data(), data->size()));
    image.qp_ = parser_.GetLastSliceQp().value_or(-1);

    webrtc::CodecSpecificInfo specific;
    specific.codecType = webrtc::kVideoCodecH264;
    specific.codecSpecific.H264.packetization_mode = packetization_;
    specific.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    specific.codecSpecific.H264.idr_frame = idr;
    specific.codecSpecific.H264.base_layer_sync = false;
    if (!reported_) {
      // The first picture of a session is a key frame, the slowest: how
      // long it took is part of every connection's wait.
      reported_ = true;
      log::rtc(
          QStringLiteral("H.264 encoder: first frame %1x%2, %3 bytes in %4 ms")
              .arg(width_)
              .arg(height_)
              .arg(data->size())
              .arg(
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
                  0, 'f', 1));
    }
    callback_->OnEncodedImage(image, &specific);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "OpenH264";
    info.supports_native_handle = false;
    info.is_hardware_accelerated = false;
    info.scaling_settings = ScalingSettings(kLowQp, kHighQp);
    info.preferred_pixel_formats = {webrtc::VideoFrameBuffer::Type::kI420};
    return info;
  }

 private:
  bool configure(const webrtc::VideoCodec* codec, const Settings& settings) {
    if (!codec || codec->codecType != webrtc::kVideoCodecH264 || codec->width < 1 || codec->height < 1 ||
        codec->maxFramerate == 0 || settings.number_of_cores < 1)
      return false;
    codec_ = *codec;
    cores_ = availableCores(settings.number_of_cores);
    maxPayload_ = settings.max_payload_size;
    targetBps_ = codec->startBitrate * 1000;
    frameRate_ = float(codec->maxFramerate);
    return true;
  }

  Setup setupAt(int width, int height) const {
    Setup s;
    s.width = width;
    s.height = height;
    s.targetBps = targetBps_;
    s.frameRate = frameRate_;
    s.frameDrop = codec_.GetFrameDropEnabled();
    s.intraPeriod = codec_.H264().keyFrameInterval;
    s.tuning = tuning_ ? *tuning_ : openH264Tuning(width, height, cores_);
    s.packetization = packetization_;
    if (packetization_ == webrtc::H264PacketizationMode::SingleNalUnit) s.maxPayload = maxPayload_;
    return s;
  }

  int open(int width, int height) {
    const Setup setup = setupAt(width, height);
    WarmEncoders::Claim claim = WarmEncoders::get().claim(setup);
    if ((encoder_ = claim.encoder)) {
      setBitrate(encoder_, setup.targetBps);
    } else if (claim.pending) {
      claim_ = std::move(claim.pending);
    } else if (!(encoder_ = startEncoder(library_, setup))) {
      logNotStarted(setup);
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    width_ = width;
    height_ = height;
    keyFrameRequested_ = true;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // The encoder started ahead that InitEncode claimed while it was starting
  // or coding a throwaway picture, once that is done, at the rates set
  // meanwhile; one of its own when that one is gone. Waited for here, where
  // the first frame needs it: only a link that is up before the warm-up's
  // step is done waits, and less than a new encoder's start would take.
  bool collectClaimed() {
    if (!claim_) return encoder_ != nullptr;
    if ((encoder_ = WarmEncoders::get().collect(std::exchange(claim_, nullptr)))) {
      setBitrate(encoder_, targetBps_);
      encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &frameRate_);
      return true;
    }
    const Setup setup = setupAt(width_, height_);
    if (!(encoder_ = startEncoder(library_, setup))) logNotStarted(setup);
    return encoder_ != nullptr;
  }

  const OpenH264Library& library_;
  const webrtc::H264PacketizationMode packetization_;
  const std::optional<OpenH264Tuning> tuning_;
  webrtc::VideoCodec codec_{};
  ISVCEncoder* encoder_ = nullptr;
  std::shared_ptr<WarmEncoder> claim_;  // instead of encoder_ until collected
  webrtc::EncodedImageCallback* callback_ = nullptr;
  webrtc::H264BitstreamParser parser_;
  int cores_ = 1;
  size_t maxPayload_ = 1200;
  uint32_t targetBps_ = 0;
  float frameRate_ = 30;
  int width_ = 0;
  int height_ = 0;
  bool sending_ = true;
  bool keyFrameRequested_ = true;
  bool reported_ = false;
};

}  // namespace

OpenH264Tuning openH264Tuning(int width, int height, int cores) {
  // Chosen from bench/EncoderBench.cpp's sweep (figures in bench/README.md).
  // A picture is cut into even slices of about half a million pixels, one
  // thread each: at 1920x1080 four threads code a frame in less wall time
  // than one thread and than x264, for less CPU than x264. Only half the
  // cores are taken, so that capture, the stack's own threads and the
  // desktop's programs leave each slice a core: a frame waits for its
  // slowest slice. OpenH264's load balancing, which moves the slices'
  // borders from frame to frame, gained nothing measurable. The deblocking
  // filter smooths the sharp edges of screen content: it took a seventh of a
  // frame's CPU for a lower PSNR at every bitrate measured. Background
  // detection keeps a still part of the picture at the quality it first
  // had (a still page stayed 20 dB below x264's); without it the encoder
  // refines the page with the bitrate it has, and a moving screen takes
  // less CPU.
  constexpr int kPixelsPerSlice = 1920 * 1080 / 4;
  const int byArea = int((int64_t(width) * height + kPixelsPerSlice - 1) / kPixelsPerSlice);
  OpenH264Tuning t;
  t.threads = t.slices = std::clamp(std::min(byArea, cores / 2), 1, 4);
  t.loadBalancing = false;
  t.deblocking = 1;
  t.backgroundDetection = false;
  return t;
}

class OpenH264Warmup {
 public:
  explicit OpenH264Warmup(std::shared_ptr<WarmEncoder> warm) : warm_(std::move(warm)) {}
  ~OpenH264Warmup() { WarmEncoders::get().drop(warm_); }

 private:
  std::shared_ptr<WarmEncoder> warm_;
};

void finishOpenH264Warmups() {
  for (rtc::PlatformThread& thread : WarmEncoders::get().takeThreads(true)) thread.Finalize();
}

std::shared_ptr<OpenH264Warmup> warmOpenH264Encoder(const webrtc::SdpVideoFormat& format,
                                                    const webrtc::VideoCodec& codec,
                                                    const webrtc::VideoEncoder::Settings& settings,
                                                    rtc::scoped_refptr<webrtc::I420BufferInterface> picture,
                                                    std::chrono::milliseconds keep) {
  const OpenH264Library* library = OpenH264Library::get();
  if (!library || !picture || picture->width() != codec.width || picture->height() != codec.height)
    return nullptr;
  OpenH264Encoder probe(*library, packetizationOf(format), std::nullopt);
  const std::optional<Setup> setup = probe.setupFor(codec, settings);
  if (!setup) return nullptr;
  // A program that ends without finishOpenH264Warmups() waits for the
  // threads as its statics go, before those made earlier (the log's).
  static struct WaitAtExit {
    ~WaitAtExit() { finishOpenH264Warmups(); }
  } waitAtExit;
  WarmEncoders& warm = WarmEncoders::get();
  for (rtc::PlatformThread& thread : warm.takeThreads(false)) thread.Finalize();
  auto w = std::make_shared<WarmEncoder>();
  w->setup = *setup;
  // The thread is kept before it may end.
  std::lock_guard lock(warm.mutex);
  warm.all.push_back(w);
  // OpenH264's worker threads take the scheduling of the thread that starts
  // the encoder. The stack starts it on its encoder queue, a task queue of
  // normal priority, which is a real-time thread where the process may have
  // one (root, or a real-time limit such as an audio group's): the workers
  // then go ahead of ordinary work as the queue does. Started from a plain
  // thread they would not, so the warm-up runs on a thread made as the
  // queue's is.
  w->thread = rtc::PlatformThread::SpawnJoinable(
      [library, w, picture = std::move(picture), keep]() mutable {
        warmUp(*library, std::move(w), std::move(picture), keep);
      },
      "qm-h264-warm", rtc::ThreadAttributes().SetPriority(rtc::ThreadPriority::kNormal));
  return std::make_shared<OpenH264Warmup>(w);
}

OpenH264Count openH264Count() {
  WarmEncoders& warm = WarmEncoders::get();
  std::lock_guard lock(warm.mutex);
  const int ready =
      int(std::count_if(warm.all.begin(), warm.all.end(), [](const auto& w) { return w->encoder; }));
  const int kept = int(std::count_if(warm.all.begin(), warm.all.end(), [](const auto& w) {
    return !w->dropped && w->step != WarmEncoder::Step::gone;
  }));
  return {encodersStarted.load(), encodersAlive.load(), ready, kept};
}

int availableCores(int reported) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores < 1) cores = int(std::thread::hardware_concurrency());
  if (reported > 0 && (cores < 1 || reported < cores)) cores = reported;
  return std::max(cores, 1);
}

std::unique_ptr<webrtc::VideoEncoder> createOpenH264Encoder(const webrtc::SdpVideoFormat& format,
                                                            std::optional<OpenH264Tuning> tuning) {
  const OpenH264Library* library = OpenH264Library::get();
  if (!library) return nullptr;
  return std::make_unique<OpenH264Encoder>(*library, packetizationOf(format), tuning);
}

}  // namespace qm
