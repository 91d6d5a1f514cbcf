// The host's H.264 encoder against the stack's own and against x264 (the
// anchor: ultrafast preset, zerolatency tune, through libavcodec; measured
// here only, never part of the product), on 1920x1080 screen content at 60
// frames a second and the session's start bitrate (8 Mbit/s):
//   animate  the desktop program's animated window over the whole screen
//            (quadrants with stripes moving every frame)
//   typing   a still desktop where a small block changes each frame, as when
//            a character is typed (a few KB per frame)
//   scroll   the same page scrolling by 6 pixels a frame
//
//   build/bench/qm_bench_encoder [--frames N] [--kbps K] [--contents animate,typing,scroll]
//       [--encoders stack,host,x264,host-t4-lb0 | --sweep]
//
// Encoders: "stack" (the stack's own OpenH264 encoder), "host" (the one the
// host uses, with the settings it chooses for this machine's cores), "x264",
// and variants of the host's encoder for choosing its settings, named
// "host-" and settings over OpenH264's defaults (see parseTuning), e.g.
// "host-t4-lb0-lf1". --sweep runs the candidates the host's choice was made
// from, with x264 at the start, middle and end. Each runs in a process of
// its own. Prints one figure per line, "<content>_<encoder>_<figure> <value>":
//   encode_median_ms / encode_p95_ms  wall time of one frame's encode call
//   cpu_ms_per_frame                  CPU time of the whole process per frame (all threads)
//   psnr_db                           luma PSNR of the decoded frames against the source
//   kbps                              bitrate of the stream produced
//   memory_mb                         resident memory the encoder added (half way through)
// and, per encoder and content, "cpu_vs_x264" and "wall_vs_x264": its CPU
// per frame and median wall time over the median of x264's runs on that
// content in the same invocation.
#include "Measure.h"
#include "platform/webrtc/OpenH264Encoder.h"

#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/builtin_video_encoder_factory.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>

#include <libyuv/convert.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qm::bench;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
// The session's start bitrate unless --kbps says otherwise.
int gBitrateKbps = 8000;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double rssMb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const auto m = QRegularExpression(R"(VmRSS:\s+(\d+) kB)").match(QString::fromLatin1(f.readAll()));
  return m.hasMatch() ? m.captured(1).toDouble() / 1024.0 : 0;
}

rtc::scoped_refptr<webrtc::I420Buffer> toI420(const QImage& image) {
  auto buffer = webrtc::I420Buffer::Create(image.width(), image.height());
  libyuv::ARGBToI420(image.constBits(), int(image.bytesPerLine()), buffer->MutableDataY(), buffer->StrideY(),
                     buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(),
                     image.width(), image.height());
  return buffer;
}

// The animated window of the desktop program, frame `n`.
QImage animated(int n) {
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  QPainter p(&image);
  static const QColor palette[] = {Qt::red, Qt::green, Qt::blue, Qt::white};
  const int w = kWidth / 2, h = kHeight / 2;
  const QRect quadrants[] = {
      {0, 0, w, h}, {w, 0, kWidth - w, h}, {w, h, kWidth - w, kHeight - h}, {0, h, w, kHeight - h}};
  for (int i = 0; i < 4; ++i) p.fillRect(quadrants[i], palette[i]);
  for (int x = (n * 7) % 64; x < kWidth; x += 64)
    p.fillRect(x, 0, 8, kHeight, QColor::fromHsv((x + n * 3) % 360, 200, 160));
  return image;
}

