#pragma once

#include "core/Clock.h"
#include "core/KeyStoreStatus.h"
#include "core/SecretStore.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <atomic>
#include <memory>

namespace qm {

class WorkQueue;

// The key store as the main thread uses it. The real store may wait for a
// D-Bus service that does not answer, or for the user to unlock a keyring,
// so it is used only on a worker thread of its own; items() answers at once
// from what the worker has read, and queues writes for it in order.
//
// From construction on, the worker reads the given accounts (the identities
// and the paired lists). A store that fails is read again after a pause,
// 0.2 s after each of the first five failed rounds and 1 s after each later
// one; after 20 failed rounds the state is Failed for the rest of the run.
// A store that does not answer (a keyring still starting at login) is never
// given up: after those rounds it is looked at again every couple of
// seconds, the state staying Loading, and the log says so once. A locked
// store, or one with no keyring yet, is no failure: the worker asks it once
// per spell to unlock or to make its keyring (its own prompt) and then
// looks at it again every couple of seconds, while unlock() asks again; the
// spell ends when the store takes a read or a write (a call that fails
// otherwise says nothing about the lock), and once every account is read
// the state is Ready. A write is never dropped: one that finds the store
// locked or without a keyring is kept until the store can take it, one that
// fails otherwise (no answer in time) is tried again every second or so,
// whether or not the items still to be read can be read. The log says once
// per spell that writes are kept, how many and why, however often they are
// tried (the store's own line about a failed write comes only at the first
// try), and once that they are stored. A quiet write
// (SecretStore::writeQuietly: a time brought up to date) that finds the
// store locked asks nobody and changes no state: it is tried again every
// second or so until the store takes it. When the vault goes, what is
// kept is tried once more, and whatever the store still does not take is
// logged as not saved, with why.
//
//   KeyVault vault(makeKeychainStore(), KeyVault::applicationAccounts());
//   HostService host(vault.items(), deps);   // deps.keyStore = &vault
//
// Main thread, except that the worker runs on its own.
class KeyVault final : public KeyStoreStatus {
  Q_OBJECT
 public:
  struct Options {
    int attempts = 20;
    int shortPauses = 5;
    Duration shortPause = 200ms;
    Duration longPause = 1s;
    // How often a locked store is looked at again: it may be unlocked
    // elsewhere (another program's prompt, the desktop's keyring manager).
    Duration lockedPoll = 2s;
    // Where the worker runs and keeps its time; none: a thread of its own
    // with the real clock. Tests give a queue over virtual time.
    std::shared_ptr<WorkQueue> queue;
  };

  KeyVault(std::unique_ptr<SecretStore> store, QStringList accounts, Options options,
           QObject* parent = nullptr);
  KeyVault(std::unique_ptr<SecretStore> store, QStringList accounts)
      : KeyVault(std::move(store), std::move(accounts), Options()) {}
  // Ends a prompt that is up, writes what is queued (a store that does not
  // answer takes its time limit for each), tries once more what is held,
  // stops the worker and logs each write the store never took as "not
  // saved", with why.
  ~KeyVault() override;

  // The accounts the application reads at start: both identities and both
  // paired lists.
  static QStringList applicationAccounts();

  // The store that answers at once. Reads of an account whose last read
  // failed (or that was never read) answer that failure, or "not available",
  // and ask the worker to read it again; changed() tells when it has.
  SecretStore& items() { return items_; }

  KeyStoreState state() const override { return state_; }
  bool prompting() const override { return prompting_; }
  KeyPlace place() const override { return place_; }
  bool isStored(const QString& account) const override;
  qint32 heldStatus(const QString& account) const override;
  void unlock() override;
  void moveToFiles(std::function<void(bool moved, const QString& why)> done) override;

 private:
  class Items final : public SecretStore {
   public:
    explicit Items(KeyVault& vault) : vault_(vault) {}
    SecretRead read(const QString& account) override { return vault_.read(account); }
    qint32 write(const QByteArray& data, const QString& account) override {
      return vault_.write(data, account);
    }
    qint32 writeQuietly(const QByteArray& data, const QString& account) override {
      return vault_.write(data, account, true);
    }

   private:
    KeyVault& vault_;
  };
  class Worker;
  struct Update;

  SecretRead read(const QString& account);
  // `quietly`: a write that finds the store locked, or without a keyring,
  // is kept without the store's prompt and without the vault waiting for an
  // unlock (SecretStore::writeQuietly).
  qint32 write(const QByteArray& data, const QString& account, bool quietly = false);
  void apply(const Update& update);
  // The worker stored the account's write with this serial.
  void stored(const QString& account, quint64 serial);
  // The worker holds the account's write: the store answered `status`.
  void held(const QString& account, qint32 status);

  std::unique_ptr<SecretStore> store_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::shared_ptr<WorkQueue> queue_;
  Worker* worker_ = nullptr;  // lives on the queue's thread
  Items items_{*this};

  QHash<QString, SecretRead> read_;
  QSet<QString> written_;             // written here: later reads by the worker are older
  QSet<QString> rereading_;           // asked of the worker, not answered yet
  QHash<QString, quint64> unstored_;  // the serial of each account's last write not stored yet
  QHash<QString, qint32> heldStatus_;  // why an account's write is held, as the store answered
  quint64 writes_ = 0;
  KeyStoreState state_ = KeyStoreState::Loading;
  bool prompting_ = false;
  KeyPlace place_ = KeyPlace::Unknown;
};

}  // namespace qm
