// The host's H.264 encoder on its own: what it produces decodes with the
// stack's decoder (the viewers'), key frames come when they must, each NAL
// unit fits a packet where the packetization mode asks for that, and the
// threads and slices it chooses for a picture and the cores it may use.
#include "platform/webrtc/OpenH264Encoder.h"

#include "core/Log.h"

#include <api/task_queue/default_task_queue_factory.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video_codecs/builtin_video_decoder_factory.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Sets the codec's frame limit, the rate control's frame rate and the timestamps alike, so one
// frame lasts 90000 / 30 = 3000 RTP ticks.
constexpr int kFps = 30;

// What one callback delivered, with the bytes copied out so a test can inspect and decode them
// after the encoder has moved on.
struct Output {
  std::vector<uint8_t> bytes;
  webrtc::VideoFrameType type;
  int width, height;
  // False also when the callback came without codec information.
  bool idr;
};

// Keeps the encoder's output in delivery order. There is no lock: the tests read `outputs` as soon
// as Encode returns, so they count on the callback having run by then.
class Collect final : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    outputs.push_back({std::vector<uint8_t>(image.data(), image.data() + image.size()), image._frameType,
                       int(image._encodedWidth), int(image._encodedHeight),
                       info && info->codecSpecific.H264.idr_frame});
    return Result(Result::OK);
  }
  std::vector<Output> outputs;
};

// Holds the latest decoded picture, converted to I420 so that psnr can read its planes whatever
// buffer type the decoder uses.
class DecodedFrames final : public webrtc::DecodedImageCallback {
 public:
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    last = frame.video_frame_buffer()->ToI420();
    ++count;
    return 0;
  }
  rtc::scoped_refptr<webrtc::I420BufferInterface> last;
  int count = 0;
};

// NAL unit types and sizes of an Annex B stream.
std::vector<std::pair<int, size_t>> nalUnits(const std::vector<uint8_t>& b) {
  // Offsets of the first byte after a 00 00 01 start code. Testing `i + 3 <= b.size()` rather than
  // subtracting from the size keeps a buffer under three bytes from wrapping around.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
  std::vector<std::pair<int, size_t>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    // The unit ends where the next start code begins, or at the end of the stream. For 00 00 00 01
    // 67 AA 00 00 00 01 65 the starts are 4 and 10; the first end is 10 - 3 = 7, and the loop
    // below trims it to 6, which leaves a unit of 2 bytes.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    while (end > starts[k] && b[end - 1] == 0) --end;  // a four-byte start code's leading zero
    // The low five bits of the header byte are the type: 0x67 gives 7, 0x65 gives 5. The size
    // counts the header byte but not the start code, as a packet's payload would.
    units.emplace_back(b[starts[k]] & 0x1f, end - starts[k]);
  }
  return units;
}

// The same arguments give the same picture, so a test can make a source again or compare two
// encoders on equal input.
rtc::scoped_refptr<webrtc::I420Buffer> picture(int w, int h, int n) {
  auto buffer = webrtc::I420Buffer::Create(w, h);
  // A gradient with a block that moves: every frame differs a little.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The block is 32 pixels square in rows 40 to 71 and moves 8 pixels a frame, wrapping at the
      // width: at 640 wide, picture 99 has it at 792 % 640 = 152. Near the right edge it is cut
      // off, not wrapped.
      const bool block = x >= (n * 8) % w && x < (n * 8) % w + 32 && y >= 40 && y < 72;
      // The row step is the stride, which may be larger than the width. The gradient stays within
      // 16 to 215, so the block at 235 stands out everywhere.
      buffer->MutableDataY()[y * buffer->StrideY() + x] = uint8_t(block ? 235 : 16 + (x + y) % 200);
    }
  // 128 is neutral chroma, so the picture is grey. Rounding the half height up covers the last row
  // of an odd height.
  std::memset(buffer->MutableDataU(), 128, size_t(buffer->StrideU()) * ((h + 1) / 2));
  std::memset(buffer->MutableDataV(), 128, size_t(buffer->StrideV()) * ((h + 1) / 2));
  return buffer;
}

// Compares luma alone, over the size of `a`; `b` must be at least as large.
double psnr(const webrtc::I420BufferInterface& a, const webrtc::I420BufferInterface& b) {
  double se = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const double d = double(a.DataY()[y * a.StrideY() + x]) - double(b.DataY()[y * b.StrideY() + x]);
      se += d * d;
    }
  const double mse = se / (double(a.width()) * a.height());
  // Equal pictures have no error and would divide by zero, so they get 99. That is not an upper
  // bound: one pixel off by one at 1920x1080 gives an error of 1 / 2073600 and about 111 dB, so a
  // test for exactly 99 tells equal pictures from nearly equal ones.
  return mse < 1e-9 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The viewers' decoder.
