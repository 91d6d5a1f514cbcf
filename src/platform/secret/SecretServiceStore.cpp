// GLib's headers use "signals" as a field name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/secret/SecretServiceStore.h"

#include "core/Deleter.h"
#include "core/Log.h"
#include "platform/secret/KWalletDaemon.h"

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
using VariantPtr = std::unique_ptr<GVariant, Deleter<g_variant_unref>>;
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

// The collection that new items go to (the "default" alias), as the service
// has it now.
struct DefaultCollection {
  enum class State { Unlocked, Locked, Missing, Unknown };
  State state = State::Unknown;
  QByteArray path;  // empty unless it exists
};

// One property of the object at `path` over the bus; null when it cannot be
// asked.
VariantPtr propertyOf(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                      const char* property, GCancellable* cancellable) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, &raw);
  const ErrorPtr error(raw);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return VariantPtr(value);
}

// The Locked property of the collection at `path`; none when it cannot be asked.
std::optional<bool> collectionLocked(GDBusConnection* bus, const char* name, const char* path,
                                     GCancellable* cancellable) {
  const VariantPtr value =
      propertyOf(bus, name, path, "org.freedesktop.Secret.Collection", "Locked", cancellable);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get());
}

// Asked over the bus alone (no libsecret object), so that it may run on
// another thread while a prompt waits.
DefaultCollection defaultCollection(GDBusConnection* bus, const char* name, GCancellable* cancellable) {
  GError* raw = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                  "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, &raw);
  const ErrorPtr error(raw);
  if (!reply) return {};
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  DefaultCollection found;
  // A service that has no keyring yet (a new account) answers "/".
  if (g_strcmp0(path, "/") == 0) {
    found.state = DefaultCollection::State::Missing;
  } else {
    found.path = path;
    const std::optional<bool> locked = collectionLocked(bus, name, path, cancellable);
    if (locked) found.state = *locked ? DefaultCollection::State::Locked : DefaultCollection::State::Unlocked;
  }
  g_variant_unref(reply);
  return found;
}

DefaultCollection defaultCollection(SecretService* service, GCancellable* cancellable) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  return defaultCollection(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), cancellable);
}

// When the item at `path` last changed, in seconds; 0 where the service
// does not say.
quint64 itemModified(GDBusConnection* bus, const char* name, const char* path, GCancellable* cancellable) {
  const VariantPtr value = propertyOf(bus, name, path, "org.freedesktop.Secret.Item", "Modified", cancellable);
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT64)) return 0;
  return g_variant_get_uint64(value.get());
}

// The collection that holds the item at `path` (items are objects below it).
QByteArray collectionOf(const QByteArray& path) {
  return path.left(path.lastIndexOf('/'));
}

// One account's item is normally kept once. A second copy stays from a store
// into the default collection while the item was kept in another one (the
// user made a new default): then the copy changed last holds the latest
// bytes, and of two changed in the same second the one in the collection new
// items go to. Reads and writes reach that copy.
bool keptLater(quint64 modified, bool inDefault, quint64 otherModified, bool otherInDefault) {
  return modified != otherModified ? modified > otherModified : inDefault && !otherInDefault;
}

// The copies of an account's item that a search found, the one that counts
// first.
struct Copies {
  QByteArray chosen;  // empty when there is none
  bool chosenLocked = false;
  bool anyLocked = false;
  QList<QByteArray> others;
};

Copies copiesOf(SecretService* service, const Found& found, GCancellable* cancellable) {
  std::vector<std::pair<QByteArray, bool>> all;  // path, locked
  for (gchar** p = found.unlocked.get(); p && *p; ++p) all.emplace_back(*p, false);
  for (gchar** p = found.locked.get(); p && *p; ++p) all.emplace_back(*p, true);
  Copies copies;
  if (all.empty()) return copies;
  size_t chosen = 0;
  if (all.size() > 1) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
    const char* name = g_dbus_proxy_get_name(proxy);
    const QByteArray home = defaultCollection(bus, name, cancellable).path;
    std::vector<quint64> modified;
    for (const auto& copy : all)
      modified.push_back(itemModified(bus, name, copy.first.constData(), cancellable));
    for (size_t i = 1; i < all.size(); ++i) {
      if (keptLater(modified[i], collectionOf(all[i].first) == home, modified[chosen],
                    collectionOf(all[chosen].first) == home))
        chosen = i;
    }
  }
  copies.chosen = all[chosen].first;
  copies.chosenLocked = all[chosen].second;
  for (size_t i = 0; i < all.size(); ++i) {
    copies.anyLocked = copies.anyLocked || all[i].second;
    if (i != chosen) copies.others.append(all[i].first);
  }
  return copies;
}

