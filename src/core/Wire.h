#pragma once

#include "core/IceServerConfig.h"
#include "core/SignalPayload.h"

#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// Largest signaling message, in bytes, in either direction.
inline constexpr qsizetype kMaxSignalingMessageBytes = 262'144;

// The lenient record that every signaling message is first read into: one
// flat JSON object whose type is the string "t", every other key read on its
// own. A key that is missing, null or of another JSON type than below reads
// as absent, and the failure of one key never affects another; keys not
// listed are ignored.
//
// ServerMessage (what a device accepts) and ClientMessage (what the signaling
// service accepts) are both built from it.
struct Wire {
  QString t;

  std::optional<QString> nonce, id, code, lookup, request, from, pub, name, platform, proof, session, sig,
      reason, invite, eph, box, viewer, host, about;
  std::optional<bool> online, allow;
  // Milliseconds since 1970, fraction kept; a finite number.
  std::optional<double> lastSeen;
  // Milliseconds since 1970; a whole number in the signed 64-bit range, else absent.
  std::optional<qint64> ts, expires;
  // Absent when not an array or when any entry is malformed; [] stays empty.
  std::optional<QList<IceServerConfig>> iceServers;
  // Absent when malformed.
  std::optional<SignalPayload> payload;

  // Keys only the signaling service reads ("auth", "allow", "watch").
  std::optional<QString> role;
  // Absent when not an array of strings.
  std::optional<QStringList> viewers, hosts;

  // None when `object` has no string "t".
  static std::optional<Wire> read(const QJsonObject& object);
  // None when the bytes are not one JSON object with a string "t". Text and
  // binary frames are read alike.
  static std::optional<Wire> read(QByteArrayView bytes);
};

// For building a message from a Wire: all of its required keys were read,
// and the value of a key whose default is "".
namespace wire {
template <class... Ts>
bool present(const std::optional<Ts>&... keys) {
  return (keys.has_value() && ...);
}
inline QString orEmpty(const std::optional<QString>& v) {
  return v.value_or(QString());
}
}  // namespace wire

}  // namespace qm
