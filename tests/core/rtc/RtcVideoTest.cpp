#include "platform/webrtc/RtcPeerLink.h"

#include "platform/webrtc/OpenH264Encoder.h"

#include "TwoPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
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

void PrintTo(const CodecCase& c, std::ostream* os) {
  *os << c.name;
}

class RtcVideo : public ::testing::TestWithParam<CodecCase> {};

// Both sides over loopback, the host's video in `codec` alone, its control
// channel and screen track added; nothing offered yet. No sink: a side the
// stack refused.
struct VideoPeers {
  explicit VideoPeers(const QString& codec) : host(onlyCodec(codec)) {
    if (!host.link || !viewer.link) return;
    test::pair(host, viewer);
    ctl = host.link->createDataChannel(QStringLiteral("ctl"), {});
    sink = host.link->addVideoTrack();
  }
  static RtcPeerLinkOptions onlyCodec(const QString& codec) {
    RtcPeerLinkOptions options;
    options.onlyVideoCodec = codec;
    return options;
  }
  Side host, viewer;
  std::shared_ptr<DataChannel> ctl;
  std::shared_ptr<VideoFrameSink> sink;
};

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
  VideoPeers peers(QString::fromLatin1(codec.name));
  ASSERT_TRUE(peers.sink);
  auto& [host, viewer, ctl, sink] = peers;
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
  // The host knows its loss only from the viewer's receiver reports, which
  // the stack sends at random 0.5 to 1.5 s apart (later on a busy machine):
  // the first may come well after the first frames.
  ASSERT_TRUE(waitUntil([&] { return sample(*host.link).lossFraction.has_value(); }, 15000))
      << "no receiver report reached the host";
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
  EXPECT_TRUE(h.bitrateKbps) << "a sample measures against the one before";
  EXPECT_GT(h.bitrateKbps.value_or(0), 0);
  EXPECT_TRUE(h.lossFraction);
  EXPECT_FALSE(first.bitrateKbps);

  sample(*viewer.link);
  QTest::qWait(500);
  // The viewer's loss is measured from its packet counters between two
  // samples: it needs packets to have come in between them.
  LinkStats v;
  ASSERT_TRUE(waitUntil([&] {
    v = sample(*viewer.link);
    return v.lossFraction.has_value();
  })) << "no packets reached the viewer";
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
  VideoPeers peers(QString::fromLatin1(GetParam().name));
  ASSERT_TRUE(peers.sink);
  auto& [host, viewer, ctl, sink] = peers;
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

// Takes what the viewer's `relay` holds back into `held` until its answer is
// among it; whether it came.
bool takeHeldUntilTheAnswer(test::Relay& relay, std::vector<SignalPayload>& held) {
  return waitUntil([&] {
    for (auto& p : relay.takeHeld()) held.push_back(std::move(p));
    return std::any_of(held.begin(), held.end(),
                       [](const SignalPayload& p) { return p.as<SignalPayload::Answer>() != nullptr; });
  });
}

// Hands what `held` keeps back on to `to` until the viewer's video track has
// come, then pumps pictures of `width` by `height` into the host's `sink`
// (handing on what comes meanwhile) until `count` frames reached the viewer;
// whether they did.
bool framesArrive(test::Relay& held, PeerLink& to, test::Side& viewer,
                  const std::shared_ptr<VideoFrameSink>& sink, int width, int height, int count) {
  auto handOn = [&] {
    for (const auto& p : held.takeHeld()) to.handle(p);
  };
  const bool track = waitUntil([&] {
    handOn();
    std::lock_guard lock(viewer.events->mutex);
    return viewer.events->track != nullptr;
  });
  if (!track) return false;
  auto frames = std::make_shared<test::CountingSink>();
  viewer.events->track->setSink(frames);
  test::FramePump pump(sink, width, height);
  const bool arrived = waitUntil(
      [&] {
        handOn();
        return frames->frames >= count;
      },
      15000);
  viewer.events->track->setSink(nullptr);
  return arrived;
}