// The wallet KDE's programs use, where KWallet answers as the Secret Service
// (none otherwise). `offeredLater`: the daemon keeps it already but does not
// offer it as a collection: the login made it after the daemon started (a
// new account's first login), and it is offered once the daemon starts
// again, at the next login.
struct DesktopWallet {
  QString name;
  bool offeredLater = false;
};

std::optional<DesktopWallet> desktopWallet(SecretService* service, GCancellable* cancellable) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  const auto kwallet =
      KWalletDaemon::behind(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), cancellable);
  if (!kwallet) return std::nullopt;
  DesktopWallet wallet;
  wallet.name = kwallet->defaultWallet(cancellable);
  wallet.offeredLater = kwallet->hasWallet(wallet.name, cancellable);
  return wallet;
}

// What answers a read or a write when there is no collection for new items:
// a keyring to make, or one that comes with the next login.
qint32 missingKeyring(SecretService* service, GCancellable* cancellable) {
  const std::optional<DesktopWallet> wallet = desktopWallet(service, cancellable);
  return wallet && wallet->offeredLater ? keystore::kKeyringAtNextLogin : keystore::kNoKeyring;
}

// Deletes the items at `paths`; how many of them are left, with the last
// error (none where the service wants the user to confirm first).
int deleteItems(GDBusConnection* bus, const char* name, const QList<QByteArray>& paths,
                GCancellable* cancellable, ErrorPtr& error) {
  int left = 0;
  for (const QByteArray& path : paths) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path.constData(), "org.freedesktop.Secret.Item",
                                                  "Delete", nullptr, G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, &raw);
    error.reset(raw);
    if (!reply) {
      ++left;
      continue;
    }
    // A service that wants the user to confirm has deleted nothing yet.
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(&o)", &prompt);
    if (g_strcmp0(prompt, "/") != 0) ++left;
    g_variant_unref(reply);
  }
  return left;
}

// Whether nothing of the service's is left to unlock: none of its items is
// locked, and the collection new items go to exists and is open. Over the
// bus alone; false when the service cannot be asked.
bool nothingLocked(GDBusConnection* bus, const char* name, const QString& service,
                   GCancellable* cancellable) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.toUtf8().constData());
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
      cancellable, &raw);
  const ErrorPtr error(raw);
  if (!reply) return false;
  GVariant* locked = g_variant_get_child_value(reply, 1);
  const bool anyLocked = g_variant_n_children(locked) > 0;
  g_variant_unref(locked);
  g_variant_unref(reply);
  return !anyLocked && defaultCollection(bus, name, cancellable).state == DefaultCollection::State::Unlocked;
}

// How a prompt of the service ended.
struct PromptEnd {
  enum class Kind { Answered, Dismissed, OpenedElsewhere, Cancelled, Failed };
  Kind kind = Kind::Failed;
  GVariant* result = nullptr;  // owned; with Answered
  QString error;               // with Failed
};

// A prompt's result for a log line: its D-Bus type, and its value where that
// is made of object paths (what Unlock and CreateCollection answer), which
// name objects but hold no secret; of any other type only the type.
QString describePromptResult(GVariant* result) {
  const QString type = QString::fromUtf8(g_variant_get_type_string(result));
  if (!g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH) &&
      !g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
    return QStringLiteral("result of type %1").arg(type);
  gchar* printed = g_variant_print(result, FALSE);
  const QString value = QString::fromUtf8(printed);
  g_free(printed);
  return QStringLiteral("result of type %1: %2").arg(type, value);
}

