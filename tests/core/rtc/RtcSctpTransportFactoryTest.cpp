#include "platform/webrtc/RtcSctpTransportFactory.h"

#include "core/Log.h"
#include "platform/webrtc/SctpPacketCounter.h"

#include <net/dcsctp/public/dcsctp_socket.h>
#include <net/dcsctp/public/timeout.h>

#include <absl/types/optional.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

using dcsctp::DurationMs;

// The options the data channels' sockets are made with: the timers of an
// interactive link; what the stack asked for otherwise passes unchanged,
// non-default values included.
TEST(RtcSctpTransportFactory, SocketsTakeTheInteractiveTimersAndKeepTheStacksOtherOptions) {
  dcsctp::DcSctpOptions asked;
  asked.local_port = 5001;
  asked.remote_port = 5002;
  asked.max_message_size = 262144 + 7;
  asked.max_retransmissions = absl::nullopt;
  asked.max_init_retransmits = absl::nullopt;
  asked.rto_max = DurationMs(7777);
  asked.heartbeat_interval = DurationMs(12345);
  const dcsctp::DcSctpOptions made = interactiveSctpOptions(asked);

  EXPECT_EQ(*made.rto_min, 50);
  EXPECT_EQ(*made.min_rtt_variance, 30);
  EXPECT_EQ(*made.delayed_ack_max_timeout, 20);
  EXPECT_EQ(*made.rto_initial, 1000);

  dcsctp::DcSctpOptions rest = made;
  rest.rto_min = asked.rto_min;
  rest.min_rtt_variance = asked.min_rtt_variance;
  rest.delayed_ack_max_timeout = asked.delayed_ack_max_timeout;
  rest.rto_initial = asked.rto_initial;
  EXPECT_EQ(rest.local_port, asked.local_port);
  EXPECT_EQ(rest.remote_port, asked.remote_port);
  EXPECT_EQ(rest.max_message_size, asked.max_message_size);
  EXPECT_EQ(rest.mtu, asked.mtu);
  EXPECT_EQ(rest.max_retransmissions, asked.max_retransmissions);
  EXPECT_EQ(rest.max_init_retransmits, asked.max_init_retransmits);
  EXPECT_EQ(*rest.rto_max, *asked.rto_max);
  EXPECT_EQ(*rest.heartbeat_interval, *asked.heartbeat_interval);
  EXPECT_EQ(rest.cwnd_mtus_initial, asked.cwnd_mtus_initial);
  EXPECT_EQ(rest.enable_partial_reliability, asked.enable_partial_reliability);
  EXPECT_EQ(rest.enable_message_interleaving, asked.enable_message_interleaving);
}

// One direction of a virtual line.
struct Way {
  int64_t delayMs = 0;
  int64_t jitterMs = 0;      // a further delay of up to this, drawn for each packet; the order is kept
  double bitsPerSecond = 0;  // 0: no limit
};

// Two SCTP sockets joined by a line, on a clock of the test's own: every
// packet, timer and message happens at a virtual time, in order. The line
// delays (and limits) each way as set, and drops the packets it is told to.
// End 0 is the viewer, end 1 the host.
class VirtualLine {
 public:
  VirtualLine(Way viewerToHost, Way hostToViewer, uint64_t seed = 1) : random_(seed) {
    for (int i = 0; i < 2; ++i)
      ends_[i] = std::make_unique<End>(*this, i, i == 0 ? viewerToHost : hostToViewer);
  }
  explicit VirtualLine(int64_t oneWayMs) : VirtualLine({oneWayMs}, {oneWayMs}) {}

  struct End;

  int64_t now() const { return now_; }
  End& end(int i) { return *ends_[i]; }
  End& viewer() { return end(0); }
  End& host() { return end(1); }

  // Makes both ends' sockets with `factory` from the options the stack's
  // transport asks for a data channel, each counting its packets (the
  // observer the stack gives, here), and connects them.
  bool connect(dcsctp::DcSctpSocketFactory& factory) {
    dcsctp::DcSctpOptions options;
    options.max_retransmissions = absl::nullopt;
    options.max_init_retransmits = absl::nullopt;
    for (End& e : {std::ref(viewer()), std::ref(host())}) {
      auto counter = std::make_unique<SctpPacketCounter>();
      e.counter = counter.get();
      e.socket = factory.Create(e.index ? "host" : "viewer", e, std::move(counter), options);
    }
    viewer().socket->Connect();
    return runUntil([&] { return viewer().connected && host().connected; }, 10000);
  }

