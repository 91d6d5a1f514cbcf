#include "core/KeyVault.h"

#include "core/DeviceIdentity.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/PairedList.h"
#include "core/WorkQueue.h"

#include <QPointer>

namespace qm {

struct KeyVault::Update {
  KeyStoreState state;
  bool prompting;
  KeyPlace place;
  QHash<QString, SecretRead> reads;
};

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

  ~Worker() {
    if (!held_.isEmpty())
      log::rtc(QStringLiteral("key store: %1 changes were not saved: the keyring stayed locked")
                   .arg(held_.size()));
  }

  // Reads what is not read yet and writes what is held; then decides what
  // comes next.
  void round() {
    started_ = true;
    next_.reset();
    if (stopped()) return;
    if (place_ == KeyPlace::Unknown) place_ = store_.place();
    QHash<QString, SecretRead> reads;
    bool locked = false, failed = false;
    for (const QString& account : QStringList(unsettled_)) {
      SecretRead read = store_.read(account);
      const bool failure = read.isFailure();
      if (failure) (read.error().status == keystore::kInteractionNotAllowed ? locked : failed) = true;
      reads.insert(account, std::move(read));
      if (failure) break;  // the next read would most likely fail the same way
      unsettled_.removeAll(account);
    }
    if (!locked && !failed) locked = !writeHeld();
    if (locked) {
      enterLocked(std::move(reads));
      return;
    }
    askedThisSpell_ = false;
    if (failed && (everReady_ || failedForGood_)) {
      // A read asked for later: the next use of the item asks again.
      publish(std::move(reads));
      return;
    }
    if (failed) {
      ++failedRounds_;
      if (failedRounds_ >= options_.attempts) {
        failedForGood_ = true;
        state_ = KeyStoreState::Failed;
        const auto failure = reads.constFind(unsettled_.value(0));
        log::rtc(QStringLiteral("key store: gave up reading the keys (status %1)")
                     .arg(failure != reads.constEnd() ? failure->error().status : 0));
      } else {
        state_ = KeyStoreState::Loading;
        const Duration pause =
            failedRounds_ <= options_.shortPauses ? options_.shortPause : options_.longPause;
        next_ = scheduler_.after(pause, [this] { round(); });
      }
      publish(std::move(reads));
      return;
    }
    if (state_ == KeyStoreState::Locked) log::rtc(QStringLiteral("key store: the keyring is unlocked"));
    state_ = failedForGood_ ? KeyStoreState::Failed : KeyStoreState::Ready;
    everReady_ = everReady_ || !failedForGood_;
    publish(std::move(reads));
  }

  void refresh(const QString& account) {
    if (!unsettled_.contains(account)) unsettled_.append(account);
    if (!started_ || (next_ && next_->active())) return;  // a round is coming anyway
    round();
  }

  void write(const QByteArray& data, const QString& account) {
    if (state_ == KeyStoreState::Locked) {
      held_.insert(account, data);
      return;
    }
    if (store_.write(data, account) != keystore::kInteractionNotAllowed) return;
    held_.insert(account, data);
    enterLocked({});
  }

  void unlockAsked() {
    if (state_ != KeyStoreState::Locked || stopped()) return;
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
    if (state_ == KeyStoreState::Locked && !ask()) {
      why = QStringLiteral("the keyring is locked");
    } else {
      moved = store_.moveToFiles(&why);
      place_ = store_.place();
    }
    publish({});
    if (state_ == KeyStoreState::Locked && !stopped()) round();
    postToMain([vault = vault_, done = std::move(done), moved, why] {
      if (vault && done) done(moved, why);
    });
  }

  void stop() { next_.reset(); }

 private:
  bool stopped() const { return stopping_->load(); }

  // Writes what waited for an unlock; false when the store is still locked.
  bool writeHeld() {
    for (const QString& account : held_.keys()) {
      const qint32 status = store_.write(held_.value(account), account);
      if (status == keystore::kInteractionNotAllowed) return false;
      held_.remove(account);  // written, or failed for another reason (the store logged it)
    }
    return true;
  }

  // Once per locked spell the store is asked to unlock; after that it is
  // looked at again now and then.
  void enterLocked(QHash<QString, SecretRead> reads) {
    if (state_ != KeyStoreState::Locked) log::rtc(QStringLiteral("key store: the keyring is locked"));
    state_ = KeyStoreState::Locked;
    publish(std::move(reads));
    if (stopped()) return;
    if (!askedThisSpell_) {
      askedThisSpell_ = true;
      if (ask()) return round();
    }
    poll();
  }

  void poll() {
    if (stopped()) return;
    next_ = scheduler_.after(options_.lockedPoll, [this] { round(); });
  }

  // The store's own prompt; true when the user unlocked it.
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
  QHash<QString, QByteArray> held_;  // writes that found the store locked
  int failedRounds_ = 0;
  bool everReady_ = false;
  bool failedForGood_ = false;
  bool askedThisSpell_ = false;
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
      queue_(WorkQueue::create(QStringLiteral("qm-keys"))) {
  const QPointer<KeyVault> self(this);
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
  return SecretRead::failure(state_ == KeyStoreState::Locked ? keystore::kInteractionNotAllowed
                                                             : keystore::kNotAvailable);
}

qint32 KeyVault::write(const QByteArray& data, const QString& account) {
  read_.insert(account, SecretRead::bytes(data));
  written_.insert(account);
  queue_->post([w = worker_, data, account] { w->write(data, account); });
  return 0;
}

void KeyVault::unlock() {
  if (state_ != KeyStoreState::Locked || prompting_) return;
  queue_->post([w = worker_] { w->unlockAsked(); });
}

void KeyVault::moveToFiles(std::function<void(bool moved, const QString& why)> done) {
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
