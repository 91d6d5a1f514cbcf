#include "platform/secret/KeychainStore.h"

#include "core/Log.h"

#include <algorithm>
#include <utility>

namespace qm {
namespace {

constexpr char kSecretServiceText[] = "secret-service";
constexpr char kFilesText[] = "files";

}  // namespace

KeychainStore::KeychainStore(KeychainStoreOptions options)
    : options_(std::move(options)),
      files_(options_.directory, options_.fileFaults),
      secretService_(options_.service, options_.timeout) {}

std::optional<KeychainStore::Backend> KeychainStore::backend() const {
  std::lock_guard lock(mutex_);
  return backend_;
}

std::variant<SecretStore*, qint32> KeychainStore::settle() {
  std::lock_guard lock(mutex_);
  const auto storeOf = [this](Backend b) -> SecretStore* {
    return b == Backend::SecretService ? static_cast<SecretStore*>(&secretService_) : &files_;
  };
  if (backend_) return storeOf(*backend_);

  const SecretRead record = files_.read(QLatin1String(kBackendAccount));
  if (record.isFailure()) return record.error().status;
  if (record.hasBytes()) {
    if (record.data() == kSecretServiceText) {
      backend_ = Backend::SecretService;
      removeUnfinishedMove();
    } else if (record.data() == kFilesText) {
      backend_ = Backend::Files;
    } else {
      return keystore::kDecode;
    }
    return storeOf(*backend_);
  }

  // Nothing settled yet. Items already in files (kept before this record
  // existed) stay where they are.
  const std::optional<QStringList> accounts = files_.accounts();
  if (!accounts) return keystore::kNotAvailable;
  const bool filesHoldItems = std::any_of(accounts->begin(), accounts->end(), [](const QString& a) {
    return a != QLatin1String(kBackendAccount);
  });
  using Presence = SecretServiceStore::Presence;
  const Presence presence = filesHoldItems || !options_.secretServiceRunning
                                ? Presence::NotRunning
                                : options_.secretServiceRunning();
  if (presence == Presence::NotKnown) {
    if (!std::exchange(toldLate_, true))
      log::rtc(
          QStringLiteral("key store: the session bus did not say in time whether a Secret Service "
                         "runs; the choice of where to keep items waits"));
    return keystore::kNotAvailable;
  }
  toldLate_ = false;
  const bool useSecretService = presence == Presence::Running || presence == Presence::Startable;
  if (const qint32 status =
          files_.write(useSecretService ? kSecretServiceText : kFilesText, QLatin1String(kBackendAccount))) {
    // What the failed write may have left in place must not pass for a
    // choice at the next start either.
    files_.remove(QLatin1String(kBackendAccount));
    return status;
  }
  backend_ = useSecretService ? Backend::SecretService : Backend::Files;
  log::rtc(useSecretService
               ? QStringLiteral("key store: keeping items in the Secret Service")
               : QStringLiteral("key store: keeping items in files under ") + files_.directory());
  return storeOf(*backend_);
}

void KeychainStore::removeUnfinishedMove() {
  // Only a move into files puts items beside a record that names the Secret
  // Service (a choice made while the directory held none), and a finished
  // one changes the record first: these are copies of a move that was
  // stopped on the way. They are private keys, and not the store: a later
  // choice (the record removed) must not take them for it.
  const std::optional<QStringList> accounts = files_.accounts();
  if (!accounts) return;
  int removed = 0;
  for (const QString& account : *accounts)
    if (account != QLatin1String(kBackendAccount) && files_.remove(account) == 0) ++removed;
  if (removed > 0)
    log::rtc(QStringLiteral("key store: removed %1 %2 that an unfinished move left under %3")
                 .arg(removed)
                 .arg(removed == 1 ? QStringLiteral("copy") : QStringLiteral("copies"), files_.directory()));
}

SecretRead KeychainStore::read(const QString& account) {
  const auto settled = settle();
  if (const qint32* status = std::get_if<qint32>(&settled)) return SecretRead::failure(*status);
  return std::get<SecretStore*>(settled)->read(account);
}

qint32 KeychainStore::write(const QByteArray& data, const QString& account) {
  const auto settled = settle();
  if (const qint32* status = std::get_if<qint32>(&settled)) {
    log::rtc(QStringLiteral("key store: could not save \"%1\": no usable key store (status %2)")
                 .arg(account)
                 .arg(*status));
    return *status;
  }
  return std::get<SecretStore*>(settled)->write(data, account);
}

UnlockOutcome KeychainStore::unlock() {
  const auto settled = settle();
  if (std::holds_alternative<qint32>(settled)) return UnlockOutcome::Failed;
  return std::get<SecretStore*>(settled)->unlock();
}

void KeychainStore::cancelUnlock() {
  // Not behind the mutex: the unlock it ends runs outside it.
  secretService_.cancelUnlock();
}

KeyPlace KeychainStore::place() {
  const auto settled = settle();
  if (std::holds_alternative<qint32>(settled)) return KeyPlace::Unknown;
  return std::get<SecretStore*>(settled)->place();
}

bool KeychainStore::moveToFiles(QString* why) {
  const auto fail = [&](const QString& text) {
    if (why) *why = text;
    log::rtc(QStringLiteral("key store: the items stay in the Secret Service: ") + text);
    return false;
  };
  const auto settled = settle();
  if (const qint32* status = std::get_if<qint32>(&settled))
    return fail(QStringLiteral("no usable key store (status %1)").arg(*status));
  if (backend() == Backend::Files) return true;

  QString problem;
  const std::optional<QHash<QString, SecretServiceStore::Item>> items = secretService_.readAll(&problem);
  if (!items) return fail(problem);
  // Only what was copied and read back leaves the keyring. A move that stops
  // on the way takes its copies out of the directory again: a partial set of
  // items there could pass for the store at a later start.
  QList<QByteArray> copied;
  QStringList written;
  const auto undo = [&](const QString& text) {
    for (const QString& account : written) files_.remove(account);
    return fail(text);
  };
  for (auto it = items->cbegin(); it != items->cend(); ++it) {
    if (it.key() == QLatin1String(kBackendAccount)) continue;  // only ever a file
    // Before the write: one that fails may leave its file in place.
    written.append(it.key());
    if (const qint32 status = files_.write(it->data, it.key()))
      return undo(QStringLiteral("could not save \"%1\" in a file (status %2)").arg(it.key()).arg(status));
    const SecretRead back = files_.read(it.key());
    if (!back.hasBytes() || back.data() != it->data)
      return undo(QStringLiteral("\"%1\" did not read back as written").arg(it.key()));
    copied.append(it->paths);
  }
  {
    std::lock_guard lock(mutex_);
    if (const qint32 status = files_.write(kFilesText, QLatin1String(kBackendAccount))) {
      const QString text = QStringLiteral("could not record the change (status %1)").arg(status);
      // The new record may be in place all the same (its directory did not
      // sync): the old one goes back. Where it cannot, the items are used
      // from where the record says, and stay in both places.
      if (files_.write(kSecretServiceText, QLatin1String(kBackendAccount)) == 0) return undo(text);
      if (files_.read(QLatin1String(kBackendAccount)).data() == kFilesText) backend_ = Backend::Files;
      return fail(text);
    }
    backend_ = Backend::Files;
  }
  log::rtc(QStringLiteral("key store: moved %1 items from the Secret Service into files under %2")
               .arg(copied.size())
               .arg(files_.directory()));
  if (!secretService_.remove(copied, &problem))
    log::rtc(QStringLiteral("key store: the moved items are still in the Secret Service too: ") + problem);
  return true;
}

std::unique_ptr<SecretStore> makeKeychainStore() {
  return std::make_unique<KeychainStore>();
}

}  // namespace qm
