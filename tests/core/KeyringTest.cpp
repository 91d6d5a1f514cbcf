// The key store against a real Secret Service (gnome-keyring, unlocked with
// the password "test", on a private session bus; its prompts on the test's
// X display).
#include "core/DeviceIdentity.h"
#include "core/KeyVault.h"
#include "core/Log.h"
#include "platform/secret/FileSecretStore.h"
#include "platform/secret/KeychainStore.h"
#include "platform/secret/SecretServiceStore.h"
#include "support/KeyringCollections.h"
#include "support/KeyringPrompt.h"
#include "support/QtPrinters.h"
#include "support/TakeIdentity.h"

#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;
using test::answerKeyringPrompt;
using test::keyringPromptWindow;
using test::shownKeyringPrompt;
using test::waitUntil;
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
  const QString failed = test::lockKeyring();
  ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
}

TEST(Keyring, WritesReadsAndReplacesItemsUnderServiceAndAccount) {
  ASSERT_EQ(SecretServiceStore::isRunning(kPatient), SecretServiceStore::Presence::Running);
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
  const DeviceIdentity stored = test::takeIdentity(Role::Host, store);
  ASSERT_EQ(store.read(kHost).data().size(), 32);
  lockDefaultCollection();

  const SecretRead r = store.read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kInteractionNotAllowed);

  log::TestSink logs;
  const DeviceIdentity temporary = test::takeIdentity(Role::Host, store);
  EXPECT_NE(temporary.deviceID(), stored.deviceID());
  // Nothing was written over the locked item, which is still there.
  EXPECT_EQ(logs.lines(log::Category::Rtc),
            std::vector<QString>{"keychain unavailable, using a temporary identity"});
  EXPECT_TRUE(store.read(kHost).isFailure());
}

const QMap<QString, QString> kHostAttributes{{"service", kService}, {"account", kHost}};

// The user made another keyring the default after the item was stored: the
// item is replaced where it is, and no second copy appears in the new
// default for later reads to find instead.
TEST(Keyring, AnItemInAKeyringThatIsNoLongerTheDefaultIsReplacedWhereItIs) {
  SecretServiceStore store(kService, kPatient);
  ASSERT_EQ(store.write("first", kHost), 0);
  const QStringList stored = test::itemsInKeyrings(kHostAttributes);
  ASSERT_EQ(stored.size(), 1);
  const QString other = test::makeKeyring("Other", "other");
  ASSERT_FALSE(other.isEmpty());
  ASSERT_EQ(test::makeDefaultKeyring(other), "");

  EXPECT_EQ(store.read(kHost).data(), "first");
  EXPECT_EQ(store.write("second", kHost), 0);
  EXPECT_EQ(test::itemsInKeyrings(kHostAttributes), stored);
  EXPECT_EQ(store.read(kHost).data(), "second");
  EXPECT_EQ(lookUpWithSecretTool(kService, kHost), "second");
  // A new item goes to the new default.
  EXPECT_EQ(store.write("list", "paired.v2.viewers"), 0);
  const QStringList list = test::itemsInKeyrings({{"service", kService}, {"account", "paired.v2.viewers"}});
  ASSERT_EQ(list.size(), 1);
  EXPECT_TRUE(list[0].startsWith(other + "/")) << list[0].toStdString();
}

// The session's Secret Service, counting the writes the key vault makes.
class CountedWrites final : public SecretStore {
 public:
  explicit CountedWrites(std::atomic<int>& writes) : writes_(writes) {}
  SecretRead read(const QString& account) override { return store_.read(account); }
  qint32 write(const QByteArray& data, const QString& account) override {
    ++writes_;
    return store_.write(data, account);
  }
  UnlockOutcome unlock() override { return store_.unlock(); }
  void cancelUnlock() override { store_.cancelUnlock(); }
  KeyPlace place() override { return store_.place(); }

 private:
  SecretServiceStore store_{kService, kPatient};
  std::atomic<int>& writes_;
};

