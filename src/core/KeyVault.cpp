#include "core/KeyVault.h"

#include "core/DeviceIdentity.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/PairedList.h"
#include "core/WorkQueue.h"

#include <QPointer>

#include <optional>
#include <utility>

namespace qm {

struct KeyVault::Update {
  KeyStoreState state;
  bool prompting;
  KeyPlace place;
  QHash<QString, SecretRead> reads;
};

namespace {

bool waiting(KeyStoreState state) {
  return state == KeyStoreState::Locked || state == KeyStoreState::NoKeyring ||
         state == KeyStoreState::KeyringAtNextLogin;
}

// A waiting state that the store's own prompt can end: unlocking the
// keyring, or making one.
bool askable(KeyStoreState state) {
  return state == KeyStoreState::Locked || state == KeyStoreState::NoKeyring;
}

// The state a store's status asks the worker to wait in, if any.
std::optional<KeyStoreState> waitFor(qint32 status) {
  if (status == keystore::kInteractionNotAllowed) return KeyStoreState::Locked;
  if (status == keystore::kNoKeyring) return KeyStoreState::NoKeyring;
  if (status == keystore::kKeyringAtNextLogin) return KeyStoreState::KeyringAtNextLogin;
  return std::nullopt;
}

// The status a store answers in a waiting state.
qint32 statusFor(KeyStoreState state) {
  switch (state) {
    case KeyStoreState::Locked:
      return keystore::kInteractionNotAllowed;
    case KeyStoreState::NoKeyring:
      return keystore::kNoKeyring;
    case KeyStoreState::KeyringAtNextLogin:
      return keystore::kKeyringAtNextLogin;
    default:
      return keystore::kNotAvailable;
  }
}

// Why a write is not stored: at the end (`stayed`), or while it is held.
QString reasonText(qint32 status, bool stayed = true) {
  switch (status) {
    case keystore::kInteractionNotAllowed:
      return stayed ? QStringLiteral("the keyring stayed locked") : QStringLiteral("the keyring is locked");
    case keystore::kNoKeyring:
      return stayed ? QStringLiteral("no keyring was made") : QStringLiteral("there is no keyring yet");
    case keystore::kKeyringAtNextLogin:
      return QStringLiteral("the desktop offers its keyring only after the next login");
    case keystore::kNotAvailable:
      return QStringLiteral("the key store did not answer");
    default:
      return QStringLiteral("the key store failed (status %1)").arg(status);
  }
}

}  // namespace

// Everything that touches the store, on the queue's thread only.
class KeyVault::Worker {
 public:
  Worker(SecretStore& store, QStringList accounts, Options options, QPointer<KeyVault> vault,
         std::shared_ptr<std::atomic<bool>> stopping, Scheduler& scheduler)
      : store_(store),
        unsettled_(std::move(accounts)),
        options_(options),
        vault_(std::move(vault)),
        stopping_(std::move(stopping)),
        scheduler_(scheduler) {}

  // Whatever is still held is said, with why: a change that never reached
  // the store must not go unmentioned.
  ~Worker() {
    if (held_.isEmpty()) return;
    QStringList accounts = held_.keys();
    accounts.sort();
    for (const QString& account : accounts)
      log::rtc(QStringLiteral("key store: \"%1\" was not saved: %2")
                   .arg(account, reasonText(held_.value(account).status)));
  }

