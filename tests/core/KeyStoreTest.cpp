// The file key store, the choice of backend and the Secret Service store's
// time bound. Runs without a session bus unless a case starts its own.
#include "core/DeviceIdentity.h"
#include "core/KeyVault.h"
#include "core/Log.h"
#include "platform/secret/FileSecretStore.h"
#include "platform/secret/KeychainStore.h"
#include "platform/secret/SecretServiceStore.h"
#include "support/QtPrinters.h"
#include "support/TakeIdentity.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace qm {

void PrintTo(SecretServiceStore::Presence presence, std::ostream* os) {
  using Presence = SecretServiceStore::Presence;
  *os << (presence == Presence::Running      ? "running"
          : presence == Presence::Startable  ? "startable"
          : presence == Presence::NotRunning ? "not running"
                                             : "not known");
}

namespace {

using Role = DeviceIdentity::Role;
const QString kHost = "identity.v2.host";

QByteArray fileContent(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void putFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(data);
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

class FileStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString dir = tmp.path() + "/data/org.example.App/secrets";
};

TEST_F(FileStoreTest, AbsentItemIsNoneAndWrittenItemsReadBack) {
  FileSecretStore store(dir);
  EXPECT_TRUE(store.read(kHost).isNone());  // not even the directory exists
  store.write("first", kHost);
  EXPECT_EQ(store.read(kHost).data(), "first");
  store.write("second", kHost);
  EXPECT_EQ(store.read(kHost).data(), "second");

  const QByteArray binary("\0\xff\x01\n\0", 5);
  store.write(binary, "paired.v2.hosts");
  EXPECT_EQ(store.read("paired.v2.hosts").data(), binary);
  // An empty item exists: it is bytes, not none.
  store.write(QByteArray(), "empty");
  const SecretRead empty = store.read("empty");
  EXPECT_TRUE(empty.hasBytes());
  EXPECT_TRUE(empty.data().isEmpty());
  EXPECT_TRUE(store.read("identity.v2.viewer").isNone());
  EXPECT_EQ(store.read(kHost).data(), "second");
}

TEST_F(FileStoreTest, AnItemThatCannotBeReadIsAFailureNeverNone) {
  struct Case {
    const char* what;
    std::function<void(const QString& path)> prepare;
    FileSecretStore::FaultInjector faults;
    int errnoValue;
  };
  const Case cases[] = {
      {"directory in the item's place", [](const QString& p) { QDir().mkpath(p); }, {}, EISDIR},
      {"FIFO in the item's place",
       [](const QString& p) {
         QDir().mkpath(QFileInfo(p).path());
         ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0);
       },
       {},
       EINVAL},
      {"symbolic link in the item's place",
       [](const QString& p) {
         putFile(p + ".target", QByteArray(32, 'k'));
         ASSERT_TRUE(QFile::link(p + ".target", p));
       },
       {},
       ELOOP},
      {"file in the directory's place",
       [](const QString& p) { putFile(QFileInfo(p).path(), "x"); },
       {},
       ENOTDIR},
      // Tests run as root, for whom mode 000 does not stop reading.
      {"no permission", [](const QString& p) { putFile(p, QByteArray(32, 'k')); },
       [](const char* step) { return std::strcmp(step, "open") == 0 ? EACCES : 0; }, EACCES},
      {"I/O error", [](const QString& p) { putFile(p, QByteArray(32, 'k')); },
       [](const char* step) { return std::strcmp(step, "read") == 0 ? EIO : 0; }, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir caseDir;
    const QString d = caseDir.path() + "/secrets";
    FileSecretStore store(d, c.faults);
    const QString path = store.pathFor(kHost);
    c.prepare(path);
    const SecretRead r = store.read(kHost);
    ASSERT_TRUE(r.isFailure());
    EXPECT_EQ(r.error().status, -c.errnoValue);

    // The identity load never replaces what it could not read.
    log::TestSink logs;
    test::takeIdentity(Role::Host, store);
    EXPECT_EQ(logs.count(log::Category::Rtc, "keychain unavailable, using a temporary identity"), 1);
    EXPECT_EQ(logs.entries().size(), 1u);
  }
}

TEST_F(FileStoreTest, DirectoryInTheItemsPlaceSurvivesTheLoad) {
  FileSecretStore store(dir);
  const QString path = store.pathFor(kHost);
  QDir().mkpath(path);
  putFile(path + "/keep", "x");
  test::takeIdentity(Role::Host, store);
  EXPECT_EQ(fileContent(path + "/keep"), "x");
}

TEST_F(FileStoreTest, ItemOfWrongSizeFailsTheLoadAndStays) {
  FileSecretStore store(dir);
  for (int size : {31, 33}) {
    const QByteArray bad(size, 'k');
    putFile(store.pathFor(kHost), bad);
    const auto result = DeviceIdentity::load(Role::Host, store);
    ASSERT_TRUE(std::holds_alternative<DeviceIdentity::LoadError>(result));
    EXPECT_EQ(std::get<DeviceIdentity::LoadError>(result).status, keystore::kDecode);
    EXPECT_EQ(fileContent(store.pathFor(kHost)), bad);
  }
}

TEST_F(FileStoreTest, IdentityPersistsAcrossStoresAndRuns) {
  const DeviceIdentity first = test::takeIdentity(Role::Host, *std::make_unique<FileSecretStore>(dir));
  FileSecretStore again(dir);
  EXPECT_EQ(test::takeIdentity(Role::Host, again).deviceID(), first.deviceID());
  EXPECT_EQ(fileContent(again.pathFor(kHost)).size(), 32);
}

TEST_F(FileStoreTest, FailedWriteKeepsTheOldItemWholeAndLogsWithoutTheBytes) {
  for (const char* failing : {"mkdir", "create", "write", "fsync", "rename"}) {
    SCOPED_TRACE(failing);
    QTemporaryDir caseDir;
    const QString d = caseDir.path() + "/secrets";
    FileSecretStore good(d);
    good.write("old-content", kHost);
    FileSecretStore store(d,
                          [failing](const char* step) { return std::strcmp(step, failing) == 0 ? EIO : 0; });
    log::TestSink logs;
    EXPECT_EQ(store.write("NEW-SECRET-BYTES", kHost), -EIO);

    EXPECT_EQ(good.read(kHost).data(), "old-content");
    EXPECT_EQ(QDir(d).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{kHost});
    const auto lines = logs.lines(log::Category::Rtc);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].contains("\"identity.v2.host\"")) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains("NEW-SECRET")) << lines[0].toStdString();
  }
}