// The offering side hears when its encoder exists (the answer is in place):
// one picture handed over then is all the viewer needs to see something,
// without a second one after the link connected.
TEST(RtcVideoStart, APictureHandedOverWhenTheAnswerIsInPlaceReachesTheViewer) {
  using Clock = std::chrono::steady_clock;
  VideoPeers peers(QStringLiteral("H264"));
  ASSERT_TRUE(peers.sink);
  auto& [host, viewer, ctl, sink] = peers;
  struct Times {
    std::mutex mutex;
    int ready = 0;
    std::optional<Clock::time_point> readyAt, connectedAt;
    std::shared_ptr<RemoteVideoTrack> track;
  };
  auto times = std::make_shared<Times>();
  host.link->setOnVideoSendReady([times, sink] {
    {
      std::lock_guard lock(times->mutex);
      ++times->ready;
      times->readyAt = Clock::now();
    }
    auto f = I420Frame::allocate(640, 360);
    std::fill(f->y.begin(), f->y.end(), 200);
    std::fill(f->u.begin(), f->u.end(), 128);
    std::fill(f->v.begin(), f->v.end(), 128);
    f->timestampUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    sink->pushFrame(std::move(f));
  });
  host.link->setOnConnectionState([times](PeerConnectionState s) {
    std::lock_guard lock(times->mutex);
    if (s == PeerConnectionState::Connected && !times->connectedAt) times->connectedAt = Clock::now();
  });
  // Watched from the track's first moment: the picture may come soon after.
  auto frames = std::make_shared<test::CountingSink>();
  viewer.link->setOnRemoteVideoTrack([frames, times](std::shared_ptr<RemoteVideoTrack> t) {
    t->setSink(frames);
    std::lock_guard lock(times->mutex);
    times->track = std::move(t);
  });
  host.link->makeOffer();

  const bool arrived = waitUntil([&] { return frames->frames >= 1; }, 15000);
  std::lock_guard lock(times->mutex);
  EXPECT_EQ(times->ready, 1) << "once, when the answer was applied";
  ASSERT_TRUE(times->readyAt && times->connectedAt);
  // The stack keeps a picture that waits for the link for one second.
  if (!arrived && *times->connectedAt - *times->readyAt > std::chrono::milliseconds(900))
    GTEST_SKIP() << "the link took too long to connect for the waiting picture to be kept";
  EXPECT_TRUE(arrived) << "the encoder sent the picture it was handed before the link connected";
  EXPECT_EQ(frames->width, 640);
  if (times->track) times->track->setSink(nullptr);
}

// The host's H.264 encoder starts with the first picture capture hands over,
// while the offer and answer are still on their way, and the stack's encoder
// for the screen track is that one: the first frame after the answer finds it
// ready instead of starting one.
TEST(RtcVideoStart, TheEncoderStartsWithTheFirstPictureBeforeTheAnswerAndTheStackUsesIt) {
  VideoPeers peers(QStringLiteral("H264"));
  ASSERT_TRUE(peers.sink);
  auto& [host, viewer, ctl, sink] = peers;
  EXPECT_TRUE(host.link->setVideoSendLimits(25'000'000, 60));
  EXPECT_TRUE(host.link->setBitrateBounds(1'000'000, 8'000'000, 25'000'000));
  auto picture = [] {
    auto f = I420Frame::allocate(1280, 720);
    std::fill(f->y.begin(), f->y.end(), 90);
    std::fill(f->u.begin(), f->u.end(), 128);
    std::fill(f->v.begin(), f->v.end(), 128);
    std::fill_n(f->y.begin() + 100 * f->strideY, 40 * f->strideY, 230);
    return std::shared_ptr<const I420Frame>(std::move(f));
  }();
  host.link->setOnVideoSendReady([sink, picture] { sink->pushFrame(picture); });
  auto frames = std::make_shared<test::CountingSink>();
  auto track = std::make_shared<std::shared_ptr<RemoteVideoTrack>>();  // the sink goes with it
  viewer.link->setOnRemoteVideoTrack([frames, track](std::shared_ptr<RemoteVideoTrack> t) {
    t->setSink(frames);
    std::atomic_store(track.get(), std::move(t));
  });
  const OpenH264Count before = openH264Count();

  // Capture hands its first picture over as the session starts; the answer
  // is held back.
  viewer.relay->hold();
  sink->pushFrame(picture);
  host.link->makeOffer();
  std::vector<SignalPayload> held;
  ASSERT_TRUE(takeHeldUntilTheAnswer(*viewer.relay, held));
  EXPECT_TRUE(waitUntil([&] { return openH264Count().started == before.started + 1; }))
      << "no encoder started before the answer came";

  // The viewer's later candidates follow as they come; the picture is handed
  // over again now and then, as capture does, in case the link took longer
  // to connect than the stack keeps a waiting picture.
  for (const auto& p : held) host.link->handle(p);
  int polls = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& p : viewer.relay->takeHeld()) host.link->handle(p);
        if (++polls % 20 == 0) sink->pushFrame(picture);
        return frames->frames >= 1;
      },
      15000))
      << "no picture came";
  EXPECT_EQ(frames->width, 1280);
  EXPECT_EQ(openH264Count().started, before.started + 1) << "the stack started an encoder of its own";
  if (auto t = std::atomic_load(track.get())) t->setSink(nullptr);
}