// Shows the service's prompt at `path` and waits, on a main context of this
// thread's own, for the user's answer (its Completed signal). Every
// `kLookEvery` it looks at the service: once the keyring was opened or made
// another way (the desktop's keyring program, another program) the wait
// ends, and the prompt is left to the user to close. It is not dismissed:
// gnome-keyring stops with an assertion when a prompt whose keyring was
// unlocked meanwhile is dismissed over the bus, and comes back with every
// keyring locked, while the user closing it is harmless. `cancellable`
// ends the wait and dismisses the prompt, unless the keyring is open by then.
class PromptWait {
 public:
  static constexpr std::chrono::milliseconds kLookEvery{500};

  PromptWait(GDBusConnection* bus, const char* name, const QString& service, std::chrono::milliseconds limit)
      : bus_(bus), name_(name), service_(service), limit_(limit) {}

  PromptEnd run(const QByteArray& path, GCancellable* cancellable) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.freedesktop.Secret.Prompt", "Completed", path.constData(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PromptWait::completed, this, nullptr);
    GSource* look = g_timeout_source_new(guint(kLookEvery.count()));
    g_source_set_callback(look, &PromptWait::lookAgain, this, nullptr);
    g_source_attach(look, context);
    const gulong cancelled = g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer c) {
                                                     g_main_context_wakeup(static_cast<GMainContext*>(c));
                                                   }),
                                                   context, nullptr);

    GError* raw = nullptr;
    GVariant* shown = g_dbus_connection_call_sync(
        bus_, name_, path.constData(), "org.freedesktop.Secret.Prompt", "Prompt", g_variant_new("(s)", ""),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, int(limit_.count()), nullptr, &raw);
    const ErrorPtr error(raw);
    if (!shown) {
      end_.kind = PromptEnd::Kind::Failed;
      end_.error = QString::fromUtf8(error->message);
      done_ = true;
    } else {
      g_variant_unref(shown);
    }
    while (!done_ && !g_cancellable_is_cancelled(cancellable)) g_main_context_iteration(context, TRUE);
    if (!done_) {
      end_.kind = PromptEnd::Kind::Cancelled;
      if (!keyringOpen()) dismiss(path);
    }

    g_cancellable_disconnect(cancellable, cancelled);
    g_source_destroy(look);
    g_source_unref(look);
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    // The unsubscription's cleanup runs in this context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return end_;
  }

 private:
  static void completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    auto* wait = static_cast<PromptWait*>(self);
    if (wait->done_) return;
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    if (dismissed) {
      g_variant_unref(result);
      wait->end_.kind = PromptEnd::Kind::Dismissed;
    } else {
      wait->end_.kind = PromptEnd::Kind::Answered;
      wait->end_.result = result;
    }
    wait->done_ = true;
  }

  static gboolean lookAgain(gpointer self) {
    auto* wait = static_cast<PromptWait*>(self);
    if (!wait->done_ && wait->keyringOpen()) {
      wait->end_.kind = PromptEnd::Kind::OpenedElsewhere;
      wait->done_ = true;
    }
    return G_SOURCE_CONTINUE;
  }

  bool keyringOpen() const {
    const Deadline deadline(limit_);
    return nothingLocked(bus_, name_, service_, deadline.get()) && !deadline.expired();
  }

  void dismiss(const QByteArray& path) const {
    const Deadline deadline(limit_);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, name_, path.constData(), "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, deadline.get(), nullptr);
    if (reply) g_variant_unref(reply);
  }

  GDBusConnection* bus_;
  const char* name_;
  QString service_;
  std::chrono::milliseconds limit_;
  bool done_ = false;
  PromptEnd end_;
};