// The item is in place, but nothing says it outlives a crash: not done.
TEST_F(FileStoreTest, AWriteWhoseDirectoryDoesNotSyncFails) {
  FileSecretStore store(dir, [](const char* step) { return std::strcmp(step, "fsyncdir") == 0 ? EIO : 0; });
  log::TestSink logs;
  EXPECT_EQ(store.write("k", kHost), -EIO);
  EXPECT_EQ(logs.lines(log::Category::Rtc).size(), 1u);
}

TEST_F(FileStoreTest, DirectoryAndFilesArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  FileSecretStore store(dir);
  store.write("k", kHost);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(QFileInfo(dir).path()), 0700u);  // a level it created
  EXPECT_EQ(modeOf(store.pathFor(kHost)), 0600u);

  // A directory that someone made too open is closed on the next write.
  ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
  store.write("k2", kHost);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(store.pathFor(kHost)), 0600u);
  ::umask(old);
}

TEST_F(FileStoreTest, AccountNamesCannotLeaveTheDirectory) {
  FileSecretStore store(dir);
  const QStringList accounts = {
      "../escape", "/etc/passwd", "", ".hidden", "a/b", "..", QString::fromUtf8("\xc3\xbc")};
  for (const QString& a : accounts) store.write(a.toUtf8() + "!", a);
  for (const QString& a : accounts) EXPECT_EQ(store.read(a).data(), a.toUtf8() + "!") << a.toStdString();
  EXPECT_EQ(QDir(QFileInfo(dir).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList{"secrets"});
  QStringList listed = *store.accounts();
  listed.sort();
  QStringList expected = accounts;
  expected.sort();
  EXPECT_EQ(listed, expected);
}

// A write killed between its temporary file and the rename leaves that file
// with the item's bytes (a private key): whatever the store is first used
// for, it goes, and every item stays.
TEST_F(FileStoreTest, WhatAnInterruptedWriteLeftIsRemovedAtTheFirstUse) {
  const std::pair<const char*, std::function<void(FileSecretStore&)>> uses[] = {
      {"read", [](FileSecretStore& s) { s.read(kHost); }},
      {"write", [](FileSecretStore& s) { s.write("[]", "paired.v2.viewers"); }},
      {"list", [](FileSecretStore& s) { s.accounts(); }},
  };
  for (const auto& [use, first] : uses) {
    SCOPED_TRACE(use);
    QTemporaryDir caseDir;
    const QString d = caseDir.path() + "/secrets";
    const auto entries = [&d] {
      QStringList names = QDir(d).entryList(QDir::Files | QDir::Hidden);
      names.sort();
      return names;
    };
    // An item whose name could pass for a temporary file's, and what two
    // writes left as mkostemp names their files.
    FileSecretStore earlier(d);
    earlier.write(QByteArray(32, 'k'), kHost);
    earlier.write("x", ".x.tmp-abcdef");
    const QStringList items{"%2Ex.tmp-abcdef", kHost};
    const QStringList left{".identity.v2.host.tmp-a8ZqP2", ".paired.v2.viewers.tmp-000000"};
    for (const QString& name : left) putFile(d + "/" + name, QByteArray(32, 'n'));
    QStringList before = items + left;
    before.sort();
    ASSERT_EQ(entries(), before);

    log::TestSink logs;
    FileSecretStore store(d);
    first(store);
    QStringList after = items;
    if (QString(use) == "write") after.append("paired.v2.viewers");
    after.sort();
    EXPECT_EQ(entries(), after);
    EXPECT_EQ(store.read(kHost).data(), QByteArray(32, 'k'));
    EXPECT_EQ(logs.count(log::Category::Rtc,
                         "key store: removed 2 temporary files that an interrupted write left in " + d),
              1);
  }
}

// However often a held write is tried (every second or so while a store
// fails), the log says once that it is held, with the store's own reason,
// and once that it was saved or, at the end, that it was not.
TEST_F(FileStoreTest, AHeldWriteIsSaidOnceAsItIsHeldAndOnceAsItEnds) {
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "saved later" : "never saved");
    QTemporaryDir caseDir;
    const QString d = caseDir.path() + "/secrets";
    std::atomic<bool> faulty{false};
    std::atomic<int> tries{0};
    auto store = std::make_unique<FileSecretStore>(d, [&](const char* step) {
      if (std::strcmp(step, "rename") != 0 || !faulty) return 0;
      ++tries;
      return EIO;
    });
    KeyVault::Options options;
    options.shortPause = options.longPause = 1ms;
    auto vault = std::make_unique<KeyVault>(std::move(store), QStringList{kHost}, options);
    ASSERT_TRUE(test::waitUntil([&] { return vault->state() == KeyStoreState::Ready; }));
    const QString list = "paired.v2.viewers";
    log::TestSink logs;
    faulty = true;
    vault->items().write("[]", list);
    ASSERT_TRUE(test::waitUntil([&] { return tries > 5; }));
    if (saved) {
      faulty = false;
      ASSERT_TRUE(test::waitUntil([&] { return vault->isStored(list); }));
    }
    vault.reset();
    EXPECT_EQ(
        logs.lines(log::Category::Rtc),
        (std::vector<QString>{
            "key store: could not save \"paired.v2.viewers\" in " + d + ": Input/output error",
            "key store: could not save 1 item: the key store failed (status -5); kept to be saved later",
            saved ? "key store: the 1 held item is saved"
                  : "key store: \"paired.v2.viewers\" was not saved: the key store failed (status -5)"}));
    EXPECT_EQ(FileSecretStore(d).read(list).isNone(), !saved);
  }
}