// A still desktop with text-like detail where one glyph-sized block is
// "typed" per frame. Frames come in order.
class Typing {
 public:
  Typing() : image_(kWidth, kHeight, QImage::Format_RGB32) {
    image_.fill(QColor(236, 236, 236));
    QPainter p(&image_);
    p.fillRect(0, 0, kWidth, 28, QColor(60, 60, 70));
    p.fillRect(200, 120, 1400, 800, Qt::white);
    uint32_t seed = 12345;
    auto rnd = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int line = 0; line < 30; ++line)
      for (int x = 220; x < 1560; x += 9)
        if (rnd() % 6) p.fillRect(x, 140 + line * 24, 7, 12 + int(rnd() % 4), QColor(30, 30, 30));
  }
  // The page scrolled up by 6 pixels a frame (no typing).
  rtc::scoped_refptr<webrtc::I420Buffer> scrolled(int n) {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&image);
    const int offset = (n * 6) % kHeight;
    p.drawImage(0, -offset, image_);
    p.drawImage(0, kHeight - offset, image_);
    return toI420(image);
  }
  rtc::scoped_refptr<webrtc::I420Buffer> next() {
    QPainter p(&image_);
    const int perLine = 120, line = (n_ / perLine) % 8, col = n_ % perLine;
    p.fillRect(220 + col * 11, 860 + line * 14, 8, 10,
               n_ / (perLine * 8) % 2 ? Qt::white : QColor(20, 20, 120));
    ++n_;
    return toI420(image_);
  }

 private:
  QImage image_;
  int n_ = 0;
};

double psnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d = double(a[size_t(y) * strideA + x]) - double(b[size_t(y) * strideB + x]);
      se += d * d;
    }
  const double mse = se / (double(w) * h);
  return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Decodes an H.264 stream frame by frame and compares it with the sources.
class Checker {
 public:
  Checker() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Checker() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  void decode(const uint8_t* data, size_t size, const webrtc::I420BufferInterface& source) {
    bytes_ += size;
    av_new_packet(packet_, int(size));
    std::memcpy(packet_->data, data, size);
    if (avcodec_send_packet(ctx_, packet_) == 0) {
      while (avcodec_receive_frame(ctx_, frame_) == 0) {
        psnrSum_ += psnr(frame_->data[0], frame_->linesize[0], source.DataY(), source.StrideY(),
                         source.width(), source.height());
        ++decoded_;
      }
    }
    av_packet_unref(packet_);
  }
  double meanPsnr() const { return decoded_ ? psnrSum_ / decoded_ : 0; }
  size_t bytes() const { return bytes_; }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  double psnrSum_ = 0;
  int decoded_ = 0;
  size_t bytes_ = 0;
};

struct Result {
  std::vector<double> encodeMs;
  double cpuMsPerFrame = 0;
  double psnrDb = 0;
  double kbps = 0;
  double memoryMb = 0;
};

// The source frame of index i, asked for in order from 0.
using Frames = std::function<rtc::scoped_refptr<webrtc::I420Buffer>(int)>;

// Keeps what one Encode call produced, for decoding after the call's time
// was taken.
class Collect final : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo*) override {
    out.emplace_back(image.data(), image.data() + image.size());
    return Result(Result::OK);
  }
  std::vector<std::vector<uint8_t>> out;
};

using MakeFrames = std::function<Frames()>;
// What each frame's encode produced, in order.
using Outputs = std::vector<std::vector<std::vector<uint8_t>>>;

// Decodes the outputs against a fresh run of the sources.
void check(Result& r, const Outputs& outputs, const MakeFrames& makeFrames) {
  Checker checker;
  Frames frames = makeFrames();
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto source = frames(int(i));
    for (const auto& o : outputs[i]) checker.decode(o.data(), o.size(), *source);
  }
  r.psnrDb = checker.meanPsnr();
  r.kbps = double(checker.bytes()) * 8 / 1000 / (double(outputs.size()) / kFps);
}

size_t bytesOf(const Outputs& outputs) {
  size_t n = 0;
  for (const auto& frame : outputs)
    for (const auto& o : frame) n += o.capacity();
  return n;
}

