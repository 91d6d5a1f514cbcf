#include "core/DeviceIdentity.h"

#include "Ed25519Vectors.h"
#include "core/Base64.h"
#include "core/Log.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;

// RFC 8032 section 7.1, test 1 (message: empty) and test 2 (message: "r").
const test::Ed25519Vector& kOne = test::kEd25519Vectors[0];
const test::Ed25519Vector& kTwo = test::kEd25519Vectors[1];

DeviceIdentity identityOf(const QByteArray& sk) {
  auto identity = DeviceIdentity::fromPrivateKey(sk);
  EXPECT_TRUE(identity);
  return *identity;
}

TEST(DeviceIdentity, SignsPublishedVectorsAsBase64) {
  const DeviceIdentity one = identityOf(kOne.privateKey);
  EXPECT_EQ(one.publicKey(), kOne.publicKey);
  EXPECT_EQ(one.sign(""), base64::encode(kOne.signature));
  EXPECT_EQ(one.sign("").size(), 88);
  EXPECT_EQ(identityOf(kTwo.privateKey).sign("r"), base64::encode(kTwo.signature));
  EXPECT_TRUE(DeviceIdentity::verify(base64::encode(kOne.signature), "", kOne.publicKey));
}

TEST(DeviceIdentity, VerifiesOnlyTheExactSignatureTextMessageAndKey) {
  const DeviceIdentity id = DeviceIdentity::generate();
  const QString message = QString::fromUtf8("connect\nhost \xc3\xa9\n1700000000000");
  const QString sig = id.sign(message);
  ASSERT_TRUE(DeviceIdentity::verify(sig, message, id.publicKey()));

  QByteArray rawSig = *base64::decode(sig);
  rawSig[10] = char(rawSig[10] ^ 0x01);
  QByteArray otherKey = id.publicKey();
  otherKey[0] = char(otherKey[0] ^ 0x80);
  struct Case {
    const char* what;
    QString sig, message;
    QByteArray key;
  };
  const Case cases[] = {
      {"flipped signature bit", base64::encode(rawSig), message, id.publicKey()},
      {"changed message", sig, message + "1", id.publicKey()},
      {"message without its last character", sig, message.chopped(1), id.publicKey()},
      {"changed key", sig, message, otherKey},
      {"another identity's key", sig, message, DeviceIdentity::generate().publicKey()},
      {"31-byte key", sig, message, id.publicKey().left(31)},
      {"33-byte key", sig, message, id.publicKey() + '\0'},
      {"space in signature", sig.left(40) + " " + sig.mid(40), message, id.publicKey()},
      {"line break in signature", sig.left(76) + "\n" + sig.mid(76), message, id.publicKey()},
      {"trailing line break", sig + "\n", message, id.publicKey()},
      {"unpadded signature", sig.chopped(2), message, id.publicKey()},
      {"64 signature bytes in hex", QString::fromLatin1(rawSig.toHex()), message, id.publicKey()},
      {"empty signature", "", message, id.publicKey()},
      {"signature cut to 48 bytes", base64::encode(base64::decode(sig)->left(48)), message, id.publicKey()},
  };
  for (const Case& c : cases) EXPECT_FALSE(DeviceIdentity::verify(c.sig, c.message, c.key)) << c.what;
}

TEST(DeviceIdentity, DeviceIdIsTheFirstHalfOfTheKeysSha256InLowercaseHex) {
  EXPECT_EQ(DeviceIdentity::deviceID(kOne.publicKey), "21fe31dfa154a261626bf854046fd227");
  const DeviceIdentity id = DeviceIdentity::generate();
  const QString hash =
      QString::fromLatin1(QCryptographicHash::hash(id.publicKey(), QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(id.deviceID(), hash.left(32));
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id.deviceID()).hasMatch());
  EXPECT_EQ(id.publicKeyBase64(), base64::encode(id.publicKey()));
}

TEST(DeviceIdentity, OnlyExactRoleTextsConvert) {
  EXPECT_EQ(DeviceIdentity::roleFromText(u"host"), Role::Host);
  EXPECT_EQ(DeviceIdentity::roleFromText(u"viewer"), Role::Viewer);
  for (const char16_t* text : {u"Host", u"HOST", u"", u" host", u"host ", u"viewers", u"view"})
    EXPECT_EQ(DeviceIdentity::roleFromText(text), std::nullopt);
  EXPECT_EQ(DeviceIdentity::roleText(Role::Host), "host");
  EXPECT_EQ(DeviceIdentity::accountName(Role::Viewer), "identity.v2.viewer");
}

TEST(DeviceIdentity, PrivateKeyMustBe32Bytes) {
  for (int size : {0, 31, 33, 64})
    EXPECT_FALSE(DeviceIdentity::fromPrivateKey(QByteArray(size, '\1'))) << size;
  EXPECT_NE(DeviceIdentity::generate().publicKey(), DeviceIdentity::generate().publicKey());
}

// --- Loading from the key store ----------------------------------------------

struct SleepRecorder {
  std::vector<Duration> pauses;
  DeviceIdentity::Sleep fn() {
    return [this](Duration d) { pauses.push_back(d); };
  }
  double total() const {
    double s = 0;
    for (Duration d : pauses) s += toSeconds(d);
    return s;
  }
};

const QString kHostAccount = "identity.v2.host";
const QString kFallbackLine = "keychain unavailable, using a temporary identity";

