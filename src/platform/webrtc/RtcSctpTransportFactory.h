#pragma once

// The data channels' SCTP transports, made with timers for an interactive
// link. Input travels on the reliable, ordered control channel one small
// message at a time: a lost packet of a lone key press has no later packets
// behind it to prompt a fast retransmission, so it is repaired only when the
// retransmission timer fires. The stack's defaults keep that timer at 400 ms
// or more (a floor of 400 ms, and 220 ms of round-trip variance assumed for a
// peer that delays its acknowledgements by up to 200 ms), where a round trip
// is tens of milliseconds: one press in a hundred over a lossy line waited
// half a second (bench/README.md, the line benchmark). Here the timer follows
// the measured round trip, and acknowledgements are delayed little, so that
// the round trips measured are the line's.
//
// Only local timers change: the packets, the channels and what either peer
// sends are as before. Our own programs are the peers here, both
// acknowledging within 20 ms, so between them nothing is sent twice but what
// the line lost (a chunk, or its acknowledgement). A peer that delays its
// acknowledgements by up to 200 ms (the stack's) gets nearly every lone
// message twice where the round trip is short (a typist's messages over a
// 3 ms line: 844 of 850): its acknowledgement comes later than the timer
// allows and is never measured (the next message prompts it, or the chunk
// was sent again); the peer drops the duplicate, and nothing arrives later
// for it. Where the round trip is long (600 ms) the delay is learned with
// it, and only what the line loses costs a chunk sent twice (as with the
// stack's timers at both ends: 2 or 3 in 100 messages at 0.5 % loss).
//
// Every association also counts what its packets carried (SctpPacketCounter)
// and says so in the rtc log when it ends, with either timers.

#include <api/transport/sctp_transport_factory_interface.h>
#include <net/dcsctp/public/dcsctp_options.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>

#include <memory>

namespace rtc {
class Thread;
}

namespace qm {

// `options` (as the stack sets them for a data channel) with the timers of
// an interactive link; everything else as given.
dcsctp::DcSctpOptions interactiveSctpOptions(dcsctp::DcSctpOptions options);

// Makes the stack's SCTP sockets, with interactiveSctpOptions() or (not
// `interactiveTimers`) the stack's own, each counting its packets.
class DataChannelSctpSocketFactory final : public dcsctp::DcSctpSocketFactory {
 public:
  explicit DataChannelSctpSocketFactory(bool interactiveTimers = true);
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(
      absl::string_view logPrefix, dcsctp::DcSctpSocketCallbacks& callbacks,
      std::unique_ptr<dcsctp::PacketObserver> packetObserver, const dcsctp::DcSctpOptions& options) override;

 private:
  const bool interactiveTimers_;
};

// The stack's SCTP transport over its own socket, made by a
// DataChannelSctpSocketFactory; for the factory's dependencies.
class RtcSctpTransportFactory final : public webrtc::SctpTransportFactoryInterface {
 public:
  RtcSctpTransportFactory(rtc::Thread* networkThread, bool interactiveTimers);
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      rtc::PacketTransportInternal* transport) override;

 private:
  rtc::Thread* const network_;
  const bool interactiveTimers_;
};

}  // namespace qm