Result runWebRtc(const std::function<std::unique_ptr<webrtc::VideoEncoder>()>& make,
                 const MakeFrames& makeFrames, int count) {
  Result r;
  Frames frames = makeFrames();
  Outputs outputs;
  const double rss0 = rssMb();
  auto encoder = make();
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = kWidth;
  codec.height = kHeight;
  codec.startBitrate = gBitrateKbps;
  codec.maxBitrate = gBitrateKbps;
  codec.minBitrate = 300;
  codec.maxFramerate = kFps;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  codec.SetFrameDropEnabled(true);
  codec.H264()->keyFrameInterval = 3000;
  codec.numberOfSimulcastStreams = 1;
  codec.simulcastStream[0].width = kWidth;
  codec.simulcastStream[0].height = kHeight;
  codec.simulcastStream[0].maxFramerate = kFps;
  codec.simulcastStream[0].maxBitrate = gBitrateKbps;
  codec.simulcastStream[0].targetBitrate = gBitrateKbps;
  codec.simulcastStream[0].minBitrate = 300;
  codec.simulcastStream[0].numberOfTemporalLayers = 1;
  codec.simulcastStream[0].active = true;
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false),
                                                int(std::thread::hardware_concurrency()), 1200);
  if (encoder->InitEncode(&codec, settings) != WEBRTC_VIDEO_CODEC_OK) {
    std::fprintf(stderr, "encoder did not start\n");
    return r;
  }
  Collect collect;
  encoder->RegisterEncodeCompleteCallback(&collect);
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, gBitrateKbps * 1000);
  encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));
  double cpu = 0;
  for (int i = 0; i < count; ++i) {
    const auto source = frames(i);
    const int64_t us = int64_t(i) * 1000000 / kFps;
    webrtc::VideoFrame frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(source)
                                   .set_timestamp_rtp(uint32_t(i * 90000 / kFps))
                                   .set_timestamp_us(us)
                                   .set_ntp_time_ms(us / 1000)
                                   .build();
    std::vector<webrtc::VideoFrameType> types{i == 0 ? webrtc::VideoFrameType::kVideoFrameKey
                                                     : webrtc::VideoFrameType::kVideoFrameDelta};
    const double c0 = processCpuSeconds();
    const int64_t t0 = nowUs();
    encoder->Encode(frame, &types);
    r.encodeMs.push_back(double(nowUs() - t0) / 1000.0);
    cpu += processCpuSeconds() - c0;
    outputs.push_back(std::move(collect.out));
    collect.out.clear();
    if (i == count / 2) r.memoryMb = rssMb() - rss0 - double(bytesOf(outputs)) / (1 << 20);
  }
  encoder->Release();
  encoder.reset();
  r.cpuMsPerFrame = cpu * 1000 / count;
  check(r, outputs, makeFrames);
  return r;
}

