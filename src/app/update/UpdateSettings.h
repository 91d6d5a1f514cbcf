#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace qm {
class Settings;
}

namespace qm::app {

// Where updates come from and the key they must be signed with, from the
// settings "updateFeedURL" (absent or empty: no checks at all) and
// "updatePublicKey" (base64 of the 32-byte Ed25519 public key; absent: the
// built-in release key).
struct UpdateSource {
  QUrl feed;             // empty: updates are off
  QByteArray publicKey;  // 32 bytes
  QString problem;       // a setting that cannot be used; updates are off then

  static constexpr const char* kFeedKey = "updateFeedURL";
  static constexpr const char* kPublicKeyKey = "updatePublicKey";
  // The public half of the release key.
  static constexpr const char* kBuiltInPublicKey = "9b9u7a0WbfSyB2SFUS4IrTJYUOXP9NIWNPtl/u11JT4=";

  static UpdateSource read(const Settings& settings);
  bool enabled() const { return !feed.isEmpty() && problem.isEmpty(); }
};

}  // namespace qm::app