  // Runs `what` at `delayMs` from now.
  uint64_t after(int64_t delayMs, std::function<void()> what) {
    const uint64_t key = ++serial_;
    queue_.emplace(std::make_pair(now_ + delayMs, key), std::move(what));
    return key;
  }
  void cancel(uint64_t key) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it)
      if (it->first.second == key) {
        queue_.erase(it);
        return;
      }
  }
  // Runs events in time order until `done` holds or `limitMs` from now.
  bool runUntil(const std::function<bool()>& done, int64_t limitMs) {
    const int64_t limit = now_ + limitMs;
    while (!done()) {
      if (queue_.empty() || queue_.begin()->first.first > limit) return false;
      auto node = queue_.extract(queue_.begin());
      now_ = node.key().first;
      node.mapped()();
    }
    return true;
  }
  // Runs everything due within `ms` from now.
  void runFor(int64_t ms) {
    const int64_t until = now_ + ms;
    runUntil([&] { return queue_.empty() || queue_.begin()->first.first > until; }, ms);
    now_ = until;
  }

  class Timer final : public dcsctp::Timeout {
   public:
    Timer(VirtualLine& line, End& end) : line_(line), end_(end) {}
    ~Timer() override { Stop(); }
    void Start(DurationMs duration, dcsctp::TimeoutID id) override {
      Stop();
      key_ = line_.after(*duration, [this, id] {
        key_ = 0;
        end_.socket->HandleTimeout(id);
      });
    }
    void Stop() override {
      if (key_) line_.cancel(key_);
      key_ = 0;
    }

   private:
    VirtualLine& line_;
    End& end_;
    uint64_t key_ = 0;
  };

  struct End final : dcsctp::DcSctpSocketCallbacks {
    End(VirtualLine& l, int i, Way w) : line(l), index(i), way(w) {}

    VirtualLine& line;
    const int index;
    const Way way;  // from this end
    std::unique_ptr<dcsctp::DcSctpSocketInterface> socket;
    SctpPacketCounter* counter = nullptr;  // the socket's
    bool connected = false;
    bool dropNextData = false;                          // the next packet carrying user data is lost
    bool dropNextSack = false;                          // the next packet carrying an acknowledgement is lost
    std::vector<std::pair<int64_t, uint8_t>> received;  // time, first payload byte
    double wayBusyUntil = 0;                            // the time the way's limit has sent what it was given
    int64_t lastArrival = 0;                            // on this way

    const SctpPacketCounts& counts() const { return counter->counts(); }

    dcsctp::SendPacketStatus SendPacketWithStatus(rtc::ArrayView<const uint8_t> data) override {
      if (dropNextData && carries(data, {kData, kIData})) {
        dropNextData = false;
        return dcsctp::SendPacketStatus::kSuccess;
      }
      if (dropNextSack && carries(data, {kSack})) {
        dropNextSack = false;
        return dcsctp::SendPacketStatus::kSuccess;
      }
      double leaves = double(line.now());
      if (way.bitsPerSecond > 0) {
        wayBusyUntil = std::max(wayBusyUntil, leaves) + double(data.size()) * 8000 / way.bitsPerSecond;
        leaves = wayBusyUntil;
      }
      int64_t arrives = int64_t(leaves) + way.delayMs;
      if (way.jitterMs > 0) arrives += int64_t(line.random_() % uint64_t(way.jitterMs + 1));
      arrives = lastArrival = std::max(arrives, lastArrival);
      std::vector<uint8_t> packet(data.begin(), data.end());
      End& peer = line.end(1 - index);
      line.after(arrives - line.now(),
                 [&peer, packet = std::move(packet)] { peer.socket->ReceivePacket(packet); });
      return dcsctp::SendPacketStatus::kSuccess;
    }
    std::unique_ptr<dcsctp::Timeout> CreateTimeout(webrtc::TaskQueueBase::DelayPrecision) override {
      return std::make_unique<Timer>(line, *this);
    }
    dcsctp::TimeMs TimeMillis() override { return dcsctp::TimeMs(line.now()); }
    uint32_t GetRandomInt(uint32_t low, uint32_t) override { return low; }
    void OnMessageReceived(dcsctp::DcSctpMessage message) override {
      received.emplace_back(line.now(), message.payload().empty() ? 0 : message.payload()[0]);
    }
    void OnError(dcsctp::ErrorKind, absl::string_view) override {}
    void OnAborted(dcsctp::ErrorKind, absl::string_view) override {}
    void OnConnected() override { connected = true; }
    void OnClosed() override {}
    void OnConnectionRestarted() override {}
    void OnStreamsResetFailed(rtc::ArrayView<const dcsctp::StreamID>, absl::string_view) override {}
    void OnStreamsResetPerformed(rtc::ArrayView<const dcsctp::StreamID>) override {}
    void OnIncomingStreamsReset(rtc::ArrayView<const dcsctp::StreamID>) override {}

    void send(uint8_t tag, size_t bytes = 1) {
      std::vector<uint8_t> payload(bytes, 0);
      payload[0] = tag;
      socket->Send(dcsctp::DcSctpMessage(dcsctp::StreamID(1), dcsctp::PPID(51), std::move(payload)), {});
    }
    std::optional<int64_t> receivedAt(uint8_t tag) const {
      for (const auto& [at, t] : received)
        if (t == tag) return at;
      return std::nullopt;
    }

    static constexpr uint8_t kData = 0, kSack = 3, kIData = 64;
    // Whether an SCTP packet holds a chunk of one of `types` (after the
    // common header, chunks of type, flags, length, padded to four bytes).
    static bool carries(rtc::ArrayView<const uint8_t> p, std::initializer_list<uint8_t> types) {
      for (size_t at = 12; at + 4 <= p.size();) {
        if (std::find(types.begin(), types.end(), p[at]) != types.end()) return true;
        const size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
        if (length < 4) return false;
        at += (length + 3) & ~size_t(3);
      }
      return false;
    }
  };

 private:
  std::mt19937_64 random_;
  int64_t now_ = 0;
  uint64_t serial_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> queue_;
  std::unique_ptr<End> ends_[2];
};