// KWallet calls a wallet locked until the Secret Service opened it itself
// (see KWalletDaemon::openButLocked): one that the login or another program
// opened is unlocked here too, which KWallet does at once without any
// window, so that reads and writes find it open as the desktop does. A
// wallet that is closed is left to the user. Takes at most `limit`, and
// leaves the wallet as it was when the daemon does not finish in that time
// (a window of its own is up).
void unlockWalletsOpenedElsewhere(SecretService* service, const QString& appService,
                                  std::chrono::milliseconds limit) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  const char* name = g_dbus_proxy_get_name(proxy);
  const Deadline deadline(limit);
  const std::optional<KWalletDaemon> kwallet = KWalletDaemon::behind(bus, name, deadline.get());
  if (!kwallet) return;
  const std::vector<QByteArray> open = kwallet->openButLocked(deadline.get());
  if (open.empty()) return;
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  for (const QByteArray& p : open) g_variant_builder_add(&objects, "o", p.constData());
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
      g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
      deadline.get(), &raw);
  const ErrorPtr error(raw);
  if (!reply) return;
  const gchar* prompt = nullptr;
  g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
  const QByteArray promptPath = prompt;
  g_variant_unref(reply);
  if (promptPath == "/") return;
  const PromptEnd end = PromptWait(bus, name, appService, limit).run(promptPath, deadline.get());
  if (end.result) g_variant_unref(end.result);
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
  unlockWalletsOpenedElsewhere(service.get(), service_, timeout_ / 2);

  const Found found = search(service.get(), Attributes(service_, account), deadline.get());
  if (!found.searched) {
    secret_service_disconnect();
    return SecretRead::failure(deadline.expired() ? keystore::kNotAvailable : statusOf(found.error));
  }
  const Copies copies = copiesOf(service.get(), found, deadline.get());
  if (deadline.expired()) return SecretRead::failure(keystore::kNotAvailable);
  if (copies.chosenLocked) return SecretRead::failure(keystore::kInteractionNotAllowed);
  if (!copies.chosen.isEmpty()) {
    GError* raw = nullptr;
    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service.get(), copies.chosen.constData(),
                                                                deadline.get(), &raw));
    error.reset(raw);
    if (!value && !error) {
      // No value and no error: the item was locked in between, or its secret
      // came for another session than ours, which libsecret cannot decode
      // (seen with KWallet). That session would stay for every later read:
      // the item is read once more over a new one.
      secret_service_disconnect();
      const ObjectPtr<SecretService> fresh = openService(deadline, error);
      if (!fresh) return SecretRead::failure(keystore::kNotAvailable);
      value.reset(secret_service_get_secret_for_dbus_path_sync(fresh.get(), copies.chosen.constData(),
                                                               deadline.get(), &raw));
      error.reset(raw);
    }
    if (!value) {
      // No value without an error even then means the item is locked.
      if (!error) return SecretRead::failure(keystore::kInteractionNotAllowed);
      return SecretRead::failure(deadline.expired() ? keystore::kNotAvailable : statusOf(error));
    }
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    return SecretRead::bytes(QByteArray(data, qsizetype(size)));
  }
  // A service may hide the items of a locked collection from a search, and
  // nothing can be added to one anyway: while the collection that would hold
  // the item is locked, its absence is not certain.
  // Without any keyring nothing can have been stored, but nothing can be
  // either: an identity made now would be used before it could be kept.
  // A collection whose state could not be learnt (an error, a service
  // restarting) may be a locked one: only an open one makes the absence certain.
  const DefaultCollection collection = defaultCollection(service.get(), deadline.get());
  if (deadline.expired()) return SecretRead::failure(keystore::kNotAvailable);
  switch (collection.state) {
    case DefaultCollection::State::Unlocked:
      return SecretRead::none();
    case DefaultCollection::State::Locked:
      return SecretRead::failure(keystore::kInteractionNotAllowed);
    case DefaultCollection::State::Missing:
      return SecretRead::failure(missingKeyring(service.get(), deadline.get()));
    case DefaultCollection::State::Unknown:
      break;
  }
  secret_service_disconnect();
  return SecretRead::failure(keystore::kNotAvailable);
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
  unlockWalletsOpenedElsewhere(service.get(), service_, timeout_ / 2);
  const auto failedCall = [&](const ErrorPtr& callError) {
    const qint32 status = deadline.expired() ? keystore::kNotAvailable : statusOf(callError);
    if (status != keystore::kInteractionNotAllowed) secret_service_disconnect();
    return failed(describe(callError, deadline), status);
  };

  const Attributes attributes(service_, account);
  const Found found = search(service.get(), attributes, deadline.get());
  if (!found.searched) return failedCall(found.error);
  const ValuePtr value(secret_value_new(data.constData(), data.size(), "application/octet-stream"));
  const Copies copies = copiesOf(service.get(), found, deadline.get());
  if (!copies.chosen.isEmpty()) {
    // Replaced where the reads find it, whichever collection holds it; no
    // other copy stays beside it, and one that cannot go without the user
    // (locked) keeps the write from happening yet: a state the caller waits
    // out and says once, as below.
    if (copies.anyLocked) return keystore::kInteractionNotAllowed;
    GError* raw = nullptr;
    const ObjectPtr<SecretItem> item(secret_item_new_for_dbus_path_sync(
        service.get(), copies.chosen.constData(), SECRET_ITEM_NONE, deadline.get(), &raw));
    error.reset(raw);
    if (!item) return failedCall(error);
    const gboolean replaced = secret_item_set_secret_sync(item.get(), value.get(), deadline.get(), &raw);
    error.reset(raw);
    if (!replaced) return failedCall(error);
    GDBusProxy* proxy = G_DBUS_PROXY(service.get());
    if (deleteItems(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), copies.others,
                    deadline.get(), error) > 0)
      log::rtc(QStringLiteral("key store: an older copy of \"%1\" stays in the Secret Service: %2")
                   .arg(account,
                        error ? describe(error, deadline) : QStringLiteral("the keyring asked to confirm")));
    return 0;
  }

  // Storing into a locked collection makes the service ask for its password,
  // and storing with no collection at all asks for a new keyring's; a write
  // never asks the user anything.
  // Neither is a fault but a state the caller waits out, and says once
  // however often it tries meanwhile: no line here.
  const DefaultCollection collection = defaultCollection(service.get(), deadline.get());
  if (deadline.expired()) return failed(describe(error, deadline), keystore::kNotAvailable);
  if (collection.state == DefaultCollection::State::Locked) return keystore::kInteractionNotAllowed;
  if (collection.state == DefaultCollection::State::Missing)
    return missingKeyring(service.get(), deadline.get());
  if (collection.state == DefaultCollection::State::Unknown) {
    secret_service_disconnect();
    return failed(QStringLiteral("the keyring did not say whether it is locked"), keystore::kNotAvailable);
  }

  const QByteArray label = (service_ + QLatin1Char(' ') + account).toUtf8();
  GError* raw = nullptr;
  const gboolean stored =
      secret_service_store_sync(service.get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                label.constData(), value.get(), deadline.get(), &raw);
  error.reset(raw);
  if (stored) return 0;
  return failedCall(error);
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

  // What to ask for: our items where they are locked, else the collection
  // that new items go to, or a new keyring where there is none yet. Only
  // these steps are bounded; the user takes as long as they take.
  ObjectPtr<SecretService> service;
  std::vector<QByteArray> paths;
  bool create = false;
  // Labelled as libsecret labels the keyring it makes on a first store.
  QByteArray label = "Default keyring";
  {
    const Deadline deadline(timeout_);
    ErrorPtr error;
    service = openService(deadline, error);
    if (!service) return done(UnlockOutcome::Failed);
    const Found found = search(service.get(), Attributes(service_), deadline.get());
    if (!found.searched) return done(UnlockOutcome::Failed);
    for (gchar** p = found.locked.get(); p && *p; ++p) paths.emplace_back(*p);
    if (paths.empty()) {
      const DefaultCollection collection = defaultCollection(service.get(), deadline.get());
      if (collection.state == DefaultCollection::State::Locked) paths.push_back(collection.path);
      create = collection.state == DefaultCollection::State::Missing;
    }
    // KWallet makes the new collection a wallet of that name, and the wallet
    // KDE's programs use from then on; under its own default name it stays
    // the one they already look for. A wallet that the daemon keeps but
    // does not list (the login made it after the daemon started) is not
    // made a second time: KWallet would make another under a new name and
    // point every KDE program at that one.
    if (create) {
      if (const std::optional<DesktopWallet> wallet = desktopWallet(service.get(), deadline.get())) {
        if (wallet->offeredLater) {
          log::rtc(
              QStringLiteral("key store: KWallet keeps the wallet \"%1\", but offers it as a keyring only "
                             "once it starts again (at the next login)")
                  .arg(wallet->name));
          return done(UnlockOutcome::Failed);
        }
        if (!wallet->name.isEmpty()) label = wallet->name.toUtf8();
      }
    }
  }
  if (paths.empty() && !create) return done(UnlockOutcome::Unlocked);  // nothing is locked

  // The service's Unlock or CreateCollection, then its prompt, which it
  // shows and which waits for the user's answer. (libsecret's own unlock
  // never returns from a prompt that was dismissed.)
  GDBusProxy* proxy = G_DBUS_PROXY(service.get());
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  const char* name = g_dbus_proxy_get_name(proxy);
  GError* raw = nullptr;
  GVariant* reply = nullptr;
  if (create) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.constData()));
    reply = g_dbus_connection_call_sync(
        bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "CreateCollection",
        g_variant_new("(a{sv}s)", &properties, "default"), G_VARIANT_TYPE("(oo)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, int(timeout_.count()), cancellable.get(), &raw);
  } else {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    for (const QByteArray& p : paths) g_variant_builder_add(&objects, "o", p.constData());
    reply = g_dbus_connection_call_sync(
        bus, name, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
        g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        int(timeout_.count()), cancellable.get(), &raw);
  }
  ErrorPtr error(raw);
  const QString failure = create ? QStringLiteral("key store: no keyring was made: ")
                                 : QStringLiteral("key store: the keyring was not unlocked: ");
  if (!reply) {
    if (g_cancellable_is_cancelled(cancellable.get())) return done(UnlockOutcome::Dismissed);
    log::rtc(failure + QString::fromUtf8(error->message));
    return done(UnlockOutcome::Failed);
  }
  bool openedAtOnce = false;
  QByteArray promptPath;
  if (create) {
    const gchar* collection = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(&o&o)", &collection, &prompt);
    openedAtOnce = g_strcmp0(collection, "/") != 0;
    promptPath = prompt;
  } else {
    GVariant* unlockedNow = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(@ao&o)", &unlockedNow, &prompt);
    openedAtOnce = g_variant_n_children(unlockedNow) > 0;
    promptPath = prompt;
    g_variant_unref(unlockedNow);
  }
  g_variant_unref(reply);
  if (promptPath == "/") return done(openedAtOnce ? UnlockOutcome::Unlocked : UnlockOutcome::Failed);

  // Meanwhile the keyring may be opened, or made, another way: then the
  // keys are there to read (see PromptWait).
  PromptEnd end = PromptWait(bus, name, service_, timeout_).run(promptPath, cancellable.get());
  switch (end.kind) {
    case PromptEnd::Kind::OpenedElsewhere:
      log::rtc(QStringLiteral("key store: the keyring was opened elsewhere"));
      return done(UnlockOutcome::Unlocked);
    case PromptEnd::Kind::Failed:
      log::rtc(failure + end.error);
      return done(UnlockOutcome::Failed);
    case PromptEnd::Kind::Dismissed:
      log::rtc(failure + QStringLiteral("the keyring's prompt was dismissed"));
      return done(UnlockOutcome::Dismissed);
    case PromptEnd::Kind::Cancelled:
      return done(UnlockOutcome::Dismissed);
    case PromptEnd::Kind::Answered:
      break;
  }
  GVariant* result = end.result;
  const bool opened =
      create ? g_variant_is_of_type(result, G_VARIANT_TYPE_OBJECT_PATH) &&
                   g_strcmp0(g_variant_get_string(result, nullptr), "/") != 0
             : g_variant_is_of_type(result, G_VARIANT_TYPE("ao")) && g_variant_n_children(result) > 0;
  if (!opened)
    log::rtc(failure + QStringLiteral("the keyring's prompt was answered, but nothing was opened (%1)")
                           .arg(describePromptResult(result)));
  g_variant_unref(result);
  return done(opened ? UnlockOutcome::Unlocked : UnlockOutcome::Dismissed);
}

