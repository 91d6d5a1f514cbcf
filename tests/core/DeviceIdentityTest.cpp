/*
 * Checks how DeviceIdentity wraps an Ed25519 key pair: signatures are Base64 text, the device ID
 * comes from the public key, and roles map to fixed texts. Published keys pin exact output, while
 * generated ones serve where only the relation between values matters. The load tests hand it a
 * MemoryStore, set up with items or with a number of reads that fail, and look at the returned
 * variant and, for a bad item, at what the store holds afterwards. The last test covers
 * MemoryStore itself, on which those rest.
 */
#include "core/DeviceIdentity.h"

#include "Ed25519Vectors.h"
#include "core/Base64.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;

// RFC 8032 section 7.1, test 1 (message: empty) and test 2 (message: "r").
const test::Ed25519Vector& kOne = test::kEd25519Vectors[0];
const test::Ed25519Vector& kTwo = test::kEd25519Vectors[1];

// `sk` must be a key that fromPrivateKey accepts, thus 32 bytes: the expectation only records a
// failure, and the dereference follows either way.
DeviceIdentity identityOf(const QByteArray& sk) {
  auto identity = DeviceIdentity::fromPrivateKey(sk);
  EXPECT_TRUE(identity);
  return *identity;
}

TEST(DeviceIdentity, SignsPublishedVectorsAsBase64) {
  const DeviceIdentity one = identityOf(kOne.privateKey);
  EXPECT_EQ(one.publicKey(), kOne.publicKey);
  EXPECT_EQ(one.sign(""), base64::encode(kOne.signature));
  // 64 bytes are 21 groups of three and one byte over, so 22 * 4 = 88 characters, the last two
  // being padding.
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
  // The blank and line-break cases would still give 64 bytes in a decoder that skips such
  // characters, so the text itself must be exact. Hex digits are Base64 characters too: 128 of
  // them decode to 96 bytes. The cut signature is 64 characters long but holds only 48 bytes, so
  // the size that counts is the decoded one.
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
  // The fixed value pins the format; the generated key below is checked against a hash computed
  // separately. 32 hex digits are 16 of the 32 hash bytes.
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
  // Items are stored under this name, so changing it would leave existing keys unfound.
  EXPECT_EQ(DeviceIdentity::accountName(Role::Viewer), "identity.v2.viewer");
}

TEST(DeviceIdentity, PrivateKeyMustBe32Bytes) {
  for (int size : {0, 31, 33, 64})
    EXPECT_FALSE(DeviceIdentity::fromPrivateKey(QByteArray(size, '\1'))) << size;
  EXPECT_NE(DeviceIdentity::generate().publicKey(), DeviceIdentity::generate().publicKey());
}

// --- Loading from the key store ----------------------------------------------

const QString kHostAccount = "identity.v2.host";

// What the services do then is RoleKeys' part (RoleKeysTest.cpp).
TEST(DeviceIdentityLoad, ItemOfWrongSizeFailsTheLoadAndIsKept) {
  // Size 0 is an item that exists but is empty, which must not pass for a missing one.
  for (int size : {31, 33, 0}) {
    SCOPED_TRACE(size);
    const QByteArray bad(size, '\x42');
    MemoryStore store({{kHostAccount, bad}});
    const auto once = DeviceIdentity::load(Role::Host, store);
    ASSERT_TRUE(std::holds_alternative<DeviceIdentity::LoadError>(once));
    EXPECT_EQ(std::get<DeviceIdentity::LoadError>(once),
              DeviceIdentity::LoadError::keychainUnavailable(keystore::kDecode));
    // A new key written here would replace the stored item for good, so the load must report the
    // error and write nothing.
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.items[kHostAccount], bad);
  }
}

TEST(DeviceIdentityLoad, StoreFailureCarriesTheStoresStatus) {
  MemoryStore store({}, 2);
  // One failing read for each load: a load that retried by itself would use up both, and the
  // second round would succeed.
  for (int i = 0; i < 2; ++i) {
    const auto result = DeviceIdentity::load(Role::Host, store);
    ASSERT_TRUE(std::holds_alternative<DeviceIdentity::LoadError>(result));
    EXPECT_EQ(std::get<DeviceIdentity::LoadError>(result).status, -25308);
  }
  // The reads now work and find no item, which yields an identity, not an error.
  EXPECT_TRUE(std::holds_alternative<DeviceIdentity>(DeviceIdentity::load(Role::Host, store)));
}

TEST(MemoryStore, FailsTheAnnouncedReadsThenAnswers) {
  MemoryStore store({}, 2);
  EXPECT_TRUE(store.read("a").isFailure());
  const SecretRead second = store.read("a");
  ASSERT_TRUE(second.isFailure());
  EXPECT_EQ(second.error(), IdentityLoadError::keychainUnavailable(-25308));
  EXPECT_TRUE(store.read("a").isNone());
  // The secret comes first, the account second; a second write replaces the first.
  store.write("v", "a");
  store.write("w", "a");
  EXPECT_EQ(store.read("a").data(), "w");
}

}  // namespace
}  // namespace qm
