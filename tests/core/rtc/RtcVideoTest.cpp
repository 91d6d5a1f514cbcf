#include "platform/webrtc/RtcPeerLink.h"

#include "TwoPeers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace qm {
namespace {

using test::Side;
using test::waitUntil;

struct CodecCase {
  const char* name;
  const char* mime;
  const char* encoder;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class RtcVideo : public ::testing::TestWithParam<CodecCase> {};

LinkStats sample(PeerLink& link) {
  // Shared: a sample that comes after the wait gave up must not write into a finished call.
  auto out = std::make_shared<std::optional<LinkStats>>();
  link.collectStats([out](const LinkStats& s) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [out, s] { *out = s; }, Qt::QueuedConnection);
  });
  waitUntil([&] { return out->has_value(); }, 5000);
  return out->value_or(LinkStats{});
}

TEST_P(RtcVideo, ScreencastFramesArriveAtTheirSizeAndTheSampleHasItsFields) {
  const CodecCase codec = GetParam();
  RtcPeerLinkOptions options;
  options.onlyVideoCodec = QString::fromLatin1(codec.name);
  Side host(options), viewer;
  ASSERT_TRUE(host.link && viewer.link);
  test::pair(host, viewer);
  auto ctl = host.link->createDataChannel(QStringLiteral("ctl"), {});
  auto sink = host.link->addVideoTrack();
  ASSERT_TRUE(sink);
  EXPECT_EQ(host.link->addVideoTrack(), sink);
  EXPECT_TRUE(host.link->setVideoSendLimits(25'000'000, 60));
  EXPECT_TRUE(host.link->setBitrateBounds(1'000'000, 8'000'000, 25'000'000));
  host.link->makeOffer();

  auto frames = std::make_shared<test::CountingSink>();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(viewer.events->mutex);
    return viewer.events->track != nullptr;
  }));
  viewer.events->track->setSink(frames);
  test::FramePump pump(sink, 640, 360);
  ASSERT_TRUE(waitUntil([&] { return frames->frames >= 10; }, 15000)) << "frames: " << frames->frames;
  EXPECT_EQ(frames->width, 640);
  EXPECT_EQ(frames->height, 360);

  const LinkStats first = sample(*host.link);
  QTest::qWait(1200);
  const LinkStats h = sample(*host.link);
  EXPECT_EQ(h.path, LinkPath::Direct);  // loopback is not a local-network address
  EXPECT_EQ(h.transport, QStringLiteral("udp"));
  EXPECT_TRUE(h.roundTripMs);
  EXPECT_EQ(h.codec, QString::fromLatin1(codec.mime));
  EXPECT_EQ(h.encoder, QString::fromLatin1(codec.encoder));
  EXPECT_EQ(h.frameWidth, 640);
  EXPECT_EQ(h.frameHeight, 360);
  EXPECT_TRUE(h.framesPerSecond);
  EXPECT_TRUE(h.targetKbps);
  EXPECT_TRUE(h.availableKbps);
  EXPECT_TRUE(h.qualityLimitation);
  EXPECT_TRUE(h.encodeMs);
  EXPECT_TRUE(h.bitrateKbps) << "second sample measures against the first";
  EXPECT_GT(h.bitrateKbps.value_or(0), 0);
  EXPECT_TRUE(h.lossFraction);
  EXPECT_FALSE(first.bitrateKbps);

  sample(*viewer.link);
  QTest::qWait(500);
  const LinkStats v = sample(*viewer.link);
  EXPECT_EQ(v.codec, QString::fromLatin1(codec.mime));
  EXPECT_EQ(v.frameWidth, 640);
  EXPECT_TRUE(v.decodeMs);
  EXPECT_TRUE(v.jitterBufferMs);
  EXPECT_TRUE(v.freezes);
  EXPECT_TRUE(v.lossFraction);
  EXPECT_TRUE(v.bitrateKbps);
  EXPECT_FALSE(v.encoder);
  EXPECT_FALSE(v.targetKbps);

  viewer.events->track->setSink(nullptr);
  const int seen = frames->frames;
  QTest::qWait(300);
  EXPECT_EQ(frames->frames, seen) << "a detached sink gets no further frame";
}

// Keeps a few decoded frames with a checksum of each taken on arrival.
class KeepingSink final : public VideoFrameSink {
 public:
  static quint64 checksum(const I420Frame& f) {
    quint64 sum = 0;
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; x += 7) sum = sum * 31 + f.dataY()[size_t(y) * f.strideY + x];
    return sum;
  }
  void pushFrame(std::shared_ptr<const I420Frame> frame) override {
    std::lock_guard lock(mutex);
    ++frames;
    if (frames % 4 == 0 && kept.size() < 3) kept.push_back({frame, checksum(*frame)});
  }
  std::mutex mutex;
  int frames = 0;
  std::vector<std::pair<std::shared_ptr<const I420Frame>, quint64>> kept;
};

// The viewer shows decoded pictures straight from the decoder's buffers: one
// held by the sink must not be reused for the pictures decoded after it.
TEST_P(RtcVideo, ADecodedFrameTheSinkHoldsStaysAsItWasWhileNewerOnesAreDecoded) {
  RtcPeerLinkOptions options;
  options.onlyVideoCodec = QString::fromLatin1(GetParam().name);
  Side host(options), viewer;
  ASSERT_TRUE(host.link && viewer.link);
  test::pair(host, viewer);
  auto ctl = host.link->createDataChannel(QStringLiteral("ctl"), {});
  auto sink = host.link->addVideoTrack();
  ASSERT_TRUE(sink);
  host.link->makeOffer();
  auto frames = std::make_shared<KeepingSink>();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(viewer.events->mutex);
    return viewer.events->track != nullptr;
  }));
  viewer.events->track->setSink(frames);
  test::FramePump pump(sink, 640, 360);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(frames->mutex);
        return frames->kept.size() == 3 && frames->frames >= 40;
      },
      20000));
  viewer.events->track->setSink(nullptr);
  std::lock_guard lock(frames->mutex);
  std::set<quint64> distinct;
  for (const auto& [frame, sum] : frames->kept) {
    EXPECT_EQ(KeepingSink::checksum(*frame), sum);
    distinct.insert(sum);
  }
  EXPECT_EQ(distinct.size(), 3u) << "the pump moves its window every frame";
}

INSTANTIATE_TEST_SUITE_P(EachCodec, RtcVideo,
                         ::testing::Values(CodecCase{"H264", "video/H264", "OpenH264"},
                                           CodecCase{"VP8", "video/VP8", "libvpx"},
                                           CodecCase{"VP9", "video/VP9", "libvpx"},
                                           CodecCase{"AV1", "video/AV1", "libaom"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
