// The key store against a Secret Service that has no keyring yet, as on a
// new account's desktop (gnome-keyring started without a keyring file, on a
// private session bus; its prompts on the test's X display).
#include "core/KeyVault.h"
#include "platform/secret/FileSecretStore.h"
#include "platform/secret/KeychainStore.h"
#include "platform/secret/SecretServiceStore.h"
#include "support/KeyringPrompt.h"

#include <QDBusInterface>
#include <QDBusReply>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>

namespace qm {
namespace {

using test::waitUntil;
const QString kService = "org.example.App";
const QString kHost = "identity.v2.host";
const QString kList = "paired.v2.viewers";
// A daemon starting up on a loaded machine may take longer than the short
// limit the application uses.
constexpr std::chrono::milliseconds kPatient{15000};

QByteArray lookUpWithSecretTool(const QString& account) {
  QProcess p;
  p.start("secret-tool", {"lookup", "service", kService, "account", account});
  if (!p.waitForFinished(10000)) return "<timeout>";
  return p.readAllStandardOutput();
}

bool keyringExists() {
  QDBusInterface secrets("org.freedesktop.secrets", "/org/freedesktop/secrets",
                         "org.freedesktop.Secret.Service");
  const QDBusReply<QDBusObjectPath> collection = secrets.call("ReadAlias", "default");
  return collection.isValid() && collection.value().path() != "/";
}

// Nothing reads as absent where nothing could be kept yet, nothing is
// written, and nobody is asked; making the keyring is the prompt's to do.
TEST(NewKeyring, ReadsAndWritesSayThereIsNoKeyringAndOnlyUnlockAsksToMakeOne) {
  ASSERT_EQ(SecretServiceStore::isRunning(kPatient), SecretServiceStore::Presence::Running);
  ASSERT_FALSE(keyringExists());
  SecretServiceStore store(kService, kPatient);
  const SecretRead r = store.read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kNoKeyring);
  EXPECT_EQ(store.write("key", kHost), keystore::kNoKeyring);
  EXPECT_TRUE(test::shownKeyringPrompt().isEmpty());
  EXPECT_FALSE(keyringExists());

  // Dismissed: still none.
  auto dismissed = std::async(std::launch::async, [&] { return store.unlock(); });
  ASSERT_TRUE(test::answerKeyringPrompt({}));
  EXPECT_EQ(dismissed.get(), UnlockOutcome::Dismissed);
  EXPECT_FALSE(keyringExists());
  EXPECT_EQ(store.read(kHost).error().status, keystore::kNoKeyring);

  auto made = std::async(std::launch::async, [&] { return store.unlock(); });
  ASSERT_TRUE(test::answerNewKeyringPrompt("test"));
  EXPECT_EQ(made.get(), UnlockOutcome::Unlocked);
  EXPECT_TRUE(keyringExists());
  EXPECT_TRUE(store.read(kHost).isNone());
  EXPECT_EQ(store.write("key", kHost), 0);
  EXPECT_EQ(lookUpWithSecretTool(kHost), "key");
}

KeychainStoreOptions keychainOptions(const QTemporaryDir& tmp) {
  KeychainStoreOptions options;
  options.service = kService;
  options.directory = tmp.path() + "/secrets";
  options.timeout = kPatient;
  options.secretServiceRunning = [] { return SecretServiceStore::isRunning(kPatient); };
  return options;
}

// The first start on a new account: the key store waits for the keyring to
// be made (its own prompt), holds what is written meanwhile, and stores it
// once the keyring is there.
TEST(NewKeyring, AWriteHeldWhileTheKeyringIsMadeIsStoredOnceItIs) {
  QTemporaryDir tmp;
  KeyVault vault(std::make_unique<KeychainStore>(keychainOptions(tmp)), {kHost, kList});
  ASSERT_TRUE(
      waitUntil([&] { return vault.state() == KeyStoreState::NoKeyring && vault.prompting(); }, 30000));
  ASSERT_FALSE(test::keyringPromptWindow().isEmpty());
  EXPECT_EQ(vault.items().read(kHost).error().status, keystore::kNoKeyring);
  vault.items().write("held", kList);
  EXPECT_FALSE(vault.isStored(kList));

  ASSERT_TRUE(test::answerNewKeyringPrompt("test"));
  ASSERT_TRUE(waitUntil([&] { return vault.state() == KeyStoreState::Ready; }, 30000));
  ASSERT_TRUE(waitUntil([&] { return vault.isStored(kList); }, 30000));
  EXPECT_EQ(lookUpWithSecretTool(kList), "held");
  EXPECT_TRUE(vault.items().read(kHost).isNone());
  EXPECT_EQ(vault.place(), KeyPlace::Keyring);
}

// Keys that must be there after an automatic login go to the program's own
// files at once: no keyring needs to be made first.
TEST(NewKeyring, KeysGoToFilesAtOnceWhileTheKeyringIsNotMade) {
  QTemporaryDir tmp;
  const KeychainStoreOptions options = keychainOptions(tmp);
  KeyVault vault(std::make_unique<KeychainStore>(options), {kHost, kList});
  ASSERT_TRUE(
      waitUntil([&] { return vault.state() == KeyStoreState::NoKeyring && vault.prompting(); }, 30000));
  ASSERT_FALSE(test::keyringPromptWindow().isEmpty());
  vault.items().write("held", kList);

  std::optional<bool> moved;
  QString why;
  vault.moveToFiles([&](bool m, const QString& w) {
    moved = m;
    why = w;
  });
  ASSERT_TRUE(waitUntil([&] { return moved.has_value(); }, 30000));
  EXPECT_TRUE(*moved) << why.toStdString();
  ASSERT_TRUE(
      waitUntil([&] { return vault.state() == KeyStoreState::Ready && vault.isStored(kList); }, 30000));
  EXPECT_EQ(vault.place(), KeyPlace::Files);
  EXPECT_EQ(FileSecretStore(options.directory).read(kList).data(), "held");
  EXPECT_TRUE(vault.items().read(kHost).isNone());
  EXPECT_TRUE(waitUntil([] { return test::shownKeyringPrompt().isEmpty(); }));
  EXPECT_FALSE(keyringExists());
}

}  // namespace
}  // namespace qm
