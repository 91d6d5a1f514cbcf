/*
 * Checks that a pairing code sealed by the host opens for the inviter alone, and only when both
 * sides agree on the ids and public keys. Sealing joins one party's private key with the other's
 * public key into a shared secret; an info string built from ids and keys turns that secret into
 * the box key and is also authenticated with the box. Fixed RFC keys let the tests compute each
 * stage apart from sealInvite and openInvite and compare the two routes. Refusals are expected as
 * std::nullopt, and the failure tests also include an input that works, so that a refusal can be
 * put down to the changed part.
 */
#include "core/InviteBox.h"

#include "core/Base64.h"
#include "core/Crypto.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The two ids differ, so exchanging them changes the info string; with equal ids the swap cases
// below would prove nothing.
const QString kHost = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kViewer = QStringLiteral("fedcba9876543210fedcba9876543210");

// RFC 7748 section 6.1: the inviter plays Alice, the host Bob.
const QByteArray kInviterPrivate =
    QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray kHostPrivate =
    QByteArray::fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
// Public keys stay in Base64 because the info string contains this text itself, not the 32 decoded
// bytes.
const QString kInviterPublic = QStringLiteral("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
const QString kHostPublic = QStringLiteral("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=");
// The X25519 result for either private key with the other side's public key, so hand-made boxes
// need no key agreement.
const QByteArray kShared =
    QByteArray::fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

// The text must be a valid code: the optional is dereferenced without a check.
PairingCode code(const char16_t* text) {
  return *PairingCode::fromTyped(QString::fromUtf16(text));
}

// A box built by hand around any plaintext, under the real key of the RFC pair.
QString boxAround(const QByteArray& plaintext) {
  // The same info goes in twice, into the key derivation and as the cipher's associated data;
  // openInvite must rebuild it exactly.
  const QByteArray info = inviteInfo(kHost, kViewer, kInviterPublic, kHostPublic);
  // The nonce travels as the first 12 bytes of the box, so the opener accepts whatever value was
  // used here.
  const QByteArray nonce(12, '\x01');
  return base64::encode(nonce + *crypto::chachaPolySeal(*inviteKey(kShared, info), nonce, plaintext, info));
}

// Pins the prefix, the order of the info items, the key derivation and the
// box layout: another device sealed this box with a fixed nonce.
TEST(InviteBox, GoldenInfoKeyAndBox) {
  const QByteArray info = inviteInfo(kHost, kViewer, kInviterPublic, kHostPublic);
  EXPECT_EQ(info,
            QByteArray(
                "qm-invite-v1|0123456789abcdef0123456789abcdef|fedcba9876543210fedcba9876543210|"
                "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=|3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="));
  // Checked apart from the box, so a failure shows whether the info, the derivation or the sealing
  // changed.
  EXPECT_EQ(inviteKey(kShared, info)->toHex(),
            QByteArray("ed1dfee69882e263fa4997aaff58c32e1193b66dc87eac44f9636e4752750254"));
  const QString golden = QStringLiteral("AAECAwQFBgcICQoLZSUSstANJdKYV24IsgqXrBqp7DUlCY0jwW4BbA==");
  EXPECT_EQ(openInvite(golden, kInviterPrivate, kHostPublic, kHost, kViewer), code(u"7K3QW9ZX2RTM"));
}

TEST(InviteBox, SealThenOpenWithFreshKeys) {
  const auto inviter = EphemeralKey::generate();
  const auto host = EphemeralKey::generate();
  ASSERT_TRUE(inviter && host);
  EXPECT_EQ(inviter->privateKey.size(), 32);
  EXPECT_EQ(inviter->publicKeyBase64.size(), 44);

  const PairingCode sealed = PairingCode::random();
  // Each side uses its own private key and the other's public key: sealed with host private and
  // inviter public, opened below with inviter private and host public.
  const auto box = sealInvite(sealed, host->privateKey, inviter->publicKeyBase64, kHost, kViewer);
  const auto again = sealInvite(sealed, host->privateKey, inviter->publicKeyBase64, kHost, kViewer);
  ASSERT_TRUE(box && again);
  // 12 bytes of nonce, 12 of code and 16 of tag make 40, which Base64 pads to 14 groups of 4
  // characters.
  EXPECT_EQ(box->size(), 56);
  EXPECT_NE(*box, *again);  // a fresh nonce every time
  EXPECT_EQ(openInvite(*box, inviter->privateKey, host->publicKeyBase64, kHost, kViewer), sealed);
  EXPECT_EQ(openInvite(*again, inviter->privateKey, host->publicKeyBase64, kHost, kViewer), sealed);
}

TEST(InviteBox, SealRefusesBadKeys) {
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length has to be checked after
  // decoding, not on the text.
  const QByteArray inviter = *base64::decode(kInviterPublic);
  QByteArray uOne(32, '\0');
  // X25519 reads u with its lowest byte first, so this is u = 1. Like u = 0, it gives an all-zero
  // shared secret whatever the private key, so the result would not depend on the host's key.
  uOne[0] = 1;
  struct Case {
    const char* what;
    QByteArray ownKey;
    QString peerKey;
  } const cases[] = {
      {"peer key of 31 bytes", kHostPrivate, base64::encode(inviter.left(31))},
      {"peer key of 33 bytes", kHostPrivate, base64::encode(inviter + 'x')},
      {"peer key not base64", kHostPrivate, QStringLiteral("not a key!")},
      {"peer key base64 with a line break", kHostPrivate,
       kInviterPublic.left(20) + u'\n' + kInviterPublic.mid(20)},
      {"peer key empty", kHostPrivate, QString()},
      {"peer key all zeros", kHostPrivate, base64::encode(QByteArray(32, '\0'))},
      {"peer key of low order (u = 1)", kHostPrivate, base64::encode(uOne)},
      {"own key of 31 bytes", kHostPrivate.left(31), kInviterPublic},
      {"own key empty", QByteArray(), kInviterPublic},
  };
  // Good keys must seal first; otherwise a sealInvite that refuses everything would pass the loop.
  ASSERT_TRUE(sealInvite(code(u"7K3QW9ZX2RTM"), kHostPrivate, kInviterPublic, kHost, kViewer));
  for (const Case& c : cases) {
    EXPECT_EQ(sealInvite(code(u"7K3QW9ZX2RTM"), c.ownKey, c.peerKey, kHost, kViewer), std::nullopt) << c.what;
  }
}

TEST(InviteBox, OpenRefusesAnythingThatDoesNotMatch) {
  const PairingCode sealed = code(u"7K3QW9ZX2RTM");
  const QString box = *sealInvite(sealed, kHostPrivate, kInviterPublic, kHost, kViewer);
  ASSERT_EQ(openInvite(box, kInviterPrivate, kHostPublic, kHost, kViewer), sealed);
  const QByteArray raw = *base64::decode(box);
  // A well-formed key of a different pair, so decoding and length checks pass and the mismatch
  // shows only in the derived key.
  const QString otherKey = EphemeralKey::generate()->publicKeyBase64;

  // The first five rows are well-formed but mismatched. Later rows break a key's or the box's
  // form, with 27 bytes being one short of nonce plus tag. The boxAround rows authenticate
  // correctly, so only the check of the decrypted text can refuse them; the last two hold 12
  // bytes, as long as a real code.
  struct Case {
    const char* what;
    QString box;
    QByteArray ownKey;
    QString hostEph, hostID, viewerID;
  } const cases[] = {
      {"ids swapped", box, kInviterPrivate, kHostPublic, kViewer, kHost},
      {"another host", box, kInviterPrivate, kHostPublic, kViewer, kViewer},
      {"another inviter", box, kInviterPrivate, kHostPublic, kHost, kHost},
      {"another host key", box, kInviterPrivate, otherKey, kHost, kViewer},
      {"another own key", box, EphemeralKey::generate()->privateKey, kHostPublic, kHost, kViewer},
      {"host key of 31 bytes", box, kInviterPrivate, base64::encode(base64::decode(kHostPublic)->left(31)),
       kHost, kViewer},
      {"host key of 33 bytes", box, kInviterPrivate, base64::encode(*base64::decode(kHostPublic) + 'x'),
       kHost, kViewer},
      {"host key not base64", box, kInviterPrivate, QStringLiteral("????"), kHost, kViewer},
      {"host key all zeros", box, kInviterPrivate, base64::encode(QByteArray(32, '\0')), kHost, kViewer},
      {"box not base64", box.left(55) + u'*', kInviterPrivate, kHostPublic, kHost, kViewer},
      {"box empty", QString(), kInviterPrivate, kHostPublic, kHost, kViewer},
      {"box of 27 bytes", base64::encode(raw.left(27)), kInviterPrivate, kHostPublic, kHost, kViewer},
      {"box without its last byte", base64::encode(raw.chopped(1)), kInviterPrivate, kHostPublic, kHost,
       kViewer},
      {"box of 28 bytes: empty plaintext is no code", boxAround(QByteArray()), kInviterPrivate, kHostPublic,
       kHost, kViewer},
      {"plaintext not UTF-8", boxAround("7K3QW9ZX2RT\xff"), kInviterPrivate, kHostPublic, kHost, kViewer},
      {"plaintext not a code", boxAround("hello, world"), kInviterPrivate, kHostPublic, kHost, kViewer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openInvite(c.box, c.ownKey, c.hostEph, c.hostID, c.viewerID), std::nullopt) << c.what;
  }
  // The hand-made boxes are sound: the same helper around a code opens.
  EXPECT_EQ(openInvite(boxAround("7K3QW9ZX2RTM"), kInviterPrivate, kHostPublic, kHost, kViewer), sealed);
}

TEST(InviteBox, EveryFlippedBitOfNonceCiphertextOrTagFails) {
  const QString box = *sealInvite(code(u"7K3QW9ZX2RTM"), kHostPrivate, kInviterPublic, kHost, kViewer);
  const QByteArray raw = *base64::decode(box);
  ASSERT_EQ(raw.size(), 40);
  // Bits 0 to 95 lie in the nonce, 96 to 191 in the ciphertext and 192 to 319 in the tag.
  for (int bit = 0; bit < raw.size() * 8; ++bit) {
    // Starts from the intact box each time, so exactly one bit differs.
    QByteArray changed = raw;
    // Bit 100, for example, is in byte 12, the first of the ciphertext, with mask 1 << 4 = 16.
    changed[bit / 8] = char(changed[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_EQ(openInvite(base64::encode(changed), kInviterPrivate, kHostPublic, kHost, kViewer), std::nullopt)
        << "bit " << bit;
  }
}

// The info must list host id, inviter id, inviter key, host key in that order
// on both sides; any other order (or prefix) derives another key and fails
// authentication.
TEST(InviteBox, InfoOrderMatters) {
  const QString box = *sealInvite(code(u"7K3QW9ZX2RTM"), kHostPrivate, kInviterPublic, kHost, kViewer);
  const QByteArray raw = *base64::decode(box);
  // Opens the box without openInvite, which builds the info itself and so could not be given a
  // wrong one. The 28 bytes after the nonce are ciphertext and tag together.
  const auto openWith = [&](const QByteArray& info) {
    return crypto::chachaPolyOpen(*inviteKey(kShared, info), raw.left(12), raw.mid(12), info);
  };
  // Shows that sealInvite used this very info and that kShared is the secret it computed, so the
  // failures below come from the info alone.
  EXPECT_EQ(openWith(inviteInfo(kHost, kViewer, kInviterPublic, kHostPublic)), QByteArray("7K3QW9ZX2RTM"));
  EXPECT_EQ(openWith(inviteInfo(kViewer, kHost, kInviterPublic, kHostPublic)), std::nullopt);
  EXPECT_EQ(openWith(inviteInfo(kHost, kViewer, kHostPublic, kInviterPublic)), std::nullopt);
  QByteArray otherPrefix = inviteInfo(kHost, kViewer, kInviterPublic, kHostPublic);
  // Changes only the case of one letter, leaving length, ids and keys as they were.
  otherPrefix[0] = 'Q';
  EXPECT_EQ(openWith(otherPrefix), std::nullopt);
}

}  // namespace
}  // namespace qm
