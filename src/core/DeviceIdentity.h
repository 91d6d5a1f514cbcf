#pragma once

#include "core/SecretStore.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>
#include <variant>

namespace qm {

// The long-lived Ed25519 signing key of one role of this device. Each role
// keeps its own key in the key store under "identity.v2.<role>", so one
// computer has two device ids. An identity is an immutable value: safe to copy
// and to use from any thread once loaded.
class DeviceIdentity {
 public:
  enum class Role { Host, Viewer };
  using LoadError = IdentityLoadError;

  // "host" or "viewer"; the signaling role and the end of the account name.
  static QString roleText(Role role);
  // Only the exact texts "host" and "viewer" give a role.
  static std::optional<Role> roleFromText(QStringView text);
  // "identity.v2." followed by the role's text.
  static QString accountName(Role role);

  // The identity stored under the role's account. Absent item: a new random
  // key is written to the store and returned (even if the write failed
  // unseen). Stored bytes that are not a 32-byte key fail with
  // keychainUnavailable(kDecode) and stay as they are; a failed read fails
  // with the store's status. The services take it through RoleKeys, which
  // knows what to do while the store cannot answer yet.
  static std::variant<DeviceIdentity, LoadError> load(Role role, SecretStore& store);

  // An identity over a raw 32-byte private key; none for any other size.
  static std::optional<DeviceIdentity> fromPrivateKey(const QByteArray& privateKey);
  // A new random key. Stops the program if the system's random generator
  // fails, which leaves nothing to sign with.
  static DeviceIdentity generate();

  // The Ed25519 signature of the text's UTF-8 bytes in standard base64
  // (88 characters), or "" when signing fails.
  QString sign(const QString& text) const;
  // Whether `signature` (strict standard base64 of 64 bytes) signs the UTF-8
  // bytes of `message` under the raw 32-byte `publicKey`. False on anything
  // malformed; never fails.
  static bool verify(const QString& signature, const QString& message, const QByteArray& publicKey);
  static constexpr qsizetype kIDLength = 32;
  // The device id of a raw public key: the first 16 bytes of its SHA-256, as
  // kIDLength lowercase hexadecimal characters.
  static QString deviceID(const QByteArray& publicKey);
  // Whether `text` has the form of a device id (the relay takes no other).
  static bool isDeviceID(QStringView text);

  // The raw 32-byte public key, its base64 form (as sent in "pub") and its id.
  const QByteArray& publicKey() const { return publicKey_; }
  QString publicKeyBase64() const;
  QString deviceID() const { return deviceID(publicKey_); }

 private:
  DeviceIdentity(QByteArray privateKey, QByteArray publicKey)
      : privateKey_(std::move(privateKey)), publicKey_(std::move(publicKey)) {}

  QByteArray privateKey_;
  QByteArray publicKey_;
};

}  // namespace qm