// A write held while the keyring stays locked is tried again and again, and
// the log says so once, not at every try: a new item, or one stored before.
TEST(Keyring, AWriteHeldByALockedKeyringIsLoggedOnceHoweverOftenItIsTried) {
  for (const char* before : {"", "stored before"}) {
    SCOPED_TRACE(before);
    if (*before) ASSERT_EQ(SecretServiceStore(kService, kPatient).write(before, kHost), 0);
    lockDefaultCollection();
    std::atomic<int> writes{0};
    KeyVault::Options options;
    options.lockedPoll = 20ms;
    log::TestSink logs;
    KeyVault vault(std::make_unique<CountedWrites>(writes), {}, options);
    ASSERT_TRUE(waitUntil([&] { return vault.state() == KeyStoreState::Ready; }));
    vault.items().write("held", kHost);
    ASSERT_TRUE(answerKeyringPrompt({}));  // dismissed
    ASSERT_TRUE(waitUntil([&] { return writes >= 5; }, 30000));
    EXPECT_EQ(vault.state(), KeyStoreState::Locked);
    ASSERT_EQ(test::unlockKeyringElsewhere("test"), "");
    ASSERT_TRUE(waitUntil([&] { return vault.isStored(kHost); }, 30000));
    EXPECT_EQ(SecretServiceStore(kService, kPatient).read(kHost).data(), "held");
    std::vector<QString> said;
    for (const QString& line : logs.lines(log::Category::Rtc))
      if (line.contains("could not save")) said.push_back(line);
    EXPECT_EQ(said, std::vector<QString>{
                        "key store: could not save 1 item: the keyring is locked; kept to be saved later"});
  }
}

// A key store over the session's Secret Service, its files in `tmp`.
KeychainStoreOptions keychainOptions(const QTemporaryDir& tmp) {
  KeychainStoreOptions options;
  options.service = kService;
  options.directory = tmp.path() + "/secrets";
  options.timeout = kPatient;
  options.secretServiceRunning = [] { return SecretServiceStore::isRunning(kPatient); };
  return options;
}

TEST(Keyring, KeychainStoreSettlesOnTheRunningServiceAndKeepsItemsThere) {
  QTemporaryDir tmp;
  const KeychainStoreOptions options = keychainOptions(tmp);
  KeychainStore store(options);
  const DeviceIdentity id = test::takeIdentity(Role::Viewer, store);
  EXPECT_EQ(store.backend(), KeychainStore::Backend::SecretService);

  const SecretRead inService = SecretServiceStore(kService, kPatient).read("identity.v2.viewer");
  ASSERT_TRUE(inService.hasBytes());
  EXPECT_EQ(DeviceIdentity::fromPrivateKey(inService.data())->deviceID(), id.deviceID());
  // The file directory holds the record of the choice and nothing else.
  EXPECT_EQ(*FileSecretStore(options.directory).accounts(), QStringList{"keystore.backend"});

  KeychainStore again(options);
  EXPECT_EQ(test::takeIdentity(Role::Viewer, again).deviceID(), id.deviceID());
}

// Absent or present, nothing under a locked collection reads as none (a
// caller would then make a new key), and nothing is written into it.
TEST(Keyring, ALockedCollectionAnswersEveryReadAndWriteWithLocked) {
  SecretServiceStore store(kService, kPatient);
  store.write("stored", kHost);
  lockDefaultCollection();
  for (const QString& account : {kHost, QStringLiteral("paired.v2.viewers")}) {
    SCOPED_TRACE(account.toStdString());
    const SecretRead r = store.read(account);
    ASSERT_TRUE(r.isFailure());
    EXPECT_EQ(r.error().status, keystore::kInteractionNotAllowed);
  }
  EXPECT_EQ(store.write("replaced", kHost), keystore::kInteractionNotAllowed);
  EXPECT_TRUE(shownKeyringPrompt().isEmpty());
  // Unlocked, it still holds what it held.
  auto unlocked = std::async(std::launch::async, [&] { return store.unlock(); });
  ASSERT_TRUE(answerKeyringPrompt("test"));
  EXPECT_EQ(unlocked.get(), UnlockOutcome::Unlocked);
  EXPECT_EQ(store.read(kHost).data(), "stored");
}

