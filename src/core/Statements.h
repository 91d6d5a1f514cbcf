#pragma once

#include "core/ProtocolConstants.h"

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <initializer_list>
#include <string_view>

// Signed statements: what a device signs is never a JSON message but a short
// text rebuilt independently by sender and receiver:
//
//   <purpose line, ending in "\n"><field 1>\n<field 2>...\n<field n>
//
// No newline after the last field, no escaping and no trimming: a field goes
// in exactly as given (an SDP keeps its own "\r\n"). Integers are decimal with
// a leading "-" when negative. The signature is Ed25519 over the UTF-8 bytes,
// carried as standard base64 in "sig".
//
//   const QString text = qm::connectStatement(hostID, session, ts);
//   msg.signature = qm::signStatement(identity, text);             // sender
//   if (!qm::verifyStatement(text, msg.signature, viewer.publicKey)) // receiver
//     return reject("not-paired");
//
// All functions are pure and thread-safe.
namespace qm {

class DeviceIdentity;

// The statement rule itself: the purpose line, then the fields joined by "\n".
QString buildStatement(std::string_view purpose, std::initializer_list<QStringView> fields);
// The shared shape of connect and invite: two texts and a timestamp.
QString signedStatement(std::string_view purpose, QStringView first, QStringView second, qint64 timestamp);

// Sign-in to the signaling service: the service's "hello" nonce and the role
// ("host" or "viewer").
QString authStatement(QStringView nonce, QStringView role);

enum class SdpType { Offer, Answer };
// "offer" or "answer".
QString sdpTypeText(SdpType type);
// An offer or answer of one session, with its SDP text unchanged.
QString sdpStatement(QStringView session, SdpType type, QStringView sdp);

// A viewer's connection request: the host's id, the session id and "ts".
QString connectStatement(QStringView hostID, QStringView session, qint64 timestamp);
// An inviter's request: the host's id, the inviter's ephemeral key (base64)
// and "ts".
QString inviteStatement(QStringView hostID, QStringView ephemeral, qint64 timestamp);
// The host's sealed code: the inviter's id, the inviter's ephemeral key as
// sent in "invite", the host's ephemeral key ("eph"), the box and "expires".
QString inviteCodeStatement(QStringView inviterID, QStringView inviterEphemeral, QStringView hostEphemeral,
                            QStringView box, qint64 expires);
// The host's question about a new device: the inviter's ephemeral key, the new
// device's id, the name shown for it and its platform.
QString inviteAskStatement(QStringView inviterEphemeral, QStringView viewerID, QStringView name,
                           QStringView platform);
// The inviter's answer: the host's id, the inviter's own ephemeral key, the
// new device's id and "allow" or "deny".
QString inviteAnswerStatement(QStringView hostID, QStringView inviterEphemeral, QStringView viewerID,
                              bool allow);

// The signature of a statement in base64, or "" when signing fails (which
// then fails every check).
QString signStatement(const DeviceIdentity& identity, const QString& statement);
// Whether `signature` (base64, "" when the message had none) signs the
// statement under the stored public key (base64 of the raw 32 bytes). A key
// or signature that does not decode, or a bad signature, is false; never
// throws.
bool verifyStatement(const QString& statement, const QString& signature, const QString& publicKeyBase64);

}  // namespace qm
