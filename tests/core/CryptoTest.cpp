/*
 * Checks the primitives of qm::crypto through what they return. The usual pattern is a published
 * vector that must come out byte for byte, then the same good input with one part changed or one
 * size off, which must be refused. Refusal shows as false from the yes-or-no functions and as
 * std::nullopt from those that return bytes, so comparing such a result with a plain QByteArray
 * also proves that there is one. Small helpers build the inputs, and the larger tables name each
 * case so that a failure tells which one it was.
 */
#include "core/Crypto.h"

#include "Ed25519Vectors.h"
#include "support/WeakEd25519Keys.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

namespace qm::crypto {
namespace {

// QByteArray::fromHex skips characters that are not hex digits instead of failing, so a typo in a
// vector gives a shorter array and shows up only in the comparison that uses it.
QByteArray hex(const char* text) {
  return QByteArray::fromHex(text);
}

// Bytes that count up by one: range(0xf0, 10) gives f0 to f9. The cast keeps the low eight bits,
// also where char is signed.
QByteArray range(int first, int count) {
  QByteArray out;
  for (int i = 0; i < count; ++i) out.append(char(first + i));
  return out;
}

// Takes the array by value, so the caller's vector stays as it was and can serve many cases. `bit`
// counts from the least significant: flipBit(sig, 63, 7) toggles 0x80 in the last byte of a
// 64-byte signature. `index` must lie inside the array.
QByteArray flipBit(QByteArray bytes, int index, int bit = 0) {
  bytes[index] = char(bytes[index] ^ (1 << bit));
  return bytes;
}

using test::kEd25519Vectors;

TEST(Ed25519, PublishedVectorsSignAndVerify) {
  for (const auto& v : kEd25519Vectors) {
    SCOPED_TRACE(v.publicKey.toHex().toStdString());
    EXPECT_EQ(ed25519PublicKey(v.privateKey), v.publicKey);
    // Ed25519 signing draws no random input, so the signature can be compared byte for byte.
    EXPECT_EQ(ed25519Sign(v.privateKey, v.message), v.signature);
    EXPECT_TRUE(ed25519Verify(v.publicKey, v.message, v.signature));
  }
}

TEST(Ed25519, AnyChangeOrWrongSizeFailsVerification) {
  // The second vector has a one-byte message, which flipBit needs; the first one's is empty.
  const auto& v = kEd25519Vectors[1];
  const QByteArray pk = v.publicKey, sig = v.signature, msg = v.message;
  struct Case {
    const char* what;
    QByteArray pk, msg, sig;
  };
  // A key or signature with a zero byte added still starts with the right bytes, so code that
  // merely read the first 32 or 64 would accept it. That is why sizes are tried one above as well
  // as one below.
  const Case cases[] = {
      {"bit 0 of signature", pk, msg, flipBit(sig, 0)},
      {"last bit of signature", pk, msg, flipBit(sig, 63, 7)},
      {"message changed", pk, flipBit(msg, 0), sig},
      {"message extended", pk, msg + 'x', sig},
      {"empty message", pk, QByteArray(), sig},
      {"public key changed", flipBit(pk, 5), msg, sig},
      {"other vector's key", kEd25519Vectors[0].publicKey, msg, sig},
      {"31-byte key", pk.left(31), msg, sig},
      {"33-byte key", pk + '\0', msg, sig},
      {"63-byte signature", pk, msg, sig.left(63)},
      {"65-byte signature", pk, msg, sig + '\0'},
      {"empty signature", pk, msg, QByteArray()},
      {"all-zero signature", pk, msg, QByteArray(64, '\0')},
  };
  for (const Case& c : cases) EXPECT_FALSE(ed25519Verify(c.pk, c.msg, c.sig)) << c.what;
}

TEST(Ed25519, NewKeysSignAndRejectWrongSizes) {
  const auto a = ed25519NewPrivateKey(), b = ed25519NewPrivateKey();
  // ASSERT rather than EXPECT, as the lines below dereference both.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32);
  EXPECT_NE(*a, *b);
  const auto sig = ed25519Sign(*a, "hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(*ed25519PublicKey(*a), "hello", *sig));
  EXPECT_FALSE(ed25519Verify(*ed25519PublicKey(*b), "hello", *sig));

  for (int size : {0, 31, 33, 64}) {
    EXPECT_EQ(ed25519PublicKey(QByteArray(size, '\1')), std::nullopt) << size;
    EXPECT_EQ(ed25519Sign(QByteArray(size, '\1'), "m"), std::nullopt) << size;
  }
}

// A key of small order, or one written in a second way, signs for anyone:
// signatures that OpenSSL takes under it without any private key are refused.
TEST(Ed25519, WeakKeysAreRefusedAndVerifyNothing) {
  for (const auto& weak : test::weakEd25519Keys()) {
    SCOPED_TRACE(weak.what);
    EXPECT_FALSE(ed25519PublicKeyIsSound(weak.key));
    int forged = 0;
    for (int i = 0; i < 16; ++i) {
      const QByteArray statement = "statement " + QByteArray::number(i);
      const auto signature = test::forge(weak.key, statement);
      // Not every statement need yield a signature, which is why 16 are tried.
      if (!signature) continue;
      ++forged;
      EXPECT_FALSE(ed25519Verify(weak.key, statement, *signature));
    }
    // Without this the loop could skip all 16 statements and pass with nothing verified.
    EXPECT_GT(forged, 0);
  }
  // Real keys, and the canonical encodings just below p, stay.
  for (const auto& v : kEd25519Vectors) EXPECT_TRUE(ed25519PublicKeyIsSound(v.publicKey));
  // Encodings are little-endian and p is 2^255 - 19, written ed ff ... ff 7f. A first byte of eb
  // therefore makes this p - 2, still in range; the next one is y = 3.
  EXPECT_TRUE(
      ed25519PublicKeyIsSound(hex("ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  EXPECT_TRUE(
      ed25519PublicKeyIsSound(hex("0300000000000000000000000000000000000000000000000000000000000000")));
  for (int size : {0, 31, 33}) EXPECT_FALSE(ed25519PublicKeyIsSound(QByteArray(size, '\3'))) << size;
}

TEST(Ed25519, FailuresLeaveNoErrorsOnTheThreadsQueue) {
  // Other OpenSSL users on the thread (TLS) read this queue after their own calls.
  ERR_clear_error();
  // y = 2 is on no point of the curve: OpenSSL itself turns the key down.
  EXPECT_FALSE(ed25519Verify(hex("0200000000000000000000000000000000000000000000000000000000000000"), "m",
                             QByteArray(64, '\1')));
  EXPECT_EQ(ed25519Sign(QByteArray(5, '\1'), "m"), std::nullopt);
  EXPECT_EQ(x25519SharedSecret(QByteArray(32, '\1'), QByteArray(32, '\0')), std::nullopt);
  // ERR_peek_error gives the oldest entry without removing it, or 0 for an empty queue, so one
  // look here covers the three failures above.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// RFC 7748 section 6.1.
TEST(X25519, PublishedVectorAgreesBothWays) {
  const QByteArray a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const QByteArray b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const QByteArray pa = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const QByteArray pb = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const QByteArray k = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(x25519PublicKey(a), pa);
  EXPECT_EQ(x25519PublicKey(b), pb);
  // Each side combines its own private key with the other's public key, and both must reach k.
  EXPECT_EQ(x25519SharedSecret(a, pb), k);
  EXPECT_EQ(x25519SharedSecret(b, pa), k);
}

TEST(X25519, LowOrderAndMisSizedKeysGiveNoSecret) {
  const auto own = x25519NewPrivateKey();
  ASSERT_TRUE(own);
  // X25519 clears the low three bits of the private key, making it a multiple of 8, so each of
  // these points gives an all-zero result whatever `own` is. A secret that doesn't depend on the
  // private key must not be handed out.
  const QByteArray lowOrder[] = {
      QByteArray(32, '\0'),
      hex("0100000000000000000000000000000000000000000000000000000000000000"),
      hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  for (const QByteArray& peer : lowOrder)
    EXPECT_EQ(x25519SharedSecret(*own, peer), std::nullopt) << peer.toHex().constData();
  const QByteArray peer = *x25519PublicKey(*x25519NewPrivateKey());
  // A good peer key first, so that the refusals below come from the size alone.
  EXPECT_TRUE(x25519SharedSecret(*own, peer));
  EXPECT_EQ(x25519SharedSecret(*own, peer.left(31)), std::nullopt);
  EXPECT_EQ(x25519SharedSecret(*own, peer + '\0'), std::nullopt);
  EXPECT_EQ(x25519SharedSecret(own->left(31), peer), std::nullopt);
  EXPECT_EQ(x25519PublicKey(QByteArray(33, '\1')), std::nullopt);
}

TEST(Hashes, PublishedVectors) {
  EXPECT_EQ(sha256(""), hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(sha256("abc"), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // RFC 4231 test cases 1 and 2, and the empty key.
  EXPECT_EQ(hmacSha256(QByteArray(20, '\x0b'), "Hi There"),
            hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(hmacSha256("Jefe", "what do ya want for nothing?"),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // HMAC pads a short key with zeros to the 64-byte block, so an empty key is legal and has a
  // result of its own.
  EXPECT_EQ(hmacSha256(QByteArray(), QByteArray()),
            hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(Hkdf, PublishedVectorsAndLengthBounds) {
  const QByteArray ikm(22, '\x0b');
  // RFC 5869 test cases 1 and 3 (the latter with empty salt and info).
  EXPECT_EQ(hkdfSha256(ikm, range(0x00, 13), range(0xf0, 10), 42),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  EXPECT_EQ(hkdfSha256(ikm, QByteArray(), QByteArray(), 42),
            hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
  EXPECT_EQ(hkdfSha256(ikm, "s", "i", 0), std::nullopt);
  // The block counter is one byte and starts at 1, so 255 * 32 = 8160 bytes is the longest output;
  // one more would need block 256.
  EXPECT_EQ(hkdfSha256(ikm, "s", "i", 255 * 32 + 1), std::nullopt);
  EXPECT_EQ(hkdfSha256(ikm, "s", "i", 255 * 32)->size(), 255 * 32);
}

// RFC 7914 section 11 (RFC 6070 covers only SHA-1).
TEST(Pbkdf2, PublishedVectorsAndBadArguments) {
  // 64 bytes take two SHA-256 blocks, so the block index is tested too. The pieces of the hex
  // literal join before they are decoded, so a break inside a byte does no harm.
  EXPECT_EQ(pbkdf2HmacSha256("passwd", "salt", 1, 64),
            hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77"
                "ef317c71b"
                "845b1e30bd509112041d3a19783"));
  EXPECT_EQ(pbkdf2HmacSha256("Password", "NaCl", 80000, 64),
            hex("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9"
                "b3176a272"
                "bdebba1d078478f62b397f33c8d"));
  EXPECT_EQ(pbkdf2HmacSha256("p", "s", 0, 32), std::nullopt);
  EXPECT_EQ(pbkdf2HmacSha256("p", "s", 1, 0), std::nullopt);
}

// RFC 8439 section 2.8.2.
struct AeadVector {
  QByteArray key = range(0x80, 32);
  QByteArray nonce = hex("070000004041424344454647");
  QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
  QByteArray plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be "
      "it.";
  // Ciphertext first, then the 16-byte tag: 114 + 16 = 130 bytes. The table of changed inputs
  // relies on this order, index 0 falling in the ciphertext and the last byte in the tag.
  QByteArray sealed = hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282"
                          "fafb69da92728b1a71de0a9e0"
                          "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d"
                          "7bc3ff4def08e4b7a9de576d265"
                          "86cec64b6116") +
                      hex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST(ChaChaPoly, PublishedVectorSealsAndOpens) {
  const AeadVector v;
  // Guards the text pieced together from several literals; a lost space would otherwise show only
  // as a mismatch in the sealed bytes.
  ASSERT_EQ(v.plaintext.size(), 114);
  EXPECT_EQ(chachaPolySeal(v.key, v.nonce, v.plaintext, v.aad), v.sealed);
  EXPECT_EQ(chachaPolyOpen(v.key, v.nonce, v.sealed, v.aad), v.plaintext);
}

TEST(ChaChaPoly, AnyChangeOrWrongSizeFailsToOpen) {
  const AeadVector v;
  struct Case {
    const char* what;
    QByteArray key, nonce, sealed, aad;
  };
  // Index 11 is the last of the 12 AAD bytes. An input of 15 bytes is shorter than the tag, so
  // taking 16 off its length would go below zero: it has to be refused before that.
  const Case cases[] = {
      {"key bit", flipBit(v.key, 31, 7), v.nonce, v.sealed, v.aad},
      {"nonce bit", v.key, flipBit(v.nonce, 0), v.sealed, v.aad},
      {"ciphertext bit", v.key, v.nonce, flipBit(v.sealed, 0), v.aad},
      {"tag bit", v.key, v.nonce, flipBit(v.sealed, v.sealed.size() - 1, 7), v.aad},
      {"aad bit", v.key, v.nonce, v.sealed, flipBit(v.aad, 11)},
      {"aad missing", v.key, v.nonce, v.sealed, QByteArray()},
      {"tag cut", v.key, v.nonce, v.sealed.chopped(1), v.aad},
      {"byte appended", v.key, v.nonce, v.sealed + '\0', v.aad},
      {"15 bytes only", v.key, v.nonce, v.sealed.left(15), v.aad},
      {"nothing", v.key, v.nonce, QByteArray(), v.aad},
      {"31-byte key", v.key.left(31), v.nonce, v.sealed, v.aad},
      {"11-byte nonce", v.key, v.nonce.left(11), v.sealed, v.aad},
      {"13-byte nonce", v.key, v.nonce + '\0', v.sealed, v.aad},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chachaPolyOpen(c.key, c.nonce, c.sealed, c.aad), std::nullopt) << c.what;
  EXPECT_EQ(chachaPolySeal(v.key.left(31), v.nonce, "x"), std::nullopt);
  EXPECT_EQ(chachaPolySeal(v.key, v.nonce.left(8), "x"), std::nullopt);
}

TEST(ChaChaPoly, EmptyPlaintextIsJustATag) {
  const AeadVector v;
  const auto sealed = chachaPolySeal(v.key, v.nonce, QByteArray(), v.aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 16);
  // An opened empty plaintext is a present but empty array, unlike the nullopt of the next line.
  // Callers must test the optional, not the length.
  EXPECT_EQ(chachaPolyOpen(v.key, v.nonce, *sealed, v.aad), QByteArray());
  EXPECT_EQ(chachaPolyOpen(v.key, v.nonce, *sealed, "other"), std::nullopt);
}

TEST(Random, SizesAndSpread) {
  EXPECT_EQ(randomBytes(0), QByteArray());
  EXPECT_EQ(randomBytes(-1), std::nullopt);
  EXPECT_EQ(randomBytes(12)->size(), 12);
  // Two failed draws would be equal nullopts, so this also catches a source that gives nothing.
  EXPECT_NE(randomBytes(16), randomBytes(16));
  // Every bit position takes both values over 200 draws (a miss has odds 2^-200),
  // which catches a value assembled from too few bytes or shifted wrongly.
  quint32 any = 0, all = ~0u;
  for (int i = 0; i < 200; ++i) {
    const auto v = randomUInt32();
    ASSERT_TRUE(v);
    // `any` collects the bits seen as 1, `all` keeps those not yet seen as 0. Were the top byte
    // never filled, `any` would end as 0x00ffffff.
    any |= *v;
    all &= *v;
  }
  EXPECT_EQ(any, ~0u);
  EXPECT_EQ(all, 0u);
}

TEST(ConstantTimeEquals, Table) {
  struct Case {
    QByteArray a, b;
    bool equal;
  };
  // A null array equals an empty one. The pair with a zero byte inside differs only after it, so a
  // comparison that stops at NUL would call it equal; the explicit length 3 keeps the constructor
  // from stopping there as well.
  const Case cases[] = {
      {"", "", true},
      {QByteArray(), "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "ab", false},
      {"", "a", false},
      {QByteArray("a\0b", 3), QByteArray("a\0c", 3), false},
      {QByteArray(44, 'A'), QByteArray(44, 'A'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a.constData() << " / " << c.b.constData();
    EXPECT_EQ(constantTimeEquals(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace qm::crypto
