// One role's keys taken from the key store as both services take them: when
// the identity is taken, when it is not yet, and when a temporary one stands
// in for it.
#include "core/RoleKeys.h"

#include "core/Log.h"

#include <QSet>

#include <gtest/gtest.h>

#include <functional>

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
  for (KeyStoreState waiting : {KeyStoreState::Loading, KeyStoreState::Locked, KeyStoreState::NoKeyring}) {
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

}  // namespace
}  // namespace qm
