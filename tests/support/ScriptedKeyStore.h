#pragma once

// A key store that a test drives from its own thread while the key vault's
// worker uses it: locked or not, failing or not, answers held back until
// released, and an unlock prompt that waits for the test's answer.

#include "core/SecretStore.h"
#include "support/LentKeyStore.h"

#include <QHash>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::test {

class ScriptedKeyStore final : public SecretStore {
 public:
  explicit ScriptedKeyStore(KeyPlace place = KeyPlace::Keyring) : place_(place) {}

  // --- the test's side (any thread)
  void put(const QString& account, const QByteArray& data) {
    std::lock_guard lock(mutex_);
    items_.insert(account, data);
  }
  std::optional<QByteArray> item(const QString& account) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.constFind(account);
    return it == items_.constEnd() ? std::nullopt : std::optional(*it);
  }
  void setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
  }
  // No keyring yet, as on a new account: reads and writes answer kNoKeyring
  // until an unlock answered Unlocked makes one, or the keys move to files.
  void setNoKeyring(bool none) {
    std::lock_guard lock(mutex_);
    noKeyring_ = none;
  }
  // The desktop made its keyring at this login and offers it only from the
  // next login on: reads and writes answer kKeyringAtNextLogin until the
  // test says otherwise, or the keys move to files. No prompt ends it.
  void setKeyringAtNextLogin(bool later) {
    std::lock_guard lock(mutex_);
    atNextLogin_ = later;
  }
  // Writes alone fail with `status` (a write that does not finish in time).
  void failWrites(std::optional<qint32> status) {
    std::lock_guard lock(mutex_);
    failingWrites_ = status;
  }
  // Reads of this account alone fail with `status` (none: they work), as a
  // file with the wrong owner does.
  void failReadsOf(const QString& account, std::optional<qint32> status) {
    std::lock_guard lock(mutex_);
    if (status)
      failingReads_.insert(account, *status);
    else
      failingReads_.remove(account);
  }
  // Every read and write fails with `status` (none: they work).
  void setFailing(std::optional<qint32> status) {
    std::lock_guard lock(mutex_);
    failing_ = status;
  }
  // While held, reads and writes wait (a service that does not answer).
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  // Answers the prompt that waits, or the next one. Unlocked unlocks.
  void answerUnlock(UnlockOutcome outcome) {
    {
      std::lock_guard lock(mutex_);
      answer_ = outcome;
    }
    changed_.notify_all();
  }
  bool prompting() const {
    std::lock_guard lock(mutex_);
    return prompting_;
  }
  // A read or write is waiting for hold(false).
  bool waitingInCall() const {
    std::lock_guard lock(mutex_);
    return waitingInCall_;
  }
  void failNextMove(const QString& why) {
    std::lock_guard lock(mutex_);
    moveFailure_ = why;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  // The store to hand to a key vault, which owns what it is given, while
  // the test keeps this one (and must keep it until the vault is gone).
  std::unique_ptr<SecretStore> lend();

  // --- the store's side
  SecretRead read(const QString& account) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    waitWhileHeld(lock);
    if (failing_) return SecretRead::failure(*failing_);
    if (locked_) return SecretRead::failure(keystore::kInteractionNotAllowed);
    if (noKeyring_) return SecretRead::failure(keystore::kNoKeyring);
    if (atNextLogin_) return SecretRead::failure(keystore::kKeyringAtNextLogin);
    if (failingReads_.contains(account)) return SecretRead::failure(failingReads_.value(account));
    const auto it = items_.constFind(account);
    return it == items_.constEnd() ? SecretRead::none() : SecretRead::bytes(*it);
  }
  qint32 write(const QByteArray& data, const QString& account) override {
    std::unique_lock lock(mutex_);
    ++writes_;
    waitWhileHeld(lock);
    if (failing_) return *failing_;
    if (failingWrites_) return *failingWrites_;
    if (locked_) return keystore::kInteractionNotAllowed;
    if (noKeyring_) return keystore::kNoKeyring;
    if (atNextLogin_) return keystore::kKeyringAtNextLogin;
    items_.insert(account, data);
    return 0;
  }
  UnlockOutcome unlock() override {
    std::unique_lock lock(mutex_);
    ++prompts_;
    prompting_ = true;
    changed_.wait(lock, [this] { return answer_ || cancelled_; });
    prompting_ = false;
    const UnlockOutcome outcome = cancelled_ ? UnlockOutcome::Dismissed : *answer_;
    answer_.reset();
    if (outcome == UnlockOutcome::Unlocked) locked_ = noKeyring_ = false;
    return outcome;
  }
  void cancelUnlock() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }
  KeyPlace place() override {
    std::lock_guard lock(mutex_);
    return place_;
  }
  bool moveToFiles(QString* why) override {
    std::lock_guard lock(mutex_);
    const std::optional<QString> failure =
        locked_ ? std::optional(QStringLiteral("locked")) : std::exchange(moveFailure_, std::nullopt);
    if (failure) {
      if (why) *why = *failure;
      return false;
    }
    place_ = KeyPlace::Files;
    noKeyring_ = atNextLogin_ = false;  // files need none
    return true;
  }

 private:
  void waitWhileHeld(std::unique_lock<std::mutex>& lock) {
    waitingInCall_ = held_;
    changed_.wait(lock, [this] { return !held_; });
    waitingInCall_ = false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  QHash<QString, QByteArray> items_;
  KeyPlace place_;
  bool locked_ = false;
  bool noKeyring_ = false;
  bool atNextLogin_ = false;
  std::optional<qint32> failing_;
  std::optional<qint32> failingWrites_;
  QHash<QString, qint32> failingReads_;
  bool held_ = false;
  bool waitingInCall_ = false;
  std::optional<UnlockOutcome> answer_;
  bool prompting_ = false;
  bool cancelled_ = false;
  std::optional<QString> moveFailure_;
  int reads_ = 0;
  int writes_ = 0;
  int prompts_ = 0;
};

inline std::unique_ptr<SecretStore> ScriptedKeyStore::lend() {
  return std::make_unique<LentKeyStore>(*this);
}

}  // namespace qm::test