struct ViewerDecoder {
  std::unique_ptr<webrtc::VideoDecoder> decoder =
      webrtc::CreateBuiltinVideoDecoderFactory()->CreateVideoDecoder(webrtc::SdpVideoFormat("H264"));
  DecodedFrames decoded;
  bool configured = false;

  ViewerDecoder() {
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecH264);
    // False when the factory made no decoder or it refused the settings. `decode` uses the decoder
    // without a check, so this has to be true first.
    configured = decoder && decoder->Configure(settings);
    if (configured) decoder->RegisterDecodeCompleteCallback(&decoded);
  }
  ~ViewerDecoder() {
    // Runs before the members are destroyed, so the decoder is released while the callback object
    // it was given still exists.
    if (decoder) decoder->Release();
  }
  // The picture `o` decodes to, or null.
  rtc::scoped_refptr<webrtc::I420BufferInterface> decode(const Output& o) {
    webrtc::EncodedImage image;
    image.SetEncodedData(webrtc::EncodedImageBuffer::Create(o.bytes.data(), o.bytes.size()));
    image._frameType = o.type;
    image._encodedWidth = uint32_t(o.width);
    image._encodedHeight = uint32_t(o.height);
    // Cleared first, so that a call which succeeds but delivers no picture returns null and not
    // the picture before it.
    decoded.last = nullptr;
    if (decoder->Decode(image, false, 0) != WEBRTC_VIDEO_CODEC_OK) return nullptr;
    return decoded.last;
  }
};

// Mode "1" lets a NAL unit be split over several packets; mode "0" sends one unit a packet, so
// there the encoder itself must keep units small.
webrtc::SdpVideoFormat h264(const char* packetization) {
  return webrtc::SdpVideoFormat("H264",
                                {{"packetization-mode", packetization}, {"profile-level-id", "42e01f"}});
}

webrtc::VideoCodec screenCodec(int w, int h, unsigned startKbps = 1500) {
  webrtc::VideoCodec codec;
  codec.codecType = webrtc::kVideoCodecH264;
  codec.width = uint16_t(w);
  codec.height = uint16_t(h);
  // Bitrates in this structure are in kilobits per second, while the allocation in `rate` takes
  // bits per second.
  codec.startBitrate = startKbps;
  codec.maxBitrate = 3000;
  codec.minBitrate = 100;
  codec.maxFramerate = kFps;
  codec.mode = webrtc::VideoCodecMode::kScreensharing;
  // Far longer than the few frames a test codes, so a key frame after the first has another cause:
  // a request, a resumed stream or a new size.
  codec.H264()->keyFrameInterval = 3000;
  return codec;
}

// The core count matters where the encoder picks its own tuning: 1920x1080 gets two threads with 4
// cores and four with 8, which is why some tests pass 8.
webrtc::VideoEncoder::Settings encoderSettings(int cores = 4, size_t maxPayload = 1200) {
  return webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), cores, maxPayload);
}

// Drives one encoder at a time: `start` or `startWith` creates and prepares it, `encode` feeds it
// numbered frames, and `collect` gathers what comes out.
struct OpenH264Encoder : ::testing::Test {
  std::unique_ptr<webrtc::VideoEncoder> encoder;
  Collect collect;
  // Number of the next frame, from which its timestamps follow. A test that prepares its encoder
  // by hand goes on counting, so time still moves forward.
  int next = 0;

  void start(const char* packetization, int w, int h, size_t maxPayload = 1200,
             std::optional<OpenH264Tuning> tuning = {}) {
    startWith(packetization, screenCodec(w, h), encoderSettings(4, maxPayload), tuning);
  }
  void startWith(const char* packetization, const webrtc::VideoCodec& codec,
                 const webrtc::VideoEncoder::Settings& settings, std::optional<OpenH264Tuning> tuning = {}) {
    // The new encoder exists before the assignment destroys the old one, which is then gone by the
    // time InitEncode runs below.
    encoder = createOpenH264Encoder(h264(packetization), tuning);
    ASSERT_TRUE(encoder) << "the system's OpenH264 library is missing";
    collect.outputs.clear();
    next = 0;
    ASSERT_EQ(encoder->InitEncode(&codec, settings), WEBRTC_VIDEO_CODEC_OK);
    encoder->RegisterEncodeCompleteCallback(&collect);
    // Sets the same rate whatever start bitrate the codec carried, so encoders that started
    // differently code under equal conditions.
    rate(1500);
  }
  // Gives the whole bitrate to the one spatial and temporal layer. Zero pauses the encoder.
  void rate(uint32_t kbps) {
    webrtc::VideoBitrateAllocation allocation;
    allocation.SetBitrate(0, 0, kbps * 1000);
    encoder->SetRates(webrtc::VideoEncoder::RateControlParameters(allocation, kFps));
  }
  int32_t encode(rtc::scoped_refptr<webrtc::I420Buffer> buffer, bool key = false) {
    // Counted even when the encoder returns no output, so a pause leaves a gap in the timestamps
    // as it would in a live stream.
    const int n = next++;
    // One entry, for the single stream. Delta is a plain request: the encoder may still answer
    // with a key frame, as it does for the first picture.
    std::vector<webrtc::VideoFrameType> types{key ? webrtc::VideoFrameType::kVideoFrameKey
                                                  : webrtc::VideoFrameType::kVideoFrameDelta};
    return encoder->Encode(webrtc::VideoFrame::Builder()
                               .set_video_frame_buffer(buffer)
                               .set_timestamp_rtp(uint32_t(n * 90000 / kFps))
                               .set_timestamp_us(int64_t(n) * 1000000 / kFps)
                               .build(),
                           &types);
  }
};

