// GLib's headers use "signals" as a field name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/secret/SecretServiceStore.h"

#include "core/Deleter.h"
#include "core/Log.h"

#include <unistd.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm {
namespace {

constexpr char kServiceName[] = "org.freedesktop.secrets";

using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using StrvPtr = std::unique_ptr<gchar*, Deleter<g_strfreev>>;
using ValuePtr = std::unique_ptr<SecretValue, Deleter<secret_value_unref>>;
using TablePtr = std::unique_ptr<GHashTable, Deleter<g_hash_table_unref>>;
template <class T>
using ObjectPtr = std::unique_ptr<T, Deleter<g_object_unref>>;

// Cancels its cancellable when the time is up, which makes the blocking
// GLib/libsecret calls given that cancellable return with an error.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watchdog_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* get() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  GCancellable* cancellable_;
  std::thread watchdog_;  // last: starts once everything above exists
};

// libsecret keeps one shared service object per process; calls are
// serialised so that dropping it after an error never races another call.
std::mutex& serviceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Without an address, GLib would try to autolaunch a bus; there is none to find.
bool sessionBusConfigured() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && ::access((runtime + "/bus").constData(), F_OK) == 0;
}

// The shared session-bus connection (libsecret uses the same one). GLib ends
// the process when it closes unless told not to; a lost bus must be a failed
// read, not an exit.
ObjectPtr<GDBusConnection> sessionBus(GCancellable* cancellable, ErrorPtr& error) {
  GError* raw = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw));
  error.reset(raw);
  if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

QString describe(const ErrorPtr& error, const Deadline& deadline) {
  if (deadline.expired()) return QStringLiteral("no answer in time");
  return error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
}

qint32 statusOf(const ErrorPtr& error) {
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
    return keystore::kInteractionNotAllowed;
  return keystore::kNotAvailable;
}

// A session on the service, or none with `error` set. After a failure the
// shared object is dropped so that the next call connects afresh (the service
// may have restarted, or started late).
ObjectPtr<SecretService> openService(const Deadline& deadline, ErrorPtr& error) {
  if (!sessionBus(deadline.get(), error)) return nullptr;
  GError* raw = nullptr;
  ObjectPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw));
  error.reset(raw);
  if (!service) secret_service_disconnect();
  return service;
}

// The attributes of one item, or without an account those of every item of
// the service.
class Attributes {
 public:
  explicit Attributes(const QString& service, const std::optional<QString>& account = std::nullopt)
      : service_(service.toUtf8()),
        account_(account.value_or(QString()).toUtf8()),
        table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    if (account) g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  GHashTable* get() const { return table_.get(); }

 private:
  QByteArray service_, account_;
  TablePtr table_;
};

// The items that match, unlocked and locked; `searched` false (and `error`
// set) when the search failed.
struct Found {
  bool searched = false;
  StrvPtr unlocked, locked;
  ErrorPtr error;
};

Found search(SecretService* service, const Attributes& attributes, GCancellable* cancellable) {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  Found found;
  found.searched = secret_service_search_for_dbus_paths_sync(service, nullptr, attributes.get(), cancellable,
                                                             &unlocked, &locked, &raw);
  found.unlocked.reset(unlocked);
  found.locked.reset(locked);
  found.error.reset(raw);
  return found;
}

// Whether the collection that new items go to (the "default" alias) is
// locked; none when there is no such collection or it cannot be asked.
std::optional<bool> defaultCollectionLocked(SecretService* service, GCancellable* cancellable) {
  GError* raw = nullptr;
  gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", cancellable, &raw);
  ErrorPtr error(raw);
  const std::unique_ptr<gchar, Deleter<g_free>> owned(path);
  if (!path || g_strcmp0(path, "/") == 0) return std::nullopt;
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, &raw);
  error.reset(raw);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> locked;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

}  // namespace