// A key press is two lone messages, down and up, a few milliseconds apart,
// with nothing behind them: when the packet of the first is lost, the
// second's arrival alone cannot prompt a fast retransmission, and the first
// (and the second with it, the channel being ordered) waits for the sender's
// retransmission timer. On the sockets the data channels are made with, that
// timer follows the line's round trip.
TEST(RtcSctpTransportFactory, ALostLoneKeyPressIsRepairedWithinTwoRoundTripsAndTheTimersFloor) {
  struct Case {
    int64_t oneWayMs;
  };
  const Case cases[] = {{1}, {20}, {50}};
  for (const Case& c : cases) {
    SCOPED_TRACE("one way " + std::to_string(c.oneWayMs) + " ms");
    VirtualLine line(c.oneWayMs);
    DataChannelSctpSocketFactory factory;
    ASSERT_TRUE(line.connect(factory));
    VirtualLine::End& viewer = line.viewer();
    VirtualLine::End& host = line.host();

    // Presses that arrive, then one whose down is lost; each press's up 5 ms
    // after its down, a press every 150 ms.
    constexpr int kPresses = 20;
    for (int i = 0; i < kPresses; ++i) {
      const auto down = uint8_t(2 * i + 1);
      const bool lost = i == kPresses - 1;
      line.after(int64_t(i) * 150, [&viewer, down, lost] {
        viewer.dropNextData = lost;
        viewer.send(down);
      });
      line.after(int64_t(i) * 150 + 5, [&viewer, down] { viewer.send(uint8_t(down + 1)); });
    }
    const auto lastDown = uint8_t(2 * kPresses - 1);
    const int64_t sentAt = line.now() + int64_t(kPresses - 1) * 150;
    ASSERT_TRUE(line.runUntil([&] { return host.receivedAt(lastDown).has_value(); }, 60000));
    EXPECT_FALSE(viewer.dropNextData) << "the lost press's packet was dropped";
    for (int i = 0; i + 1 < kPresses; ++i) EXPECT_TRUE(host.receivedAt(uint8_t(2 * i + 1))) << "press " << i;
    // The stack's own timers took more than 400 ms here on every line.
    constexpr int64_t kTimerFloorMs = 50;
    const int64_t roundTrip = 2 * c.oneWayMs;
    EXPECT_LE(*host.receivedAt(lastDown) - sentAt, 2 * roundTrip + kTimerFloorMs)
        << "the lost key press came " << *host.receivedAt(lastDown) - sentAt << " ms after it was sent";
  }
}

