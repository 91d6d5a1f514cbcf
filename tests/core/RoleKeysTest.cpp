// One role's keys taken from the key store as both services take them: when
// the identity is taken, when it is not yet, and when a temporary one stands
// in for it; then the same over a key vault on the vault's own schedule, as
// the program runs them.
#include "core/RoleKeys.h"

#include "core/KeyVault.h"
#include "core/Log.h"
#include "support/LentKeyStore.h"
#include "support/TestWorkQueue.h"
#include "support/VirtualTime.h"

#include <QSet>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;
const QString kHostAccount = "identity.v2.host";
const QString kFallbackLine = "keychain unavailable, using a temporary identity";

// The key store's state as the test sets it; what it reports as stored too.
class SetStatus final : public KeyStoreStatus {
 public:
  KeyStoreState state() const override { return state_; }
  bool prompting() const override { return false; }
  KeyPlace place() const override { return KeyPlace::Keyring; }
  bool isStored(const QString& account) const override { return !unstored.contains(account); }
  void unlock() override {}
  void moveToFiles(std::function<void(bool, const QString&)>) override {}

  void set(KeyStoreState state) {
    state_ = state;
    emit changed();
  }

  QSet<QString> unstored;

 private:
  KeyStoreState state_ = KeyStoreState::Loading;
};

// What the service hears, in order.
struct Heard {
  QStringList events;
  std::function<void()> items() {
    return [this] { events.append("items"); };
  }
  std::function<void()> identity() {
    return [this] { events.append("identity"); };
  }
};

QByteArray storedKey() {
  return QByteArray(32, '\7');
}

// Loading, locked or without a keyring, the key may still come: nothing
// stands in for it, and it is taken as soon as the store has it.
TEST(RoleKeys, TheStoredIdentityIsTakenOnceTheStoreHasIt) {
  for (KeyStoreState waiting : {KeyStoreState::Loading, KeyStoreState::Locked, KeyStoreState::NoKeyring,
                                KeyStoreState::KeyringAtNextLogin}) {
    SCOPED_TRACE(int(waiting));
    MemoryStore store({{kHostAccount, storedKey()}}, 1000);
    SetStatus status;
    status.set(waiting);
    log::TestSink logs;
    Heard heard;
    RoleKeys keys(Role::Host, store, &status);
    keys.start(heard.items(), heard.identity());
    EXPECT_FALSE(keys.identity());
    EXPECT_EQ(heard.events, QStringList{"items"});

    store.failNextReads = 0;
    status.set(KeyStoreState::Ready);
    ASSERT_TRUE(keys.identity());
    EXPECT_EQ(keys.identity()->publicKey(), DeviceIdentity::fromPrivateKey(storedKey())->publicKey());
    // The list first: whoever learns of the identity finds the list with it.
    EXPECT_EQ(heard.events, (QStringList{"items", "items", "identity"}));

    // Fixed from then on; later changes are the list's alone.
    status.set(KeyStoreState::Ready);
    EXPECT_EQ(heard.events, (QStringList{"items", "items", "identity", "items"}));
    EXPECT_EQ(store.writes, 0);
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_EQ(keys.status(), &status);
  }
}

// A new key the next start would not find would make this device a
// stranger to its paired devices: it is used once the store has it.
TEST(RoleKeys, ANewKeyIsUsedOnlyOnceItIsStored) {
  MemoryStore store;
  SetStatus status;
  status.unstored.insert(kHostAccount);
  status.set(KeyStoreState::Ready);
  Heard heard;
  RoleKeys keys(Role::Host, store, &status);
  keys.start(heard.items(), heard.identity());
  EXPECT_FALSE(keys.identity());
  ASSERT_TRUE(store.items.contains(kHostAccount));
  EXPECT_EQ(store.writes, 1);

  status.unstored.clear();
  status.set(KeyStoreState::Ready);
  ASSERT_TRUE(keys.identity());
  EXPECT_EQ(keys.identity()->publicKey(),
            DeviceIdentity::fromPrivateKey(store.items[kHostAccount])->publicKey());
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(heard.events, (QStringList{"items", "items", "identity"}));
}