SecretServiceStore::SecretServiceStore(QString service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

SecretRead SecretServiceStore::read(const QString& account) {
  if (!sessionBusConfigured()) return SecretRead::failure(keystore::kNotAvailable);
  std::lock_guard lock(serviceMutex());
  const Deadline deadline(timeout_);
  ErrorPtr error;
  const ObjectPtr<SecretService> service = openService(deadline, error);
  if (!service) return SecretRead::failure(keystore::kNotAvailable);

  const Found found = search(service.get(), Attributes(service_, account), deadline.get());
  const StrvPtr& unlocked = found.unlocked;
  const StrvPtr& locked = found.locked;
  if (!found.searched) {
    secret_service_disconnect();
    return SecretRead::failure(deadline.expired() ? keystore::kNotAvailable : statusOf(found.error));
  }
  if (unlocked && unlocked.get()[0]) {
    GError* raw = nullptr;
    const ValuePtr value(
        secret_service_get_secret_for_dbus_path_sync(service.get(), unlocked.get()[0], deadline.get(), &raw));
    error.reset(raw);
    if (!value) {
      // No value without an error means the item was locked in between.
      if (!error) return SecretRead::failure(keystore::kInteractionNotAllowed);
      return SecretRead::failure(deadline.expired() ? keystore::kNotAvailable : statusOf(error));
    }
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    return SecretRead::bytes(QByteArray(data, qsizetype(size)));
  }
  if (locked && locked.get()[0]) return SecretRead::failure(keystore::kInteractionNotAllowed);
  // A service may hide the items of a locked collection from a search, and
  // nothing can be added to one anyway: while the collection that would hold
  // the item is locked, its absence is not certain.
  const std::optional<bool> collectionLocked = defaultCollectionLocked(service.get(), deadline.get());
  if (deadline.expired()) return SecretRead::failure(keystore::kNotAvailable);
  if (collectionLocked == true) return SecretRead::failure(keystore::kInteractionNotAllowed);
  return SecretRead::none();
}

qint32 SecretServiceStore::write(const QByteArray& data, const QString& account) {
  const auto failed = [&](const QString& why, qint32 status) {
    log::rtc(QStringLiteral("key store: could not save \"%1\" in the Secret Service: %2").arg(account, why));
    return status;
  };
  if (!sessionBusConfigured()) return failed(QStringLiteral("no session bus"), keystore::kNotAvailable);
  std::lock_guard lock(serviceMutex());
  const Deadline deadline(timeout_);
  ErrorPtr error;
  const ObjectPtr<SecretService> service = openService(deadline, error);
  if (!service) return failed(describe(error, deadline), keystore::kNotAvailable);
  // Storing into a locked collection makes the service ask for its password;
  // a write never asks the user anything.
  if (defaultCollectionLocked(service.get(), deadline.get()) == true)
    return failed(QStringLiteral("the keyring is locked"), keystore::kInteractionNotAllowed);

  const Attributes attributes(service_, account);
  const ValuePtr value(secret_value_new(data.constData(), data.size(), "application/octet-stream"));
  const QByteArray label = (service_ + QLatin1Char(' ') + account).toUtf8();
  GError* raw = nullptr;
  // Replaces an item with the same attributes in place.
  const gboolean stored =
      secret_service_store_sync(service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                label.constData(), value.get(), deadline.get(), &raw);
  error.reset(raw);
  if (stored) return 0;
  const qint32 status = deadline.expired() ? keystore::kNotAvailable : statusOf(error);
  if (status != keystore::kInteractionNotAllowed) secret_service_disconnect();
  return failed(describe(error, deadline), status);
}

UnlockOutcome SecretServiceStore::unlock() {
  if (!sessionBusConfigured()) return UnlockOutcome::Failed;
  std::lock_guard lock(serviceMutex());
  ObjectPtr<GCancellable> cancellable(g_cancellable_new());
  {
    std::lock_guard guard(unlockMutex_);
    if (unlockCancelled_) {
      unlockCancelled_ = false;
      return UnlockOutcome::Dismissed;
    }
    unlockCancellable_ = cancellable.get();
  }
  const auto done = [&](UnlockOutcome outcome) {
    std::lock_guard guard(unlockMutex_);
    unlockCancellable_ = nullptr;
    if (g_cancellable_is_cancelled(cancellable.get())) {
      unlockCancelled_ = false;
      if (outcome != UnlockOutcome::Unlocked) return UnlockOutcome::Dismissed;
    }
    return outcome;
  };

  // What to unlock: our items where they are locked, else the collection
  // that new items go to. Only these steps are bounded; the user takes as
  // long as they take.
  ObjectPtr<SecretService> service;
  std::vector<QByteArray> paths;
  {
    const Deadline deadline(timeout_);
    ErrorPtr error;
    service = openService(deadline, error);
    if (!service) return done(UnlockOutcome::Failed);
    const Found found = search(service.get(), Attributes(service_), deadline.get());
    if (!found.searched) return done(UnlockOutcome::Failed);
    for (gchar** p = found.locked.get(); p && *p; ++p) paths.emplace_back(*p);
    if (paths.empty() && defaultCollectionLocked(service.get(), deadline.get()) == true) {
      GError* raw = nullptr;
      gchar* alias = secret_service_read_alias_dbus_path_sync(service.get(), "default", deadline.get(), &raw);
      error.reset(raw);
      if (alias) paths.emplace_back(alias);
      g_free(alias);
    }
  }
  if (paths.empty()) return done(UnlockOutcome::Unlocked);  // nothing is locked

  // The service's Unlock, then its prompt, which it shows and which waits
  // for the user's answer. (libsecret's own unlock never returns from a
  // prompt that was dismissed.)
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  for (const QByteArray& p : paths) g_variant_builder_add(&objects, "o", p.constData());
  GDBusProxy* proxy = G_DBUS_PROXY(service.get());
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), "/org/freedesktop/secrets",
      "org.freedesktop.Secret.Service", "Unlock", g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, int(timeout_.count()), cancellable.get(), &raw);
  ErrorPtr error(raw);
  if (!reply) {
    if (g_cancellable_is_cancelled(cancellable.get())) return done(UnlockOutcome::Dismissed);
    log::rtc(QStringLiteral("key store: the keyring was not unlocked: ") + QString::fromUtf8(error->message));
    return done(UnlockOutcome::Failed);
  }
  GVariant* unlockedNow = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply, "(@ao&o)", &unlockedNow, &prompt);
  const bool unlockedAtOnce = g_variant_n_children(unlockedNow) > 0;
  const QByteArray promptPath(prompt);
  g_variant_unref(unlockedNow);
  g_variant_unref(reply);
  if (promptPath == "/") return done(unlockedAtOnce ? UnlockOutcome::Unlocked : UnlockOutcome::Failed);

  raw = nullptr;
  GVariant* result = secret_service_prompt_at_dbus_path_sync(service.get(), promptPath.constData(),
                                                             cancellable.get(), G_VARIANT_TYPE("ao"), &raw);
  error.reset(raw);
  if (!result) {
    if (error && !g_cancellable_is_cancelled(cancellable.get())) {
      log::rtc(QStringLiteral("key store: the keyring was not unlocked: ") +
               QString::fromUtf8(error->message));
      return done(UnlockOutcome::Failed);
    }
    return done(UnlockOutcome::Dismissed);
  }
  const bool unlocked = g_variant_n_children(result) > 0;
  g_variant_unref(result);
  return done(unlocked ? UnlockOutcome::Unlocked : UnlockOutcome::Dismissed);
}