// --- Choosing the backend -------------------------------------------------------

using Presence = SecretServiceStore::Presence;

struct Probe {
  int asked = 0;
  bool running = false;
  int late = 0;  // the first questions that get no answer in time
  std::function<Presence()> fn() {
    return [this] {
      if (asked++ < late) return Presence::NotKnown;
      return running ? Presence::Running : Presence::NotRunning;
    };
  }
};

KeychainStoreOptions optionsFor(const QString& dir, Probe& probe) {
  KeychainStoreOptions o;
  o.service = "org.example.App";
  o.directory = dir;
  o.secretServiceRunning = probe.fn();
  return o;
}

TEST_F(FileStoreTest, WithoutASecretServiceTheFilesAreChosenAndKept) {
  Probe probe;
  {
    KeychainStore store(optionsFor(dir, probe));
    EXPECT_EQ(store.backend(), std::nullopt);
    const DeviceIdentity id = test::takeIdentity(Role::Host, store);
    EXPECT_EQ(store.backend(), KeychainStore::Backend::Files);
    EXPECT_EQ(FileSecretStore(dir).read(kHost).data().size(), 32);
    EXPECT_EQ(FileSecretStore(dir).read("keystore.backend").data(), "files");
    EXPECT_EQ(probe.asked, 1);
    // Already where an automatic login can read them: nothing to move.
    EXPECT_EQ(store.place(), KeyPlace::Files);
    QString why;
    EXPECT_TRUE(store.moveToFiles(&why));
    EXPECT_EQ(store.unlock(), UnlockOutcome::Unlocked);
  }
  // A service that appears later changes nothing.
  probe.running = true;
  KeychainStore later(optionsFor(dir, probe));
  EXPECT_TRUE(later.read(kHost).hasBytes());
  EXPECT_EQ(later.backend(), KeychainStore::Backend::Files);
  EXPECT_EQ(probe.asked, 1);
}

