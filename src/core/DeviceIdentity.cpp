/*
 * Builds a device's signing identity from an Ed25519 private key and uses it to sign and check
 * text. Loading and generating both end in fromPrivateKey, which derives the public key, so the
 * two halves match and only the private key goes to the store. Text becomes UTF-8 and signatures
 * become base64 here, while the crypto functions work on raw bytes.
 */
#include "core/DeviceIdentity.h"

#include "core/Base64.h"
#include "core/Crypto.h"

#include <algorithm>

namespace qm {

QString DeviceIdentity::roleText(Role role) {
  return role == Role::Host ? QStringLiteral("host") : QStringLiteral("viewer");
}

std::optional<DeviceIdentity::Role> DeviceIdentity::roleFromText(QStringView text) {
  if (text == u"host") return Role::Host;
  if (text == u"viewer") return Role::Viewer;
  return std::nullopt;
}

QString DeviceIdentity::accountName(Role role) {
  return QStringLiteral("identity.v2.") + roleText(role);
}

std::optional<DeviceIdentity> DeviceIdentity::fromPrivateKey(const QByteArray& privateKey) {
  std::optional<QByteArray> publicKey = crypto::ed25519PublicKey(privateKey);
  if (!publicKey) return std::nullopt;
  return DeviceIdentity(privateKey, std::move(*publicKey));
}

DeviceIdentity DeviceIdentity::generate() {
  const std::optional<QByteArray> key = crypto::ed25519NewPrivateKey();
  std::optional<DeviceIdentity> identity = key ? fromPrivateKey(*key) : std::nullopt;
  if (!identity) qFatal("the system random generator failed; cannot make a device key");
  return std::move(*identity);
}

std::variant<DeviceIdentity, DeviceIdentity::LoadError> DeviceIdentity::load(Role role, SecretStore& store) {
  const QString account = accountName(role);
  const SecretRead stored = store.read(account);
  switch (stored.kind()) {
    case SecretRead::Kind::Bytes:
      // Unusable bytes are reported, not replaced: going on to generate() would overwrite them and
      // give the device a new id.
      if (std::optional<DeviceIdentity> identity = fromPrivateKey(stored.data())) return std::move(*identity);
      return LoadError::keychainUnavailable(keystore::kDecode);
    case SecretRead::Kind::Failure:
      return stored.error();
    case SecretRead::Kind::None:
      // Only an item the store reports as absent leads to a new key; a failed read has already
      // returned.
      break;
  }
  DeviceIdentity identity = generate();
  store.write(identity.privateKey_, account);
  return identity;
}

QString DeviceIdentity::sign(const QString& text) const {
  const std::optional<QByteArray> signature = crypto::ed25519Sign(privateKey_, text.toUtf8());
  return signature ? base64::encode(*signature) : QString();
}

bool DeviceIdentity::verify(const QString& signature, const QString& message, const QByteArray& publicKey) {
  const std::optional<QByteArray> raw = base64::decode(signature);
  // A signature that is not base64 stops here; ed25519Verify refuses wrong sizes.
  return raw && crypto::ed25519Verify(publicKey, message.toUtf8(), *raw);
}

QString DeviceIdentity::deviceID(const QByteArray& publicKey) {
  const std::optional<QByteArray> digest = crypto::sha256(publicKey);
  if (!digest) return QString();
  // 16 of the digest's 32 bytes become 32 characters, which equals kIDLength. toHex writes
  // lowercase, the only case isDeviceID accepts.
  return QString::fromLatin1(digest->left(16).toHex());
}

bool DeviceIdentity::isDeviceID(QStringView text) {
  return text.size() == kIDLength && std::all_of(text.begin(), text.end(), [](QChar c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
         });
}

QString DeviceIdentity::publicKeyBase64() const {
  return base64::encode(publicKey_);
}

}  // namespace qm
