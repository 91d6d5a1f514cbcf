#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QUrl>

#include <optional>

// A one-time pairing code: 12 characters of the Crockford alphabet. The first
// four are the lookup, the only part the signaling service ever sees; the last
// eight are the password of the pairing key and never leave the device that
// holds the code. Both sides prove knowledge of the code with an HMAC under
// that key (pairingProof) instead of sending it.
//
//   const PairingCode code = PairingCode::random();       // host
//   show(code.display(), code.url(hostID));
//   QFuture<QByteArray> key = code.keyAsync();            // slow: off the main thread
//
//   auto typed = PairingCode::fromTyped(field.text());    // viewer
namespace qm {

class PairingCode {
 public:
  // The 32 characters, in index order (digits, then capitals without I L O U).
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  static constexpr int kLength = 12;
  static constexpr int kLookupLength = 4;
  static constexpr int kKeyIterations = 600'000;
  static constexpr int kKeySize = 32;

  // A new code, every character drawn uniformly from the system's secure
  // random generator. Stops the program if that generator fails.
  static PairingCode random();

  // The code a user typed or scanned, or none. The text is upper-cased with
  // the full Unicode mapping, then "-" and U+0020 are dropped, O reads as 0
  // and I and L as 1; any other character outside the alphabet (other white
  // space included) refuses the whole text, and exactly 12 characters must
  // remain. Because of the full mapping, a few non-ASCII letters map into the
  // alphabet ("ı" → I → 1, "ß" → SS); that is harmless.
  static std::optional<PairingCode> fromTyped(QStringView text);

  // The 12 characters.
  const QString& normalized() const { return normalized_; }
  // Characters 1 to 4: what the signaling service sees ("lookup").
  QString lookup() const { return normalized_.left(kLookupLength); }
  // "ABCD-EFGH-JKMN".
  QString display() const;
  // quillomere://pair?c=<code>&h=<hostID>, shown as a QR code.
  QUrl url(const QString& hostID) const;

  // The 32-byte pairing key: PBKDF2-HMAC-SHA256 with the last eight
  // characters as password, the salt prefix and the lookup as salt, and
  // 600,000 iterations. Slow by design (a large share of a second), since only
  // this work factor stands against offline guessing of the 40 secret bits:
  // never call it on the main thread. `iterations` exists for tests only; every
  // device must use kKeyIterations.
  QByteArray key(int iterations = kKeyIterations) const;
  // key() on the global thread pool. Copy the code into the task; deliver the
  // result to the main thread yourself (QFutureWatcher or .then(context, ...)).
  QFuture<QByteArray> keyAsync(int iterations = kKeyIterations) const;

  bool operator==(const PairingCode&) const = default;

 private:
  explicit PairingCode(QString normalized) : normalized_(std::move(normalized)) {}
  QString normalized_;
};

// The fields framed for a proof: for each field, its UTF-8 byte count as an
// unsigned 32-bit big-endian number, then its UTF-8 bytes; nothing else.
// None only for a field over 4 GiB, which no message can carry.
std::optional<QByteArray> pairingProofInput(const QStringList& fields);
// HMAC-SHA256 of the framed fields under the pairing key, in base64 (44
// characters). None when the fields cannot be framed or the MAC fails; a
// caller checking a proof treats none as a mismatch.
std::optional<QString> pairingProof(const QByteArray& key, const QStringList& fields);

// The two proofs of a pairing. The request proof, by the new device: tag,
// "viewer", its public key (base64), its name and platform as it signed in
// with them. The accept proof, by the host: tag, "host", its own public key,
// the new device's key exactly as received and its own name.
QStringList pairRequestProofFields(const QString& viewerPublicKey, const QString& name,
                                   const QString& platform);
QStringList pairAcceptProofFields(const QString& hostPublicKey, const QString& viewerPublicKey,
                                  const QString& hostName);
// Whether `proof` as received equals the proof of `fields` under `key`,
// compared in constant time. False when the expected proof cannot be made.
bool checkPairingProof(const QByteArray& key, const QStringList& fields, const QString& proof);

// Equality of the UTF-8 bytes of two texts without an early exit; different
// lengths are unequal at once, two empty texts are equal.
bool constantTimeEquals(const QString& a, const QString& b);

}  // namespace qm
