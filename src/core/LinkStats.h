#pragma once

// One statistics sample of a peer link, computed from the W3C statistics
// report in its JSON form (an array of entries, each with "id", "type" and
// its members by W3C name). Nothing here depends on the WebRTC stack, so the
// rules run on hand-written reports in tests.

#include <QJsonArray>
#include <QString>
#include <QStringView>

#include <mutex>
#include <optional>

namespace qm {

// Route class of the selected candidate pair.
enum class LinkPath { Local, Direct, Relay, Unknown };

// "local", "direct", "relay" or "unknown".
QString linkPathName(LinkPath path);
// The path named by `text`; none for any other text.
std::optional<LinkPath> linkPathFromName(QStringView text);

struct LinkStats {
  LinkPath path = LinkPath::Unknown;
  std::optional<double> roundTripMs;
  std::optional<double> framesPerSecond;
  std::optional<double> bitrateKbps;      // since the link's previous sample
  std::optional<qint64> frameWidth;
  std::optional<qint64> frameHeight;
  std::optional<QString> codec;           // mime type, e.g. video/H264
  std::optional<QString> encoder;
  std::optional<QString> qualityLimitation;
  std::optional<double> encodeMs;         // per encoded frame
  std::optional<double> decodeMs;         // per decoded frame
  std::optional<double> jitterBufferMs;   // per emitted frame
  std::optional<double> targetKbps;
  std::optional<double> availableKbps;
  std::optional<double> qp;               // average per frame since the previous sample
  std::optional<double> lossFraction;     // 0..1
  std::optional<QString> transport;       // "udp", "tcp", "udp/tls"; empty when the local candidate is unknown
  std::optional<qint64> freezes;
  // Key frames asked for since the stream began (picture loss and full
  // intra requests): sent by a receiving side, received by a sending one.
  std::optional<qint64> keyFrameRequests;

  friend bool operator==(const LinkStats&, const LinkStats&) = default;
};

// What the route class needs of one candidate entry.
struct CandidateInfo {
  std::optional<QString> type;         // "host", "srflx", "prflx", "relay"
  std::optional<QString> address;
  std::optional<QString> networkType;  // "wifi", "ethernet", "cellular", "vpn", ...
};

LinkPath linkPath(const std::optional<CandidateInfo>& local, const std::optional<CandidateInfo>& remote);

// Whether `remote` is on a local network: private and link-local IPv4 ranges,
// fc00::/7 and fe80::/10, IPv4-mapped forms by the IPv4 rule, and otherwise an
// IPv6 address whose /64 prefix equals the (non-zero) prefix of `local`.
bool isLANAddress(QStringView remote, std::optional<QStringView> local);

// "-" for none and for values that are not finite or do not fit 64 bits;
// otherwise the value rounded half away from zero, as a decimal integer.
QString formatStat(std::optional<double> value);

// The summary line, e.g.
// "stats path=local via=udp rtt=4 kbps=14210 target=- bwe=300 qp=21 loss=0% fps=60 size=2940x1912 ..."
QString statsLine(const LinkStats& stats);

// Turns reports into samples. Keeps the previous byte, quantiser and packet
// readings so that each sample measures its deltas against the one before,
// whoever asked for either. Safe to use from several threads.
class LinkStatsSampler {
 public:
  // `report` is the array of entries; `nowSeconds` a monotonic reading.
  LinkStats sample(const QJsonArray& report, double nowSeconds);

 private:
  struct Pair {
    double first = 0;
    double second = 0;
  };
  std::mutex mutex_;
  std::optional<Pair> lastBytes_;    // bytes, time
  std::optional<Pair> lastQp_;       // qpSum, frames
  std::optional<Pair> lastPackets_;  // lost, received
};

}  // namespace qm
