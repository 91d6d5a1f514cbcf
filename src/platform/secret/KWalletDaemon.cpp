// GLib's headers use "signals" as a field name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include "platform/secret/KWalletDaemon.h"

#include "core/Deleter.h"

#include <memory>

namespace qm {
namespace {

constexpr char kPath[] = "/modules/kwalletd5";
constexpr char kInterface[] = "org.kde.KWallet";

using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<g_variant_unref>>;

// Makes one blocking call and returns the whole reply tuple, or null on an error, a cancellation
// or a reply of another type; the error's details are dropped. A floating `args` is consumed by
// the call. NO_AUTO_START keeps a mere question from starting the service, and -1 means the
// default timeout.
VariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                const char* method, GVariant* args, const char* replyType, GCancellable* cancellable) {
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, name, path, interface, method, args,
                                               G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                                               cancellable, &raw));
  const ErrorPtr error(raw);
  return reply;
}

// One property of the object at `path`; none when it cannot be asked.
VariantPtr property(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                    const char* property, GCancellable* cancellable) {
  const VariantPtr reply = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", interface, property), "(v)", cancellable);
  if (!reply) return nullptr;
  // "v" unwraps the variant and hands out a new reference, which the returned pointer then owns.
  // The inner value can have any type, so callers check it before reading.
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return VariantPtr(value);
}

}  // namespace

std::optional<KWalletDaemon> KWalletDaemon::behind(GDBusConnection* bus, const char* name,
                                                   GCancellable* cancellable) {
  // Another service has no such object; KWallet's answers with or without
  // its wallets enabled.
  if (!call(bus, name, kPath, kInterface, "isEnabled", nullptr, "(b)", cancellable)) return std::nullopt;
  // Both pointers are kept without a copy or a reference: the connection and the name's characters
  // must outlive this object.
  return KWalletDaemon(bus, name);
}

// An empty result means that nothing matched or that the collections could not be asked for.
std::vector<QByteArray> KWalletDaemon::openButLocked(GCancellable* cancellable) const {
  std::vector<QByteArray> found;
  const VariantPtr collections = property(bus_, name_, "/org/freedesktop/secrets",
                                          "org.freedesktop.Secret.Service", "Collections", cancellable);
  if (!collections || !g_variant_is_of_type(collections.get(), G_VARIANT_TYPE("ao"))) return found;
  GVariantIter iter;
  g_variant_iter_init(&iter, collections.get());
  const gchar* path = nullptr;
  // "&o" lends a string inside `collections`, valid while that lives; the result stores its own
  // copy.
  while (g_variant_iter_next(&iter, "&o", &path)) {
    const VariantPtr locked =
        property(bus_, name_, path, "org.freedesktop.Secret.Collection", "Locked", cancellable);
    // A collection that does not answer is skipped like an unlocked one, so a single failure does
    // not end the scan.
    if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) ||
        !g_variant_get_boolean(locked.get()))
      continue;
    const VariantPtr label = property(bus_, name_, path, "org.freedesktop.Secret.Collection", "Label", cancellable);
    if (!label || !g_variant_is_of_type(label.get(), G_VARIANT_TYPE_STRING)) continue;
    // The label links the two interfaces: the Secret Service knows the collection by path, KWallet
    // by wallet name. With Locked true, a collection labelled "work" is returned if isOpen("work")
    // says true, and left out if it says false or fails.
    const VariantPtr open = call(bus_, name_, kPath, kInterface, "isOpen",
                                 g_variant_new("(s)", g_variant_get_string(label.get(), nullptr)), "(b)", cancellable);
    gboolean isOpen = FALSE;
    if (open) g_variant_get(open.get(), "(b)", &isOpen);
    if (isOpen) found.emplace_back(path);
  }
  return found;
}

QString KWalletDaemon::defaultWallet(GCancellable* cancellable) const {
  const VariantPtr reply = call(bus_, name_, kPath, kInterface, "localWallet", nullptr, "(s)", cancellable);
  // Empty stands for a failed call.
  if (!reply) return {};
  const gchar* wallet = nullptr;
  // "&s" points into `reply`, so the text is copied into a QString before the reply is freed.
  g_variant_get(reply.get(), "(&s)", &wallet);
  return QString::fromUtf8(wallet);
}

bool KWalletDaemon::hasWallet(const QString& wallet, GCancellable* cancellable) const {
  const VariantPtr reply = call(bus_, name_, kPath, kInterface, "wallets", nullptr, "(as)", cancellable);
  // False also covers a daemon that could not be asked, so it does not prove that the wallet is
  // absent.
  if (!reply) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  // Names are compared as UTF-8 bytes, so letter case matters.
  const QByteArray wanted = wallet.toUtf8();
  bool found = false;
  const gchar* name = nullptr;
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = wanted == name;
  // "as" allocated this iterator, which has to be freed even when the loop stopped early; the
  // borrowed names need no freeing.
  g_variant_iter_free(iter);
  return found;
}

}  // namespace qm
