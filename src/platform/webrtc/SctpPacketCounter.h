#pragma once

// What an SCTP association's packets carried, read off them as they go and
// come: the stack's own SCTP metrics count packets and messages but not the
// chunks sent again, which is what shows a retransmission timer that fires
// too soon. The data channels' sockets log these counts when the association
// ends (RtcSctpTransportFactory.h); the line benchmark reads that line.

#include <net/dcsctp/public/packet_observer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace qm {

struct SctpPacketCounts {
  int64_t messagesSent = 0;        // user messages (their first chunk, sent the first time)
  int64_t chunksSent = 0;          // DATA chunks, every time one goes out
  int64_t chunksSentAgain = 0;     // of those, the ones sent before: a retransmission of either kind
  int64_t duplicatesReported = 0;  // chunks the peer's acknowledgements said had come twice

  friend bool operator==(const SctpPacketCounts&, const SctpPacketCounts&) = default;
};

// Counts an association's packets for SctpPacketCounts and hands each on to
// `next` (none: null); gives the counts to `onEnd` (if any) when it goes,
// which is when the socket that owns it goes. Called on the socket's thread.
class SctpPacketCounter final : public dcsctp::PacketObserver {
 public:
  explicit SctpPacketCounter(std::unique_ptr<dcsctp::PacketObserver> next = nullptr,
                             std::function<void(const SctpPacketCounts&)> onEnd = {});
  ~SctpPacketCounter() override;

  void OnSentPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) override;
  void OnReceivedPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) override;

  const SctpPacketCounts& counts() const { return counts_; }

 private:
  const std::unique_ptr<dcsctp::PacketObserver> next_;
  const std::function<void(const SctpPacketCounts&)> onEnd_;
  SctpPacketCounts counts_;
  std::optional<uint32_t> newestTsn_;  // of the chunks sent so far
};

}  // namespace qm