void SecretServiceStore::cancelUnlock() {
  std::lock_guard guard(unlockMutex_);
  if (unlockCancellable_)
    g_cancellable_cancel(unlockCancellable_);
  else
    unlockCancelled_ = true;
}

std::optional<QHash<QString, QByteArray>> SecretServiceStore::readAll(QString* why) {
  const auto failed = [&](const QString& text) -> std::optional<QHash<QString, QByteArray>> {
    if (why) *why = text;
    return std::nullopt;
  };
  if (!sessionBusConfigured()) return failed(QStringLiteral("no session bus"));
  std::lock_guard lock(serviceMutex());
  const Deadline deadline(timeout_);
  ErrorPtr error;
  const ObjectPtr<SecretService> service = openService(deadline, error);
  if (!service) return failed(describe(error, deadline));
  const Attributes attributes(service_);
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(service.get(), nullptr, attributes.get(),
                                            SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            deadline.get(), &raw);
  error.reset(raw);
  if (error) return failed(describe(error, deadline));
  QHash<QString, QByteArray> items;
  std::optional<QString> problem;
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    const TablePtr itemAttributes(secret_item_get_attributes(item));
    const auto* account = static_cast<const gchar*>(g_hash_table_lookup(itemAttributes.get(), "account"));
    if (!account) continue;  // not one of ours
    if (secret_item_get_locked(item)) {
      problem = QStringLiteral("the keyring is locked");
      continue;
    }
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) {
      problem = QStringLiteral("an item could not be read");
      continue;
    }
    gsize size = 0;
    const gchar* bytes = secret_value_get(value.get(), &size);
    const QString name = QString::fromUtf8(account);
    // Two items for one account: nobody can tell which one the reads found.
    if (items.contains(name)) problem = QStringLiteral("two items are stored for \"%1\"").arg(name);
    items.insert(name, QByteArray(bytes, qsizetype(size)));
  }
  g_list_free_full(found, g_object_unref);
  if (problem) return failed(*problem);
  return items;
}

bool SecretServiceStore::removeAll(QString* why) {
  if (!sessionBusConfigured()) {
    if (why) *why = QStringLiteral("no session bus");
    return false;
  }
  std::lock_guard lock(serviceMutex());
  const Deadline deadline(timeout_);
  ErrorPtr error;
  const ObjectPtr<SecretService> service = openService(deadline, error);
  if (service) {
    const Attributes attributes(service_);
    GError* raw = nullptr;
    secret_service_clear_sync(service.get(), nullptr, attributes.get(), deadline.get(), &raw);
    error.reset(raw);
    if (!error) return true;
  }
  if (why) *why = describe(error, deadline);
  return false;
}

bool SecretServiceStore::isRunning(std::chrono::milliseconds timeout) {
  if (!sessionBusConfigured()) return false;
  const Deadline deadline(timeout);
  ErrorPtr error;
  const ObjectPtr<GDBusConnection> bus = sessionBus(deadline.get(), error);
  if (!bus) return false;
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      int(timeout.count()), deadline.get(), &raw);
  error.reset(raw);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace qm