TEST_F(FileStoreTest, ItemsAlreadyInFilesStayThereWhenAServiceRuns) {
  FileSecretStore(dir).write(QByteArray(32, 'k'), kHost);
  Probe probe{0, true};
  KeychainStore store(optionsFor(dir, probe));
  EXPECT_EQ(store.read(kHost).data(), QByteArray(32, 'k'));
  EXPECT_EQ(store.backend(), KeychainStore::Backend::Files);
}

TEST_F(FileStoreTest, AnUnreachableRecordedSecretServiceFailsInsteadOfReadingNone) {
  // This process has no session bus: a recorded Secret Service is unreachable.
  FileSecretStore(dir).write("secret-service", "keystore.backend");
  Probe probe{0, false};
  KeychainStore store(optionsFor(dir, probe));
  const SecretRead r = store.read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kNotAvailable);
  EXPECT_EQ(store.backend(), KeychainStore::Backend::SecretService);

  log::TestSink logs;
  test::takeIdentity(Role::Host, store);
  EXPECT_TRUE(FileSecretStore(dir).read(kHost).isNone());  // no identity written anywhere it could be read
  EXPECT_EQ(probe.asked, 0);

  // A service that was chosen on first use but cannot be reached behaves the same.
  QTemporaryDir other;
  Probe running{0, true};
  KeychainStore fresh(optionsFor(other.path() + "/s", running));
  EXPECT_TRUE(fresh.read(kHost).isFailure());
  EXPECT_EQ(fresh.backend(), KeychainStore::Backend::SecretService);
}

// The store's next use chooses the Secret Service (which no bus here
// reaches) when one runs, else the files, and records the choice in `dir`.
void expectTheNextUseSettles(KeychainStore& store, const QString& dir, bool running) {
  const SecretRead again = store.read(kHost);
  if (running)
    EXPECT_EQ(again.error().status, keystore::kNotAvailable);
  else
    EXPECT_TRUE(again.isNone());
  EXPECT_EQ(store.backend(), running ? KeychainStore::Backend::SecretService : KeychainStore::Backend::Files);
  EXPECT_EQ(FileSecretStore(dir).read("keystore.backend").data(), running ? "secret-service" : "files");
}

