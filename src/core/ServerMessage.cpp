/*
 * Turns the signaling service's messages from bytes into typed values and back. Reading goes
 * through Wire, one flat set of fields shared by the message types; build() then picks the type
 * named by t and accepts it only with that type's required fields. Writing goes the other way:
 * toJson() turns the held alternative into an object and adds t, and encode() serializes it. The
 * two directions are matched by hand, so a field added to one has to be added to the other.
 */
#include "core/ServerMessage.h"

#include "core/Json.h"

#include <cmath>

namespace qm {

namespace {

using L1 = QLatin1StringView;
using M = ServerMessage;

using wire::orEmpty;
using wire::present;

// Required fields are tested with present() before they are dereferenced, and a missing one
// refuses the whole message; the others get a default or stay optional. Values go into each
// message by position, so their order must match the struct, and swapping two of the same type
// still compiles.
std::optional<ServerMessage> build(const Wire& w) {
  const QString& t = w.t;
  if (t == L1(M::Hello::kType)) {
    if (!present(w.nonce)) return std::nullopt;
    return M::Hello{*w.nonce};
  }
  if (t == L1(M::Ready::kType)) {
    if (!present(w.id)) return std::nullopt;
    return M::Ready{*w.id};
  }
  if (t == L1(M::Error::kType)) {
    QString code = w.code.value_or(QStringLiteral("unknown"));
    // The subject is joined to the code: code "busy" about "pair" gives "busy:pair", and no code
    // about "pair" gives "unknown:pair". toJson() writes the joined text back as code alone, so
    // reading it again gives the same value.
    if (w.about) code += u':' + *w.about;
    return M::Error{code};
  }
  if (t == L1(M::Presence::kType)) {
    if (!present(w.id)) return std::nullopt;
    // Without online the device counts as offline. lastSeen stays optional, so an unknown time is
    // not mistaken for a real one.
    return M::Presence{*w.id, w.online.value_or(false), w.lastSeen};
  }
  if (t == L1(M::PairOpened::kType)) {
    if (!present(w.lookup)) return std::nullopt;
    return M::PairOpened{*w.lookup};
  }
  if (t == L1(M::PairRequest::kType)) {
    if (!present(w.request, w.from, w.pub, w.proof)) return std::nullopt;
    return M::PairRequest{*w.request, *w.from, *w.pub, orEmpty(w.name), orEmpty(w.platform), *w.proof};
  }
  if (t == L1(M::PairAccepted::kType)) {
    if (!present(w.from, w.pub, w.proof)) return std::nullopt;
    return M::PairAccepted{*w.from, *w.pub, orEmpty(w.name), *w.proof};
  }
  // No field is required here: a rejection still counts when it does not say who it came from.
  if (t == L1(M::PairRejected::kType)) return M::PairRejected{orEmpty(w.from)};
  if (t == L1(M::PairCancel::kType)) {
    if (!present(w.request)) return std::nullopt;
    return M::PairCancel{*w.request};
  }
  if (t == L1(M::Connect::kType)) {
    if (!present(w.session, w.from, w.pub, w.ts, w.sig)) return std::nullopt;
    return M::Connect{*w.session, *w.from, *w.pub, orEmpty(w.name), *w.ts, *w.sig};
  }
  if (t == L1(M::Accepted::kType)) {
    if (!present(w.session)) return std::nullopt;
    return M::Accepted{*w.session, orEmpty(w.from), w.iceServers.value_or(QList<IceServerConfig>())};
  }
  if (t == L1(M::SessionIce::kType)) {
    if (!present(w.session)) return std::nullopt;
    return M::SessionIce{*w.session, w.iceServers.value_or(QList<IceServerConfig>())};
  }
  if (t == L1(M::Rejected::kType)) {
    if (!present(w.session)) return std::nullopt;
    return M::Rejected{*w.session, w.reason.value_or(QStringLiteral("rejected"))};
  }
  if (t == L1(M::Offline::kType)) {
    if (!present(w.session)) return std::nullopt;
    return M::Offline{*w.session};
  }
  if (t == L1(M::Signal::kType)) {
    if (!present(w.session, w.payload)) return std::nullopt;
    // The signature is passed on as it came, present or not; unlike a connect, an unsigned signal
    // still decodes.
    return M::Signal{*w.session, *w.payload, w.sig};
  }
  if (t == L1(M::Bye::kType)) {
    if (!present(w.session)) return std::nullopt;
    return M::Bye{*w.session};
  }
  if (t == L1(M::Invite::kType)) {
    if (!present(w.invite, w.from, w.pub, w.eph, w.ts, w.sig)) return std::nullopt;
    return M::Invite{*w.invite, *w.from, *w.pub, orEmpty(w.name), *w.eph, *w.ts, *w.sig};
  }
  if (t == L1(M::InviteCode::kType)) {
    if (!present(w.invite, w.from, w.eph, w.box, w.expires, w.sig)) return std::nullopt;
    return M::InviteCode{*w.invite, *w.from, *w.eph, *w.box, *w.expires, *w.sig};
  }
  if (t == L1(M::InviteAsk::kType)) {
    if (!present(w.invite, w.from, w.viewer, w.sig)) return std::nullopt;
    return M::InviteAsk{*w.invite, *w.from, *w.viewer, orEmpty(w.name), orEmpty(w.platform), *w.sig};
  }
  if (t == L1(M::InviteAnswer::kType)) {
    // allow has no default, unlike online in a presence, so a message without it is read as
    // neither yes nor no.
    if (!present(w.invite, w.viewer, w.allow, w.sig)) return std::nullopt;
    return M::InviteAnswer{*w.invite, *w.viewer, *w.allow, *w.sig};
  }
  if (t == L1(M::InviteEnd::kType)) {
    if (!present(w.invite)) return std::nullopt;
    return M::InviteEnd{*w.invite, w.reason.value_or(QStringLiteral("ended"))};
  }
  if (t == L1(M::InviteFailed::kType)) {
    return M::InviteFailed{orEmpty(w.host), w.reason.value_or(QStringLiteral("offline"))};
  }
  // An unknown t gives the same answer as a known one lacking a required field, so a caller cannot
  // tell the two apart.
  return std::nullopt;
}

}  // namespace

QLatin1StringView ServerMessage::type() const {
  // decltype(m) is a const reference here, and kType can only be named on the plain type, hence
  // remove_cvref_t.
  return std::visit([](const auto& m) { return QLatin1StringView(std::remove_cvref_t<decltype(m)>::kType); },
                    value);
}

std::optional<ServerMessage> ServerMessage::fromWire(const Wire& wire) {
  return build(wire);
}

std::optional<ServerMessage> ServerMessage::decode(QByteArrayView bytes) {
  const auto wire = Wire::read(bytes);
  if (!wire) return std::nullopt;
  return build(*wire);
}

QJsonObject ServerMessage::toJson() const {
  // Each alternative needs its own lambda: a type left out here does not compile, whereas one left
  // out of build() compiles and decodes to none.
  QJsonObject o = std::visit(
      Overloaded{
          [](const Hello& m) {
            return QJsonObject{{"nonce", m.nonce}};
          },
          [](const Ready& m) {
            return QJsonObject{{"id", m.id}};
          },
          [](const Error& m) {
            return QJsonObject{{"code", m.code}};
          },
          [](const Presence& m) {
            QJsonObject o{{"id", m.id}, {"online", m.online}};
            // JSON has no NaN or infinity, so such a time is left out like an unknown one and
            // reads back as none.
            if (m.lastSeen && std::isfinite(*m.lastSeen)) o.insert(L1("lastSeen"), *m.lastSeen);
            return o;
          },
          [](const PairOpened& m) {
            return QJsonObject{{"lookup", m.lookup}};
          },
          [](const PairRequest& m) {
            // The keys are the short wire names that build() reads, not the member names:
            // publicKey travels as pub.
            return QJsonObject{{"request", m.request}, {"from", m.from},         {"pub", m.publicKey},
                               {"name", m.name},       {"platform", m.platform}, {"proof", m.proof}};
          },
          [](const PairAccepted& m) {
            return QJsonObject{{"from", m.from}, {"pub", m.publicKey}, {"name", m.name}, {"proof", m.proof}};
          },
          [](const PairRejected& m) {
            return QJsonObject{{"from", m.from}};
          },
          [](const PairCancel& m) {
            return QJsonObject{{"request", m.request}};
          },
          [](const Connect& m) {
            return QJsonObject{{"session", m.session}, {"from", m.from},    {"pub", m.publicKey},
                               {"name", m.name},       {"ts", m.timestamp}, {"sig", m.signature}};
          },
          [](const Accepted& m) {
            return QJsonObject{{"session", m.session},
                               {"from", m.from},
                               {"iceServers", IceServerConfig::listToJson(m.iceServers)}};
          },
          [](const SessionIce& m) {
            return QJsonObject{{"session", m.session},
                               {"iceServers", IceServerConfig::listToJson(m.iceServers)}};
          },
          [](const Rejected& m) {
            return QJsonObject{{"session", m.session}, {"reason", m.reason}};
          },
          [](const Offline& m) {
            return QJsonObject{{"session", m.session}};
          },
          [](const Signal& m) {
            QJsonObject o{{"session", m.session}, {"payload", m.payload.toJson()}};
            // Left out rather than written empty, so that an unsigned message reads back as
            // unsigned.
            if (m.signature) o.insert(L1("sig"), *m.signature);
            return o;
          },
          [](const Bye& m) {
            return QJsonObject{{"session", m.session}};
          },
          [](const Invite& m) {
            return QJsonObject{{"invite", m.invite}, {"from", m.from},     {"pub", m.publicKey},
                               {"name", m.name},     {"eph", m.ephemeral}, {"ts", m.timestamp},
                               {"sig", m.signature}};
          },
          [](const InviteCode& m) {
            return QJsonObject{{"invite", m.invite}, {"from", m.from},       {"eph", m.ephemeral},
                               {"box", m.box},       {"expires", m.expires}, {"sig", m.signature}};
          },
          [](const InviteAsk& m) {
            return QJsonObject{{"invite", m.invite}, {"from", m.from},         {"viewer", m.deviceID},
                               {"name", m.name},     {"platform", m.platform}, {"sig", m.signature}};
          },
          [](const InviteAnswer& m) {
            return QJsonObject{
                {"invite", m.invite}, {"viewer", m.deviceID}, {"allow", m.allow}, {"sig", m.signature}};
          },
          [](const InviteEnd& m) {
            return QJsonObject{{"invite", m.invite}, {"reason", m.reason}};
          },
          [](const InviteFailed& m) {
            return QJsonObject{{"host", m.host}, {"reason", m.reason}};
          },
      },
      value);
  // Added once for all types, from the same kType that build() compares t with, so a message read
  // back lands in the matching branch. QJsonObject sorts its keys, so adding it last does not put
  // it last in the text.
  o.insert(L1("t"), type());
  return o;
}

QByteArray ServerMessage::encode() const {
  return json::compact(toJson());
}

}  // namespace qm
