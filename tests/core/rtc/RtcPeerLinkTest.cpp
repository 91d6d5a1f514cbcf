#include "platform/webrtc/RtcPeerLink.h"

#include "TwoPeers.h"
#include "core/Log.h"
#include "platform/webrtc/RtcDataChannel.h"
#include "support/VirtualTime.h"

#include <api/jsep.h>
#include <rtc_base/thread.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qm {
namespace {

using test::Side;
using test::waitUntil;

// The host's side as the host session builds it: both channels, then the offer.
struct Channels {
  std::shared_ptr<DataChannel> ctl;
  std::shared_ptr<DataChannel> mv;
};
Channels openChannels(Side& host) {
  Channels c;
  c.ctl = host.link->createDataChannel(QStringLiteral("ctl"), DataChannelInit{});
  c.mv = host.link->createDataChannel(QStringLiteral("mv"), DataChannelInit{false, 0});
  return c;
}

// Remote candidates that reached the connection: those in its remote description.
std::vector<std::string> remoteCandidates(RtcPeerLink& link) {
  std::vector<std::string> out;
  rtcSignalingThread()->BlockingCall([&] {
    const auto* description = link.nativeConnection()->remote_description();
    if (!description) return;
    for (size_t m = 0; m < description->number_of_mediasections(); ++m) {
      const auto* candidates = description->candidates(m);
      for (size_t i = 0; i < candidates->count(); ++i)
        out.push_back(candidates->at(i)->candidate().ToString());
    }
  });
  return out;
}

SignalPayload::Candidate candidateAt(const char* address, int port) {
  return {QStringLiteral("candidate:1 1 udp 2122260223 %1 %2 typ host generation 0").arg(address).arg(port),
          0, QStringLiteral("0")};
}

TEST(RtcPeerLink, ChannelsOpenWithTheirKindsAndCarryMessagesBothWays) {
  log::TestSink logs;
  Side host, viewer;
  ASSERT_TRUE(host.link && viewer.link);
  test::pair(host, viewer);
  Channels c = openChannels(host);
  ASSERT_TRUE(c.ctl && c.mv);
  std::mutex mutex;
  std::vector<QByteArray> atHost;
  for (auto& ch : {c.ctl, c.mv})
    ch->setOnMessage([&, label = ch->label()](const QByteArray& data, bool binary) {
      std::lock_guard lock(mutex);
      atHost.push_back(label.toUtf8() + (binary ? ":bin:" : ":text:") + data);
    });
  host.link->makeOffer();

  ASSERT_TRUE(waitUntil([&] { return viewer.events->channel("ctl") && viewer.events->channel("mv"); }));
  auto ctl = viewer.events->channel("ctl");
  auto mv = viewer.events->channel("mv");
  std::vector<QByteArray> atViewer;
  for (auto& ch : {ctl, mv})
    ch->setOnMessage([&, label = ch->label()](const QByteArray& data, bool binary) {
      std::lock_guard lock(mutex);
      atViewer.push_back(label.toUtf8() + (binary ? ":bin:" : ":text:") + data);
    });
  auto* ctlNative = static_cast<RtcDataChannel*>(ctl.get());
  auto* mvNative = static_cast<RtcDataChannel*>(mv.get());
  EXPECT_TRUE(ctlNative->ordered());
  EXPECT_FALSE(ctlNative->maxRetransmits());
  EXPECT_FALSE(mvNative->ordered());
  EXPECT_EQ(mvNative->maxRetransmits(), 0);

  ASSERT_TRUE(waitUntil([&] { return c.ctl->isOpen() && c.mv->isOpen() && ctl->isOpen() && mv->isOpen(); }));
  EXPECT_TRUE(c.ctl->send("to viewer"));
  EXPECT_TRUE(c.mv->send("move"));
  EXPECT_TRUE(ctl->send("to host"));
  EXPECT_TRUE(mv->send(QByteArray("\x00\xff", 2)));
  EXPECT_FALSE(ctl->send(QByteArray(DataChannel::kMaxMessageSize + 1, 'x')))
      << "larger than every peer accepts";
  EXPECT_TRUE(ctl->send(QByteArray(DataChannel::kMaxMessageSize, 'x')));
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return atHost.size() == 3 && atViewer.size() == 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(atViewer, (std::vector<QByteArray>{"ctl:bin:to viewer", "mv:bin:move"}));
    EXPECT_EQ(atHost[0], "ctl:bin:to host");
    EXPECT_EQ(atHost[1], QByteArray("mv:bin:\x00\xff", 9));
    EXPECT_EQ(atHost[2].size(), 8 + DataChannel::kMaxMessageSize);
  }