void SecretServiceStore::cancelUnlock() {
  std::lock_guard guard(unlockMutex_);
  if (unlockCancellable_)
    g_cancellable_cancel(unlockCancellable_);
  else
    unlockCancelled_ = true;
}

std::optional<QHash<QString, SecretServiceStore::Item>> SecretServiceStore::readAll(QString* why) {
  const auto failed = [&](const QString& text) -> std::optional<QHash<QString, Item>> {
    if (why) *why = text;
    return std::nullopt;
  };
  if (!sessionBusConfigured()) return failed(QStringLiteral("no session bus"));
  std::lock_guard lock(serviceMutex());
  const Deadline deadline(timeout_);
  ErrorPtr error;
  const ObjectPtr<SecretService> service = openService(deadline, error);
  if (!service) return failed(describe(error, deadline));
  unlockWalletsOpenedElsewhere(service.get(), service_, timeout_ / 2);
  const Attributes attributes(service_);
  GError* raw = nullptr;
  GList* found = secret_service_search_sync(service.get(), nullptr, attributes.get(),
                                            SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            deadline.get(), &raw);
  error.reset(raw);
  if (error) return failed(describe(error, deadline));
  // Of two copies of one item, the one the reads find (see keptLater).
  const QByteArray home = defaultCollection(service.get(), deadline.get()).path;
  QHash<QString, Item> items;
  QHash<QString, std::pair<quint64, bool>> kept;  // when each item read changed, and whether at home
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
    const QByteArray path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    const std::pair<quint64, bool> changed{secret_item_get_modified(item), collectionOf(path) == home};
    Item& copy = items[name];
    copy.paths.append(path);
    if (copy.paths.size() == 1 ||
        keptLater(changed.first, changed.second, kept[name].first, kept[name].second)) {
      copy.data = QByteArray(bytes, qsizetype(size));
      kept.insert(name, changed);
    }
  }
  g_list_free_full(found, g_object_unref);
  if (problem) return failed(*problem);
  return items;
}

