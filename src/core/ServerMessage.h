#pragma once

#include "core/IceServerConfig.h"
#include "core/Overloaded.h"
#include "core/SignalPayload.h"
#include "core/Wire.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <type_traits>
#include <variant>

namespace qm {

// A message that a device accepts from the signaling service: one case per
// "t". Key to field: "pub" → publicKey, "sig" → signature, "eph" → ephemeral,
// "ts" → timestamp, "viewer" → deviceID; every other field has its key's name.
// Fields documented with a default take it when their key is absent (or of
// the wrong type); the others are required, and a message without one of them
// does not decode.
//
//   if (auto m = ServerMessage::decode(frame)) {
//     if (auto* hello = m->as<ServerMessage::Hello>()) ...
//   }
struct ServerMessage {
  struct Hello {
    static constexpr const char kType[] = "hello";
    QString nonce;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Ready {
    static constexpr const char kType[] = "ready";
    QString id;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Error {
    static constexpr const char kType[] = "error";
    // "code" (default "unknown") and, when present, ":" and "about".
    QString code;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Presence {
    static constexpr const char kType[] = "presence";
    QString id;
    bool online = false;               // default false
    std::optional<double> lastSeen{};  // milliseconds since 1970, fraction kept
    friend bool operator==(const Presence&, const Presence&) = default;
  };
  struct PairOpened {
    static constexpr const char kType[] = "pair-opened";
    QString lookup;
    friend bool operator==(const PairOpened&, const PairOpened&) = default;
  };
  struct PairRequest {
    static constexpr const char kType[] = "pair-request";
    QString request, from, publicKey;
    QString name, platform;  // default ""
    QString proof;
    friend bool operator==(const PairRequest&, const PairRequest&) = default;
  };
  struct PairAccepted {
    static constexpr const char kType[] = "pair-accepted";
    QString from, publicKey;
    QString name;  // default ""
    QString proof;
    friend bool operator==(const PairAccepted&, const PairAccepted&) = default;
  };
  struct PairRejected {
    static constexpr const char kType[] = "pair-rejected";
    QString from;  // default ""
    friend bool operator==(const PairRejected&, const PairRejected&) = default;
  };
  struct PairCancel {
    static constexpr const char kType[] = "pair-cancel";
    QString request;
    friend bool operator==(const PairCancel&, const PairCancel&) = default;
  };
  struct Connect {
    static constexpr const char kType[] = "connect";
    QString session, from, publicKey;
    QString name;  // default ""
    qint64 timestamp = 0;
    QString signature;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Accepted {
    static constexpr const char kType[] = "accepted";
    QString session;
    QString from;                       // default ""
    QList<IceServerConfig> iceServers;  // default []
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  struct SessionIce {
    static constexpr const char kType[] = "session-ice";
    QString session;
    QList<IceServerConfig> iceServers;  // default []
    friend bool operator==(const SessionIce&, const SessionIce&) = default;
  };
  struct Rejected {
    static constexpr const char kType[] = "rejected";
    QString session;
    QString reason;  // default "rejected"
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Offline {
    static constexpr const char kType[] = "offline";
    QString session;
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  struct Signal {
    static constexpr const char kType[] = "signal";
    QString session;
    SignalPayload payload;
    std::optional<QString> signature{};  // offers and answers carry one
    friend bool operator==(const Signal&, const Signal&) = default;
  };
  struct Bye {
    static constexpr const char kType[] = "bye";
    QString session;
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct Invite {
    static constexpr const char kType[] = "invite";
    QString invite, from, publicKey;
    QString name;  // default ""
    QString ephemeral;
    qint64 timestamp = 0;
    QString signature;
    friend bool operator==(const Invite&, const Invite&) = default;
  };
  struct InviteCode {
    static constexpr const char kType[] = "invite-code";
    QString invite, from, ephemeral, box;
    qint64 expires = 0;
    QString signature;
    friend bool operator==(const InviteCode&, const InviteCode&) = default;
  };
  struct InviteAsk {
    static constexpr const char kType[] = "invite-ask";
    QString invite, from, deviceID;
    QString name, platform;  // default ""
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
  struct InviteEnd {
    static constexpr const char kType[] = "invite-end";
    QString invite;
    QString reason;  // default "ended"
    friend bool operator==(const InviteEnd&, const InviteEnd&) = default;
  };
  struct InviteFailed {
    static constexpr const char kType[] = "invite-failed";
    QString host;    // default ""
    QString reason;  // default "offline"
    friend bool operator==(const InviteFailed&, const InviteFailed&) = default;
  };

  using Value =
      std::variant<Hello, Ready, Error, Presence, PairOpened, PairRequest, PairAccepted, PairRejected,
                   PairCancel, Connect, Accepted, SessionIce, Rejected, Offline, Signal, Bye, Invite,
                   InviteCode, InviteAsk, InviteAnswer, InviteEnd, InviteFailed>;
  Value value;

  ServerMessage() = default;
  template <AlternativeOf<Value> T>
  ServerMessage(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // The "t" of the message.
  QLatin1StringView type() const;

  // The message in one frame's bytes (text or binary alike), or none when
  // they are not a message of the table: invalid JSON, not an object, no
  // string "t", an unknown "t" (compared exactly), or a required key absent.
  // Keeps no state; never throws.
  static std::optional<ServerMessage> decode(QByteArrayView bytes);
  static std::optional<ServerMessage> fromWire(const Wire& wire);

  // The message as the signaling service writes it ("error" with its whole
  // code in "code"; "lastSeen" left out when absent or not finite). Decoding
  // it gives back an equal message.
  QJsonObject toJson() const;
  QByteArray encode() const;

  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

}  // namespace qm