TEST(Keyring, UnlockShowsTheServicesPromptAndWaitsForTheUsersAnswer) {
  SecretServiceStore store(kService, kPatient);
  store.write("stored", kHost);
  lockDefaultCollection();

  auto dismissed = std::async(std::launch::async, [&] { return store.unlock(); });
  ASSERT_TRUE(answerKeyringPrompt({}));
  EXPECT_EQ(dismissed.get(), UnlockOutcome::Dismissed);
  EXPECT_TRUE(store.read(kHost).isFailure());

  // Ended from another thread (the program quits): the prompt goes away.
  auto cancelled = std::async(std::launch::async, [&] { return store.unlock(); });
  ASSERT_FALSE(keyringPromptWindow().isEmpty());
  store.cancelUnlock();
  EXPECT_EQ(cancelled.get(), UnlockOutcome::Dismissed);
  EXPECT_TRUE(waitUntil([] { return shownKeyringPrompt().isEmpty(); }));
  EXPECT_TRUE(store.read(kHost).isFailure());

  auto unlocked = std::async(std::launch::async, [&] { return store.unlock(); });
  ASSERT_TRUE(answerKeyringPrompt("test"));
  EXPECT_EQ(unlocked.get(), UnlockOutcome::Unlocked);
  EXPECT_EQ(store.read(kHost).data(), "stored");
  // Nothing locked: nothing to ask.
  EXPECT_EQ(store.unlock(), UnlockOutcome::Unlocked);
}

// The keyring opened another way while the program's own prompt waits (the
// desktop's keyring program, a login): the program stops waiting and reads
// its keys without anyone answering its prompt. The prompt is left for the
// user to close, which leaves the keyring open (dismissing it over the bus
// would stop gnome-keyring, which comes back with the keyring locked).
TEST(Keyring, AKeyringOpenedElsewhereEndsTheWaitForThePromptAndTheKeysAreRead) {
  SecretServiceStore(kService, kPatient).write("stored", kHost);
  lockDefaultCollection();
  KeyVault vault(std::make_unique<SecretServiceStore>(kService, kPatient), {kHost});
  ASSERT_TRUE(waitUntil([&] { return vault.state() == KeyStoreState::Locked && vault.prompting(); }));
  ASSERT_FALSE(keyringPromptWindow().isEmpty());

  const QString failed = test::unlockKeyringElsewhere("test");
  ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
  ASSERT_TRUE(waitUntil([&] { return vault.state() == KeyStoreState::Ready; }, 30000));
  EXPECT_FALSE(vault.prompting());
  EXPECT_EQ(vault.items().read(kHost).data(), "stored");

  ASSERT_TRUE(answerKeyringPrompt({}));
  EXPECT_TRUE(waitUntil([] { return shownKeyringPrompt().isEmpty(); }));
  // The same service, still open: the item reads at once.
  EXPECT_EQ(SecretServiceStore(kService, kPatient).read(kHost).data(), "stored");
  EXPECT_TRUE(shownKeyringPrompt().isEmpty());
}

// Moving the keys into files takes out of the keyring exactly what it
// copied and read back: an item of the service that names no account is
// not one of the program's and stays.
TEST(Keyring, MovingKeysIntoFilesDeletesOnlyWhatWasCopied) {
  QTemporaryDir tmp;
  const KeychainStoreOptions options = keychainOptions(tmp);
  QProcess other;
  other.start("secret-tool", {"store", "--label=other", "service", kService, "kind", "other"});
  other.write("not ours");
  other.closeWriteChannel();
  ASSERT_TRUE(other.waitForFinished(10000));
  ASSERT_EQ(other.exitCode(), 0);

  KeychainStore store(options);
  store.write("key", kHost);
  ASSERT_EQ(store.place(), KeyPlace::Keyring);
  QString why;
  ASSERT_TRUE(store.moveToFiles(&why)) << why.toStdString();
  EXPECT_EQ(store.read(kHost).data(), "key");
  EXPECT_EQ(lookUpWithSecretTool(kService, kHost), "");
  QProcess look;
  look.start("secret-tool", {"lookup", "service", kService, "kind", "other"});
  ASSERT_TRUE(look.waitForFinished(10000));
  EXPECT_EQ(look.readAllStandardOutput(), "not ours");
}