// What the sockets count of their packets, with either timers: every message
// sent, every chunk sent again (a lost one's, and one whose acknowledgement
// was lost), and of those, the ones the peer says came twice; the packets
// also reach the observer the stack gave, as before.
TEST(RtcSctpTransportFactory, SocketsCountTheChunksSentAgainAndThePeersDuplicates) {
  struct Case {
    const char* name;
    bool interactiveTimers;
    bool dropData;
    bool dropSack;
    SctpPacketCounts viewer;
  };
  const Case cases[] = {
      {"nothing lost", true, false, false, {3, 3, 0, 0}},
      {"a message lost", true, true, false, {3, 4, 1, 0}},
      {"an acknowledgement lost", true, false, true, {3, 4, 1, 1}},
      {"the stack's timers, a message lost", false, true, false, {3, 4, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::TestSink logs;
    VirtualLine line(20);
    DataChannelSctpSocketFactory factory(c.interactiveTimers);
    ASSERT_TRUE(line.connect(factory));
    VirtualLine::End& viewer = line.viewer();
    VirtualLine::End& host = line.host();
    // Three lone messages; the second, or its acknowledgement, is lost.
    for (int i = 0; i < 3; ++i) {
      line.after(int64_t(i) * 1000, [&, i] {
        viewer.dropNextData = c.dropData && i == 1;
        host.dropNextSack = c.dropSack && i == 1;
        viewer.send(uint8_t(i + 1));
      });
    }
    ASSERT_TRUE(line.runUntil([&] { return host.received.size() == 3; }, 60000));
    line.runFor(5000);  // the last acknowledgements
    EXPECT_EQ(viewer.counts(), c.viewer)
        << "sent " << viewer.counts().messagesSent << " messages in " << viewer.counts().chunksSent
        << " chunks, " << viewer.counts().chunksSentAgain << " again, " << viewer.counts().duplicatesReported
        << " twice";
    EXPECT_EQ(host.counts(), SctpPacketCounts{}) << "the host sent no message";

    // The line the rtc log gets as the association ends.
    viewer.socket.reset();
    const auto lines = logs.lines(log::Category::Rtc);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              QStringLiteral("SCTP association ended: %1 messages sent in %2 DATA chunks, %3 of them "
                             "sent again; the peer received %4 twice")
                  .arg(c.viewer.messagesSent)
                  .arg(c.viewer.chunksSent)
                  .arg(c.viewer.chunksSentAgain)
                  .arg(c.viewer.duplicatesReported));
  }
}

// Typing on the viewer: `keys` presses, each a down and, 60 to 120 ms
// later, an up (lone messages of an input's size), 100 to 250 ms apart, as
// `seed` draws them. Runs until the host has them all.
bool type(VirtualLine& line, int keys, uint64_t seed) {
  constexpr uint8_t kDown = 1, kUp = 2;
  constexpr size_t kInputBytes = 40;
  std::mt19937_64 draw(seed);
  const size_t had = line.host().received.size();
  int64_t at = 0;
  for (int i = 0; i < keys; ++i) {
    line.after(at, [&line] { line.viewer().send(kDown, kInputBytes); });
    at += 60 + int64_t(draw() % 61);
    line.after(at, [&line] { line.viewer().send(kUp, kInputBytes); });
    at += 100 + int64_t(draw() % 151);
  }
  return line.runUntil([&] { return line.host().received.size() == had + 2 * size_t(keys); }, at + 60000);
}

// The host's clipboard, 256 KB in one message to the viewer; runs until the
// viewer has it.
bool sendClipboard(VirtualLine& line) {
  constexpr uint8_t kClipboard = 3;
  const size_t had = line.viewer().received.size();
  line.host().send(kClipboard, 256 * 1024);
  return line.runUntil([&] { return line.viewer().received.size() == had + 1; }, 600000);
}

// On a long line (a satellite's: a 600 ms round trip, 40 ms of jitter each
// way) that loses nothing, nothing is sent twice: not the messages sent
// before any round trip was measured, nor the first window of the host's
// clipboard, its first transfer. A chunk sent again there would be one the
// timer resent before its acknowledgement came; each such retransmission
// takes the sender's window down to one packet, halves its threshold, and
// gives no round trip to learn from.
TEST(RtcSctpTransportFactory, NothingIsSentTwiceOnALongLine) {
  log::TestSink logs;
  const Way satellite{280, 40, 20e6};
  VirtualLine line(satellite, satellite);
  DataChannelSctpSocketFactory factory;
  ASSERT_TRUE(line.connect(factory));
  ASSERT_TRUE(sendClipboard(line));
  ASSERT_TRUE(type(line, 200, 7));
  ASSERT_TRUE(sendClipboard(line));
  line.runFor(5000);  // the last acknowledgements

  for (VirtualLine::End* e : {&line.viewer(), &line.host()}) {
    const SctpPacketCounts& n = e->counts();
    EXPECT_EQ(n.chunksSentAgain, 0) << (e->index ? "host" : "viewer") << ": " << n.messagesSent
                                    << " messages in " << n.chunksSent << " chunks, " << n.chunksSentAgain
                                    << " sent again, " << n.duplicatesReported << " of them came twice";
  }
  EXPECT_EQ(line.viewer().counts().messagesSent, 400);
  EXPECT_EQ(line.host().counts().messagesSent, 2);
}

}  // namespace
}  // namespace qm
