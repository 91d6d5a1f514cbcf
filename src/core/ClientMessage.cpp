/*
 * Converts between device messages and their flat JSON objects. Reading goes from bytes to a Wire
 * of optional fields, from which build picks the case by "t" and copies what that case uses.
 * Writing visits the active case for its keys and then adds the tag. Both directions take the tag
 * from the case's kType, but the keys are listed separately, so a changed field needs an edit in
 * build and in toJson.
 */
#include "core/ClientMessage.h"

#include "core/Json.h"

#include <QJsonArray>

namespace qm {

namespace {

using L1 = QLatin1StringView;
using M = ClientMessage;

using wire::orEmpty;
using wire::present;

// Gives none for an unknown "t" or when a field the case requires is absent. The optionals are
// dereferenced without a further test, so a branch that starts to use another required field must
// also name it in its present() check.
std::optional<ClientMessage> build(const Wire& w) {
  const QString& t = w.t;
  if (t == L1(M::Auth::kType)) {
    if (!present(w.role, w.pub, w.sig)) return std::nullopt;
    // A sign-in without name or platform is still accepted; afterwards an absent value cannot be
    // told from an empty one.
    return M::Auth{*w.role, *w.pub, *w.sig, orEmpty(w.name), orEmpty(w.platform)};
  }
  if (t == L1(M::Allow::kType)) {
    if (!present(w.viewers)) return std::nullopt;
    return M::Allow{*w.viewers};
  }
  if (t == L1(M::Watch::kType)) {
    if (!present(w.hosts)) return std::nullopt;
    return M::Watch{*w.hosts};
  }
  if (t == L1(M::PairOpen::kType)) {
    if (!present(w.lookup)) return std::nullopt;
    return M::PairOpen{*w.lookup};
  }
  // The tag alone makes this message, so other fields in the frame are ignored.
  if (t == L1(M::PairClose::kType)) return M::PairClose{};
  if (t == L1(M::PairRequest::kType)) {
    if (!present(w.lookup, w.proof)) return std::nullopt;
    return M::PairRequest{*w.lookup, *w.proof};
  }
  if (t == L1(M::PairAccept::kType)) {
    if (!present(w.request, w.proof)) return std::nullopt;
    return M::PairAccept{*w.request, *w.proof};
  }
  if (t == L1(M::PairReject::kType)) {
    if (!present(w.request)) return std::nullopt;
    return M::PairReject{*w.request};
  }
  if (t == L1(M::Connect::kType)) {
    if (!present(w.host, w.session, w.ts, w.sig)) return std::nullopt;
    return M::Connect{*w.host, *w.session, *w.ts, *w.sig};
  }
  if (t == L1(M::Accept::kType)) {
    if (!present(w.session)) return std::nullopt;
    return M::Accept{*w.session};
  }
  if (t == L1(M::Reject::kType)) {
    if (!present(w.session)) return std::nullopt;
    // The fallback becomes part of the message: a reject read without a reason is written back by
    // toJson with "rejected".
    return M::Reject{*w.session, w.reason.value_or(QStringLiteral("rejected"))};
  }
  if (t == L1(M::Signal::kType)) {
    if (!present(w.session, w.payload)) return std::nullopt;
    // sig is handed on as an optional, so its absence does not drop the message, whatever the
    // payload is.
    return M::Signal{*w.session, *w.payload, w.sig};
  }
  if (t == L1(M::Bye::kType)) {
    if (!present(w.session)) return std::nullopt;
    return M::Bye{*w.session};
  }
  if (t == L1(M::Invite::kType)) {
    if (!present(w.host, w.eph, w.ts, w.sig)) return std::nullopt;
    return M::Invite{*w.host, *w.eph, *w.ts, *w.sig};
  }
  if (t == L1(M::InviteCode::kType)) {
    if (!present(w.invite, w.eph, w.box, w.expires, w.sig)) return std::nullopt;
    return M::InviteCode{*w.invite, *w.eph, *w.box, *w.expires, *w.sig};
  }
  if (t == L1(M::InviteAsk::kType)) {
    if (!present(w.invite, w.viewer, w.sig)) return std::nullopt;
    return M::InviteAsk{*w.invite, *w.viewer, orEmpty(w.name), orEmpty(w.platform), *w.sig};
  }
  if (t == L1(M::InviteAnswer::kType)) {
    if (!present(w.invite, w.viewer, w.allow, w.sig)) return std::nullopt;
    return M::InviteAnswer{*w.invite, *w.viewer, *w.allow, *w.sig};
  }
  // Nothing is required here, and absent fields stay absent instead of getting a default as in
  // Reject.
  if (t == L1(M::InviteEnd::kType)) return M::InviteEnd{w.invite, w.reason};
  return std::nullopt;
}

}  // namespace

// Takes the tag from the static type of the active case. The view points at a static array, so it
// stays valid after the message is gone. A default-constructed message reports "auth", because
// Auth is the first alternative of the variant.
QLatin1StringView ClientMessage::type() const {
  return std::visit([](const auto& m) { return QLatin1StringView(std::remove_cvref_t<decltype(m)>::kType); },
                    value);
}

std::optional<ClientMessage> ClientMessage::fromWire(const Wire& wire) {
  return build(wire);
}

// Bytes that Wire::read refuses and fields that build refuses both end as none, so a caller cannot
// tell the two apart.
std::optional<ClientMessage> ClientMessage::decode(QByteArrayView bytes) {
  const auto wire = Wire::read(bytes);
  if (!wire) return std::nullopt;
  return build(*wire);
}

// The visitor must handle each alternative of Value, so a case added without a handler does not
// compile. build has no such check: a case forgotten there is written correctly but read as none.
QJsonObject ClientMessage::toJson() const {
  QJsonObject o = std::visit(
      Overloaded{
          [](const Auth& m) {
            // Empty name and platform are written as empty strings, not left out.
            return QJsonObject{{"role", m.role},
                               {"pub", m.publicKey},
                               {"sig", m.signature},
                               {"name", m.name},
                               {"platform", m.platform}};
          },
          [](const Allow& m) {
            return QJsonObject{{"viewers", QJsonArray::fromStringList(m.viewers)}};
          },
          [](const Watch& m) {
            return QJsonObject{{"hosts", QJsonArray::fromStringList(m.hosts)}};
          },
          [](const PairOpen& m) {
            return QJsonObject{{"lookup", m.lookup}};
          },
          [](const PairClose&) { return QJsonObject{}; },
          [](const PairRequest& m) {
            return QJsonObject{{"lookup", m.lookup}, {"proof", m.proof}};
          },
          [](const PairAccept& m) {
            return QJsonObject{{"request", m.request}, {"proof", m.proof}};
          },
          [](const PairReject& m) {
            return QJsonObject{{"request", m.request}};
          },
          [](const Connect& m) {
            return QJsonObject{
                {"host", m.host}, {"session", m.session}, {"ts", m.timestamp}, {"sig", m.signature}};
          },
          [](const Accept& m) {
            return QJsonObject{{"session", m.session}};
          },
          [](const Reject& m) {
            return QJsonObject{{"session", m.session}, {"reason", m.reason}};
          },
          [](const Signal& m) {
            // The payload stays an object of its own under one key. An absent signature leaves no
            // "sig" key at all, not a null.
            QJsonObject o{{"session", m.session}, {"payload", m.payload.toJson()}};
            if (m.signature) o.insert(L1("sig"), *m.signature);
            return o;
          },
          [](const Bye& m) {
            return QJsonObject{{"session", m.session}};
          },
          [](const Invite& m) {
            return QJsonObject{
                {"host", m.host}, {"eph", m.ephemeral}, {"ts", m.timestamp}, {"sig", m.signature}};
          },
          [](const InviteCode& m) {
            return QJsonObject{{"invite", m.invite},
                               {"eph", m.ephemeral},
                               {"box", m.box},
                               {"expires", m.expires},
                               {"sig", m.signature}};
          },
          [](const InviteAsk& m) {
            return QJsonObject{{"invite", m.invite},
                               {"viewer", m.deviceID},
                               {"name", m.name},
                               {"platform", m.platform},
                               {"sig", m.signature}};
          },
          [](const InviteAnswer& m) {
            return QJsonObject{
                {"invite", m.invite}, {"viewer", m.deviceID}, {"allow", m.allow}, {"sig", m.signature}};
          },
          [](const InviteEnd& m) {
            // With neither field set the object stays empty here, and the finished message holds
            // only "t".
            QJsonObject o;
            if (m.invite) o.insert(L1("invite"), *m.invite);
            if (m.reason) o.insert(L1("reason"), *m.reason);
            return o;
          },
      },
      value);
  // Added once for all cases, so no handler repeats its tag. QJsonObject sorts its keys, so being
  // inserted last does not put "t" last in the text.
  o.insert(L1("t"), type());
  return o;
}

// Goes through toJson, so the frame and the object form carry the same keys.
QByteArray ClientMessage::encode() const {
  return json::compact(toJson());
}

}  // namespace qm
