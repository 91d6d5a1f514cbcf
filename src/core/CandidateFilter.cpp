/*
 * Decides whether a remote address may be used by sorting it into loopback, unusable or other. A
 * candidate line is reduced to its address piece and handed to the address check. That check tests
 * the plain text first, then the number without brackets and zone, and treats what is not numeric
 * as a name. Whatever matches no rule is kept.
 */
#include "core/CandidateFilter.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>

#include <optional>

namespace qm {
namespace {

enum class Scope { Loopback, Unusable, Other };

Scope classifyIPv4(uint32_t a) {
  const unsigned b0 = a >> 24, b1 = (a >> 16) & 0xFF;
  if (b0 == 127) return Scope::Loopback;
  if (b0 == 0) return Scope::Unusable;                 // 0.0.0.0/8: "this network", unspecified
  if (b0 == 169 && b1 == 254) return Scope::Unusable;  // link-local
  return Scope::Other;
}

// None means the text is not numeric, and the caller then judges it as a name. IPv4 is turned into
// host byte order first, because classifyIPv4 takes the first octet from the top bits.
std::optional<Scope> classifyNumeric(const QByteArray& address) {
  in_addr v4{};
  // inet_aton also reads the shorthands ("127.1", "0x7f000001") that name
  // resolution accepts, so they cannot slip past as host names.
  if (inet_pton(AF_INET, address.constData(), &v4) == 1 || inet_aton(address.constData(), &v4) != 0)
    return classifyIPv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.constData(), &v6) != 1) return std::nullopt;
  const uint8_t* b = v6.s6_addr;
  bool zeroTo10 = true;
  for (int i = 0; i < 10; ++i) zeroTo10 &= b[i] == 0;
  bool zeroTo15 = zeroTo10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zeroTo15 && b[15] == 1) return Scope::Loopback;
  if (zeroTo15 && b[15] == 0) return Scope::Unusable;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return Scope::Unusable;  // fe80::/10
  if (zeroTo10 && b[10] == 0xFF && b[11] == 0xFF)
    return classifyIPv4(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  return Scope::Other;
}

}  // namespace

bool shouldDropRemoteCandidate(QStringView candidate, bool admitLoopback) {
  int index = 0;
  QStringView address;
  for (QStringView piece : candidate.split(u' ', Qt::SkipEmptyParts)) {
    if (index++ == 4) {
      address = piece;
      break;
    }
  }
  // index reaches 5 only when the loop found the address, so a line of four pieces stops here.
  if (index < 5) return true;
  return shouldDropRemoteAddress(address, admitLoopback);
}

bool shouldDropRemoteAddress(QStringView address, bool admitLoopback) {
  const QString lower = address.toString().toLower();

  // The plain text rules catch what is not an address at all ("127.foo").
  if (!admitLoopback && (lower.startsWith(u"127.") || lower == u"::1")) return true;
  if (lower.startsWith(u"169.254.") || lower.startsWith(u"fe80:") || lower == u"0.0.0.0" || lower == u"::")
    return true;

  QStringView bare = lower;
  if (bare.startsWith(u'[') && bare.endsWith(u']')) bare = bare.mid(1, bare.size() - 2);
  // inet_pton accepts no zone, so "[fe80::1%eth0]" is cut down to "fe80::1" before the numeric
  // check.
  if (qsizetype zone = bare.indexOf(u'%'); zone >= 0) bare = bare.left(zone);
  Scope scope = Scope::Other;
  if (auto numeric = classifyNumeric(bare.toLatin1())) {
    scope = *numeric;
  } else {
    QStringView name = bare;
    if (name.endsWith(u'.')) name.chop(1);
    if (name == u"localhost" || name.endsWith(u".localhost")) scope = Scope::Loopback;  // always loopback
  }
  if (scope == Scope::Unusable) return true;
  if (scope == Scope::Loopback) return !admitLoopback;
  return false;
}

}  // namespace qm