TEST(DeviceIdentityLoad, FirstLoadStoresANewKeyThatLaterLoadsReturn) {
  MemoryStore store;
  log::TestSink logs;
  SleepRecorder sleep;
  const DeviceIdentity first = DeviceIdentity::loadWithRetry(Role::Host, store, sleep.fn());
  ASSERT_TRUE(store.items.contains(kHostAccount));
  EXPECT_EQ(store.items.size(), 1);
  EXPECT_EQ(DeviceIdentity::fromPrivateKey(store.items[kHostAccount])->publicKey(), first.publicKey());

  const DeviceIdentity again = DeviceIdentity::loadWithRetry(Role::Host, store, sleep.fn());
  EXPECT_EQ(again.deviceID(), first.deviceID());
  EXPECT_EQ(store.writes, 1);
  EXPECT_TRUE(sleep.pauses.empty());
  EXPECT_TRUE(logs.entries().empty());

  // The other role has a key of its own.
  const DeviceIdentity viewer = DeviceIdentity::loadWithRetry(Role::Viewer, store, sleep.fn());
  EXPECT_NE(viewer.deviceID(), first.deviceID());
  EXPECT_TRUE(store.items.contains("identity.v2.viewer"));
}

TEST(DeviceIdentityLoad, RetriesAFailingStoreOnTheFixedSchedule) {
  struct Case {
    int failures;
    int reads;
    double sleptSeconds;
    bool fallback;
  };
  const Case cases[] = {
      {0, 1, 0.0, false},     //
      {3, 4, 0.6, false},     // succeeds on the fourth attempt
      {5, 6, 1.0, false},     //
      {6, 7, 2.0, false},     // the first long pause
      {19, 20, 15.0, false},  // the last attempt succeeds
      {20, 20, 16.0, true},   // a pause after the twentieth failure too
      {1000, 20, 16.0, true},
  };
  const QByteArray storedKey(32, '\7');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    MemoryStore store({{kHostAccount, storedKey}}, c.failures);
    log::TestSink logs;
    SleepRecorder sleep;
    const DeviceIdentity id = DeviceIdentity::loadWithRetry(Role::Host, store, sleep.fn());
    EXPECT_EQ(store.reads, c.reads);
    EXPECT_NEAR(sleep.total(), c.sleptSeconds, 1e-9);
    EXPECT_EQ(int(sleep.pauses.size()), std::min(c.failures, 20));
    for (size_t i = 0; i < sleep.pauses.size(); ++i) EXPECT_EQ(sleep.pauses[i], i < 5 ? 200ms : 1000ms) << i;
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.items[kHostAccount], storedKey);
    const bool isStored = id.publicKey() == DeviceIdentity::fromPrivateKey(storedKey)->publicKey();
    EXPECT_EQ(isStored, !c.fallback);
    EXPECT_EQ(logs.count(log::Category::Rtc, kFallbackLine), c.fallback ? 1 : 0);
    EXPECT_EQ(logs.entries().size(), c.fallback ? 1u : 0u);
  }
}

TEST(DeviceIdentityLoad, TemporaryIdentityIsWorkingAndNotStored) {
  MemoryStore store({}, 1000);
  SleepRecorder sleep;
  const DeviceIdentity id = DeviceIdentity::loadWithRetry(Role::Viewer, store, sleep.fn());
  EXPECT_TRUE(DeviceIdentity::verify(id.sign("x"), "x", id.publicKey()));
  EXPECT_TRUE(store.items.isEmpty());
  EXPECT_EQ(store.writes, 0);
}

TEST(DeviceIdentityLoad, ItemOfWrongSizeFailsEveryAttemptAndIsKept) {
  for (int size : {31, 33, 0}) {
    SCOPED_TRACE(size);
    const QByteArray bad(size, '\x42');
    MemoryStore store({{kHostAccount, bad}});
    const auto once = DeviceIdentity::load(Role::Host, store);
    ASSERT_TRUE(std::holds_alternative<DeviceIdentity::LoadError>(once));
    EXPECT_EQ(std::get<DeviceIdentity::LoadError>(once),
              DeviceIdentity::LoadError::keychainUnavailable(keystore::kDecode));

    log::TestSink logs;
    SleepRecorder sleep;
    DeviceIdentity::loadWithRetry(Role::Host, store, sleep.fn());
    EXPECT_EQ(store.reads, 21);
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.items[kHostAccount], bad);
    EXPECT_EQ(logs.count(log::Category::Rtc, kFallbackLine), 1);
  }
}

TEST(DeviceIdentityLoad, StoreFailureCarriesTheStoresStatus) {
  MemoryStore store({}, 2);
  for (int i = 0; i < 2; ++i) {
    const auto result = DeviceIdentity::load(Role::Host, store);
    ASSERT_TRUE(std::holds_alternative<DeviceIdentity::LoadError>(result));
    EXPECT_EQ(std::get<DeviceIdentity::LoadError>(result).status, -25308);
  }
  EXPECT_TRUE(std::holds_alternative<DeviceIdentity>(DeviceIdentity::load(Role::Host, store)));
}

TEST(MemoryStore, FailsTheAnnouncedReadsThenAnswers) {
  MemoryStore store({}, 2);
  EXPECT_TRUE(store.read("a").isFailure());
  const SecretRead second = store.read("a");
  ASSERT_TRUE(second.isFailure());
  EXPECT_EQ(second.error(), IdentityLoadError::keychainUnavailable(-25308));
  EXPECT_TRUE(store.read("a").isNone());
  store.write("v", "a");
  store.write("w", "a");
  EXPECT_EQ(store.read("a").data(), "w");
}

}  // namespace
}  // namespace qm