// A move that stops on the way, the directory's sync included, keeps every
// item in the keyring and takes its copies out of the directory again: a
// later start finds the record of the keyring there and nothing else.
TEST(Keyring, AMoveThatFailsOnTheWayKeepsTheKeyringsItemsAndLeavesNoCopies) {
  struct Case {
    const char* what;
    const char* step;  // the step of the file store that fails...
    int time;          // ...the time it comes in the move
  };
  const Case cases[] = {
      {"the directory's sync after the first copy", "fsyncdir", 1},
      {"the directory's sync after the second copy", "fsyncdir", 2},
      {"writing the second copy", "write", 2},
      {"the directory's sync after the record", "fsyncdir", 3},
      {"renaming the record into place", "rename", 3},
  };
  const QByteArray list = R"([{"id":"v"}])";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir tmp;
    KeychainStoreOptions options = keychainOptions(tmp);
    bool moving = false;
    int seen = 0;
    bool failed = false;
    options.fileFaults = [&](const char* step) {
      if (!moving || std::strcmp(step, c.step) != 0 || ++seen != c.time) return 0;
      failed = true;
      return EIO;
    };
    KeychainStore store(options);
    ASSERT_EQ(store.write("key", kHost), 0);
    ASSERT_EQ(store.write(list, "paired.v2.viewers"), 0);
    ASSERT_EQ(store.place(), KeyPlace::Keyring);

    moving = true;
    QString why;
    EXPECT_FALSE(store.moveToFiles(&why));
    moving = false;
    EXPECT_TRUE(failed);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(store.place(), KeyPlace::Keyring);
    EXPECT_EQ(lookUpWithSecretTool(kService, kHost), "key");
    EXPECT_EQ(lookUpWithSecretTool(kService, "paired.v2.viewers"), list);
    EXPECT_EQ(QDir(options.directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"keystore.backend"});
    EXPECT_EQ(FileSecretStore(options.directory).read("keystore.backend").data(), "secret-service");
    KeychainStore later(keychainOptions(tmp));
    EXPECT_EQ(later.read(kHost).data(), "key");
    EXPECT_EQ(later.read("paired.v2.viewers").data(), list);
  }
}