// A choice that could not be recorded would be made again at the next start,
// perhaps otherwise (the keyring's service not started yet, early at login):
// it is not made, and the next use of the store tries again.
TEST_F(FileStoreTest, AChoiceThatCouldNotBeRecordedIsNotMade) {
  for (const char* failing : {"create", "write", "rename", "fsyncdir"}) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(failing) + (running ? ", a service running" : ", no service"));
      QTemporaryDir caseDir;
      const QString d = caseDir.path() + "/s";
      Probe probe{0, running};
      KeychainStoreOptions options = optionsFor(d, probe);
      bool faulty = true;
      options.fileFaults = [&](const char* step) {
        return faulty && std::strcmp(step, failing) == 0 ? EIO : 0;
      };
      KeychainStore store(options);
      log::TestSink logs;
      const SecretRead r = store.read(kHost);
      ASSERT_TRUE(r.isFailure());
      EXPECT_EQ(r.error().status, -EIO);
      EXPECT_EQ(store.backend(), std::nullopt);
      EXPECT_NE(store.write(QByteArray(32, 'k'), kHost), 0);
      EXPECT_EQ(store.place(), KeyPlace::Unknown);
      // Nothing left that a later start could take for the choice or the store.
      EXPECT_EQ(QDir(d).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());

      faulty = false;
      expectTheNextUseSettles(store, d, running);
      EXPECT_EQ(probe.asked, 4);  // once for each try
    }
  }
}

// A bus that answers late says nothing about the Secret Service: the files
// must not be kept for good beside a keyring that only answered late
// (everything starts at once at login). Nothing is chosen or recorded, the
// use fails as not available (which the vault tries again), and the next
// use asks again.
TEST_F(FileStoreTest, ALateAnswerFromTheBusSettlesNothing) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "then a service running" : "then none");
    QTemporaryDir caseDir;
    const QString d = caseDir.path() + "/s";
    Probe probe{0, running, 2};
    KeychainStore store(optionsFor(d, probe));
    log::TestSink logs;
    const SecretRead r = store.read(kHost);
    ASSERT_TRUE(r.isFailure());
    EXPECT_EQ(r.error().status, keystore::kNotAvailable);
    EXPECT_EQ(store.write(QByteArray(32, 'k'), kHost), keystore::kNotAvailable);
    EXPECT_EQ(store.backend(), std::nullopt);
    EXPECT_EQ(QDir(d).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(logs.count(log::Category::Rtc,
                         "key store: the session bus did not say in time whether a Secret Service runs; "
                         "the choice of where to keep items waits"),
              1);  // once, however often asked

    expectTheNextUseSettles(store, d, running);
    EXPECT_EQ(probe.asked, 3);
  }
}

// A move into files that was stopped on the way (the program killed) left
// copies beside the record that still names the Secret Service: the next
// start removes them, so that no later choice (the record removed) takes
// a part of the items for the store.
TEST_F(FileStoreTest, AMoveStoppedOnTheWayIsNeverTakenForTheStore) {
  FileSecretStore files(dir);
  files.write("secret-service", "keystore.backend");
  files.write(QByteArray(32, 'k'), kHost);  // copied; the list was not yet
  Probe probe;
  {
    log::TestSink logs;
    KeychainStore store(optionsFor(dir, probe));
    EXPECT_EQ(store.read(kHost).error().status, keystore::kNotAvailable);  // no bus here
    EXPECT_EQ(store.backend(), KeychainStore::Backend::SecretService);
    EXPECT_EQ(
        logs.count(log::Category::Rtc, "key store: removed 1 copy that an unfinished move left under " + dir),
        1);
  }
  EXPECT_EQ(*files.accounts(), QStringList{"keystore.backend"});

  // Removing the record lets the next start choose again: no copy is there
  // to pass for the items.
  ASSERT_EQ(files.remove("keystore.backend"), 0);
  KeychainStore again(optionsFor(dir, probe));
  EXPECT_TRUE(again.read(kHost).isNone());
  EXPECT_EQ(again.backend(), KeychainStore::Backend::Files);
  EXPECT_EQ(probe.asked, 1);
}

