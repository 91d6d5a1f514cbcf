/*
 * Seals a pairing code for one peer and opens it again on the other side. Both directions derive
 * the box key the same way: X25519 agreement, then HKDF over an info string naming both devices
 * and both ephemeral keys. That same string is the associated data of the cipher, so the two sides
 * must build it byte for byte alike. The box carries its own nonce in front of the ciphertext and
 * tag.
 */
#include "core/InviteBox.h"

#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/ProtocolConstants.h"

#include <QStringDecoder>

namespace qm {

namespace {

// Serves both as the HKDF salt and as the first part of the info, so changing it makes boxes from
// the other version impossible to open.
QByteArray invitePrefix() {
  return QByteArray(protocol::kInvitePrefix.data(), qsizetype(protocol::kInvitePrefix.size()));
}

// A peer's X25519 public key from its base64 text: exactly 32 bytes.
std::optional<QByteArray> decodeKey(const QString& text) {
  // The size is checked here because valid base64 can hold any number of bytes.
  std::optional<QByteArray> key = base64::decode(text);
  if (!key || key->size() != crypto::kX25519KeySize) return std::nullopt;
  return key;
}

// The box key of one exchange; none when the agreement fails (wrong sizes, a
// low-order peer key).
std::optional<QByteArray> boxKey(const QByteArray& ownKey, const QByteArray& peerKey,
                                 const QByteArray& info) {
  const std::optional<QByteArray> secret = crypto::x25519SharedSecret(ownKey, peerKey);
  if (!secret) return std::nullopt;
  return inviteKey(*secret, info);
}

}  // namespace

std::optional<EphemeralKey> EphemeralKey::generate() {
  std::optional<QByteArray> privateKey = crypto::x25519NewPrivateKey();
  if (!privateKey) return std::nullopt;
  const std::optional<QByteArray> publicKey = crypto::x25519PublicKey(*privateKey);
  if (!publicKey) return std::nullopt;
  return EphemeralKey{std::move(*privateKey), base64::encode(*publicKey)};
}

QByteArray inviteInfo(const QString& hostID, const QString& viewerID, const QString& viewerEphemeral,
                      const QString& hostEphemeral) {
  QByteArray info = invitePrefix();
  // With ids h and v and keys A and B this gives "<prefix>|h|v|A|B". Swapping two parts on one
  // side alone changes the key, and opening fails.
  for (const QString* part : {&hostID, &viewerID, &viewerEphemeral, &hostEphemeral}) {
    info += '|';
    info += part->toUtf8();
  }
  return info;
}

std::optional<QByteArray> inviteKey(const QByteArray& sharedSecret, const QByteArray& info) {
  return crypto::hkdfSha256(sharedSecret, invitePrefix(), info, crypto::kChaChaPolyKeySize);
}

std::optional<QString> sealInvite(const PairingCode& code, const QByteArray& ownKey,
                                  const QString& peerPublicKey, const QString& hostID,
                                  const QString& viewerID) {
  const std::optional<QByteArray> ownPublic = crypto::x25519PublicKey(ownKey);
  const std::optional<QByteArray> peerKey = decodeKey(peerPublicKey);
  if (!ownPublic || !peerKey) return std::nullopt;
  // The peer's key goes in as the text received, while our own is derived from `ownKey` and
  // encoded. openInvite mirrors this: there the viewer's key is the derived one and the host's is
  // the received text.
  const QByteArray info = inviteInfo(hostID, viewerID, peerPublicKey, base64::encode(*ownPublic));
  const std::optional<QByteArray> key = boxKey(ownKey, *peerKey, info);
  const std::optional<QByteArray> nonce = crypto::randomBytes(crypto::kChaChaPolyNonceSize);
  if (!key || !nonce) return std::nullopt;
  const std::optional<QByteArray> sealed =
      crypto::chachaPolySeal(*key, *nonce, code.normalized().toUtf8(), info);
  if (!sealed) return std::nullopt;
  // For a 12-character code: 12 bytes of nonce, 12 of ciphertext and 16 of tag make 40 bytes, or
  // 56 base64 characters.
  return base64::encode(*nonce + *sealed);
}

std::optional<PairingCode> openInvite(const QString& box, const QByteArray& ownKey,
                                      const QString& hostEphemeral, const QString& hostID,
                                      const QString& viewerID) {
  const std::optional<QByteArray> ownPublic = crypto::x25519PublicKey(ownKey);
  const std::optional<QByteArray> peerKey = decodeKey(hostEphemeral);
  const std::optional<QByteArray> bytes = base64::decode(box);
  constexpr int kMinimum = crypto::kChaChaPolyNonceSize + crypto::kChaChaPolyTagSize;
  // The minimum is 12 + 16 = 28 bytes, a box with an empty plaintext. Anything shorter could not
  // be split into nonce and tag below.
  if (!ownPublic || !peerKey || !bytes || bytes->size() < kMinimum) return std::nullopt;

  const QByteArray info = inviteInfo(hostID, viewerID, base64::encode(*ownPublic), hostEphemeral);
  const std::optional<QByteArray> key = boxKey(ownKey, *peerKey, info);
  if (!key) return std::nullopt;
  const std::optional<QByteArray> plain = crypto::chachaPolyOpen(
      *key, bytes->left(crypto::kChaChaPolyNonceSize), bytes->mid(crypto::kChaChaPolyNonceSize), info);
  if (!plain) return std::nullopt;

  // Stateless makes a sequence cut off at the end count as an error instead of being held back for
  // a next call.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(*plain);
  // hasError() is meaningful only after the result has been turned into a QString, which is when
  // the decoding runs.
  if (utf8.hasError()) return std::nullopt;
  // Authentication proves the text came intact, not that it is a code, so it is still parsed as
  // one.
  return PairingCode::fromTyped(text);
}

}  // namespace qm