  ASSERT_TRUE(waitUntil([&] {
    return host.events->reached(PeerConnectionState::Connected) &&
           viewer.events->reached(PeerConnectionState::Connected);
  }));
  EXPECT_GE(logs.count(log::Category::Rtc, QStringLiteral("connection state: 2")), 2);
  // Local candidates go out as gathered; here all are loopback ones.
  for (const auto& p : host.relay->sent()) {
    if (auto* cand = p.as<SignalPayload::Candidate>()) {
      EXPECT_TRUE(cand->sdp.contains(u" 127.0.0.1 ")) << qPrintable(cand->sdp);
    }
  }
}

TEST(RtcPeerLink, RemoteCandidatesAreHeldUntilTheOfferThenAddedInOrderAndBounded) {
  Side host, viewer;
  ASSERT_TRUE(host.link && viewer.link);
  host.relay->hold();  // nothing reaches the viewer until the test hands it over
  openChannels(host);
  host.link->makeOffer();
  std::optional<SignalPayload> offer;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& p : host.relay->takeHeld())
      if (p.as<SignalPayload::Offer>()) offer = p;
    return offer.has_value();
  }));

  // Unusable addresses are never held; loopback ones are (this link admits them).
  for (const char* dropped : {"169.254.1.2", "fe80::1", "0.0.0.0", "::", "::ffff:169.254.0.1"})
    viewer.link->handle(candidateAt(dropped, 9));
  EXPECT_EQ(viewer.link->heldCandidateCount(), 0);
  for (int i = 0; i < PeerLink::kMaxHeldCandidates + 5; ++i)
    viewer.link->handle(candidateAt("127.0.0.1", 40000 + i));
  EXPECT_EQ(viewer.link->heldCandidateCount(), PeerLink::kMaxHeldCandidates);
  EXPECT_FALSE(viewer.link->hasRemoteDescription());

  viewer.link->handle(*offer);
  ASSERT_TRUE(waitUntil([&] { return viewer.link->hasRemoteDescription(); }));
  EXPECT_EQ(viewer.link->heldCandidateCount(), 0);
  auto added = remoteCandidates(*viewer.link);
  ASSERT_TRUE(waitUntil([&] {
    added = remoteCandidates(*viewer.link);
    return int(added.size()) == PeerLink::kMaxHeldCandidates;
  }));
  EXPECT_NE(added.front().find(":40000"), std::string::npos) << added.front();
  EXPECT_NE(added.back().find(":40099"), std::string::npos) << added.back();

  // After the remote description, candidates go straight in; unusable ones still never.
  viewer.link->handle(candidateAt("fe80::2", 9));
  viewer.link->handle(candidateAt("127.0.0.1", 41000));
  ASSERT_TRUE(waitUntil([&] { return remoteCandidates(*viewer.link).size() == added.size() + 1; }));
  EXPECT_NE(remoteCandidates(*viewer.link).back().find(":41000"), std::string::npos);
}