  // Reads what is not read yet and writes what is held; then decides what
  // comes next.
  void round() {
    started_ = true;
    next_.reset();
    if (stopped()) return;
    if (place_ == KeyPlace::Unknown) place_ = store_.place();
    QHash<QString, SecretRead> reads;
    std::optional<KeyStoreState> wait;
    bool failed = false;
    qint32 failure = 0;
    Took took;
    for (const QString& account : QStringList(unsettled_)) {
      SecretRead read = store_.read(account);
      took.tried = true;
      unsettled_.removeAll(account);
      if (read.isFailure()) {
        failure = read.error().status;
        wait = waitFor(failure);
        failed = !wait;
        // Read last next time: an item that keeps failing to read (a file
        // with the wrong owner) must not keep the others unread for good.
        unsettled_.append(account);
      } else {
        took.any = true;
      }
      reads.insert(account, std::move(read));
      if (failed || wait) break;  // the next read would most likely fail the same way
    }
    // Held writes do not wait for reads: an item that keeps failing to read
    // must not keep a new identity from being stored.
    if (!wait) wait = writeHeld(took);
    if (wait) {
      enterWaiting(*wait, std::move(reads));
      return;
    }
    if (waiting(state_)) {
      // Only what the store took shows the keyring open: a call that failed
      // another way (no answer in time) says nothing about it, and must
      // not make the next locked answer a new spell with a prompt of its own.
      if (took.tried && !took.any) {
        publish(std::move(reads));
        poll();
        return;
      }
      sayOpen();
      askedThisSpell_ = false;
      state_ = failedForGood_ ? KeyStoreState::Failed
               : everReady_   ? KeyStoreState::Ready
                              : KeyStoreState::Loading;
    }
    if (failed && (everReady_ || failedForGood_)) {
      // A read asked for later: the next use of the item asks again.
      publish(std::move(reads));
      retryHeldLater();
      return;
    }
    if (failed) {
      ++failedRounds_;
      // A store that does not answer (its service still starting at login,
      // a bus that does not answer in time) may still hold the keys: it is
      // never given up, and nothing stands in for them meanwhile.
      const bool silent = failure == keystore::kNotAvailable;
      if (failedRounds_ >= options_.attempts && !silent) {
        failedForGood_ = true;
        state_ = KeyStoreState::Failed;
        log::rtc(QStringLiteral("key store: gave up reading the keys (status %1)").arg(failure));
      } else {
        state_ = KeyStoreState::Loading;
        Duration pause = failedRounds_ <= options_.shortPauses ? options_.shortPause : options_.longPause;
        if (failedRounds_ >= options_.attempts) {
          pause = options_.lockedPoll;
          if (!std::exchange(toldSilent_, true))
            log::rtc(QStringLiteral("key store: the key store does not answer yet; looking again every %1 s")
                         .arg(toSeconds(pause)));
        }
        next_ = scheduler_.after(pause, [this] { round(); });
      }
      publish(std::move(reads));
      retryHeldLater();
      return;
    }
    if (std::exchange(toldSilent_, false)) log::rtc(QStringLiteral("key store: the key store answers"));
    state_ = failedForGood_ ? KeyStoreState::Failed : KeyStoreState::Ready;
    everReady_ = everReady_ || !failedForGood_;
    publish(std::move(reads));
    retryHeldLater();
  }

  void refresh(const QString& account) {
    if (!unsettled_.contains(account)) unsettled_.append(account);
    if (!started_ || (next_ && next_->active())) return;  // a round is coming anyway
    round();
  }

  // Written at once when the store can take it; otherwise held, and written
  // once it can: never dropped because the store was locked, had no keyring
  // yet, or did not answer in time.
  void write(const QByteArray& data, const QString& account, quint64 serial, bool quietly) {
    // A write that replaces a held one carries its change too.
    quietly = quietly && (!held_.contains(account) || held_.value(account).quiet);
    if (waiting(state_)) {
      hold(account, {data, serial, statusFor(state_), quietly});
      sayHeld();
      return;
    }
    const qint32 status = store_.write(data, account);
    if (status == 0) {
      held_.remove(account);  // an older change of the same item is replaced
      stored(account, serial);
      sayHeld();
      return;
    }
    hold(account, {data, serial, status, quietly});
    sayHeld();
    const std::optional<KeyStoreState> wait = waitFor(status);
    if (wait && !quietly)
      enterWaiting(*wait, {});
    else
      retryHeldLater();
  }