// A store that failed for good, or an item that holds no usable key: the
// role runs with a key that is never stored, and what is stored stays.
TEST(RoleKeys, WithoutAUsableStoredKeyATemporaryIdentityStandsIn) {
  struct Case {
    const char* name;
    QHash<QString, QByteArray> items;
    int failingReads;
    std::optional<KeyStoreState> state;  // none: a store that answers for good
  };
  const Case cases[] = {
      {"store failed for good", {{kHostAccount, storedKey()}}, 1000, KeyStoreState::Failed},
      {"item of the wrong size", {{kHostAccount, QByteArray(31, '\7')}}, 0, KeyStoreState::Ready},
      {"store in memory failing", {{kHostAccount, storedKey()}}, 1000, std::nullopt},
      {"store in memory, wrong size", {{kHostAccount, QByteArray(33, '\7')}}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store(c.items, c.failingReads);
    SetStatus status;
    if (c.state) status.set(*c.state);
    log::TestSink logs;
    Heard heard;
    RoleKeys keys(Role::Host, store, c.state ? &status : nullptr);
    keys.start(heard.items(), heard.identity());
    ASSERT_TRUE(keys.identity());
    EXPECT_TRUE(DeviceIdentity::verify(keys.identity()->sign("x"), "x", keys.identity()->publicKey()));
    EXPECT_NE(keys.identity()->publicKey(), DeviceIdentity::fromPrivateKey(storedKey())->publicKey());
    EXPECT_EQ(heard.events, (QStringList{"items", "identity"}));
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.items, c.items);
    EXPECT_EQ(logs.lines(log::Category::Rtc), std::vector<QString>{kFallbackLine});
  }
}

// --- The program's path: RoleKeys over a key vault ----------------------------

// A store in the test's hands: its first `failures` reads fail with
// `status` (by default as a store that does not answer), as do all reads
// before `answersFrom`; it notes when each read came, in the test's time.
class TimedStore final : public SecretStore {
 public:
  TimedStore(test::VirtualTime& time, QHash<QString, QByteArray> items = {}, int failures = 0,
             qint32 status = keystore::kNotAvailable)
      : items(std::move(items)), failures(failures), status(status), time_(time) {}
  SecretRead read(const QString& account) override {
    readTimes.push_back(time_.monotonic());
    if (failures > 0 || time_.monotonic() < answersFrom) {
      if (failures > 0) --failures;
      return SecretRead::failure(status);
    }
    const auto it = items.constFind(account);
    return it == items.constEnd() ? SecretRead::none() : SecretRead::bytes(*it);
  }
  qint32 write(const QByteArray& data, const QString& account) override {
    ++writes;
    items.insert(account, data);
    return 0;
  }
  int reads() const { return int(readTimes.size()); }
  // The pauses between reads.
  std::vector<Duration> pauses() const {
    std::vector<Duration> out;
    for (size_t i = 1; i < readTimes.size(); ++i) out.push_back(readTimes[i] - readTimes[i - 1]);
    return out;
  }

  QHash<QString, QByteArray> items;
  int failures;
  qint32 status;
  Duration answersFrom{0};
  int writes = 0;
  std::vector<Duration> readTimes;

 private:
  test::VirtualTime& time_;
};

// A role's keys as the program takes them: RoleKeys over a key vault on the
// store, with the vault's own schedule; its worker runs on the test's thread
// in the test's time.
class ProgramKeys {
 public:
  // `known` runs when the identity comes.
  ProgramKeys(Role role, SecretStore& store, test::VirtualTime& time, std::function<void()> known = {})
      : time_(time) {
    auto queue = std::make_shared<test::TestWorkQueue>(time);
    queue_ = queue.get();
    KeyVault::Options options;
    // The vault's alone: what it posted and never ran goes with it.
    options.queue = std::move(queue);
    vault_ = std::make_unique<KeyVault>(std::make_unique<test::LentKeyStore>(store),
                                        QStringList{DeviceIdentity::accountName(role)}, options);
    // The role asks once the vault has answered the first time, so that the
    // store's reads follow the schedule alone: a role that asks sooner has
    // the vault read its account once more at the start.
    test::settle([&] { return queue_->pending() > 0; });
    keys_.emplace(role, vault_->items(), vault_.get());
    keys_->start({}, [this, known = std::move(known)] {
      knownAt = time_.monotonic();
      if (known) known();
    });
  }