TEST(OpenH264Tuning, ASliceAndThreadPerQuarterOfFullHdWithinHalfTheCores) {
  struct Case {
    int w, h, cores, threads;
  };
  // A quarter of full HD is 518400 pixels. 1280x720 has 921600, about 1.8 quarters, and gets 2
  // threads; 1920x1080 has four, but 6 cores allow 3 and 3 cores allow 1. One core still gives a
  // thread, since half of it would be none. 3840x2160 on 32 cores has sixteen quarters and sixteen
  // cores to use, yet stays at 4, the ceiling.
  for (const Case& c :
       {Case{640, 360, 8, 1}, Case{1280, 720, 8, 2}, Case{1920, 1080, 8, 4}, Case{1920, 1080, 6, 3},
        Case{1920, 1080, 4, 2}, Case{1920, 1080, 3, 1}, Case{1920, 1080, 2, 1}, Case{1920, 1080, 1, 1},
        Case{2560, 1440, 8, 4}, Case{3840, 2160, 32, 4}, Case{1, 1, 8, 1}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " on " << c.cores << " cores");
    const OpenH264Tuning t = openH264Tuning(c.w, c.h, c.cores);
    EXPECT_EQ(t.threads, c.threads);
    EXPECT_EQ(t.slices, c.threads) << "one slice a thread";
    EXPECT_FALSE(t.loadBalancing);
    EXPECT_EQ(t.deblocking, 1) << "off";
    EXPECT_FALSE(t.backgroundDetection);
    EXPECT_FALSE(t.screenContentTools);
  }
}

// Runs `check` with the calling thread allowed only the first `count` of
// the CPUs it may use now; false when it may use fewer.
bool withCpus(int count, const std::function<void()>& check) {
  cpu_set_t all, some;
  // Reads the present mask both to choose from and to put back later. Nothing has changed yet when
  // this returns false.
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < count) return false;
  CPU_ZERO(&some);
  // Takes the lowest-numbered CPUs of the mask, which need not start at 0: from 2, 5 and 7 a count
  // of 2 takes 2 and 5.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  if (sched_setaffinity(0, sizeof some, &some) != 0) return false;
  check();
  // The thread goes on to run other tests, and threads it starts inherit its mask, so the
  // restriction must end here.
  sched_setaffinity(0, sizeof all, &all);
  return true;
}

TEST(AvailableCores, TheCpusTheProcessMayUseAtMostThoseReported) {
  struct Case {
    int allowed, reported, cores;
  };
  // The smaller of the two counts wins: 2 allowed of 64 reported gives 2, and 2 allowed with 1
  // reported gives 1. A report of 0 or -1 carries no count, so the allowed CPUs decide alone.
  for (const Case& c : {Case{1, 0, 1}, Case{1, 8, 1}, Case{2, 64, 2}, Case{2, 1, 1}, Case{2, -1, 2}}) {
    SCOPED_TRACE(testing::Message() << c.allowed << " CPUs allowed, " << c.reported << " reported");
    // A skip ends the whole test, so the cases for one CPU come first and still run on a machine
    // that has no second one.
    if (!withCpus(c.allowed, [&] { EXPECT_EQ(availableCores(c.reported), c.cores); }))
      GTEST_SKIP() << "fewer CPUs than " << c.allowed;
  }
}