// Copies of one item that an earlier store left in two keyrings: the one
// changed last is read, whichever keyring is the default; the next write
// replaces it and deletes the other, and a move into files takes it and
// deletes both.
TEST(Keyring, OfCopiesInTwoKeyringsTheOneChangedLastIsReadThenWrittenOrMovedAlone) {
  const QString login = test::defaultKeyring();
  const QString other = test::makeKeyring("Other", "other");
  ASSERT_FALSE(other.isEmpty());
  struct Case {
    const char* what;
    bool newerInDefault;
    bool move;  // else write
  };
  const Case cases[] = {
      {"the newer in another keyring, written", false, false},
      {"the newer in the default keyring, written", true, false},
      {"the newer in another keyring, moved", false, true},
      {"the newer in the default keyring, moved", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const QString& item : test::itemsInKeyrings(kHostAttributes))
      QDBusInterface("org.freedesktop.secrets", item, "org.freedesktop.Secret.Item").call("Delete");
    const QString olderPath =
        test::storeInKeyring(c.newerInDefault ? other : login, kHostAttributes, "older");
    ASSERT_FALSE(olderPath.isEmpty());
    // Changed in a later second than the older copy.
    ASSERT_TRUE(waitUntil(
        [&] { return quint64(QDateTime::currentSecsSinceEpoch()) > test::itemModified(olderPath); }));
    const QString newerPath =
        test::storeInKeyring(c.newerInDefault ? login : other, kHostAttributes, "newer");
    ASSERT_FALSE(newerPath.isEmpty());
    ASSERT_EQ(test::itemsInKeyrings(kHostAttributes).size(), 2);

    SecretServiceStore store(kService, kPatient);
    EXPECT_EQ(store.read(kHost).data(), "newer");
    if (!c.move) {
      EXPECT_EQ(store.write("latest", kHost), 0);
      EXPECT_EQ(test::itemsInKeyrings(kHostAttributes), QStringList{newerPath});
      EXPECT_EQ(store.read(kHost).data(), "latest");
      continue;
    }
    QTemporaryDir tmp;
    KeychainStore keychain(keychainOptions(tmp));
    ASSERT_EQ(keychain.place(), KeyPlace::Keyring);
    QString why;
    EXPECT_TRUE(keychain.moveToFiles(&why)) << why.toStdString();
    EXPECT_EQ(keychain.read(kHost).data(), "newer");
    EXPECT_EQ(test::itemsInKeyrings(kHostAttributes), QStringList());
  }
}

// The way back after an automatic login: the keys leave the keyring for the
// program's own files, whole, and are read from there from then on.
TEST(Keyring, KeysMoveFromTheKeyringIntoFilesAndStayThere) {
  QTemporaryDir tmp;
  const KeychainStoreOptions options = keychainOptions(tmp);
  const QByteArray list = R"([{"id":"v"}])";
  QString hostID;
  {
    KeychainStore store(options);
    hostID = test::takeIdentity(Role::Host, store).deviceID();
    store.write(list, "paired.v2.viewers");
    ASSERT_EQ(store.place(), KeyPlace::Keyring);

    // Locked, nothing moves and nothing is lost.
    lockDefaultCollection();
    QString why;
    EXPECT_FALSE(store.moveToFiles(&why));
    EXPECT_EQ(why, "the keyring is locked");
    EXPECT_EQ(store.place(), KeyPlace::Keyring);
    EXPECT_EQ(*FileSecretStore(options.directory).accounts(), QStringList{"keystore.backend"});
    auto unlocked = std::async(std::launch::async, [&] { return store.unlock(); });
    ASSERT_TRUE(answerKeyringPrompt("test"));
    ASSERT_EQ(unlocked.get(), UnlockOutcome::Unlocked);

    ASSERT_TRUE(store.moveToFiles(&why)) << why.toStdString();
    EXPECT_EQ(store.place(), KeyPlace::Files);
    EXPECT_EQ(store.read("paired.v2.viewers").data(), list);
  }
  FileSecretStore files(options.directory);
  QStringList accounts = *files.accounts();
  accounts.sort();
  EXPECT_EQ(accounts, (QStringList{"identity.v2.host", "keystore.backend", "paired.v2.viewers"}));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(options.directory).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(files.pathFor("identity.v2.host")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files.read("keystore.backend").data(), "files");
  // Gone from the keyring.
  EXPECT_EQ(lookUpWithSecretTool(kService, kHost), "");
  EXPECT_TRUE(SecretServiceStore(kService, kPatient).read("paired.v2.viewers").isNone());

  // The next start after an automatic login: the keyring locked, and
  // nobody there to unlock it. The keys are read all the same.
  lockDefaultCollection();
  KeychainStore later(options);
  EXPECT_EQ(test::takeIdentity(Role::Host, later).deviceID(), hostID);
  EXPECT_EQ(later.read("paired.v2.viewers").data(), list);
  EXPECT_EQ(later.place(), KeyPlace::Files);
  EXPECT_EQ(later.unlock(), UnlockOutcome::Unlocked);  // files have nothing to unlock
  EXPECT_TRUE(shownKeyringPrompt().isEmpty());
}

}  // namespace
}  // namespace qm