// The answer's first video codec is the one the host sends with. When that
// rules out the encoder started ahead (another codec, or H.264 in the other
// packetization mode), it is freed as the answer comes, before the stack
// starts an encoder of its own; a first picture after such an answer starts
// none. The video comes in the answer's codec either way.
TEST(RtcVideoStart, AnEncoderStartedAheadThatTheAnswerRulesOutIsFreedAtTheAnswerOrNeverStarted) {
  struct Case {
    const char* first;  // the answer's first codec: an rtpmap name, and an fmtp part
    const char* fmtp;
    const char* mime;
    bool pictureBeforeTheAnswer;
  };
  const Case cases[] = {{"VP8", "", "video/VP8", true},
                        {"VP8", "", "video/VP8", false},
                        {"H264", "packetization-mode=0", "video/H264", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.fmtp
                                    << (c.pictureBeforeTheAnswer ? ", picture first" : ""));
    VideoPeers peers{QString()};  // every codec, H.264 first
    ASSERT_TRUE(peers.sink);
    auto& [host, viewer, ctl, sink] = peers;
    EXPECT_TRUE(host.link->setVideoSendLimits(25'000'000, 30));
    EXPECT_TRUE(host.link->setBitrateBounds(1'000'000, 4'000'000, 25'000'000));
    const OpenH264Count before = openH264Count();
    viewer.relay->hold();
    if (c.pictureBeforeTheAnswer) {
      auto f = I420Frame::allocate(640, 360);
      std::fill(f->y.begin(), f->y.end(), 90);
      std::fill(f->u.begin(), f->u.end(), 128);
      std::fill(f->v.begin(), f->v.end(), 128);
      sink->pushFrame(std::move(f));
    }
    host.link->makeOffer();
    std::vector<SignalPayload> held;
    ASSERT_TRUE(takeHeldUntilTheAnswer(*viewer.relay, held));
    if (c.pictureBeforeTheAnswer) {
      ASSERT_TRUE(waitUntil([&] { return openH264Count().started == before.started + 1; }))
          << "no encoder started ahead";
    }

    // The answer with `first` ahead of its other video codecs.
    for (auto& p : held) {
      const auto* answer = p.as<SignalPayload::Answer>();
      if (!answer) continue;
      std::string sdp = answer->sdp.toStdString();
      std::smatch type;
      const std::regex rtpmap(std::string("a=rtpmap:([0-9]+) ") + c.first +
                              "/90000\r\n(a=rtcp-fb:\\1[^\r]*\r\n)*" + "a=fmtp:\\1 [^\r]*" + c.fmtp);
      const std::regex plain(std::string("a=rtpmap:([0-9]+) ") + c.first + "/90000");
      ASSERT_TRUE(std::regex_search(sdp, type, *c.fmtp ? rtpmap : plain)) << sdp;
      std::smatch line;
      const std::regex videoLine("m=video ([0-9]+) ([A-Z/]+)((?: [0-9]+)+)");
      ASSERT_TRUE(std::regex_search(sdp, line, videoLine));
      std::string types = line[3].str() + " ";
      types.erase(types.find(" " + type[1].str() + " "), type[1].length() + 1);
      sdp.replace(line.position(0), line.length(0),
                  "m=video " + line[1].str() + " " + line[2].str() + " " + type[1].str() +
                      types.substr(0, types.size() - 1));
      p = SignalPayload::Answer{QString::fromStdString(sdp)};
    }
    for (const auto& p : held) host.link->handle(p);
    EXPECT_EQ(openH264Count().keptAhead, before.keptAhead)
        << "the encoder started ahead is kept after the answer";
    EXPECT_TRUE(waitUntil([&] { return openH264Count().alive == before.alive; }));

    EXPECT_TRUE(framesArrive(*viewer.relay, *host.link, viewer, sink, 640, 360, 3));
    EXPECT_EQ(sample(*host.link).codec, QString::fromLatin1(c.mime));
    const bool ownH264 = std::string(c.first) == "H264";
    EXPECT_EQ(openH264Count().started,
              before.started + (c.pictureBeforeTheAnswer ? 1 : 0) + (ownH264 ? 1 : 0));
  }
}