Result runX264(const MakeFrames& makeFrames, int count) {
  Result r;
  Frames frames = makeFrames();
  Outputs outputs;
  const double rss0 = rssMb();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return r;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = kWidth;
  ctx->height = kHeight;
  ctx->time_base = {1, kFps};
  ctx->framerate = {kFps, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->bit_rate = gBitrateKbps * 1000;
  ctx->rc_max_rate = gBitrateKbps * 1000;
  ctx->rc_buffer_size = gBitrateKbps * 1000;
  ctx->gop_size = 3000;
  ctx->max_b_frames = 0;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return r;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  AVPacket* packet = av_packet_alloc();
  double cpu = 0;
  for (int i = 0; i < count; ++i) {
    const auto source = frames(i);
    frame->data[0] = source->MutableDataY();
    frame->data[1] = source->MutableDataU();
    frame->data[2] = source->MutableDataV();
    frame->linesize[0] = source->StrideY();
    frame->linesize[1] = source->StrideU();
    frame->linesize[2] = source->StrideV();
    frame->pts = i;
    const double c0 = processCpuSeconds();
    const int64_t t0 = nowUs();
    avcodec_send_frame(ctx, frame);
    std::vector<std::vector<uint8_t>> out;
    while (avcodec_receive_packet(ctx, packet) == 0) {
      out.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
    r.encodeMs.push_back(double(nowUs() - t0) / 1000.0);
    cpu += processCpuSeconds() - c0;
    outputs.push_back(std::move(out));
    if (i == count / 2) r.memoryMb = rssMb() - rss0 - double(bytesOf(outputs)) / (1 << 20);
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  r.cpuMsPerFrame = cpu * 1000 / count;
  check(r, outputs, makeFrames);
  return r;
}

void print(const std::string& prefix, const Result& r) {
  std::printf("%s_encode_median_ms %.2f\n", prefix.c_str(), percentile(r.encodeMs, 0.5));
  std::printf("%s_encode_p95_ms %.2f\n", prefix.c_str(), percentile(r.encodeMs, 0.95));
  std::printf("%s_cpu_ms_per_frame %.2f\n", prefix.c_str(), r.cpuMsPerFrame);
  std::printf("%s_psnr_db %.2f\n", prefix.c_str(), r.psnrDb);
  std::printf("%s_kbps %.0f\n", prefix.c_str(), r.kbps);
  std::printf("%s_memory_mb %.1f\n", prefix.c_str(), r.memoryMb);
  std::fflush(stdout);
}

// A variant of the host's encoder, "host-" and dash-separated settings over
// OpenH264's defaults: t<threads>, s<slices> (as many as threads unless
// given), lb0 (no load balancing), cx<complexity 0-2>, lf<deblocking
// 0-2>, bg0, aq0, scd0 (no
// background detection, adaptive quantisation, scene change detection),
// scr (screen-content mode).
std::optional<qm::OpenH264Tuning> parseTuning(const std::string& name) {
  const QStringList parts = QString::fromStdString(name).split('-');
  if (parts.size() < 2 || parts[0] != QLatin1String("host")) return std::nullopt;
  qm::OpenH264Tuning t;
  bool slicesGiven = false;
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString& part = parts[i];
    bool ok = true;
    if (part == QLatin1String("lb0"))
      t.loadBalancing = false;
    else if (part == QLatin1String("bg0"))
      t.backgroundDetection = false;
    else if (part == QLatin1String("aq0"))
      t.adaptiveQuant = false;
    else if (part == QLatin1String("scd0"))
      t.sceneChangeDetection = false;
    else if (part == QLatin1String("scr"))
      t.screenContentTools = true;
    else if (part.startsWith(QLatin1String("lf")))
      t.deblocking = part.mid(2).toInt(&ok);
    else if (part.startsWith(QLatin1String("cx")))
      t.complexity = part.mid(2).toInt(&ok);
    else if (part.startsWith('t'))
      t.threads = part.mid(1).toInt(&ok);
    else if (part.startsWith('s')) {
      t.slices = part.mid(1).toInt(&ok);
      slicesGiven = true;
    } else
      ok = false;
    if (!ok) return std::nullopt;
  }
  if (!slicesGiven) t.slices = t.threads;
  return t;
}

// One encoder on one content, in this process; prints its figures.
int runOne(const std::string& content, const std::string& name, int count) {
  const webrtc::SdpVideoFormat format(
      "H264",
      {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}, {"level-asymmetry-allowed", "1"}});
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> cached;
  if (content == "animate")
    for (int n = 0; n < 60; ++n) cached.push_back(toI420(animated(n)));
  MakeFrames source = [&]() -> Frames {
    if (content == "animate") return [&](int i) { return cached[size_t(i) % cached.size()]; };
    auto typing = std::make_shared<Typing>();
    if (content == "scroll") return [typing](int i) { return typing->scrolled(i); };
    return [typing](int) { return typing->next(); };
  };
  Result r;
  if (name == "x264") {
    r = runX264(source, count);
  } else if (name == "stack") {
    auto factory = webrtc::CreateBuiltinVideoEncoderFactory();
    r = runWebRtc([&] { return factory->CreateVideoEncoder(format); }, source, count);
  } else {
    std::optional<qm::OpenH264Tuning> tuning;
    if (name != "host") {
      tuning = parseTuning(name);
      if (!tuning) {
        std::fprintf(stderr, "unknown encoder %s\n", name.c_str());
        return 2;
      }
    }
    r = runWebRtc([&] { return qm::createOpenH264Encoder(format, tuning); }, source, count);
  }
  print(content + "_" + name, r);
  return 0;
}

}  // namespace

