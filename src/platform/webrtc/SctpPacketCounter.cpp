#include "platform/webrtc/SctpPacketCounter.h"

#include <utility>

namespace qm {
namespace {

// An SCTP packet: a 12-byte common header, then chunks of type, flags and
// length (header included, padding not), each padded to four bytes.
constexpr size_t kCommonHeader = 12;
constexpr uint8_t kData = 0, kSack = 3, kIData = 64;
constexpr uint8_t kBeginning = 0x02;  // a DATA chunk's flag: the message's first fragment

uint16_t read16(rtc::ArrayView<const uint8_t> p, size_t at) {
  return uint16_t(p[at] << 8 | p[at + 1]);
}
uint32_t read32(rtc::ArrayView<const uint8_t> p, size_t at) {
  return uint32_t(read16(p, at)) << 16 | read16(p, at + 2);
}

// Calls `chunk(type, flags, offset, length)` for each whole chunk of `packet`.
template <typename F>
void forEachChunk(rtc::ArrayView<const uint8_t> packet, F chunk) {
  for (size_t at = kCommonHeader; at + 4 <= packet.size();) {
    const size_t length = read16(packet, at + 2);
    if (length < 4 || at + length > packet.size()) return;
    chunk(packet[at], packet[at + 1], at, length);
    at += (length + 3) & ~size_t(3);
  }
}

}  // namespace

SctpPacketCounter::SctpPacketCounter(std::unique_ptr<dcsctp::PacketObserver> next,
                                     std::function<void(const SctpPacketCounts&)> onEnd)
    : next_(std::move(next)), onEnd_(std::move(onEnd)) {}

SctpPacketCounter::~SctpPacketCounter() {
  if (onEnd_) onEnd_(counts_);
}

void SctpPacketCounter::OnSentPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) {
  forEachChunk(payload, [&](uint8_t type, uint8_t flags, size_t at, size_t length) {
    if ((type != kData && type != kIData) || length < 8) return;
    ++counts_.chunksSent;
    // New chunks take ever newer TSNs (serial numbers that wrap), so one not
    // newer than the newest sent is a chunk sent again.
    const uint32_t tsn = read32(payload, at + 4);
    if (newestTsn_ && int32_t(tsn - *newestTsn_) <= 0) {
      ++counts_.chunksSentAgain;
      return;
    }
    newestTsn_ = tsn;
    if (flags & kBeginning) ++counts_.messagesSent;
  });
  if (next_) next_->OnSentPacket(now, payload);
}

void SctpPacketCounter::OnReceivedPacket(dcsctp::TimeMs now, rtc::ArrayView<const uint8_t> payload) {
  // A SACK: cumulative TSN, window, then the numbers of gap blocks and of
  // duplicate TSNs.
  forEachChunk(payload, [&](uint8_t type, uint8_t, size_t at, size_t length) {
    if (type == kSack && length >= 16) counts_.duplicatesReported += read16(payload, at + 14);
  });
  if (next_) next_->OnReceivedPacket(now, payload);
}

}  // namespace qm
