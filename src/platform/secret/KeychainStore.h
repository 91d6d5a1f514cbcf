#pragma once

#include "core/AppConfig.h"
#include "core/SecretStore.h"
#include "platform/secret/FileSecretStore.h"
#include "platform/secret/SecretServiceStore.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace qm {

struct KeychainStoreOptions {
  QString service = applicationId();
  QString directory = FileSecretStore::defaultDirectory();
  std::chrono::milliseconds timeout = SecretServiceStore::kDefaultTimeout;
  // Asked only while no backend has been settled; tests replace it.
  std::function<SecretServiceStore::Presence()> secretServiceRunning = [] {
    return SecretServiceStore::isRunning();
  };
  // For tests: faults of the file store's steps (FileSecretStore::FaultInjector).
  FileSecretStore::FaultInjector fileFaults;
};

// The application's key store: the Secret Service when one runs, else files.
//
// The backend is settled once per user and then kept: the first read or
// write picks the Secret Service if a process owns its name on the session
// bus at that moment, or the bus would start one (a keyring started on
// demand), and the file directory holds no items yet, else the files, and
// records the choice in the file directory (item
// "keystore.backend": "secret-service" or "files"). A choice that could not
// be recorded is not made: that read or write fails, and the next one
// chooses again (a later run would otherwise choose anew, perhaps the files
// while the keyring's service has not started yet). Nor is one made while
// the session bus does not say in time whether the Secret Service runs (a
// busy desktop at login): that read or write fails as not available and the
// next one asks again, rather than the files being kept for good beside a
// keyring that only answered late. Later runs use the recorded backend even
// when another one would be available. Choosing again on every run could
// look in a store that never held the items, read "none" and replace the
// device's identity with a new key; with a fixed backend an unreachable
// Secret Service is a failed read instead, which the identity load retries
// and then bridges with a temporary key, leaving the stored one alone.
// (Removing the record lets the next run choose again.)
class KeychainStore final : public SecretStore {
 public:
  enum class Backend { SecretService, Files };
  static constexpr char kBackendAccount[] = "keystore.backend";

  KeychainStore() : KeychainStore(KeychainStoreOptions()) {}
  explicit KeychainStore(KeychainStoreOptions options);

  SecretRead read(const QString& account) override;
  qint32 write(const QByteArray& data, const QString& account) override;
  UnlockOutcome unlock() override;
  void cancelUnlock() override;
  // Unknown while no backend can be settled.
  KeyPlace place() override;
  // From the Secret Service into the files: every item of the application
  // is copied into the directory (each copy synced, with the directory) and
  // read back, the record switches to "files", and only then are the items
  // that were copied (with any older copy of one) deleted from the Secret
  // Service, and no other (a deletion that fails leaves a copy there, never
  // a loss). A move that fails on the way deletes the copies it made, so
  // that nothing later takes them for the store; one that was stopped (the
  // program killed) leaves them beside the old record, and the next start
  // deletes them. The Secret Service must be
  // unlocked, or have no keyring at all (nothing to copy). Already on files:
  // nothing to do.
  bool moveToFiles(QString* why) override;

  // The backend in use; none until a read or write has settled it, and while
  // the record cannot be read.
  std::optional<Backend> backend() const;

 private:
  // The store to use, or the status of a failure to settle it.
  std::variant<SecretStore*, qint32> settle();
  // Deletes the items in the files beside a record that names the Secret
  // Service: what a move into files stopped on the way left.
  void removeUnfinishedMove();

  KeychainStoreOptions options_;
  FileSecretStore files_;
  SecretServiceStore secretService_;
  mutable std::mutex mutex_;
  std::optional<Backend> backend_;
  bool toldLate_ = false;  // logged that the bus answered late, since the last answer
};

// The key store that the services use (the application id as service).
std::unique_ptr<SecretStore> makeKeychainStore();

}  // namespace qm