std::vector<std::string> list(const char* commaSeparated) {
  std::vector<std::string> v;
  for (const QString& e : QString::fromLatin1(commaSeparated).split(',')) v.push_back(e.toStdString());
  return v;
}

// What --sweep runs: the host's previous settings (one thread; four with
// OpenH264's load balancing), thread counts with even slices and no
// deblocking, and each further option on the four-thread setting.
const char* const kSweep =
    "x264,host,host-t1,host-t4,host-t1-lf1,host-t2-lb0-lf1,host-t3-lb0-lf1,host-t4-lb0-lf1,host-t4-lf1,"
    "x264,host-t4-s8-lb0-lf1,host-t8-lb0-lf1,host-t4-lb0,host-t4-lb0-lf1-bg0,host-t4-lb0-lf1-aq0,"
    "host-t4-lb0-lf1-scd0,host-t4-lb0-lf1-cx1,host-t1-scr,x264";

// Each encoder runs in a process of its own, so that none inherits memory
// another one freed.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int count = 600;
  std::vector<std::string> encoders{"stack", "host", "x264"};
  std::vector<std::string> contents{"animate", "typing", "scroll"};
  std::string one;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc)
      count = std::max(10, std::atoi(argv[++i]));
    else if (a == "--encoders" && i + 1 < argc)
      encoders = list(argv[++i]);
    else if (a == "--sweep")
      encoders = list(kSweep);
    else if (a == "--contents" && i + 1 < argc)
      contents = list(argv[++i]);
    else if (a == "--one" && i + 1 < argc)
      one = argv[++i];
    else if (a == "--kbps" && i + 1 < argc)
      gBitrateKbps = std::max(100, std::atoi(argv[++i]));
  }
  if (!one.empty()) {
    const auto at = one.find(':');
    return runOne(one.substr(0, at), one.substr(at + 1), count);
  }
  for (const std::string& content : contents) {
    std::map<std::string, double> cpu, wall;
    std::vector<double> x264Cpu, x264Wall;
    for (const std::string& name : encoders) {
      QProcess child;
      child.setProcessChannelMode(QProcess::SeparateChannels);
      child.start(QString::fromLocal8Bit(argv[0]),
                  {"--one", QString::fromStdString(content + ":" + name), "--frames", QString::number(count),
                   "--kbps", QString::number(gBitrateKbps)});
      child.waitForFinished(-1);
      for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.isEmpty()) continue;
        std::printf("%s\n", line.constData());
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2) continue;
        if (parts[0].endsWith("_cpu_ms_per_frame")) cpu[name] = parts[1].toDouble();
        if (parts[0].endsWith("_encode_median_ms")) wall[name] = parts[1].toDouble();
      }
      if (name == "x264") {
        x264Cpu.push_back(cpu[name]);
        x264Wall.push_back(wall[name]);
      }
      std::fflush(stdout);
    }
    // Against the median of the x264 runs on this content (list x264 more
    // than once to anchor a long sweep on a busy machine).
    const double anchorCpu = x264Cpu.empty() ? 0 : percentile(x264Cpu, 0.5);
    const double anchorWall = x264Wall.empty() ? 0 : percentile(x264Wall, 0.5);
    if (anchorCpu <= 0 || anchorWall <= 0) continue;
    for (const auto& [name, c] : cpu) {
      if (name == "x264") continue;
      std::printf("%s_%s_cpu_vs_x264 %.2f\n", content.c_str(), name.c_str(), c / anchorCpu);
      std::printf("%s_%s_wall_vs_x264 %.2f\n", content.c_str(), name.c_str(), wall[name] / anchorWall);
    }
    std::fflush(stdout);
  }
  return 0;
}