  void unlockAsked() {
    if (!askable(state_) || stopped()) return;
    askedThisSpell_ = true;
    next_.reset();
    if (ask())
      round();
    else
      poll();
  }

  void move(std::function<void(bool, const QString&)> done) {
    QString why;
    bool moved = false;
    // With no keyring there is nothing in it to move: the keys go straight
    // to the files.
    if (state_ == KeyStoreState::Locked && !ask()) {
      why = QStringLiteral("the keyring is locked");
    } else {
      moved = store_.moveToFiles(&why);
      place_ = store_.place();
    }
    // Asked for while the program quits, nobody may be left to be told.
    if (!moved) log::rtc(QStringLiteral("key store: the keys were not moved into files: ") + why);
    publish({});
    if ((waiting(state_) || !held_.isEmpty()) && !stopped()) round();
    postToMain([vault = vault_, done = std::move(done), moved, why] {
      if (vault && done) done(moved, why);
    });
  }

  void stop() { next_.reset(); }

  // At the end: what is held is tried once more (a write may have failed
  // only for time), each within the store's own time limit.
  void lastTry() {
    Took took;
    if (!held_.isEmpty()) writeHeld(took);
  }

 private:
  struct Held {
    QByteArray data;
    quint64 serial;
    qint32 status;       // why it is held: what the store last answered
    bool quiet = false;  // a locked store is no reason to ask for it (writeQuietly)
  };
  // What one round asked of the store, and whether the store took any of
  // it: a read it answered (with bytes or none), or a write it stored.
  struct Took {
    bool tried = false;
    bool any = false;
  };

  bool stopped() const { return stopping_->load(); }

  // Writes what is held; the state to wait in when the store is locked or
  // has no keyring. A write that fails otherwise stays held for a later try.
  // `took` notes what was tried and what the store took.
  std::optional<KeyStoreState> writeHeld(Took& took) {
    for (const QString& account : held_.keys()) {
      Held& held = held_[account];
      took.tried = true;
      qint32 status = 0;
      {
        // The store says a failed write itself; the spell's first failure
        // was said already (sayHeld), and a store that hangs would say it
        // again at every try.
        const log::Quiet quiet;
        status = store_.write(held.data, account);
      }
      if (status == 0) {
        took.any = true;
        stored(account, held.serial);
        held_.remove(account);
        continue;
      }
      if (held.status != status) {
        held.status = status;
        tellHeld(account, status);
      }
      sayHeld();
      if (const std::optional<KeyStoreState> wait = waitFor(status)) {
        // A quiet write starts no wait of its own (no prompt, no state, tried
        // again later), nor does it end one.
        if (held.quiet && !waiting(state_)) continue;
        return wait;
      }
      break;  // the next write would most likely fail the same way
    }
    sayHeld();
    return std::nullopt;
  }

  // Once per spell of held writes, however often they are tried meanwhile:
  // that they are held and why, and once the last is stored, how many were.
  void sayHeld() {
    if (held_.isEmpty()) {
      if (!spell_.isEmpty())
        log::rtc(QStringLiteral("key store: the %1 held %2 saved")
                     .arg(spell_.size())
                     .arg(spell_.size() == 1 ? QStringLiteral("item is") : QStringLiteral("items are")));
      spell_.clear();
      return;
    }
    const bool begins = spell_.isEmpty();
    for (auto it = held_.cbegin(); it != held_.cend(); ++it) spell_.insert(it.key());
    if (!begins) return;
    log::rtc(QStringLiteral("key store: could not save %1 %2: %3; kept to be saved later")
                 .arg(held_.size())
                 .arg(items(held_.size()))
                 .arg(reasonText(held_.cbegin()->status, false)));
  }

  // Keeps a write the store did not take, and tells the main thread why.
  void hold(const QString& account, Held held) {
    const qint32 status = held.status;
    held_.insert(account, std::move(held));
    tellHeld(account, status);
  }

