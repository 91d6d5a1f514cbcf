/*
 * Checks the shared peer connection factory and the pure helpers around it: tuning options, field
 * trial strings, codec order, connection configuration and the VP9 encoder wrapper. The factory
 * belongs to the whole process, so once one test has asked for it, later tests in the same process
 * get the same one. Log output is part of what is checked: a test sink is opened before the call,
 * and the lines in the Rtc category are then counted or read. The codec list checked for its order
 * is also the one applied to a real transceiver, which ties the helpers to the stack's own
 * acceptance of them.
 */
#include "platform/webrtc/RtcFactory.h"

#include "platform/webrtc/HighLevelCodecFactories.h"

#include "core/CodecPreferences.h"
#include "core/Log.h"

#include <absl/strings/match.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace qm {
namespace {

TEST(RtcFactory, IsMadeOnceWhicheverThreadAsksFirst) {
  // Each thread writes only its own slot and both are joined before the slots are read, so no lock
  // is needed.
  webrtc::PeerConnectionFactoryInterface* seen[2] = {};
  std::thread a([&] { seen[0] = peerConnectionFactory(); });
  std::thread b([&] { seen[1] = peerConnectionFactory(); });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(peerConnectionFactory(), seen[0]);
  EXPECT_NE(rtcSignalingThread(), nullptr);
  EXPECT_FALSE(configurePeerConnectionFactory({})) << "options come too late once the factory exists";
}

// The measurement variables, as the environment gives them.
TEST(RtcFactory, TuningOverridesTakeWholeMillisecondsAndTheTwoPlayoutWords) {
  struct Case {
    const char* burst;
    const char* playout;
    RtcFactoryOptions expected;
    // One line is expected for each rejected value, so a row with two bad values expects 2.
    int ignored;  // log lines
    const char* sctpTimers = nullptr;
  };
  // Every row starts from these defaults, and a rejected value must leave its default in place.
  // Rows that give only two members in `expected` leave the third at its default as well.
  const RtcFactoryOptions product;
  const Case cases[] = {
      {nullptr, nullptr, product, 0},      // the product's tuning
      {"0", nullptr, {true, 0}, 0},        // every packet paced
      {"35", "smoothed", {false, 35}, 0},  // both changed
      {nullptr, "immediate", {true, 20}, 0},
      {"-5", "sometimes", product, 2},  // neither parses
      {"20ms", "", product, 2},
      {"100000", nullptr, product, 1},  // more than a second
      {nullptr, nullptr, {true, 20, false}, 0, "stack"},  // the stack's own SCTP timers
      {"0", nullptr, {true, 0, true}, 0, "interactive"},
      {nullptr, nullptr, product, 1, "fast"},
  };
  for (const Case& c : cases) {
    // The null checks are needed because building a std::string from a null pointer is undefined.
    SCOPED_TRACE(std::string(c.burst ? c.burst : "(unset)") + " / " + (c.playout ? c.playout : "(unset)") +
                 " / " + (c.sctpTimers ? c.sctpTimers : "(unset)"));
    // A new sink for each row keeps the lines of earlier rows out of the count.
    log::TestSink logs;
    EXPECT_EQ(withTuningOverrides(product, c.burst, c.playout, c.sctpTimers), c.expected);
    EXPECT_EQ(int(logs.lines(log::Category::Rtc).size()), c.ignored);
  }
}

// A burst of 0 leaves the pacer trial out altogether rather than writing "burst:0ms", and a false
// first member leaves out the playout trial. With both off the string is empty.
TEST(RtcFactory, FieldTrialsNameTheBurstAndTheZeroPlayoutDelayWhenAsked) {
  EXPECT_EQ(fieldTrials({}), "WebRTC-BurstyPacer/burst:20ms/WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/");
  EXPECT_EQ(fieldTrials({false, 5}), "WebRTC-BurstyPacer/burst:5ms/");
  EXPECT_EQ(fieldTrials({true, 0}), "WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/");
  EXPECT_EQ(fieldTrials({false, 0}), "");
}

TEST(RtcFactory, OffersAllFourCodecsWithH264AtLevel52InPreferenceOrder) {
  for (bool receiver : {false, true}) {
    SCOPED_TRACE(receiver ? "receiver" : "sender");
    const auto codecs = preferredVideoCodecs(receiver);
    ASSERT_FALSE(codecs.empty());
    std::set<std::string> names;
    // Starts below rank 0 so that the first codec passes. Equal ranks may follow each other, since
    // one codec can be listed with several profiles.
    int previousRank = -1;
    for (const auto& c : codecs) {
      names.insert(c.name);
      const int rank = codecRank(CodecDescription{c.name, c.parameters});
      EXPECT_GE(rank, previousRank) << c.name;
      previousRank = rank;
      if (c.name == "H264") {
        // The last two hex digits of the id are the level times ten: 0x34 is 52, level 5.2. An
        // H264 entry without this parameter makes at() throw, which also fails the test.
        const std::string id = c.parameters.at("profile-level-id");
        EXPECT_TRUE(absl::EndsWith(id, "34")) << id;
      }
    }
    for (const char* name : {"H264", "VP8", "VP9", "AV1"}) EXPECT_TRUE(names.count(name)) << name;
    EXPECT_EQ(codecs.front().name, "H264");
  }
}

TEST(RtcFactory, ConfigurationDiffersOnlyInTransportPolicy) {
  webrtc::PeerConnectionInterface::IceServer stun, turn;
  stun.urls = {"stun:127.0.0.1:3478"};
  turn.urls = {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"};
  turn.username = "user";
  turn.password = "secret";
  const auto all = makeRTCConfiguration({stun, turn}, false);
  auto relay = makeRTCConfiguration({stun, turn}, true);

  ASSERT_EQ(all.servers.size(), 2u);
  EXPECT_EQ(all.servers[0].urls, stun.urls);
  EXPECT_EQ(all.servers[1].urls, turn.urls);
  EXPECT_EQ(all.servers[1].username, "user");
  EXPECT_EQ(all.servers[1].password, "secret");
  EXPECT_EQ(all.sdp_semantics, webrtc::SdpSemantics::kUnifiedPlan);
  EXPECT_EQ(all.bundle_policy, webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle);
  EXPECT_EQ(all.rtcp_mux_policy, webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire);
  EXPECT_EQ(all.continual_gathering_policy, webrtc::PeerConnectionInterface::GATHER_CONTINUALLY);
  EXPECT_EQ(all.type, webrtc::PeerConnectionInterface::kAll);
  EXPECT_EQ(relay.type, webrtc::PeerConnectionInterface::kRelay);
  // With the one intended difference evened out, comparing the whole configurations catches a
  // difference in any field the checks above don't name.
  relay.type = all.type;
  EXPECT_TRUE(relay == all);
}

TEST(RtcFactory, CodecPreferencesApplyToATransceiverAndRefusalsAreLogged) {
  log::TestSink sink;
  auto* factory = peerConnectionFactory();
  // Overrides just what the interface leaves pure virtual. The connection keeps a plain pointer to
  // the observer, so it is declared first and outlives the connection.
  class NoEvents : public webrtc::PeerConnectionObserver {
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  } observer;
  auto pc = factory->CreatePeerConnectionOrError(makeRTCConfiguration({}, false),
                                                 webrtc::PeerConnectionDependencies(&observer));
  ASSERT_TRUE(pc.ok());
  auto connection = pc.MoveValue();
  auto transceiver = connection->AddTransceiver(cricket::MEDIA_TYPE_VIDEO);
  ASSERT_TRUE(transceiver.ok());
  auto t = transceiver.MoveValue();

  EXPECT_TRUE(applyCodecPreferences(preferredVideoCodecs(false), t.get()));
  EXPECT_EQ(t->codec_preferences().front().name, "H264");
  EXPECT_TRUE(sink.lines(log::Category::Rtc).empty());

  webrtc::RtpCodecCapability unknown;
  unknown.name = "H265";
  unknown.kind = cricket::MEDIA_TYPE_VIDEO;
  unknown.clock_rate = 90000;
  // The stack refuses a codec that is not among its capabilities, and the helper must turn that
  // into false and one log line.
  EXPECT_FALSE(applyCodecPreferences({unknown}, t.get()));
  const auto lines = sink.lines(log::Category::Rtc);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].startsWith(u"setCodecPreferences failed: ")) << qPrintable(lines[0]);
  // An empty list with no transceiver must return false without a crash. The log was read before
  // this call, so whether it logs is not checked.
  EXPECT_FALSE(applyCodecPreferences({}, nullptr));

