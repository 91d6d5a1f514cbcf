#pragma once

#include "core/PairingCode.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The invitation box: a pairing code sealed by the host for the paired device
// that asked for it, so that the signaling service in between never reads it.
// Both sides make a fresh X25519 key for the one invitation; the box key is
// HKDF-SHA256 of their shared secret, and ChaCha20-Poly1305 seals the code
// with the exchange's ids and keys as associated data.
//
//   host:    auto eph = EphemeralKey::generate();
//            auto box = sealInvite(code, eph->privateKey, invite.eph, ownHostID, inviterID);
//   inviter: auto code = openInvite(msg.box, ownEph.privateKey, msg.eph, hostID, ownViewerID);
//
// Everything here is pure computation on the caller's thread; every failure
// gives none.
namespace qm {

// A fresh X25519 key pair for one invitation.
struct EphemeralKey {
  QByteArray privateKey;    // raw 32 bytes; stays on this device
  QString publicKeyBase64;  // raw 32 bytes in standard base64 (44 characters), as sent in "eph"

  // None only when the system's random generator fails.
  static std::optional<EphemeralKey> generate();
};

// The key derivation's info and the seal's associated data, as UTF-8:
// "<prefix>|<hostID>|<viewerID>|<viewerEphemeral>|<hostEphemeral>", the ids
// of the host and of the inviting device, then the inviter's and the host's
// ephemeral public keys in base64, in this order on both sides.
QByteArray inviteInfo(const QString& hostID, const QString& viewerID, const QString& viewerEphemeral,
                      const QString& hostEphemeral);
// HKDF-SHA256 of the X25519 shared secret, salted with the invitation prefix,
// with `info`: the 32-byte box key. None only when the derivation fails.
std::optional<QByteArray> inviteKey(const QByteArray& sharedSecret, const QByteArray& info);

// The host's side: seals the code's 12 characters with its fresh private key
// `ownKey` for the inviter's ephemeral key `peerPublicKey` (base64, as received
// in "invite"). Returns base64(nonce ‖ ciphertext ‖ tag), 56 characters, with a
// fresh random nonce every time. None when `ownKey` is not a 32-byte key, the
// peer key is not strict base64 of 32 bytes, is a low-order point, or any
// step fails.
std::optional<QString> sealInvite(const PairingCode& code, const QByteArray& ownKey,
                                  const QString& peerPublicKey, const QString& hostID,
                                  const QString& viewerID);

// The inviter's side: opens "box" of "invite-code" with its own ephemeral
// private key `ownKey` (whose public key it sent in "invite") and the host's
// key `hostEphemeral` ("eph", base64, as received). `hostID` is the host it
// invited through, `viewerID` its own viewer id. Gives the code, or none when
// anything does not match: a key that does not decode to 32 bytes or is low
// order, a box that is not base64 or holds fewer than 28 bytes, a failed
// authentication (any changed byte, id or key), or a plaintext that is not
// UTF-8 or not a code.
std::optional<PairingCode> openInvite(const QString& box, const QByteArray& ownKey,
                                      const QString& hostEphemeral, const QString& hostID,
                                      const QString& viewerID);

}  // namespace qm
