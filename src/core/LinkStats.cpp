/*
 * Reduces a W3C statistics report to one LinkStats value and prints it as a log line. The sampler
 * indexes the entries by id, follows the selected candidate pair to both candidates for the route
 * class, then reads the first video stream. Gauges and lifetime averages come from the report
 * alone, while loss, quantiser and bitrate compare counters with the readings kept from the
 * previous call, under a mutex. A value the report lacks stays empty all the way to statsLine,
 * which prints it as "-", or as 0 for a frame dimension.
 */
#include "core/LinkStats.h"

#include "core/Json.h"

#include <QJsonObject>
#include <QJsonValue>

#include <arpa/inet.h>

#include <array>
#include <cmath>

namespace qm {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

std::optional<QString> text(const QJsonObject& entry, const char* key) {
  return json::string(entry.value(QLatin1String(key)));
}

std::optional<double> number(const QJsonObject& entry, const char* key) {
  return json::number(entry.value(QLatin1String(key)));
}

// A count or size as an integer, truncated towards zero; none when it does not fit.
std::optional<qint64> integer(const QJsonObject& entry, const char* key) {
  // The bound sits a little under 2^63 (about 9.22e18), so a large double is refused before the
  // cast, which would be undefined outside the qint64 range.
  auto d = number(entry, key);
  if (!d || std::fabs(*d) >= 9.2e18) return std::nullopt;
  return qint64(*d);
}

std::optional<bool> boolean(const QJsonObject& entry, const char* key) {
  return json::boolean(entry.value(QLatin1String(key)));
}

// Accepts the dotted form with four decimal parts, so IPv6 text fails here and the caller can try
// parseIPv6 next. The result is in host byte order, which lets isLanIPv4 take the first octet with
// a shift by 24.
std::optional<uint32_t> parseIPv4(QStringView text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.toLatin1().constData(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Square brackets trimmed from both ends, the zone ("%eth0") cut off.
std::optional<Bytes16> parseIPv6(QStringView text) {
  while (text.startsWith(u'[')) text = text.mid(1);
  while (text.endsWith(u']')) text.chop(1);
  // inet_pton takes no zone suffix, so a link-local address that carries one would be refused if
  // it were left on.
  if (qsizetype zone = text.indexOf(u'%'); zone >= 0) text = text.left(zone);
  in6_addr a{};
  if (inet_pton(AF_INET6, text.toLatin1().constData(), &a) != 1) return std::nullopt;
  Bytes16 out;
  std::copy(std::begin(a.s6_addr), std::end(a.s6_addr), out.begin());
  return out;
}

// Tests the two leading octets: with b0 = 172, b1 = 20 is inside the private block and b1 = 32 is
// not.
bool isLanIPv4(uint32_t a) {
  const unsigned b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168) || (b0 == 169 && b1 == 254);
}

// The mapped form is ten zero bytes, then FF FF, then the four IPv4 octets in bytes 12 to 15,
// which isLANAddress puts back together.
bool isIPv4Mapped(const Bytes16& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF;
}

// Pulls out one candidate entry's reading; none when no entry has that id.
std::optional<CandidateInfo> candidateInfo(const QHash<QString, QJsonObject>& byId, const std::optional<QString>& id) {
  if (!id) return std::nullopt;
  auto it = byId.constFind(*id);
  if (it == byId.constEnd()) return std::nullopt;
  CandidateInfo info;
  info.type = text(*it, "candidateType");
  info.address = text(*it, "address");
  // Some reports name the address "ip"; it is used only when "address" gives nothing.
  if (!info.address) info.address = text(*it, "ip");
  info.networkType = text(*it, "networkType");
  return info;
}

}  // namespace

QString linkPathName(LinkPath path) {
  switch (path) {
    case LinkPath::Local:
      return QStringLiteral("local");
    case LinkPath::Direct:
      return QStringLiteral("direct");
    case LinkPath::Relay:
      return QStringLiteral("relay");
    case LinkPath::Unknown:
      break;
  }
  return QStringLiteral("unknown");
}

// Compares with the output of linkPathName, so both directions share one spelling, case included.
// The text "unknown" gives LinkPath::Unknown, which differs from the empty result for unrecognised
// text.
std::optional<LinkPath> linkPathFromName(QStringView text) {
  for (LinkPath p : {LinkPath::Local, LinkPath::Direct, LinkPath::Relay, LinkPath::Unknown})
    if (text == linkPathName(p)) return p;
  return std::nullopt;
}

// The checks run from least to most specific: a missing type gives Unknown, a relay on either side
// gives Relay, and anything but host to host gives Direct. Local also needs a remote address on
// the LAN and a local network that is neither cellular nor VPN, since a tunnel can carry private
// addresses over a distant route. A missing network type does not prevent Local.
LinkPath linkPath(const std::optional<CandidateInfo>& local, const std::optional<CandidateInfo>& remote) {
  if (!local || !remote || !local->type || !remote->type) return LinkPath::Unknown;
  if (*local->type == u"relay" || *remote->type == u"relay") return LinkPath::Relay;
  if (*local->type != u"host" || *remote->type != u"host") return LinkPath::Direct;
  std::optional<QStringView> localAddress;
  if (local->address) localAddress = QStringView(*local->address);
  if (!remote->address || !isLANAddress(*remote->address, localAddress)) return LinkPath::Direct;
  const QString network = local->networkType.value_or(QString()).toLower();
  if (network.startsWith(u"cellular") || network == u"vpn") return LinkPath::Direct;
  return LinkPath::Local;
}

bool isLANAddress(QStringView remote, std::optional<QStringView> local) {
  if (auto v4 = parseIPv4(remote)) return isLanIPv4(*v4);
  auto r = parseIPv6(remote);
  if (!r) return false;
  if ((*r)[0] == 0xFC || (*r)[0] == 0xFD) return true;
  // The mask keeps the top two bits of the second byte, completing the ten-bit prefix: FE BF
  // matches, FE C0 does not.
  if ((*r)[0] == 0xFE && ((*r)[1] & 0xC0) == 0x80) return true;
  if (isIPv4Mapped(*r)) return isLanIPv4(uint32_t((*r)[12]) << 24 | uint32_t((*r)[13]) << 16 | (*r)[14] << 8 | (*r)[15]);
  if (!local) return false;
  auto l = parseIPv6(*local);
  if (!l) return false;
  // An all-zero prefix, as in the loopback address, identifies no network, so two such addresses
  // must not count as neighbours.
  bool zero = true;
  for (int i = 0; i < 8; ++i) zero &= (*l)[i] == 0;
  if (zero) return false;
  return std::equal(r->begin(), r->begin() + 8, l->begin());
}

QString formatStat(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return QStringLiteral("-");
  const double rounded = std::round(*value);  // halves away from zero
  // Out of the 64-bit range the conversion would be undefined.
  if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) return QStringLiteral("-");
  return QString::number(qint64(rounded));
}