TEST(RtcPeerLink, AnOfferThatCannotBeAppliedIsLoggedAndNotAnswered) {
  log::TestSink logs;
  Side viewer;
  ASSERT_TRUE(viewer.link);
  viewer.link->handle(SignalPayload::Offer{QStringLiteral("v=0\r\nnot a session description\r\n")});
  viewer.link->handle(candidateAt("127.0.0.1", 40000));
  QTest::qWait(200);
  EXPECT_TRUE(viewer.relay->sent().empty());
  EXPECT_EQ(viewer.link->heldCandidateCount(), 1) << "candidates stay held";
  const auto lines = logs.lines(log::Category::Rtc);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].startsWith(u"setRemote(offer) failed: ")) << qPrintable(lines[0]);

  // An answer without an offer of ours is refused by the stack.
  viewer.link->handle(SignalPayload::Answer{QStringLiteral("v=0\r\n")});
  ASSERT_TRUE(waitUntil([&] { return logs.lines(log::Category::Rtc).size() >= 2; }));
  EXPECT_TRUE(logs.lines(log::Category::Rtc)[1].startsWith(u"setRemote(answer) failed: "));
}

TEST(RtcPeerLink, NothingIsSentOnceTheSignalIsGone) {
  log::TestSink logs;
  Side host;
  ASSERT_TRUE(host.link);
  std::weak_ptr<test::Relay> relay = host.relay;
  openChannels(host);
  host.relay.reset();
  EXPECT_TRUE(relay.expired());
  host.link->makeOffer();
  QTest::qWait(300);
  // The offer was made and applied, so candidates were gathered; none went anywhere and nothing was logged.
  rtcSignalingThread()->BlockingCall(
      [&] { EXPECT_TRUE(host.link->nativeConnection()->local_description()); });
  EXPECT_TRUE(logs.lines(log::Category::Rtc).empty());
}

TEST(RtcPeerLink, ByeStopsTheStatisticsLineAndClosesBothSides) {
  test::VirtualTime time;
  RtcPeerLinkOptions options;
  options.scheduler = &time;
  Side host(options), viewer(options);
  ASSERT_TRUE(host.link && viewer.link);
  test::pair(host, viewer);
  Channels c = openChannels(host);
  host.link->makeOffer();
  ASSERT_TRUE(waitUntil([&] { return viewer.events->channel("ctl") && c.ctl->isOpen(); }));

  std::mutex mutex;
  std::vector<QString> lines;
  auto collect = [&](const QString& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  host.link->startStatsLog(collect);
  host.link->startStatsLog(collect);  // replaces the first: one line per tick
  time.advance(9.9);
  QTest::qWait(200);
  EXPECT_TRUE(lines.empty());
  time.advance(0.1);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return !lines.empty();
  }));
  QTest::qWait(200);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].startsWith(u"stats path=direct via=udp rtt=")) << qPrintable(lines[0]);
  }

  host.link->handle(SignalPayload::Bye{});
  EXPECT_FALSE(host.link->statsLogRunning());
  ASSERT_TRUE(waitUntil([&] { return host.events->reached(PeerConnectionState::Closed); }));
  EXPECT_EQ(c.ctl->state(), DataChannel::State::Closed);
  // The other side learns of it through its channels.
  auto ctl = viewer.events->channel("ctl");
  ASSERT_TRUE(waitUntil([&] { return ctl->state() == DataChannel::State::Closed; }));
  viewer.link->close();
  ASSERT_TRUE(waitUntil([&] { return viewer.events->reached(PeerConnectionState::Closed); }));
  time.advance(30);
  QTest::qWait(200);
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines.size(), 1u) << "no tick after bye";
}

TEST(RtcPeerLink, TheFactoryRefusesAConfigurationItCannotUse) {
  RtcPeerLinkFactory factory({true, {}, nullptr});
  EXPECT_FALSE(factory.make({IceServerConfig{{QStringLiteral("nonsense")}, {}, {}}}, false, {}));
  EXPECT_TRUE(factory.make({IceServerConfig{{QStringLiteral("stun:127.0.0.1:3478")}, {}, {}}}, true, {}));
}