// The receiver reference time reports a video codec's feedback may carry.
const std::regex kRrtrLine("a=rtcp-fb:[0-9]+ rrtr\r\n");

// The viewer sends no video, so it learns the round trip of the line only if
// it has the host time its receiver reports: the host's offer proposes that,
// the viewer's answer takes it up, and an offer without it (a peer that does
// not know it) gets the answer it always got. Video flows either way.
TEST(RtcVideoRoundTrip, TheAnswerTakesUpTimedReceiverReportsOnlyWhereTheOfferProposedThem) {
  for (const bool offerProposes : {true, false}) {
    SCOPED_TRACE(offerProposes ? "the offer as made" : "an offer without them");
    VideoPeers peers(QStringLiteral("H264"));
    ASSERT_TRUE(peers.sink);
    auto& [host, viewer, ctl, sink] = peers;
    host.relay->hold();
    host.link->makeOffer();
    std::optional<std::string> offer;
    std::vector<SignalPayload> candidates;
    ASSERT_TRUE(waitUntil([&] {
      for (auto& p : host.relay->takeHeld()) {
        if (const auto* o = p.as<SignalPayload::Offer>())
          offer = o->sdp.toStdString();
        else
          candidates.push_back(std::move(p));
      }
      return offer.has_value();
    }));
    EXPECT_TRUE(std::regex_search(*offer, kRrtrLine)) << *offer;
    if (!offerProposes) offer = std::regex_replace(*offer, kRrtrLine, "");
    viewer.link->handle(SignalPayload::Offer{QString::fromStdString(*offer)});

    std::optional<std::string> answer;
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& p : viewer.relay->sent())
        if (const auto* a = p.as<SignalPayload::Answer>()) answer = a->sdp.toStdString();
      return answer.has_value();
    }));
    EXPECT_EQ(std::regex_search(*answer, kRrtrLine), offerProposes) << *answer;

    // The host's candidates, held with the offer, and those after it.
    for (const auto& p : candidates) viewer.link->handle(p);
    EXPECT_TRUE(framesArrive(*host.relay, *viewer.link, viewer, sink, 320, 180, 5));
  }
}

INSTANTIATE_TEST_SUITE_P(EachCodec, RtcVideo,
                         ::testing::Values(CodecCase{"H264", "video/H264", "OpenH264"},
                                           CodecCase{"VP8", "video/VP8", "libvpx"},
                                           CodecCase{"VP9", "video/VP9", "libvpx"},
                                           CodecCase{"AV1", "video/AV1", "libaom"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
