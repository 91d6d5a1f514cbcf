#pragma once

#include "core/SecretStore.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <mutex>
#include <optional>

typedef struct _GCancellable GCancellable;

namespace qm {

// Key-store items in the Secret Service on the session bus (through
// libsecret): each item carries the attributes "service" (the application id)
// and "account", labelled "<service> <account>"; a new one goes to the
// default collection, an existing one is replaced where it is.
//
// Every call blocks, but no longer than `timeout` for the whole operation
// (except the user's answer to unlock()): a hung service must fail fast
// rather than hold up the key store's worker. Reads map outcomes as:
//   an unlocked matching item    -> its bytes
//     (where two collections hold a copy, the one changed last, and of two
//     changed in the same second the one in the collection new items go to;
//     writes replace that copy where it is and delete the other)
//   no matching item, and the collection new items go to is open -> none
//   a matching item, but locked, or none while that collection is locked
//                                -> failure kInteractionNotAllowed
//   none, and no collection for new items at all -> failure kNoKeyring,
//     or kKeyringAtNextLogin where KWallet keeps the desktop's wallet but
//     offers it only once it starts again (made by this login)
//   no bus, no service, timeout, a state of that collection the service
//   would not tell, any other error -> failure kNotAvailable
// Only unlock() prompts the user: reads and writes never do.
class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{1000};

  explicit SecretServiceStore(QString service, std::chrono::milliseconds timeout = kDefaultTimeout);

  SecretRead read(const QString& account) override;
  // A failed write is logged on "rtc" with the account and the reason. A
  // locked collection is not written to (the service would prompt).
  qint32 write(const QByteArray& data, const QString& account) override;
  // Unlocks our locked items, or the collection new items go to, through the
  // service's own prompt; where the service has no keyring yet, makes one
  // (its prompt asks for the new keyring's password). While the prompt
  // waits, a keyring opened or made another way ends the wait: Unlocked.
  UnlockOutcome unlock() override;
  void cancelUnlock() override;
  KeyPlace place() override { return KeyPlace::Keyring; }

  // One item as stored: its bytes, as read() reads them, and its objects on
  // the bus (more than one where copies were left in two collections).
  struct Item {
    QByteArray data;
    QList<QByteArray> paths;
  };
  // Every item of the service that names an account, by account; none
  // (with `why`) when any of them is locked or cannot be read. Items without
  // an account are not ours to read, and are left out.
  std::optional<QHash<QString, Item>> readAll(QString* why);
  // Deletes the items at these paths (as readAll gave them), and nothing
  // else; false (with `why`) when any of them could not be deleted.
  bool remove(const QList<QByteArray>& paths, QString* why);

  // Whether some process owns the Secret Service's name on the session bus
  // right now (Running), or the bus would start one on the first call to it
  // (Startable: a service file names it). Starts none; asks for at most
  // `timeout`. NotRunning: no session bus, a bus that cannot be reached at
  // all (nothing listens at its address), nobody owns the name and none
  // would be started, or any other failure. NotKnown: no answer in time
  // (the bus may only be busy, early at login).
  enum class Presence { Running, Startable, NotRunning, NotKnown };
  static Presence isRunning(std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

  const QString& service() const { return service_; }

 private:
  QString service_;
  std::chrono::milliseconds timeout_;
  std::mutex unlockMutex_;
  GCancellable* unlockCancellable_ = nullptr;  // while unlock() waits for the user
  bool unlockCancelled_ = false;               // cancelled before it began
};

}  // namespace qm
