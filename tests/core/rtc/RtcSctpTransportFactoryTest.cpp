#include "platform/webrtc/RtcSctpTransportFactory.h"

#include <net/dcsctp/public/dcsctp_socket.h>
#include <net/dcsctp/public/timeout.h>

#include <absl/types/optional.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
  asked.rto_initial = DurationMs(777);
  asked.heartbeat_interval = DurationMs(12345);
  const dcsctp::DcSctpOptions made = interactiveSctpOptions(asked);

  EXPECT_EQ(*made.rto_min, 50);
  EXPECT_EQ(*made.min_rtt_variance, 30);
  EXPECT_EQ(*made.delayed_ack_max_timeout, 20);

  dcsctp::DcSctpOptions rest = made;
  rest.rto_min = asked.rto_min;
  rest.min_rtt_variance = asked.min_rtt_variance;
  rest.delayed_ack_max_timeout = asked.delayed_ack_max_timeout;
  EXPECT_EQ(rest.local_port, asked.local_port);
  EXPECT_EQ(rest.remote_port, asked.remote_port);
  EXPECT_EQ(rest.max_message_size, asked.max_message_size);
  EXPECT_EQ(rest.mtu, asked.mtu);
  EXPECT_EQ(rest.max_retransmissions, asked.max_retransmissions);
  EXPECT_EQ(rest.max_init_retransmits, asked.max_init_retransmits);
  EXPECT_EQ(*rest.rto_initial, *asked.rto_initial);
  EXPECT_EQ(*rest.rto_max, *asked.rto_max);
  EXPECT_EQ(*rest.heartbeat_interval, *asked.heartbeat_interval);
  EXPECT_EQ(rest.cwnd_mtus_initial, asked.cwnd_mtus_initial);
  EXPECT_EQ(rest.enable_partial_reliability, asked.enable_partial_reliability);
  EXPECT_EQ(rest.enable_message_interleaving, asked.enable_message_interleaving);
}

// Two SCTP sockets joined by a line with a one-way delay, on a clock of the
// test's own: every packet, timer and message happens at a virtual time, in
// order, and the line drops the packets it is told to.
class VirtualLine {
 public:
  explicit VirtualLine(int64_t oneWayMs) : oneWayMs_(oneWayMs) {
    for (int i = 0; i < 2; ++i) ends_[i] = std::make_unique<End>(*this, i);
  }

  struct End;

  int64_t now() const { return now_; }
  End& end(int i) { return *ends_[i]; }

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
    End(VirtualLine& l, int i) : line(l), index(i) {}

    VirtualLine& line;
    const int index;
    std::unique_ptr<dcsctp::DcSctpSocketInterface> socket;
    bool connected = false;
    bool dropNextData = false;  // the next packet carrying user data is lost
    std::vector<std::pair<int64_t, uint8_t>> received;  // time, first payload byte

    dcsctp::SendPacketStatus SendPacketWithStatus(rtc::ArrayView<const uint8_t> data) override {
      if (dropNextData && carriesData(data)) {
        dropNextData = false;
        return dcsctp::SendPacketStatus::kSuccess;
      }
      std::vector<uint8_t> packet(data.begin(), data.end());
      End& peer = line.end(1 - index);
      line.after(line.oneWayMs_, [&peer, packet = std::move(packet)] { peer.socket->ReceivePacket(packet); });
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

    void send(uint8_t tag) {
      socket->Send(dcsctp::DcSctpMessage(dcsctp::StreamID(1), dcsctp::PPID(51), {tag}), {});
    }
    std::optional<int64_t> receivedAt(uint8_t tag) const {
      for (const auto& [at, t] : received)
        if (t == tag) return at;
      return std::nullopt;
    }

    // Whether an SCTP packet holds a DATA or I-DATA chunk (after the common
    // header, chunks of type, flags, length, padded to four bytes).
    static bool carriesData(rtc::ArrayView<const uint8_t> p) {
      for (size_t at = 12; at + 4 <= p.size();) {
        if (p[at] == 0 || p[at] == 64) return true;
        const size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
        if (length < 4) return false;
        at += (length + 3) & ~size_t(3);
      }
      return false;
    }
  };

 private:
  const int64_t oneWayMs_;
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
    InteractiveSctpSocketFactory factory;
    dcsctp::DcSctpOptions options;  // as the stack's transport sets them for a data channel
    options.max_retransmissions = absl::nullopt;
    options.max_init_retransmits = absl::nullopt;
    for (int i = 0; i < 2; ++i)
      line.end(i).socket = factory.Create("end" + std::to_string(i), line.end(i), nullptr, options);
    VirtualLine::End& viewer = line.end(0);
    VirtualLine::End& host = line.end(1);
    viewer.socket->Connect();
    ASSERT_TRUE(line.runUntil([&] { return viewer.connected && host.connected; }, 10000));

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
    for (int i = 0; i + 1 < kPresses; ++i)
      EXPECT_TRUE(host.receivedAt(uint8_t(2 * i + 1))) << "press " << i;
    // The stack's own timers took more than 400 ms here on every line.
    constexpr int64_t kTimerFloorMs = 50;
    const int64_t roundTrip = 2 * c.oneWayMs;
    EXPECT_LE(*host.receivedAt(lastDown) - sentAt, 2 * roundTrip + kTimerFloorMs)
        << "the lost key press came " << *host.receivedAt(lastDown) - sentAt << " ms after it was sent";
  }
}

}  // namespace
}  // namespace qm