bool SecretServiceStore::remove(const QList<QByteArray>& paths, QString* why) {
  const auto failed = [&](const QString& text) {
    if (why) *why = text;
    return false;
  };
  if (!sessionBusConfigured()) return failed(QStringLiteral("no session bus"));
  std::lock_guard lock(serviceMutex());
  const Deadline deadline(timeout_);
  ErrorPtr error;
  const ObjectPtr<SecretService> service = openService(deadline, error);
  if (!service) return failed(describe(error, deadline));
  GDBusProxy* proxy = G_DBUS_PROXY(service.get());
  const int left = deleteItems(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), paths,
                               deadline.get(), error);
  if (left == 0) return true;
  return failed(QStringLiteral("%1 of %2 items could not be deleted (%3)")
                    .arg(left)
                    .arg(paths.size())
                    .arg(error ? describe(error, deadline) : QStringLiteral("the keyring asked to confirm")));
}

SecretServiceStore::Presence SecretServiceStore::isRunning(std::chrono::milliseconds timeout) {
  if (!sessionBusConfigured()) return Presence::NotRunning;
  const Deadline deadline(timeout);
  // Only a late answer leaves it open; cancelled is a deadline too (maybe
  // another caller's, on the shared connection being made).
  const auto failure = [&deadline](const ErrorPtr& error) {
    const bool late = deadline.expired() || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                      g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
    return late ? Presence::NotKnown : Presence::NotRunning;
  };
  ErrorPtr error;
  const ObjectPtr<GDBusConnection> bus = sessionBus(deadline.get(), error);
  if (!bus) return failure(error);
  // The bus's own answers; the deadline bounds both questions together.
  const auto ask = [&](const char* method, GVariant* parameters, const GVariantType* type) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", method, parameters, type,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, int(timeout.count()),
                                                 deadline.get(), &raw));
    error.reset(raw);
    return reply;
  };
  const VariantPtr owner = ask("NameHasOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"));
  if (!owner) return failure(error);
  gboolean owned = FALSE;
  g_variant_get(owner.get(), "(b)", &owned);
  if (owned) return Presence::Running;
  // A service the bus starts on its first call (a desktop that starts its
  // keyring on demand) is there as much as a running one.
  const VariantPtr names = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!names) return failure(error);
  GVariantIter* iter = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  bool startable = false;
  const gchar* name = nullptr;
  while (g_variant_iter_loop(iter, "&s", &name)) startable = startable || g_strcmp0(name, kServiceName) == 0;
  g_variant_iter_free(iter);
  return startable ? Presence::Startable : Presence::NotRunning;
}

}  // namespace qm