QString statsLine(const LinkStats& s) {
  // Only an absent text becomes "-"; a present but empty one prints as nothing after its "=".
  auto textOr = [](const std::optional<QString>& t) { return t ? *t : QStringLiteral("-"); };
  std::optional<double> lossPercent;
  if (s.lossFraction) lossPercent = *s.lossFraction * 100;
  QString line = QStringLiteral("stats path=") + linkPathName(s.path);
  line += QStringLiteral(" via=") + textOr(s.transport);
  line += QStringLiteral(" rtt=") + formatStat(s.roundTripMs) + QStringLiteral(" ");
  line += QStringLiteral("kbps=") + formatStat(s.bitrateKbps);
  line += QStringLiteral(" target=") + formatStat(s.targetKbps);
  line += QStringLiteral(" bwe=") + formatStat(s.availableKbps) + QStringLiteral(" ");
  line += QStringLiteral("qp=") + formatStat(s.qp);
  line += QStringLiteral(" loss=") + formatStat(lossPercent);
  line += QStringLiteral("% fps=") + formatStat(s.framesPerSecond) + QStringLiteral(" ");
  line += QStringLiteral("size=") + QString::number(s.frameWidth.value_or(0)) + QStringLiteral("x") +
          QString::number(s.frameHeight.value_or(0));
  line += QStringLiteral(" freezes=") + (s.freezes ? QString::number(*s.freezes) : QStringLiteral("-")) +
          QStringLiteral(" ");
  line += QStringLiteral("limit=") + textOr(s.qualityLimitation);
  line += QStringLiteral(" codec=") + textOr(s.codec);
  line += QStringLiteral(" enc=") + textOr(s.encoder);
  return line;
}