  // Lets time pass until the identity is known, or nothing is left to
  // happen; at most a minute of the test's time.
  const std::optional<DeviceIdentity>& identity() {
    for (Duration passed{0}; passed <= 60s; passed += 50ms) {
      test::settle([&] { return queue_->pending() > 0; });
      if (keys_->identity() || time_.pending() == 0) break;
      time_.advance(50ms);
    }
    return keys_->identity();
  }

  // When the identity came, in the test's time.
  std::optional<Duration> knownAt;

 private:
  test::VirtualTime& time_;
  test::TestWorkQueue* queue_;  // the vault's
  std::unique_ptr<KeyVault> vault_;
  std::optional<RoleKeys> keys_;  // over the vault: gone first
};

TEST(RoleKeysFromTheVault, FirstLoadStoresANewKeyThatLaterLoadsReturn) {
  test::VirtualTime time;
  TimedStore store(time);
  log::TestSink logs;
  const std::optional<DeviceIdentity> first = ProgramKeys(Role::Host, store, time).identity();
  ASSERT_TRUE(first);
  ASSERT_TRUE(store.items.contains(kHostAccount));
  EXPECT_EQ(store.items.size(), 1);
  EXPECT_EQ(DeviceIdentity::fromPrivateKey(store.items[kHostAccount])->publicKey(), first->publicKey());

  ProgramKeys later(Role::Host, store, time);
  const std::optional<DeviceIdentity> again = later.identity();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deviceID(), first->deviceID());
  EXPECT_EQ(store.writes, 1);
  // Taken at once: no pause on the way.
  EXPECT_EQ(later.knownAt, Duration{0});
  EXPECT_EQ(time.monotonic(), Duration{0});
  EXPECT_TRUE(logs.entries().empty());

  // The other role has a key of its own.
  const std::optional<DeviceIdentity> viewer = ProgramKeys(Role::Viewer, store, time).identity();
  ASSERT_TRUE(viewer);
  EXPECT_NE(viewer->deviceID(), first->deviceID());
  EXPECT_TRUE(store.items.contains("identity.v2.viewer"));
}

// A store that does not answer is read again after 0.2 s five times, then
// every second, and from the twentieth failed read on every two seconds for
// as long as it does not answer (a keyring daemon still starting at login):
// the role takes its stored key whenever it comes, and no other meanwhile.
TEST(RoleKeysFromTheVault, RetriesAStoreThatDoesNotAnswerUntilItGivesTheStoredKey) {
  struct Case {
    const char* name;
    int failures;
    Duration answersFrom;
    int reads;
    double waitedSeconds;
  };
  const Case cases[] = {
      {"answers at once", 0, 0s, 1, 0.0},
      {"at the fourth read", 3, 0s, 4, 0.6},
      {"at the sixth", 5, 0s, 6, 1.0},
      {"after the first long pause", 6, 0s, 7, 2.0},
      {"at the twentieth", 19, 0s, 20, 15.0},
      {"at the first read past where it was given up", 20, 0s, 21, 17.0},
      // 15 s to the twentieth read, then every 2 s: 45 s is the 35th read.
      {"45 s after the start", 0, 45s, 35, 45.0},
  };
  const QByteArray storedKey(32, '\7');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::VirtualTime time;
    TimedStore store(time, {{kHostAccount, storedKey}}, c.failures);
    store.answersFrom = c.answersFrom;
    log::TestSink logs;
    int reads = 0;
    std::vector<Duration> pauses;
    ProgramKeys keys(Role::Host, store, time, [&] {
      reads = store.reads();
      pauses = store.pauses();
    });
    const std::optional<DeviceIdentity> id = keys.identity();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->publicKey(), DeviceIdentity::fromPrivateKey(storedKey)->publicKey());
    EXPECT_EQ(reads, c.reads);
    ASSERT_TRUE(keys.knownAt);
    EXPECT_NEAR(toSeconds(*keys.knownAt), c.waitedSeconds, 1e-9);
    ASSERT_EQ(int(pauses.size()), c.reads - 1);
    for (size_t i = 0; i < pauses.size(); ++i)
      EXPECT_EQ(pauses[i], i < 5 ? 200ms : i < 19 ? 1000ms : 2000ms) << i;
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.items[kHostAccount], storedKey);
    EXPECT_EQ(logs.count(log::Category::Rtc, kFallbackLine), 0);
    const std::vector<QString> said =
        c.reads > 20
            ? std::vector<QString>{"key store: the key store does not answer yet; looking again every 2 s",
                                   "key store: the key store answers"}
            : std::vector<QString>{};
    EXPECT_EQ(logs.lines(log::Category::Rtc), said);
  }
}