TEST_F(FileStoreTest, AnUnusableRecordIsAFailure) {
  struct Case {
    const char* what;
    std::function<void(const QString& recordPath)> prepare;
    qint32 status;
  };
  const Case cases[] = {
      {"unknown text", [](const QString& p) { putFile(p, "keyring"); }, keystore::kDecode},
      {"directory", [](const QString& p) { QDir().mkpath(p); }, -EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir caseDir;
    const QString d = caseDir.path() + "/s";
    c.prepare(FileSecretStore(d).pathFor("keystore.backend"));
    Probe probe;
    KeychainStore store(optionsFor(d, probe));
    const SecretRead r = store.read(kHost);
    ASSERT_TRUE(r.isFailure());
    EXPECT_EQ(r.error().status, c.status);
    log::TestSink logs;
    store.write("x", kHost);
    EXPECT_TRUE(FileSecretStore(d).read(kHost).isNone());
    EXPECT_EQ(logs.lines(log::Category::Rtc).size(), 1u);
    EXPECT_EQ(store.backend(), std::nullopt);
  }
}

// --- The Secret Service store without a service ----------------------------------

TEST(SecretServiceStore, WithoutABusEveryReadFails) {
  SecretServiceStore store("org.example.App");
  EXPECT_EQ(SecretServiceStore::isRunning(), Presence::NotRunning);
  const SecretRead r = store.read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kNotAvailable);
  log::TestSink logs;
  store.write("x", kHost);
  EXPECT_EQ(logs.lines(log::Category::Rtc).size(), 1u);
}

// A session bus of the case's own that starts on demand only the services
// described in its folder (services()), none of the machine's; stopped as
// it goes.
class CaseBus {
 public:
  CaseBus() {
    QDir(dir_.path()).mkpath("services");
    QFile config(dir_.filePath("bus.conf"));
    if (!config.open(QIODevice::WriteOnly)) return;
    config.write(
        QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%1</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
            .arg(services())
            .toUtf8());
    config.close();
    process_.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--print-address=1"});
    if (process_.waitForStarted(5000) && process_.waitForReadyRead(10000))
      address_ = process_.readLine().trimmed();
  }
  ~CaseBus() {
    process_.terminate();  // lets the daemon remove its socket file
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }
  CaseBus(const CaseBus&) = delete;
  CaseBus& operator=(const CaseBus&) = delete;

  const QByteArray& address() const { return address_; }
  QString services() const { return dir_.filePath("services"); }
  // A service file for `name`, taken up by the bus before this returns.
  bool offer(const QString& name, const QString& exec) {
    QFile file(services() + "/" + name + ".service");
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(("[D-BUS Service]\nName=" + name + "\nExec=" + exec + "\n").toUtf8());
    file.close();
    return QProcess::execute("dbus-send", {"--bus=" + QString::fromLatin1(address_), "--print-reply",
                                           "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.ReloadConfig"}) == 0;
  }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  QByteArray address_;
};

