#pragma once

#include "core/SecretStore.h"

#include <QObject>
#include <QString>

#include <functional>

namespace qm {

// The key store's state and what the user can do about it (KeyVault; tests
// use fakes). Main thread.
class KeyStoreStatus : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual KeyStoreState state() const = 0;
  // The keyring's own prompt is up, waiting for the user.
  virtual bool prompting() const = 0;
  virtual KeyPlace place() const = 0;
  // Whatever was written under the account has reached the store. A key
  // that is not stored yet is not used: the next start would not find it,
  // and every paired device would see a stranger.
  virtual bool isStored(const QString& account) const {
    Q_UNUSED(account);
    return true;
  }
  // Why the account's last write is not stored: the status the store
  // answered when it did not take it (kept to be tried again); 0 while it is
  // stored or the store has not answered yet.
  virtual qint32 heldStatus(const QString& account) const {
    Q_UNUSED(account);
    return 0;
  }

  // Asks the keyring again to unlock (its own prompt) while it is locked, or
  // to be made while there is none.
  virtual void unlock() = 0;
  // Moves the keys out of the keyring into the program's own files (after an
  // unlock, when it is locked; at once when there is no keyring yet). `done`
  // runs on the main thread with whether they moved, and why not.
  virtual void moveToFiles(std::function<void(bool moved, const QString& why)> done) = 0;

 signals:
  // The state, the prompt, the place, or an item read in the background changed.
  void changed();
};

}  // namespace qm