// A store that never answers gives no identity at all: none to sign in
// with, and none that paired devices would not know.
TEST(RoleKeysFromTheVault, AStoreThatNeverAnswersGivesNoIdentity) {
  test::VirtualTime time;
  TimedStore store(time, {{kHostAccount, QByteArray(32, '\7')}}, 1'000'000);
  log::TestSink logs;
  ProgramKeys keys(Role::Host, store, time);
  EXPECT_FALSE(keys.identity());  // a minute of the test's time
  EXPECT_GE(time.monotonic(), 60s);
  EXPECT_GT(store.reads(), 20);
  EXPECT_EQ(store.pauses().back(), 2000ms);
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(logs.count(log::Category::Rtc, kFallbackLine), 0);
}

// A store that keeps failing otherwise (an item with the wrong owner) is
// given up after its twentieth failed read: the role runs with a key that
// is never stored.
TEST(RoleKeysFromTheVault, AStoreThatKeepsFailingIsGivenUpForATemporaryKey) {
  test::VirtualTime time;
  TimedStore store(time, {{kHostAccount, QByteArray(32, '\7')}}, 1000, -EACCES);
  log::TestSink logs;
  int reads = 0;
  ProgramKeys keys(Role::Host, store, time, [&] { reads = store.reads(); });
  const std::optional<DeviceIdentity> id = keys.identity();
  ASSERT_TRUE(id);
  EXPECT_NE(id->publicKey(), DeviceIdentity::fromPrivateKey(QByteArray(32, '\7'))->publicKey());
  EXPECT_EQ(reads, 20);
  ASSERT_TRUE(keys.knownAt);
  EXPECT_NEAR(toSeconds(*keys.knownAt), 15.0, 1e-9);
  EXPECT_EQ(logs.lines(log::Category::Rtc),
            (std::vector<QString>{"key store: gave up reading the keys (status -13)", kFallbackLine}));
}

TEST(RoleKeysFromTheVault, TemporaryIdentityIsWorkingAndNotStored) {
  test::VirtualTime time;
  TimedStore store(time, {}, 1000, -EIO);
  const std::optional<DeviceIdentity> id = ProgramKeys(Role::Viewer, store, time).identity();
  ASSERT_TRUE(id);
  EXPECT_TRUE(DeviceIdentity::verify(id->sign("x"), "x", id->publicKey()));
  EXPECT_TRUE(store.items.isEmpty());
  EXPECT_EQ(store.writes, 0);
}

// The store answered, with bytes that are no key: nothing to wait for, and
// nothing is written over them.
TEST(RoleKeysFromTheVault, AnItemOfTheWrongSizeIsKeptWhileATemporaryKeyStandsIn) {
  for (int size : {31, 33, 0}) {
    SCOPED_TRACE(size);
    const QByteArray bad(size, '\x42');
    test::VirtualTime time;
    TimedStore store(time, {{kHostAccount, bad}});
    log::TestSink logs;
    ProgramKeys keys(Role::Host, store, time);
    ASSERT_TRUE(keys.identity());
    EXPECT_EQ(keys.knownAt, Duration{0});
    EXPECT_EQ(store.reads(), 1);
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.items[kHostAccount], bad);
    EXPECT_EQ(logs.count(log::Category::Rtc, kFallbackLine), 1);
  }
}

}  // namespace
}  // namespace qm