// Ends the process when a round does not finish in time: a thread stuck
// waiting for the stack's signaling thread (and that thread for it) can be
// neither joined nor released, so the case cannot go on to its end.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound) : bound_(bound), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // A new round begins, described by `what`; the bound starts again.
  void round(std::string what) {
    {
      std::lock_guard lock(mutex_);
      what_ = std::move(what);
      ++rounds_;
    }
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const int seen = rounds_;
      if (changed_.wait_for(lock, bound_, [&] { return done_ || rounds_ != seen; })) continue;
      std::fprintf(stderr, "Failure: deadlock: %s did not finish within %lld s\n", what_.c_str(),
                   static_cast<long long>(bound_.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  const std::chrono::seconds bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string what_ = "the set-up";
  int rounds_ = 0;
  bool done_ = false;
  std::thread thread_;
};

struct OverlapCase {
  const char* name;
  bool trackBeforeOffer;  // else the track is added as the answer arrives
};

void PrintTo(const OverlapCase& c, std::ostream* os) {
  *os << c.name;
}

class RtcPeerLinkOverlap : public ::testing::TestWithParam<OverlapCase> {};

// The paths that add the video track and change its limits hold the media
// lock while they wait for the stack's signaling thread; the answer's
// completion runs on that thread and must never wait for the lock. Each round
// applies the viewer's answer while another thread adds the track and changes
// the limits over and over.
TEST_P(RtcPeerLinkOverlap, AnAnswerAppliedWhileTheVideoChangesNeverWaitsForIt) {
  constexpr int kRounds = 40;
  const OverlapCase param = GetParam();
  Watchdog watchdog(std::chrono::seconds(30));
  for (int round = 0; round < kRounds; ++round) {
    watchdog.round(std::string(param.name) + ", round " + std::to_string(round + 1));
    Side host, viewer;
    ASSERT_TRUE(host.link && viewer.link);
    test::pair(host, viewer);
    viewer.relay->hold();
    openChannels(host);
    if (param.trackBeforeOffer) {
      ASSERT_TRUE(host.link->addVideoTrack());
    }
    std::atomic<int> ready{0};
    host.link->setOnVideoSendReady([&ready] { ++ready; });
    host.link->makeOffer();
    std::optional<SignalPayload> answer;
    ASSERT_TRUE(waitUntil([&] {
      for (auto& p : viewer.relay->takeHeld())
        if (p.as<SignalPayload::Answer>()) answer = p;
      return answer.has_value();
    }));
    // The viewer's own flush after the offer holds its link until it has run
    // on this thread: nothing of a round outlives it.
    ASSERT_TRUE(waitUntil([&] { return viewer.link->hasRemoteDescription(); }));

    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> changes{0};
    std::thread media([&] {
      while (!go) std::this_thread::yield();
      if (!param.trackBeforeOffer) host.link->addVideoTrack();
      while (!stop || changes < 3) {
        host.link->setVideoSendLimits(2'000'000 + changes % 2 * 1'000'000, 30);
        ++changes;
      }
    });
    go = true;
    host.link->handle(*answer);
    stop = true;
    media.join();
    if (param.trackBeforeOffer) {
      ASSERT_TRUE(waitUntil([&] { return ready > 0; })) << "round " << round + 1;
      EXPECT_EQ(ready, 1) << "round " << round + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachPath, RtcPeerLinkOverlap,
                         ::testing::Values(OverlapCase{"TrackAddedAsTheAnswerArrives", false},
                                           OverlapCase{"LimitsChangedAsTheAnswerArrives", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtcPeerLink, DestroyingALinkInsideItsOwnCallbackIsSafe) {
  Side host, viewer;
  ASSERT_TRUE(host.link && viewer.link);
  test::pair(host, viewer);
  openChannels(host);
  // The viewer's only owner lets go of the link from a callback on the stack's thread.
  auto holder = std::make_shared<std::shared_ptr<RtcPeerLink>>(viewer.link);
  std::atomic<bool> dropped{false};
  viewer.link->setOnDataChannel([holder, &dropped](std::shared_ptr<DataChannel>) {
    if (*holder) {
      holder->reset();
      dropped = true;
    }
  });
  std::weak_ptr<RtcPeerLink> weak = viewer.link;
  viewer.link.reset();
  host.link->makeOffer();
  ASSERT_TRUE(waitUntil([&] { return dropped.load() && weak.expired(); }));
  host.link->close();
}

}  // namespace
}  // namespace qm
