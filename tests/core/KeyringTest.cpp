// The key store against a real Secret Service (gnome-keyring, unlocked, on a
// private session bus).
#include "core/DeviceIdentity.h"
#include "core/Log.h"
#include "platform/secret/FileSecretStore.h"
#include "platform/secret/KeychainStore.h"
#include "platform/secret/SecretServiceStore.h"

#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;
const QString kService = "org.example.App";
const QString kHost = "identity.v2.host";
// These tests are about what the store answers, not about its time limit: a
// daemon starting up on a loaded machine may take longer than the short limit
// the application uses.
constexpr std::chrono::milliseconds kPatient{15000};

// What the command-line client of the Secret Service finds under our attributes.
QByteArray lookUpWithSecretTool(const QString& service, const QString& account) {
  QProcess p;
  p.start("secret-tool", {"lookup", "service", service, "account", account});
  if (!p.waitForFinished(10000)) return "<timeout>";
  return p.readAllStandardOutput();
}

// Locks the default collection, as the desktop does on "lock keyring".
void lockDefaultCollection() {
  QDBusInterface secrets("org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service");
  const QDBusReply<QDBusObjectPath> collection = secrets.call("ReadAlias", "default");
  ASSERT_TRUE(collection.isValid()) << collection.error().message().toStdString();
  ASSERT_NE(collection.value().path(), "/");
  const QDBusMessage reply =
      secrets.call("Lock", QVariant::fromValue(QList<QDBusObjectPath>{collection.value()}));
  ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
}

TEST(Keyring, WritesReadsAndReplacesItemsUnderServiceAndAccount) {
  ASSERT_TRUE(SecretServiceStore::isRunning(kPatient));
  SecretServiceStore store(kService, kPatient);
  EXPECT_TRUE(store.read(kHost).isNone());

  store.write("first", kHost);
  EXPECT_EQ(store.read(kHost).data(), "first");
  store.write("second", kHost);
  EXPECT_EQ(store.read(kHost).data(), "second");
  EXPECT_EQ(lookUpWithSecretTool(kService, kHost), "second");

  const QByteArray binary("\0\xff\x80\n\0", 5);
  store.write(binary, "paired.v2.viewers");
  EXPECT_EQ(store.read("paired.v2.viewers").data(), binary);
  EXPECT_EQ(store.read(kHost).data(), "second");
  EXPECT_TRUE(store.read("identity.v2.viewer").isNone());
  // Another application's items are not ours.
  EXPECT_TRUE(SecretServiceStore("org.example.Other", kPatient).read(kHost).isNone());
}

TEST(Keyring, LockedItemIsAFailureNotNone) {
  SecretServiceStore store(kService, kPatient);
  const DeviceIdentity stored = DeviceIdentity::loadWithRetry(Role::Host, store, [](Duration) {});
  ASSERT_EQ(store.read(kHost).data().size(), 32);
  lockDefaultCollection();

  const SecretRead r = store.read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kInteractionNotAllowed);

  log::TestSink logs;
  const DeviceIdentity temporary = DeviceIdentity::loadWithRetry(Role::Host, store, [](Duration) {});
  EXPECT_NE(temporary.deviceID(), stored.deviceID());
  // Nothing was written over the locked item, which is still there.
  EXPECT_EQ(logs.lines(log::Category::Rtc),
            std::vector<QString>{"keychain unavailable, using a temporary identity"});
  EXPECT_TRUE(store.read(kHost).isFailure());
}

TEST(Keyring, KeychainStoreSettlesOnTheRunningServiceAndKeepsItemsThere) {
  QTemporaryDir tmp;
  KeychainStoreOptions options;
  options.service = kService;
  options.directory = tmp.path() + "/secrets";
  options.timeout = kPatient;
  options.secretServiceRunning = [] { return SecretServiceStore::isRunning(kPatient); };
  KeychainStore store(options);
  const DeviceIdentity id = DeviceIdentity::loadWithRetry(Role::Viewer, store, [](Duration) {});
  EXPECT_EQ(store.backend(), KeychainStore::Backend::SecretService);

  const SecretRead inService = SecretServiceStore(kService, kPatient).read("identity.v2.viewer");
  ASSERT_TRUE(inService.hasBytes());
  EXPECT_EQ(DeviceIdentity::fromPrivateKey(inService.data())->deviceID(), id.deviceID());
  // The file directory holds the record of the choice and nothing else.
  EXPECT_EQ(*FileSecretStore(options.directory).accounts(), QStringList{"keystore.backend"});

  KeychainStore again(options);
  EXPECT_EQ(DeviceIdentity::loadWithRetry(Role::Viewer, again, [](Duration) {}).deviceID(), id.deviceID());
}

}  // namespace
}  // namespace qm
