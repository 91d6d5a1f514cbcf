#pragma once

#include "core/Overloaded.h"
#include "core/SignalPayload.h"
#include "core/Wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace qm {

// A message that a device sends to the signaling service: one case per "t".
// Devices build one and send its toJson() (or encode()); the signaling
// service reads them with decode(). Field names follow ServerMessage: "pub" →
// publicKey, "sig" → signature, "eph" → ephemeral, "ts" → timestamp, "viewer"
// → deviceID. "ts" and "expires" are written as JSON integers, "allow" as a
// Boolean and "payload" as a nested object.
//
//   client.send(ClientMessage(ClientMessage::Connect{hostId, session, now, sig}).toJson());
//
// A device never sends its own id, key, name or platform except in "auth".
struct ClientMessage {
  // host and viewer: sign-in, answering "hello".
  struct Auth {
    static constexpr const char kType[] = "auth";
    QString role;  // "host" or "viewer"
    QString publicKey;
    QString signature;       // over the auth statement
    QString name, platform;  // default "" when read
    friend bool operator==(const Auth&, const Auth&) = default;
  };
  // host: the device ids of all paired viewers, in list order.
  struct Allow {
    static constexpr const char kType[] = "allow";
    QStringList viewers;
    friend bool operator==(const Allow&, const Allow&) = default;
  };
  // viewer: the device ids of the paired hosts, never this machine's own host id.
  struct Watch {
    static constexpr const char kType[] = "watch";
    QStringList hosts;
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  struct PairOpen {
    static constexpr const char kType[] = "pair-open";
    QString lookup;  // the first four characters of the code
    friend bool operator==(const PairOpen&, const PairOpen&) = default;
  };
  struct PairClose {
    static constexpr const char kType[] = "pair-close";
    friend bool operator==(const PairClose&, const PairClose&) = default;
  };
  struct PairRequest {
    static constexpr const char kType[] = "pair-request";
    QString lookup, proof;
    friend bool operator==(const PairRequest&, const PairRequest&) = default;
  };
  struct PairAccept {
    static constexpr const char kType[] = "pair-accept";
    QString request, proof;
    friend bool operator==(const PairAccept&, const PairAccept&) = default;
  };
  struct PairReject {
    static constexpr const char kType[] = "pair-reject";
    QString request;
    friend bool operator==(const PairReject&, const PairReject&) = default;
  };
  struct Connect {
    static constexpr const char kType[] = "connect";
    QString host, session;
    qint64 timestamp = 0;
    QString signature;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Accept {
    static constexpr const char kType[] = "accept";
    QString session;
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  struct Reject {
    static constexpr const char kType[] = "reject";
    QString session;
    QString reason;  // "not-paired" or "clock"; default "rejected" when read
    friend bool operator==(const Reject&, const Reject&) = default;
  };
  struct Signal {
    static constexpr const char kType[] = "signal";
    QString session;
    SignalPayload payload;
    std::optional<QString> signature{};  // offers and answers only
    friend bool operator==(const Signal&, const Signal&) = default;
  };
  struct Bye {
    static constexpr const char kType[] = "bye";
    QString session;
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct Invite {
    static constexpr const char kType[] = "invite";
    QString host, ephemeral;
    qint64 timestamp = 0;
    QString signature;
    friend bool operator==(const Invite&, const Invite&) = default;
  };
  struct InviteCode {
    static constexpr const char kType[] = "invite-code";
    QString invite, ephemeral, box;
    qint64 expires = 0;
    QString signature;
    friend bool operator==(const InviteCode&, const InviteCode&) = default;
  };
  struct InviteAsk {
    static constexpr const char kType[] = "invite-ask";
    QString invite, deviceID;
    QString name, platform;  // default "" when read
    QString signature;
    friend bool operator==(const InviteAsk&, const InviteAsk&) = default;
  };
  struct InviteAnswer {
    static constexpr const char kType[] = "invite-answer";
    QString invite, deviceID;
    bool allow = false;
    QString signature;
    friend bool operator==(const InviteAnswer&, const InviteAnswer&) = default;
  };
  // The host names the invitation and why it ends ("replaced", "refused",
  // "closed", "failed", "expired", "paired"); the viewer sends neither.
  struct InviteEnd {
    static constexpr const char kType[] = "invite-end";
    std::optional<QString> invite{};
    std::optional<QString> reason{};
    friend bool operator==(const InviteEnd&, const InviteEnd&) = default;
  };

  using Value =
      std::variant<Auth, Allow, Watch, PairOpen, PairClose, PairRequest, PairAccept, PairReject, Connect,
                   Accept, Reject, Signal, Bye, Invite, InviteCode, InviteAsk, InviteAnswer, InviteEnd>;
  Value value;

  ClientMessage() = default;
  template <AlternativeOf<Value> T>
  ClientMessage(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // The "t" of the message.
  QLatin1StringView type() const;

  // The flat object with "t" and exactly the keys of the case; optional
  // fields only when present.
  QJsonObject toJson() const;
  // Compact UTF-8 JSON of toJson(), for one text frame.
  QByteArray encode() const;

  // For the signaling service: the message in one frame, read leniently like
  // ServerMessage (a key of the wrong type is absent, a required key absent
  // drops the message), or none.
  static std::optional<ClientMessage> decode(QByteArrayView bytes);
  static std::optional<ClientMessage> fromWire(const Wire& wire);

  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

}  // namespace qm