// A Unix socket at `path` that takes connections (listening) or refuses them
// (bound but not listening); its descriptor.
int unixSocket(const QString& path, bool listening) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray name = QFile::encodeName(path);
  std::memcpy(address.sun_path, name.constData(), std::min(size_t(name.size()), sizeof address.sun_path - 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
  if (listening) EXPECT_EQ(::listen(fd, 8), 0) << errno;
  return fd;
}

// Whether a Secret Service runs, asked of buses the case makes: "not known"
// only where no answer came in time, never where there is none to come. The
// bus's address is set for each question alone, and the connection GLib
// shares for one must not answer the next: the private bus comes last, as
// GLib's worker may hold a connection that worked for a moment after its
// last user let go (the ones that failed have none).
TEST(SecretServiceStore, WhetherOneRunsIsNotKnownOnlyWhenTheBusAnswersLate) {
  QTemporaryDir tmp;
  ::close(unixSocket(tmp.path() + "/refusing", false));
  const int silent = unixSocket(tmp.path() + "/silent", true);  // never accepts, never answers

  CaseBus bus;
  const QByteArray busAddress = bus.address();
  ASSERT_FALSE(busAddress.isEmpty());

  // Answers that come are waited for patiently (a loaded machine); the
  // silent socket's question ends at its own time limit.
  constexpr std::chrono::milliseconds kPatient{15000}, kShort{300};
  struct Case {
    const char* what;
    QByteArray address;
    std::chrono::milliseconds timeout;
    Presence presence;
  };
  const Case cases[] = {
      {"no socket", "unix:path=" + QFile::encodeName(tmp.path()) + "/none", kPatient, Presence::NotRunning},
      {"nobody listening", "unix:path=" + QFile::encodeName(tmp.path()) + "/refusing", kPatient,
       Presence::NotRunning},
      {"a socket that never answers", "unix:path=" + QFile::encodeName(tmp.path()) + "/silent", kShort,
       Presence::NotKnown},
      {"a bus where nobody owns the name", busAddress, kPatient, Presence::NotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qputenv("DBUS_SESSION_BUS_ADDRESS", c.address);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(SecretServiceStore::isRunning(c.timeout), c.presence);
    // Within its time limit, with room for a loaded machine; GLib's own
    // default would be 25 s.
    EXPECT_LT(timer.elapsed(), c.timeout.count() + 5000);
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  ::close(silent);
}

// A Secret Service that the bus starts on its first call (the desktop's
// keyring, started on demand, not yet at login) is there as much as one
// that runs: the first start keeps the items in it, where the files would
// be kept for good.
TEST(SecretServiceStore, OneTheBusWouldStartIsChosenAtTheFirstStart) {
  CaseBus bus;
  ASSERT_FALSE(bus.address().isEmpty());
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  constexpr std::chrono::milliseconds kPatient{15000};
  struct Case {
    const char* what;
    bool offered;
    Presence presence;
    const char* chosen;
  };
  // The service file stays once made: the case without one comes first.
  const Case cases[] = {
      {"nobody owns the name, none to start", false, Presence::NotRunning, "files"},
      {"one the bus would start", true, Presence::Startable, "secret-service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Started, it would end at once without a word: a service that is slow
    // to come.
    if (c.offered) ASSERT_TRUE(bus.offer("org.freedesktop.secrets", "/bin/false"));
    EXPECT_EQ(SecretServiceStore::isRunning(kPatient), c.presence);
    QTemporaryDir tmp;
    KeychainStoreOptions options;
    options.service = "org.example.App";
    options.directory = tmp.path() + "/secrets";
    options.secretServiceRunning = [] { return SecretServiceStore::isRunning(kPatient); };
    KeychainStore store(options);
    store.read(kHost);
    EXPECT_EQ(FileSecretStore(options.directory).read("keystore.backend").data(), c.chosen);
  }
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A service that owns the name but never answers: every call ends at the time
// limit with a failure. The case starts a bus of its own and a silent owner.
TEST(SecretServiceStore, AServiceThatNeverAnswersFailsWithinTheTimeLimit) {
  CaseBus bus;
  const QByteArray address = bus.address();
  ASSERT_FALSE(address.isEmpty());
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);

  QProcess owner;
  owner.start("/usr/bin/python3", {"-c",
                                   "import dbus, time\n"
                                   "b = dbus.SessionBus()\n"
                                   "b.request_name('org.freedesktop.secrets')\n"
                                   "print('owned', flush=True)\n"
                                   "time.sleep(60)\n"});
  ASSERT_TRUE(owner.waitForReadyRead(10000)) << owner.readAllStandardError().toStdString();
  ASSERT_EQ(SecretServiceStore::isRunning(std::chrono::milliseconds(2000)), Presence::Running);

  SecretServiceStore store("org.example.App", std::chrono::milliseconds(300));
  QElapsedTimer timer;
  timer.start();
  const SecretRead r = store.read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kNotAvailable);
  log::TestSink logs;
  store.write("x", kHost);
  ASSERT_EQ(logs.lines(log::Category::Rtc).size(), 1u);
  EXPECT_TRUE(logs.lines(log::Category::Rtc)[0].contains("no answer in time"));
  // Two operations of 0.3 s each; a generous bound that an unbounded call
  // (GLib's default is 25 s per call) would break.
  EXPECT_LT(timer.elapsed(), 5000);

  owner.kill();
  owner.waitForFinished(5000);
}

}  // namespace
}  // namespace qm