  // Closes the connection and drops the references while the observer still exists, so nothing can
  // call into it after it is gone.
  connection->Close();
  t = nullptr;
  connection = nullptr;
}

// Records the settings it is initialised with.
class RecordingEncoder final : public webrtc::VideoEncoder {
 public:
  // `seen` is borrowed and must outlive the encoder.
  explicit RecordingEncoder(webrtc::VideoCodec* seen) : seen_(seen) {}
  // Copies the struct, since the caller's codec need not live beyond this call. The other
  // overrides do nothing and report success.
  int InitEncode(const webrtc::VideoCodec* codec, const Settings&) override {
    *seen_ = *codec;
    return 0;
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override { return 0; }
  void SetRates(const RateControlParameters&) override {}

 private:
  webrtc::VideoCodec* seen_;
};

TEST(RtcFactory, Vp9ScreenLayersRunAtTheStreamsFrameRate) {
  const webrtc::VideoEncoder::Settings settings(webrtc::VideoEncoder::Capabilities(false), 4, 1200);
  for (auto mode : {webrtc::VideoCodecMode::kScreensharing, webrtc::VideoCodecMode::kRealtimeVideo}) {
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecVP9;
    codec.mode = mode;
    codec.maxFramerate = 60;
    // Layers start at 5, 10 and 60 under a stream rate of 60. Screen sharing must raise the lower
    // two to 60, while camera video must reach the inner encoder with 5 and 10 unchanged.
    codec.spatialLayers[0].maxFramerate = 5;
    codec.spatialLayers[1].maxFramerate = 10;
    codec.spatialLayers[2].maxFramerate = 60;
    webrtc::VideoCodec seen;
    auto encoder = wrapScreenshareVp9(std::make_unique<RecordingEncoder>(&seen));
    encoder->InitEncode(&codec, settings);
    const bool screen = mode == webrtc::VideoCodecMode::kScreensharing;
    EXPECT_EQ(seen.spatialLayers[0].maxFramerate, screen ? 60 : 5);
    EXPECT_EQ(seen.spatialLayers[1].maxFramerate, screen ? 60 : 10);
    EXPECT_EQ(seen.spatialLayers[2].maxFramerate, 60);
    EXPECT_EQ(seen.maxFramerate, 60u);
  }
}

}  // namespace
}  // namespace qm
