#include "platform/webrtc/RtcSctpTransportFactory.h"

#include "core/Log.h"
#include "platform/webrtc/SctpPacketCounter.h"

#include <media/sctp/dcsctp_transport.h>
#include <system_wrappers/include/clock.h>

#include <QString>

namespace qm {
namespace {

// The line the rtc log gets when an association ends; the line benchmark
// reads it.
QString countsLine(const SctpPacketCounts& counts) {
  return QStringLiteral(
             "SCTP association ended: %1 messages sent in %2 DATA chunks, %3 of them sent again; "
             "the peer received %4 twice")
      .arg(counts.messagesSent)
      .arg(counts.chunksSent)
      .arg(counts.chunksSentAgain)
      .arg(counts.duplicatesReported);
}

}  // namespace

dcsctp::DcSctpOptions interactiveSctpOptions(dcsctp::DcSctpOptions options) {
  // A lone packet is acknowledged within 20 ms (the stack: 200 ms), so the
  // sender's round trips are the line's; the sender then allows that 20 ms
  // and 10 ms of processing on top of the variance it measures (the stack's
  // 220 ms allows its 200), and never retransmits sooner than 50 ms, above a
  // busy machine's scheduling hiccups on a short line. Until it has measured
  // a round trip it waits 1 s (the stack: 500 ms, less than a satellite
  // line's round trip): a chunk sent again gives no round trip to learn
  // from, so on such a line the first messages went twice, and so did the
  // whole first window of the first transfer, whose window then shrank to
  // one packet.
  options.delayed_ack_max_timeout = dcsctp::DurationMs(20);
  options.min_rtt_variance = dcsctp::DurationMs(30);
  options.rto_min = dcsctp::DurationMs(50);
  options.rto_initial = dcsctp::DurationMs(1000);
  return options;
}

DataChannelSctpSocketFactory::DataChannelSctpSocketFactory(bool interactiveTimers)
    : interactiveTimers_(interactiveTimers) {}

std::unique_ptr<dcsctp::DcSctpSocketInterface> DataChannelSctpSocketFactory::Create(
    absl::string_view logPrefix, dcsctp::DcSctpSocketCallbacks& callbacks,
    std::unique_ptr<dcsctp::PacketObserver> packetObserver, const dcsctp::DcSctpOptions& options) {
  auto counter = std::make_unique<SctpPacketCounter>(
      std::move(packetObserver), [](const SctpPacketCounts& counts) { log::rtc(countsLine(counts)); });
  return DcSctpSocketFactory::Create(logPrefix, callbacks, std::move(counter),
                                     interactiveTimers_ ? interactiveSctpOptions(options) : options);
}

RtcSctpTransportFactory::RtcSctpTransportFactory(rtc::Thread* networkThread, bool interactiveTimers)
    : network_(networkThread), interactiveTimers_(interactiveTimers) {}

std::unique_ptr<cricket::SctpTransportInternal> RtcSctpTransportFactory::CreateSctpTransport(
    rtc::PacketTransportInternal* transport) {
  return std::make_unique<webrtc::DcSctpTransport>(
      network_, transport, webrtc::Clock::GetRealTimeClock(),
      std::make_unique<DataChannelSctpSocketFactory>(interactiveTimers_));
}

}  // namespace qm
