#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

// The key store: small byte items (the identities' private keys, the paired
// lists) named by an account text, kept on this device only. The Linux store
// lives in platform/secret/KeychainStore.h; MemoryStore below serves tests.
namespace qm {

// Status codes of the key store, numbered as the keychain numbers them so
// that a status means the same whichever store produced it. Stores over other
// facilities add their own: a file store reports -errno.
namespace keystore {
inline constexpr qint32 kItemNotFound = -25300;           // never a failure: reads as "none"
inline constexpr qint32 kInteractionNotAllowed = -25308;  // the store is locked
inline constexpr qint32 kNoKeyring = -25307;     // no keyring to keep items in: it must be made first
inline constexpr qint32 kNotAvailable = -25291;  // no store service to talk to
inline constexpr qint32 kDecode = -26275;        // an item exists but its data is unusable
// This program's own: the desktop keeps a keyring that its service offers
// only once it starts again (the next login); nothing can be kept until then.
inline constexpr qint32 kKeyringAtNextLogin = -25400;
}  // namespace keystore

// Why a device identity could not be loaded (DeviceIdentity::LoadError): the
// key store could not be read, with the store's status.
struct IdentityLoadError {
  enum class Kind { KeychainUnavailable };
  Kind kind = Kind::KeychainUnavailable;
  qint32 status = 0;

  static IdentityLoadError keychainUnavailable(qint32 status) { return {Kind::KeychainUnavailable, status}; }
  bool operator==(const IdentityLoadError&) const = default;
};

// The outcome of one read: exactly one of the stored bytes, none (certainly no
// item under the account), or a failure. Only a store that knows the item is
// absent may answer none; a caller that gets none may create the item, so an
// item that merely cannot be read right now must come back as a failure.
class SecretRead {
 public:
  enum class Kind { Bytes, None, Failure };

  static SecretRead bytes(QByteArray data) { return SecretRead(Kind::Bytes, std::move(data), {}); }
  static SecretRead none() { return SecretRead(Kind::None, {}, {}); }
  static SecretRead failure(qint32 status) {
    return SecretRead(Kind::Failure, {}, IdentityLoadError::keychainUnavailable(status));
  }

  Kind kind() const { return kind_; }
  bool hasBytes() const { return kind_ == Kind::Bytes; }
  bool isNone() const { return kind_ == Kind::None; }
  bool isFailure() const { return kind_ == Kind::Failure; }
  // The stored bytes; empty unless hasBytes().
  const QByteArray& data() const { return data_; }
  // The failure; meaningful only when isFailure().
  const IdentityLoadError& error() const { return error_; }

 private:
  SecretRead(Kind kind, QByteArray data, IdentityLoadError error)
      : kind_(kind), data_(std::move(data)), error_(error) {}
  Kind kind_;
  QByteArray data_;
  IdentityLoadError error_;
};

// How the key store is doing, as the services and the windows see it.
enum class KeyStoreState {
  Loading,    // reading the keys; a store that fails is retried meanwhile, and
              // one that does not answer for as long as it does not
  Locked,     // the keys are in a locked keyring: waiting for someone to unlock it
  NoKeyring,  // the desktop has no keyring yet (a new account): waiting for
              // someone to make one; nothing can have been stored before
  KeyringAtNextLogin,  // the desktop made its keyring at this login, and its
                       // service offers it only from the next login on:
                       // waiting for that, as for NoKeyring, but no prompt
                       // of the store's can make it
  Ready,      // the keys have been read
  Failed,     // the store kept failing at start-up (other than by not answering):
              // a role whose key could not be read runs with a temporary one
              // until the program starts again
};

// What came of asking the user to unlock a store.
enum class UnlockOutcome { Unlocked, Dismissed, Failed };

// Where a store keeps its items: the desktop's keyring (locked until someone
// types its password) or the program's own files.
enum class KeyPlace { Unknown, Keyring, Files };

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretRead read(const QString& account) = 0;
  // Stores the bytes under the account, replacing any earlier item. Returns 0,
  // or the status of the failure, which the identity load and the paired
  // lists ignore (a write reports nothing to them); a store whose write fails
  // logs it (never the bytes). A locked store answers kInteractionNotAllowed,
  // one with no keyring yet kNoKeyring, and one whose keyring comes at the
  // next login kKeyringAtNextLogin, without asking the user anything
  // and without a line in the log (the key vault says so once per spell).
  virtual qint32 write(const QByteArray& data, const QString& account) = 0;
  // As write(), for a change nobody asked for that only brings an item up to
  // date (a time): a store that would ask the user to unlock for a write it
  // cannot take (the key vault) keeps this one without asking. Every other
  // store writes as write() does.
  virtual qint32 writeQuietly(const QByteArray& data, const QString& account) { return write(data, account); }

  // Asks the user, through the store's own prompt, to unlock it (or to make
  // the keyring, where there is none yet), and waits for the answer. Stores
  // that cannot be locked answer Unlocked at once.
  virtual UnlockOutcome unlock() { return UnlockOutcome::Unlocked; }
  // From any thread: ends a wait in unlock(), which then answers Dismissed.
  virtual void cancelUnlock() {}
  // Where the items are kept; may take as long as a read.
  virtual KeyPlace place() { return KeyPlace::Unknown; }
  // Moves every item of this program out of the keyring into the program's
  // own files, and keeps them there from then on. Blocks. On failure nothing
  // is lost (the items stay where they were) and `why` says what failed.
  virtual bool moveToFiles(QString* why) {
    if (why) *why = QStringLiteral("this store keeps no keyring");
    return false;
  }
};

// A store in memory, for tests. No locking: it belongs to one thread.
class MemoryStore final : public SecretStore {
 public:
  MemoryStore() = default;
  explicit MemoryStore(QHash<QString, QByteArray> items, int failNextReads = 0)
      : items(std::move(items)), failNextReads(failNextReads) {}

  // While failNextReads is above 0, a read takes one off it and fails with
  // kInteractionNotAllowed (a locked store); otherwise it answers from items.
  SecretRead read(const QString& account) override;
  qint32 write(const QByteArray& data, const QString& account) override;

  QHash<QString, QByteArray> items;
  int failNextReads = 0;
  int reads = 0;   // every read() call, failed ones included
  int writes = 0;  // every write() call
};

}  // namespace qm