TEST_F(OpenH264Encoder, StreamDecodesWithTheViewersDecoderAndKeyFramesComeWhenTheyMust) {
  start("1", 640, 360);
  ViewerDecoder viewer;
  ASSERT_TRUE(viewer.configured);

  // Kept until the whole stream is coded, because each decoded picture is compared with its own
  // source afterwards.
  std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> sources;
  for (int i = 0; i < 10; ++i) {
    sources.push_back(picture(640, 360, i));
    ASSERT_EQ(encode(sources.back(), i == 6), WEBRTC_VIDEO_CODEC_OK);
  }
  ASSERT_EQ(collect.outputs.size(), sources.size()) << "no frame dropped at this bitrate";
  for (size_t i = 0; i < collect.outputs.size(); ++i) {
    const Output& o = collect.outputs[i];
    SCOPED_TRACE(i);
    const bool key = i == 0 || i == 6;  // the first, and the one asked for
    EXPECT_EQ(o.type,
              key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta);
    EXPECT_EQ(o.idr, key);
    EXPECT_EQ(o.width, 640);
    EXPECT_EQ(o.height, 360);
    std::vector<int> types;
    for (auto [type, size] : nalUnits(o.bytes)) types.push_back(type);
    // A key frame has to carry its parameter sets along with the IDR slice, so that a decoder can
    // start from it with nothing received before.
    if (key) {
      EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end()) << "SPS";
      EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end()) << "PPS";
      EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "IDR slice";
    } else {
      EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end()) << "a non-IDR slice";
    }
    // Decoded in coding order with one decoder, since a delta frame builds on the pictures before
    // it.
    const auto picture = viewer.decode(o);
    ASSERT_TRUE(picture);
    // 35 dB is a mean squared error of about 20.6, or some 4.5 luma levels: loose enough for lossy
    // coding, while a wrong or damaged picture falls below it.
    EXPECT_GT(psnr(*picture, *sources[i]), 35.0);
  }
}

// The threads and slices chosen for each size, in both packetization modes:
// every frame decodes to its source, as many slices as chosen where the
// encoder decides their number, and each NAL unit in a packet where it must.
TEST_F(OpenH264Encoder, TheChosenSlicesDecodeAtEverySize) {
  constexpr size_t kMaxPayload = 1200;
  struct Case {
    int w, h;
  };
  for (const char* packetization : {"1", "0"})
    for (const Case& c : {Case{640, 360}, Case{1280, 720}, Case{1366, 768}, Case{1920, 1080}}) {
      // Chosen for 8 cores although `start` reports 4 to the encoder: the tuning is handed in, and
      // the slice count below is checked against it.
      const OpenH264Tuning tuning = openH264Tuning(c.w, c.h, 8);
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", packetization mode " << packetization << ", "
                                      << tuning.threads << " threads");
      start(packetization, c.w, c.h, kMaxPayload, tuning);
      ViewerDecoder viewer;
      ASSERT_TRUE(viewer.configured);
      for (int i = 0; i < 4; ++i) {
        const auto source = picture(c.w, c.h, i);
        ASSERT_EQ(encode(source), WEBRTC_VIDEO_CODEC_OK);
        // One output a frame, at once: a dropped or delayed frame would pair later outputs with
        // the wrong sources.
        ASSERT_EQ(collect.outputs.size(), size_t(i + 1));
        const Output& o = collect.outputs.back();
        int slices = 0;
        for (auto [type, size] : nalUnits(o.bytes)) {
          // Adds one for an IDR or non-IDR slice; parameter sets and other units do not count.
          slices += type == 5 || type == 1;
          if (*packetization == '0') {
            EXPECT_LE(size, kMaxPayload) << "NAL unit of type " << type;
          }
        }
        // In mode 0 the packet size decides where slices end, so their number says nothing about
        // the tuning there.
        if (*packetization == '1') {
          EXPECT_EQ(slices, tuning.slices) << "frame " << i;
        }
        const auto decoded = viewer.decode(o);
        ASSERT_TRUE(decoded) << "frame " << i;
        // Sizes such as 1366 wide or 1080 high are not multiples of the 16-pixel macroblock, so
        // this also shows that the padding is cropped away again.
        ASSERT_EQ(decoded->width(), c.w);
        ASSERT_EQ(decoded->height(), c.h);
        EXPECT_GT(psnr(*decoded, *source), 35.0) << "frame " << i;
      }
    }
}

TEST_F(OpenH264Encoder, PausedByAZeroBitrateAndResumedWithAKeyFrame) {
  start("1", 320, 240);
  ASSERT_EQ(encode(picture(320, 240, 0)), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encode(picture(320, 240, 1)), WEBRTC_VIDEO_CODEC_OK);
  rate(0);
  // The paused encoder reports that there is no output, which is not an error, and the frame never
  // reaches `collect`.
  EXPECT_EQ(encode(picture(320, 240, 2)), WEBRTC_VIDEO_CODEC_NO_OUTPUT);
  rate(1500);
  ASSERT_EQ(encode(picture(320, 240, 3)), WEBRTC_VIDEO_CODEC_OK);
  // Frames 0, 1 and 3 came out, so index 2 below is the frame after the pause. No key frame was
  // requested for it.
  ASSERT_EQ(collect.outputs.size(), 3u);
  EXPECT_EQ(collect.outputs[1].type, webrtc::VideoFrameType::kVideoFrameDelta);
  EXPECT_EQ(collect.outputs[2].type, webrtc::VideoFrameType::kVideoFrameKey)
      << "the receiver missed what came during the pause";
}

