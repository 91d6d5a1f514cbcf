/*
 * Converts a payload between its variant and the one-key JSON object that names its case. Both
 * directions rest on kCases: writing looks the name up by the variant's index, and reading gets
 * back an index into the same table and builds the matching alternative. Reading stops at the
 * first fault and reports it through the optional error pointer.
 */
#include "core/SignalPayload.h"

#include "core/Json.h"

#include <array>
#include <limits>

namespace qm {

namespace {
using L1 = QLatin1StringView;
// The order must equal that of the alternatives in SignalPayload::Value, and fromJson() tests
// these positions as plain numbers. Moving an entry in one place only would label an offer as
// something else.
constexpr std::array<L1, 4> kCases{L1("offer"), L1("answer"), L1("candidate"), L1("bye")};
}  // namespace

QLatin1StringView SignalPayload::caseName() const {
  return kCases[value.index()];
}

QJsonObject SignalPayload::toJson() const {
  QJsonObject inner = std::visit(Overloaded{
                                     [](const Offer& p) {
                                       return QJsonObject{{"sdp", p.sdp}};
                                     },
                                     [](const Answer& p) {
                                       return QJsonObject{{"sdp", p.sdp}};
                                     },
                                     [](const Candidate& p) {
                                       QJsonObject o{{"sdp", p.sdp}, {"mLineIndex", p.mLineIndex}};
                                       // An absent mid leaves the key out, which fromJson() reads
                                       // back as absent; an empty mid is written and stays
                                       // distinct from it.
                                       if (p.mid) o.insert(L1("mid"), *p.mid);
                                       return o;
                                     },
                                     [](const Bye&) { return QJsonObject{}; },
                                 },
                                 value);
  return QJsonObject{{caseName(), inner}};
}

std::optional<SignalPayload> SignalPayload::fromJson(const QJsonValue& value, QString* error) {
  const auto fail = [error](const QString& why) -> std::optional<SignalPayload> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!value.isObject()) return fail(QStringLiteral("the payload is not an object"));
  const auto found = json::keyedKind(value.toObject(), kCases, error);
  // keyedKind was given the error pointer itself, so no second message is set here.
  if (!found) return std::nullopt;
  const auto& [kind, inner] = *found;

  // Bye has no sdp, so it must return before the check that the other three cases share.
  if (kind == 3) return SignalPayload(Bye{});
  const QJsonValue sdp = inner.value(L1("sdp"));
  // A missing key yields an undefined value, so this one test covers absent, null and wrongly
  // typed.
  if (!sdp.isString()) return fail(QStringLiteral("\"sdp\" is missing or not a string"));
  if (kind == 0) return SignalPayload(Offer{sdp.toString()});
  if (kind == 1) return SignalPayload(Answer{sdp.toString()});

  // The bounds make the narrowing to qint32 below lossless; 2147483648, for instance, is refused
  // rather than wrapped to a negative index.
  const auto index = json::integer(inner.value(L1("mLineIndex")), std::numeric_limits<qint32>::min(),
                                   std::numeric_limits<qint32>::max());
  if (!index) return fail(QStringLiteral("\"mLineIndex\" is missing or not a 32-bit integer"));
  Candidate candidate{sdp.toString(), qint32(*index), std::nullopt};
  const QJsonValue mid = inner.value(L1("mid"));
  if (mid.isString())
    candidate.mid = mid.toString();
  else if (!mid.isUndefined() && !mid.isNull())
    return fail(QStringLiteral("\"mid\" is not a string"));
  return SignalPayload(std::move(candidate));
}

}  // namespace qm