LinkStats LinkStatsSampler::sample(const QJsonArray& report, double nowSeconds) {
  // Entries in report order, and by id for the cross references.
  std::vector<QJsonObject> entries;
  QHash<QString, QJsonObject> byId;
  entries.reserve(report.size());
  for (const QJsonValue& v : report) {
    if (!v.isObject()) continue;
    QJsonObject e = v.toObject();
    // With duplicate ids the later entry wins in the index, while the list keeps both. An entry
    // without an id can still be found by type.
    if (auto id = text(e, "id")) byId.insert(*id, e);
    entries.push_back(std::move(e));
  }
  auto typeOf = [](const QJsonObject& e) { return e.value(QLatin1String("type")).toString(); };

  LinkStats s;

  // The selected pair, else a nominated pair that succeeded.
  std::optional<QJsonObject> pair;
  for (const auto& e : entries) {
    if (typeOf(e) != u"transport" || !e.contains(QLatin1String("selectedCandidatePairId"))) continue;
    if (auto id = text(e, "selectedCandidatePairId")) {
      if (auto it = byId.constFind(*id); it != byId.constEnd()) pair = *it;
    }
    // The first transport entry that names a pair ends the search, even if its id leads nowhere;
    // the nominated pair is then tried.
    break;
  }
  if (!pair) {
    for (const auto& e : entries) {
      if (typeOf(e) == u"candidate-pair" && boolean(e, "nominated") == true && text(e, "state") == u"succeeded") {
        pair = e;
        break;
      }
    }
  }
  if (pair) {
    // The report gives seconds: 0.004 becomes 4 ms.
    if (auto rtt = number(*pair, "currentRoundTripTime")) s.roundTripMs = *rtt * 1000;
    const auto localId = text(*pair, "localCandidateId");
    const auto local = candidateInfo(byId, localId);
    s.path = linkPath(local, candidateInfo(byId, text(*pair, "remoteCandidateId")));
    QStringList parts;
    if (local) {
      // A non-empty local means candidateInfo found this id, so the lookup cannot insert a blank
      // entry.
      const QJsonObject& localEntry = byId[*localId];
      if (auto p = text(localEntry, "protocol")) parts << *p;
      if (auto p = text(localEntry, "relayProtocol")) parts << *p;
    }
    s.transport = parts.join(u'/');
    if (auto bps = number(*pair, "availableOutgoingBitrate")) s.availableKbps = *bps / 1000;
  }

  for (const auto& e : entries) {
    if (typeOf(e) == u"remote-inbound-rtp" && text(e, "kind") == u"video") {
      // This is the loss reported by the far side. It stands unless the packet counters further
      // down yield a fresher figure.
      s.lossFraction = number(e, "fractionLost");
      break;
    }
  }

  // Points into entries, which must not change from here on.
  const QJsonObject* video = nullptr;
  for (const auto& e : entries) {
    const QString type = typeOf(e);
    if ((type == u"outbound-rtp" || type == u"inbound-rtp") && text(e, "kind") == u"video") {
      video = &e;
      break;
    }
  }
  // Leaving before the counters are touched keeps the old readings, so the next sample with video
  // measures over the longer gap.
  if (!video) return s;
  const QJsonObject& v = *video;
  const bool outbound = typeOf(v) == u"outbound-rtp";

  s.framesPerSecond = number(v, "framesPerSecond");
  s.frameWidth = integer(v, "frameWidth");
  s.frameHeight = integer(v, "frameHeight");
  s.encoder = text(v, "encoderImplementation");
  s.qualityLimitation = text(v, "qualityLimitationReason");
  if (auto codecId = text(v, "codecId")) {
    if (auto it = byId.constFind(*codecId); it != byId.constEnd()) s.codec = text(*it, "mimeType");
  }
  // Averages over the whole life of the stream, not since the last sample: 1.2 s over 300 frames
  // gives 4 ms. A zero count gives none instead of a division by zero.
  auto perFrameMs = [&](const char* total, const char* count) -> std::optional<double> {
    auto t = number(v, total);
    auto c = number(v, count);
    if (!t || !c || *c <= 0) return std::nullopt;
    return *t / *c * 1000;
  };
  s.encodeMs = perFrameMs("totalEncodeTime", "framesEncoded");
  s.decodeMs = perFrameMs("totalDecodeTime", "framesDecoded");
  s.jitterBufferMs = perFrameMs("jitterBufferDelay", "jitterBufferEmittedCount");
  if (auto bps = number(v, "targetBitrate")) s.targetKbps = *bps / 1000;
  s.freezes = integer(v, "freezeCount");
  // One counter is enough: 3 and none gives 3, while neither leaves the field empty rather than 0.
  if (auto pli = integer(v, "pliCount"), fir = integer(v, "firCount"); pli || fir)
    s.keyFrameRequests = pli.value_or(0) + fir.value_or(0);

  // Held to the end so that comparing with the old readings and replacing them is one step for
  // concurrent callers.
  std::lock_guard lock(mutex_);
  auto lost = number(v, "packetsLost");
  auto received = number(v, "packetsReceived");
  if (lost && received) {
    if (lastPackets_) {
      const double dl = *lost - lastPackets_->first;
      const double dr = *received - lastPackets_->second;
      // From 10 lost and 990 received to 12 and 1088, the loss is 2 / (2 + 98) = 0.02. The lost
      // count can fall when duplicates arrive, so a negative change counts as zero loss.
      if (dl + dr > 0) s.lossFraction = std::max(dl, 0.0) / (dl + dr);
    }
    lastPackets_ = Pair{*lost, *received};
  }

  auto qpSum = number(v, "qpSum");
  auto frames = number(v, outbound ? "framesEncoded" : "framesDecoded");
  if (qpSum && frames) {
    // A sum going from 6000 to 6630 over 30 new frames gives 21. Without new frames qp stays
    // empty, but the reading is still replaced.
    if (lastQp_ && *frames > lastQp_->second) s.qp = (*qpSum - lastQp_->first) / (*frames - lastQp_->second);
    lastQp_ = Pair{*qpSum, *frames};
  }

  if (auto bytes = number(v, outbound ? "bytesSent" : "bytesReceived")) {
    // 250000 more bytes over 2 s gives 1000 kbps. The first sample has no rate, and requiring time
    // to have advanced avoids dividing by zero.
    if (lastBytes_ && nowSeconds > lastBytes_->second)
      s.bitrateKbps = (*bytes - lastBytes_->first) * 8 / 1000 / (nowSeconds - lastBytes_->second);
    lastBytes_ = Pair{*bytes, nowSeconds};
  }
  return s;
}

}  // namespace qm