  void tellHeld(const QString& account, qint32 status) {
    postToMain([vault = vault_, account, status] {
      if (vault) vault->held(account, status);
    });
  }

  static QString items(qsizetype count) {
    return count == 1 ? QStringLiteral("item") : QStringLiteral("items");
  }

  // A store that failed a write for another reason is tried again later,
  // unless a round is coming anyway.
  void retryHeldLater() {
    if (held_.isEmpty() || stopped() || (next_ && next_->active())) return;
    next_ = scheduler_.after(options_.longPause, [this] { round(); });
  }

  void stored(const QString& account, quint64 serial) {
    postToMain([vault = vault_, account, serial] {
      if (vault) vault->stored(account, serial);
    });
  }

  // Once per spell the store is asked to unlock (or to make its keyring);
  // after that it is looked at again now and then.
  void enterWaiting(KeyStoreState state, QHash<QString, SecretRead> reads) {
    if (std::exchange(toldSilent_, false)) log::rtc(QStringLiteral("key store: the key store answers"));
    if (state != state_) log::rtc(QStringLiteral("key store: ") + reasonText(statusFor(state), false));
    state_ = state;
    publish(std::move(reads));
    if (stopped()) return;
    if (!askedThisSpell_ && askable(state)) {
      askedThisSpell_ = true;
      if (ask()) return round();
    }
    poll();
  }

  // The waiting state ends: the store took a read or a write.
  void sayOpen() {
    if (state_ == KeyStoreState::Locked) log::rtc(QStringLiteral("key store: the keyring is unlocked"));
    if (state_ == KeyStoreState::NoKeyring && place_ != KeyPlace::Files)
      log::rtc(QStringLiteral("key store: the keyring was made"));
    if (state_ == KeyStoreState::KeyringAtNextLogin && place_ != KeyPlace::Files)
      log::rtc(QStringLiteral("key store: the desktop offers its keyring now"));
  }

  void poll() {
    if (stopped()) return;
    next_ = scheduler_.after(options_.lockedPoll, [this] { round(); });
  }

  // The store's own prompt; true when the user unlocked the keyring, or
  // made one.
  bool ask() {
    if (stopped()) return false;
    prompting_ = true;
    publish({});
    const UnlockOutcome outcome = store_.unlock();
    prompting_ = false;
    publish({});
    return outcome == UnlockOutcome::Unlocked;
  }

  void publish(QHash<QString, SecretRead> reads) {
    Update update{state_, prompting_, place_, std::move(reads)};
    postToMain([vault = vault_, update = std::move(update)] {
      if (vault) vault->apply(update);
    });
  }