TEST_F(OpenH264Encoder, ANewPictureSizeStartsOverWithAKeyFrameAtThatSize) {
  start("1", 320, 240);
  ASSERT_EQ(encode(picture(320, 240, 0)), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encode(picture(320, 240, 1)), WEBRTC_VIDEO_CODEC_OK);
  // The new size comes with the frame alone: InitEncode is not called again and no key frame is
  // asked for.
  ASSERT_EQ(encode(picture(480, 270, 2)), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(collect.outputs.size(), 3u);
  EXPECT_EQ(collect.outputs[2].type, webrtc::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(collect.outputs[2].width, 480);
  EXPECT_EQ(collect.outputs[2].height, 270);
}

TEST_F(OpenH264Encoder, SingleNalUnitModeKeepsEveryUnitWithinOnePacket) {
  constexpr size_t kMaxPayload = 1000;
  start("0", 640, 360, kMaxPayload);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(encode(picture(640, 360, i)), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_FALSE(collect.outputs.empty());
  size_t slices = 0;
  for (const Output& o : collect.outputs)
    for (auto [type, size] : nalUnits(o.bytes)) {
      EXPECT_LE(size, kMaxPayload) << "NAL unit of type " << type;
      slices += type == 5 || type == 1;
    }
  // More slices than frames means at least one frame was cut, so the limit was really at work and
  // the size checks above did not pass merely because the pictures were small.
  EXPECT_GT(slices, collect.outputs.size())
      << "the key frame is larger than a packet, so it is cut in slices";
}

// ---- an encoder started ahead

long minorFaults() {
  rusage usage{};
  // Counts pages the whole process touched for the first time or remapped without disk access,
  // including those of its other threads.
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

bool waitFor(const std::function<bool()>& done) {
  // Waits up to 6000 times 5 ms, about 30 seconds, and stops early once the condition holds. The
  // condition is evaluated again for the result, so it must be harmless to call repeatedly.
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// A picture whose planes the warm-up waits for until let through: its
// throwaway picture under way for as long as a case needs.
class HeldPicture : public webrtc::I420BufferInterface {
 public:
  explicit HeldPicture(rtc::scoped_refptr<webrtc::I420Buffer> picture) : picture_(std::move(picture)) {}
  ~HeldPicture() override { letThrough(); }
  // Until the warm-up has begun coding it.
  bool waitReached() {
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock, so it does not matter whether the picture was
    // reached before or after this call. After 30 seconds the result is false and the test fails
    // instead of hanging.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
  }
  // Opens the picture for good: later reads of the luma plane pass straight through, and calling
  // this twice does no harm.
  void letThrough() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  int width() const override { return picture_->width(); }
  int height() const override { return picture_->height(); }
  const uint8_t* DataY() const override {
    // The luma plane is the gate: sizes, strides and chroma stay readable. The caller first
    // reports that it arrived, then sleeps with the lock released, so `letThrough` can get in from
    // the test's thread.
    std::unique_lock lock(mutex_);
    reached_ = true;
    // One condition variable serves both sides, the test waiting for `reached_` and the coding
    // thread waiting for `held_`, so both places notify all waiters.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return picture_->DataY();
  }
  const uint8_t* DataU() const override { return picture_->DataU(); }
  const uint8_t* DataV() const override { return picture_->DataV(); }
  int StrideY() const override { return picture_->StrideY(); }
  int StrideU() const override { return picture_->StrideU(); }
  int StrideV() const override { return picture_->StrideV(); }

 private:
  const rtc::scoped_refptr<webrtc::I420Buffer> picture_;
  // Mutable because the interface makes DataY const, while waiting there changes the lock and
  // `reached_`.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool reached_ = false;
  bool held_ = true;
};

// The encoder started ahead is the one InitEncode uses when it would start
// the same, also at another start bitrate; what it codes decodes to the same
// pictures as what an encoder started in InitEncode codes, with the key
// frame first.
TEST_F(OpenH264Encoder, TheEncoderStartedAheadCodesTheSamePicturesAsOneStartedInInitEncode) {
  struct Case {
    const char* name;
    int w, h;
    unsigned warmKbps, startKbps;
  };
  for (const Case& c :
       {Case{"same start bitrate", 640, 360, 1500, 1500}, Case{"another start bitrate", 640, 360, 300, 1500},
        Case{"four threads", 1920, 1080, 8000, 1855}}) {
    SCOPED_TRACE(c.name);
    std::vector<rtc::scoped_refptr<webrtc::I420Buffer>> sources;
    for (int i = 0; i < 5; ++i) sources.push_back(picture(c.w, c.h, i));
    auto run = [&] {
      rate(1500);
      for (const auto& source : sources) EXPECT_EQ(encode(source), WEBRTC_VIDEO_CODEC_OK);
      // Hands the outputs over and leaves an empty list, so the second run does not add to the
      // first.
      return std::exchange(collect.outputs, {});
    };
    // The reference run comes before the warm-up, when there is no encoder started ahead for
    // InitEncode to take.
    startWith("1", screenCodec(c.w, c.h, c.startKbps), encoderSettings(8));
    const std::vector<Output> started = run();

    // Taken after the reference encoder started, so the one start expected below is the warm-up's
    // own.
    const OpenH264Count before = openH264Count();
    // Picture 99 is none of the sources, whose numbers are 0 to 4, so the throwaway picture would
    // show up if it leaked into the stream.
    auto warmup = warmOpenH264Encoder(h264("1"), screenCodec(c.w, c.h, c.warmKbps), encoderSettings(8),
                                      picture(c.w, c.h, 99));
    ASSERT_TRUE(warmup);
    // Ready: it coded its pictures.
    ASSERT_TRUE(waitFor([] { return openH264Count().readyAhead == 1; }));
    startWith("1", screenCodec(c.w, c.h, c.startKbps), encoderSettings(8));
    EXPECT_EQ(openH264Count().started, before.started + 1) << "InitEncode started an encoder of its own";
    const std::vector<Output> warmed = run();

    ASSERT_EQ(warmed.size(), started.size());
    // Two decoders, because each stream needs its own reference pictures.
    ViewerDecoder a, b;
    for (size_t i = 0; i < warmed.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(warmed[i].type, started[i].type);
      // The warm-up has already coded a picture, so without a restart the first frame here would
      // come out as a delta.
      EXPECT_EQ(warmed[i].idr, i == 0);
      // The key frame's IDR picture id may differ: a few bits per slice.
      EXPECT_NEAR(double(warmed[i].bytes.size()), double(started[i].bytes.size()), 16.0);
      const auto x = a.decode(warmed[i]);
      const auto y = b.decode(started[i]);
      ASSERT_TRUE(x && y);
      EXPECT_EQ(psnr(*x, *y), 99) << "decoded pictures differ";
    }
  }
}

// Starting at 1920x1080 writes tens of megabytes of new memory; with the
// encoder started ahead, InitEncode and the first frame write little.
TEST_F(OpenH264Encoder, WithTheEncoderStartedAheadTheFirstFrameFindsItsMemoryWritten) {
  constexpr long kFaultLimit = 500;  // 2 MB of 4 KB pages; a fresh start faulted in 17,000
  // Made before the count starts, so that the source's own memory is not charged to the encoder.
  const auto source = picture(1920, 1080, 0);
  auto warmup =
      warmOpenH264Encoder(h264("1"), screenCodec(1920, 1080), encoderSettings(8), picture(1920, 1080, 1));
  ASSERT_TRUE(warmup);
  ASSERT_TRUE(waitFor([] { return openH264Count().readyAhead == 1; }));
  // Read once the warm-up is ready, so the pages it wrote are left out and the difference covers
  // InitEncode and the first frame.
  const long faults = minorFaults();
  startWith("1", screenCodec(1920, 1080), encoderSettings(8));
  ASSERT_EQ(encode(source), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(collect.outputs.size(), 1u);
  EXPECT_TRUE(collect.outputs[0].idr);
  EXPECT_LT(minorFaults() - faults, kFaultLimit);
}

// The -1 defaults stand for a thread that could not be asked and match no real policy.
struct Scheduling {
  int policy = -1;
  int priority = -1;
};

Scheduling schedulingOf(pid_t tid) {
  sched_param param{};
  // Fails when the thread has ended in the meantime; the defaults are returned then.
  if (sched_getparam(tid, &param) != 0) return {};
  return {sched_getscheduler(tid), param.sched_priority};
}

// OpenH264 names nothing: its worker threads carry the name of the thread
// that started the encoder.
std::vector<pid_t> threadsNamed(const QByteArray& name) {
  std::vector<pid_t> found;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
    // The kernel ends the name with a newline, hence the trim. A thread that ends between the
    // listing and this open is passed over.
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
      found.push_back(pid_t(task.toInt()));
  }
  return found;
}

// The stack starts the encoder on its encoder queue, so OpenH264's worker
// threads take that queue's scheduling (real-time where the process may
// have it); one started ahead gives its workers the same.
TEST_F(OpenH264Encoder, TheEncoderStartedAheadRunsItsThreadsAsTheStacksEncoderQueueRunsItsOwn) {
  auto queue = webrtc::CreateDefaultTaskQueueFactory()->CreateTaskQueue(
      "EncoderQueue", webrtc::TaskQueueFactory::Priority::NORMAL);
  std::promise<Scheduling> onQueue;
  // Asked from inside a task, so the thread id is that of the queue's own thread. Waiting for the
  // future below also keeps `onQueue` in place until the task has used it.
  queue->PostTask([&] { onQueue.set_value(schedulingOf(gettid())); });
  const Scheduling expected = onQueue.get_future().get();
  // With default scheduling everywhere the comparison would pass even if the warm-up ignored the
  // queue's scheduling, so there is nothing to test.
  if (expected.policy == SCHED_OTHER)
    GTEST_SKIP() << "this process may not make real-time threads: every thread has the default scheduling";

  auto warmup =
      warmOpenH264Encoder(h264("1"), screenCodec(1920, 1080), encoderSettings(8), picture(1920, 1080, 0));
  ASSERT_TRUE(warmup);
  ASSERT_TRUE(waitFor([] { return openH264Count().readyAhead == 1; }));
  const std::vector<pid_t> threads = threadsNamed("qm-h264-warm");
  // 1920x1080 on 8 cores gives four threads. Checking the number first keeps the loop below from
  // passing on an empty list.
  EXPECT_GE(threads.size(), 5u) << "the warm-up's thread and four workers";
  for (pid_t tid : threads) {
    const Scheduling s = schedulingOf(tid);
    EXPECT_EQ(s.policy, expected.policy) << "thread " << tid;
    EXPECT_EQ(s.priority, expected.priority) << "thread " << tid;
  }
}

// An encoder started ahead that no InitEncode took is freed: when its
// handle goes, once it waited its time, and as soon as InitEncode starts one
// of its own for other settings.
TEST_F(OpenH264Encoder, AnEncoderStartedAheadThatNobodyTakesIsFreed) {
  enum class End { HandleGoes, TimeIsUp, OtherSettings };
  for (End end : {End::HandleGoes, End::TimeIsUp, End::OtherSettings}) {
    SCOPED_TRACE(int(end));
    const OpenH264Count before = openH264Count();
    // Zero lets the time run out at once. Ten minutes is far beyond the 30 seconds of `waitFor`,
    // so in the other two cases the time cannot be what frees the encoder.
    const auto keep = end == End::TimeIsUp ? std::chrono::milliseconds(0) : std::chrono::minutes(10);
    auto warmup =
        warmOpenH264Encoder(h264("1"), screenCodec(320, 240), encoderSettings(), picture(320, 240, 0), keep);
    ASSERT_TRUE(warmup);
    // Waits for the start and not for readiness: with no time to keep it, the encoder may be ready
    // and gone again between two polls, while the count of starts stays.
    ASSERT_TRUE(waitFor([&] { return openH264Count().started == before.started + 1; }));
    if (end == End::OtherSettings) {
      startWith("1", screenCodec(480, 270), encoderSettings());
      EXPECT_EQ(openH264Count().started, before.started + 2);
      // The warm-up's handle is still held here, so it is the InitEncode with other settings that
      // frees the encoder started ahead.
      EXPECT_TRUE(waitFor([&] { return openH264Count().alive == before.alive + 1; }))
          << "the one started ahead lives beside the one InitEncode started";
      encoder.reset();
    }
    // When the time is up the handle is kept on purpose, to show that the encoder goes without it.
    if (end != End::TimeIsUp) warmup.reset();
    EXPECT_TRUE(waitFor([&] { return openH264Count().alive == before.alive; }))
        << openH264Count().alive - before.alive << " left";
    if (end == End::TimeIsUp) {
      // Same settings as the warm-up, so a second start proves that there was nothing left to
      // take.
      startWith("1", screenCodec(320, 240), encoderSettings());
      EXPECT_EQ(openH264Count().started, before.started + 2) << "the freed one was taken";
      encoder.reset();
    }
  }
}

// InitEncode never waits for a throwaway picture the encoder started ahead is
// coding: it claims that encoder, which the first frame then takes once the
// picture is done, at the rates set meanwhile; for other settings it starts
// its own and the one started ahead is freed once its picture is done; a
// claim given up (Release before the first frame) frees it too.
TEST_F(OpenH264Encoder, InitEncodeNeverWaitsForAThrowawayPictureOfTheEncoderStartedAhead) {
  enum class Then { Encode, OtherSettings, Release };
  for (const Then then : {Then::Encode, Then::OtherSettings, Then::Release}) {
    SCOPED_TRACE(int(then));
    const OpenH264Count before = openH264Count();
    auto held = rtc::make_ref_counted<HeldPicture>(picture(640, 360, 1));
    auto warmup = warmOpenH264Encoder(h264("1"), screenCodec(640, 360), encoderSettings(8), held,
                                      std::chrono::minutes(10));
    ASSERT_TRUE(warmup);
    // From here the warm-up's thread is stopped inside DataY, in the middle of its throwaway
    // picture.
    ASSERT_TRUE(held->waitReached());

    // Prepared by hand and not with `startWith`, which would call InitEncode on this thread and
    // could block the test itself.
    encoder = createOpenH264Encoder(h264("1"));
    ASSERT_TRUE(encoder);
    const webrtc::VideoCodec codec =
        then == Then::OtherSettings ? screenCodec(480, 270) : screenCodec(640, 360);
    auto init =
        std::async(std::launch::async, [&] { return encoder->InitEncode(&codec, encoderSettings(8)); });
    // Must be read while the picture is still held; afterwards even an InitEncode that had waited
    // would return.
    const bool returned = init.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Let through before the assertion: if that fails, the test returns and destroys `init`, whose
    // destructor waits for InitEncode, and a picture still held could block it for good.
    held->letThrough();
    ASSERT_TRUE(returned) << "InitEncode waited for the picture coded ahead";
    ASSERT_EQ(init.get(), WEBRTC_VIDEO_CODEC_OK);
    // One start is the warm-up's own; other settings add the encoder InitEncode had to start.
    EXPECT_EQ(openH264Count().started, before.started + (then == Then::OtherSettings ? 2 : 1));

    if (then == Then::Release) {
      encoder->Release();
    } else {
      encoder->RegisterEncodeCompleteCallback(&collect);
      collect.outputs.clear();
      // Set after InitEncode and before the first frame, when the claimed encoder may still be
      // busy with its throwaway picture.
      rate(1200);
      const int w = codec.width, h = codec.height;
      ASSERT_EQ(encode(picture(w, h, 2)), WEBRTC_VIDEO_CODEC_OK);
      ASSERT_EQ(encode(picture(w, h, 3)), WEBRTC_VIDEO_CODEC_OK);
      ASSERT_EQ(collect.outputs.size(), 2u);
      EXPECT_TRUE(collect.outputs[0].idr);
      ViewerDecoder viewer;
      for (const Output& o : collect.outputs) {
        const auto decoded = viewer.decode(o);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width(), w);
      }
      EXPECT_EQ(openH264Count().started, before.started + (then == Then::OtherSettings ? 2 : 1))
          << "the first frame started an encoder";
    }
    // Encode keeps the claimed encoder and other settings keep the one InitEncode started; after
    // Release none is left. The warm-up's handle is still held, so its going cannot explain the
    // count.
    const int kept = then == Then::Release ? 0 : 1;
    EXPECT_TRUE(waitFor([&] { return openH264Count().alive == before.alive + kept; }))
        << openH264Count().alive - before.alive << " alive, the handle still held";
    encoder.reset();
    warmup.reset();
    EXPECT_TRUE(waitFor([&] { return openH264Count().alive == before.alive; }));
  }
}

// An encoder started ahead that is dropped while it codes a picture (the link
// closed as the program quits) says nothing more once dropped, and at quit the
// program waits for its thread, which frees it.
TEST_F(OpenH264Encoder, AtQuitTheProgramWaitsForTheThreadOfAnEncoderStartedAheadThatSaysNothingOnceDropped) {
  // In place before the warm-up begins, so that a line it logs from its own thread is caught.
  log::TestSink logs;
  const OpenH264Count before = openH264Count();
  auto held = rtc::make_ref_counted<HeldPicture>(picture(1920, 1080, 1));
  auto warmup = warmOpenH264Encoder(h264("1"), screenCodec(1920, 1080), encoderSettings(8), held);
  ASSERT_TRUE(warmup);
  ASSERT_TRUE(held->waitReached());
  warmup.reset();
  // Has to come before the wait below, which would otherwise wait for a thread that is itself
  // stopped in DataY.
  held->letThrough();
  finishOpenH264Warmups();
  // Checked once and not polled: when `finishOpenH264Warmups` returns, the thread must already be
  // gone and its encoder freed.
  EXPECT_TRUE(threadsNamed("qm-h264-warm").empty()) << "a warm-up's thread runs on after the quit";
  EXPECT_EQ(openH264Count().alive, before.alive);
  for (const QString& line : logs.lines(log::Category::Rtc))
    EXPECT_FALSE(line.startsWith(QStringLiteral("H.264 encoder started ahead"))) << line.toStdString();
}

}  // namespace
}  // namespace qm
