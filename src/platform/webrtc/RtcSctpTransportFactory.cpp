#include "platform/webrtc/RtcSctpTransportFactory.h"

#include <media/sctp/dcsctp_transport.h>
#include <system_wrappers/include/clock.h>

namespace qm {

dcsctp::DcSctpOptions interactiveSctpOptions(dcsctp::DcSctpOptions options) {
  // A lone packet is acknowledged within 20 ms (the stack: 200 ms), so the
  // sender's round trips are the line's; the sender then allows that 20 ms
  // and 10 ms of processing on top of the variance it measures (the stack's
  // 220 ms allows its 200), and never retransmits sooner than 50 ms, above a
  // busy machine's scheduling hiccups on a short line.
  options.delayed_ack_max_timeout = dcsctp::DurationMs(20);
  options.min_rtt_variance = dcsctp::DurationMs(30);
  options.rto_min = dcsctp::DurationMs(50);
  return options;
}

std::unique_ptr<dcsctp::DcSctpSocketInterface> InteractiveSctpSocketFactory::Create(
    absl::string_view logPrefix, dcsctp::DcSctpSocketCallbacks& callbacks,
    std::unique_ptr<dcsctp::PacketObserver> packetObserver, const dcsctp::DcSctpOptions& options) {
  return DcSctpSocketFactory::Create(logPrefix, callbacks, std::move(packetObserver),
                                     interactiveSctpOptions(options));
}

RtcSctpTransportFactory::RtcSctpTransportFactory(rtc::Thread* networkThread) : network_(networkThread) {}

std::unique_ptr<cricket::SctpTransportInternal> RtcSctpTransportFactory::CreateSctpTransport(
    rtc::PacketTransportInternal* transport) {
  return std::make_unique<webrtc::DcSctpTransport>(network_, transport, webrtc::Clock::GetRealTimeClock(),
                                                   std::make_unique<InteractiveSctpSocketFactory>());
}

}  // namespace qm