  SecretStore& store_;
  QStringList unsettled_;  // to be read: never read, or failed last time
  const Options options_;
  const QPointer<KeyVault> vault_;
  const std::shared_ptr<std::atomic<bool>> stopping_;
  Scheduler& scheduler_;
  QHash<QString, Held> held_;  // writes the store has not taken yet
  int failedRounds_ = 0;
  bool everReady_ = false;
  bool failedForGood_ = false;
  bool askedThisSpell_ = false;
  QSet<QString> spell_;        // the accounts held since the store last took everything
  bool toldSilent_ = false;  // said that the store does not answer, since it last did
  bool started_ = false;
  KeyStoreState state_ = KeyStoreState::Loading;
  bool prompting_ = false;
  KeyPlace place_ = KeyPlace::Unknown;
  Timer next_;
};

namespace {

bool sameRead(const SecretRead& a, const SecretRead& b) {
  return a.kind() == b.kind() && a.data() == b.data() && (!a.isFailure() || a.error() == b.error());
}

}  // namespace

KeyVault::KeyVault(std::unique_ptr<SecretStore> store, QStringList accounts, Options options, QObject* parent)
    : KeyStoreStatus(parent),
      store_(std::move(store)),
      stopping_(std::make_shared<std::atomic<bool>>(false)),
      queue_(options.queue ? options.queue : WorkQueue::create(QStringLiteral("qm-keys"))) {
  const QPointer<KeyVault> self(this);
  options.queue.reset();  // the vault holds it
  queue_->sync([&] {
    worker_ = new Worker(*store_, std::move(accounts), options, self, stopping_, queue_->scheduler());
  });
  queue_->post([w = worker_] { w->round(); });
}

KeyVault::~KeyVault() {
  stopping_->store(true);
  store_->cancelUnlock();
  // Writes posted earlier run first.
  queue_->sync([w = worker_] {
    w->stop();
    w->lastTry();
    delete w;
  });
  queue_.reset();
}

QStringList KeyVault::applicationAccounts() {
  return {DeviceIdentity::accountName(DeviceIdentity::Role::Host),
          DeviceIdentity::accountName(DeviceIdentity::Role::Viewer),
          QString::fromLatin1(PairedViewer::kAccount), QString::fromLatin1(PairedHost::kAccount)};
}

SecretRead KeyVault::read(const QString& account) {
  const auto it = read_.constFind(account);
  if (it != read_.constEnd() && !it->isFailure()) return *it;
  if (!rereading_.contains(account)) {
    rereading_.insert(account);
    queue_->post([w = worker_, account] { w->refresh(account); });
  }
  if (it != read_.constEnd()) return *it;
  return SecretRead::failure(statusFor(state_));
}

qint32 KeyVault::write(const QByteArray& data, const QString& account, bool quietly) {
  read_.insert(account, SecretRead::bytes(data));
  written_.insert(account);
  const quint64 serial = ++writes_;
  unstored_.insert(account, serial);
  queue_->post([w = worker_, data, account, serial, quietly] { w->write(data, account, serial, quietly); });
  return 0;
}

bool KeyVault::isStored(const QString& account) const {
  return !unstored_.contains(account);
}

qint32 KeyVault::heldStatus(const QString& account) const {
  return heldStatus_.value(account);
}

void KeyVault::stored(const QString& account, quint64 serial) {
  // A later change of the item is still on its way.
  if (unstored_.value(account) != serial) return;
  unstored_.remove(account);
  heldStatus_.remove(account);
  emit changed();
}

void KeyVault::held(const QString& account, qint32 status) {
  // Said after the write was stored: an older try's answer.
  if (!unstored_.contains(account) || heldStatus_.value(account) == status) return;
  heldStatus_.insert(account, status);
  emit changed();
}

void KeyVault::unlock() {
  if ((state_ != KeyStoreState::Locked && state_ != KeyStoreState::NoKeyring) || prompting_) return;
  queue_->post([w = worker_] { w->unlockAsked(); });
}

void KeyVault::moveToFiles(std::function<void(bool moved, const QString& why)> done) {
  // With no keyring there is nothing to wait for: the prompt to make one
  // goes, and the keys go to the files at once.
  if (state_ == KeyStoreState::NoKeyring && prompting_) store_->cancelUnlock();
  queue_->post([w = worker_, done = std::move(done)]() mutable { w->move(std::move(done)); });
}

void KeyVault::apply(const Update& update) {
  bool changed = false;
  for (auto it = update.reads.cbegin(); it != update.reads.cend(); ++it) {
    rereading_.remove(it.key());
    if (written_.contains(it.key())) continue;
    const auto known = read_.constFind(it.key());
    if (known != read_.constEnd() && sameRead(*known, it.value())) continue;
    read_.insert(it.key(), it.value());
    changed = true;
  }
  if (update.state != state_ || update.prompting != prompting_ || update.place != place_) changed = true;
  state_ = update.state;
  prompting_ = update.prompting;
  place_ = update.place;
  if (changed) emit this->changed();
}

}  // namespace qm
