/*
 * Pins the exact text that is signed for each kind of protocol message and checks that a signature
 * holds for that text alone. Fixed inputs go through the statement builders, and the UTF-8 result
 * is compared byte for byte with a literal. Freshly generated identities then sign statements with
 * signStatement, and verifyStatement is asked about the same text, about other texts, and about
 * damaged signatures and keys. The tests share just the constant ids, keys and session below, so
 * they can run in any order.
 */
#include "core/Statements.h"

#include "core/Base64.h"
#include "core/DeviceIdentity.h"
#include "core/ProtocolConstants.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace qm {
namespace {

// Takes the length from the view instead of looking for a terminator, so a missing or extra
// trailing newline in a constant shows up as a difference.
QByteArray bytes(std::string_view s) {
  return QByteArray(s.data(), qsizetype(s.size()));
}

// Every device and the signaling service must agree on these bytes; a change
// here is a protocol break, not a refactoring.
TEST(ProtocolConstants, AreTheAgreedTexts) {
  // The expected side is typed out and not taken from the header, so editing a constant fails
  // here. The trailing newline is part of the value: kInvitePurpose and kInvitePrefix differ in
  // nothing else.
  struct Case {
    std::string_view constant;
    const char* expected;
  } const cases[] = {
      {protocol::kAuthPurpose, "quillomere-auth-v1\n"},
      {protocol::kSdpPurpose, "qm-sdp-v1\n"},
      {protocol::kConnectPurpose, "qm-connect-v1\n"},
      {protocol::kInvitePurpose, "qm-invite-v1\n"},
      {protocol::kInviteCodePurpose, "qm-invite-code-v1\n"},
      {protocol::kInviteAskPurpose, "qm-invite-ask-v1\n"},
      {protocol::kInviteAnswerPurpose, "qm-invite-answer-v1\n"},
      {protocol::kPairingProofTag, "qm-pair-v1"},
      {protocol::kPairingSaltPrefix, "qm-pairing-salt-v1:"},
      {protocol::kInvitePrefix, "qm-invite-v1"},
  };
  // EXPECT and not ASSERT, so one run reports every constant that differs.
  for (const Case& c : cases) EXPECT_EQ(bytes(c.constant), QByteArray(c.expected));
}

// The two ids have the same length and alphabet, so a builder that mixes up host and viewer still
// gives plausible text; just the comparison with the golden bytes tells.
const QString kHost = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kViewer = QStringLiteral("fedcba9876543210fedcba9876543210");
// Must differ from kEphB, or the case that swaps the two keys would compare a statement with
// itself.
const QString kEphA = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const QString kEphB = QStringLiteral("ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=");
// The capital letters matter: the golden bytes expect them unchanged, so a builder that lowercased
// the session would fail.
const QString kSession = QStringLiteral("5F0E2B7A-1C9D-4E3F-8A6B-2D4C6E8F0A1B");

// The layout in all cases is the purpose line, then the fields joined by single newlines, with
// nothing after the last field. For example, host "h", session "s" and time -42 give
// "qm-connect-v1\nh\ns\n-42". An empty last field therefore leaves the text ending in a newline,
// as the "sdp answer" case shows.
TEST(Statements, GoldenBytes) {
  // Carries CRLF line ends, including a final one, so normalising or trimming the session
  // description before signing would be caught.
  const QString sdp = QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
  struct Case {
    const char* what;
    QString statement;
    QByteArray expected;
  } const cases[] = {
      {"auth", authStatement(u"n0nce+/=", u"host"), "quillomere-auth-v1\nn0nce+/=\nhost"},
      {"sdp offer keeps its CRLFs", sdpStatement(kSession, SdpType::Offer, sdp),
       "qm-sdp-v1\n5F0E2B7A-1C9D-4E3F-8A6B-2D4C6E8F0A1B\noffer\nv=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
      {"sdp answer", sdpStatement(u"s", SdpType::Answer, u""), "qm-sdp-v1\ns\nanswer\n"},
      {"connect", connectStatement(kHost, kSession, 1700000000123),
       "qm-connect-v1\n0123456789abcdef0123456789abcdef\n5F0E2B7A-1C9D-4E3F-8A6B-"
       "2D4C6E8F0A1B\n1700000000123"},
      {"connect, negative ts", connectStatement(u"h", u"s", -42), "qm-connect-v1\nh\ns\n-42"},
      {"connect, zero ts", connectStatement(u"h", u"s", 0), "qm-connect-v1\nh\ns\n0"},
      {"connect, extreme ts", connectStatement(u"h", u"s", std::numeric_limits<qint64>::min()),
       "qm-connect-v1\nh\ns\n-9223372036854775808"},
      {"invite", inviteStatement(kHost, kEphA, 1700000000000),
       "qm-invite-v1\n0123456789abcdef0123456789abcdef\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
       "\n1700000000000"},
      {"invite-code", inviteCodeStatement(kViewer, kEphA, kEphB, u"Ym94", 1700000180000),
       "qm-invite-code-v1\nfedcba9876543210fedcba9876543210\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
       "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\nYm94\n1700000180000"},
      {"invite-ask, name as UTF-8", inviteAskStatement(kEphA, kViewer, u"Zo\u00eb\u2019s Tablet", u"Linux"),
       "qm-invite-ask-v1\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\nfedcba9876543210fedcba9876543210\n"
       "Zo\xc3\xab\xe2\x80\x99s Tablet\nLinux"},
      {"invite-answer allow", inviteAnswerStatement(kHost, kEphA, kViewer, true),
       "qm-invite-answer-v1\n0123456789abcdef0123456789abcdef\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n"
       "fedcba9876543210fedcba9876543210\nallow"},
      {"invite-answer deny", inviteAnswerStatement(u"h", u"e", u"v", false),
       "qm-invite-answer-v1\nh\ne\nv\ndeny"},
  };
  // The comparison is made on UTF-8, the form in which lengths change: in the device name, U+00EB
  // becomes the two bytes C3 AB and U+2019 the three bytes E2 80 99.
  for (const Case& c : cases) EXPECT_EQ(c.statement.toUtf8(), c.expected) << c.what;
}

// Builds all seven statements from the same values, so only the purpose line
// (and the field layout) tells them apart.
std::vector<std::pair<const char*, QString>> allStatementsOf(const QString& a, const QString& b,
                                                             const QString& c, const QString& d, qint64 n) {
  // connect and invite receive the same three values in the same order. Their texts differ only in
  // "qm-connect-v1" against "qm-invite-v1", which makes them the closest pair in the list.
  return {
      {"auth", authStatement(a, b)},
      {"sdp", sdpStatement(a, SdpType::Offer, b)},
      {"connect", connectStatement(a, b, n)},
      {"invite", inviteStatement(a, b, n)},
      {"invite-code", inviteCodeStatement(a, b, c, d, n)},
      {"invite-ask", inviteAskStatement(a, b, c, d)},
      {"invite-answer", inviteAnswerStatement(a, b, c, true)},
  };
}

// Signs each of the seven texts and checks every signature against all seven: 49 checks, of which
// the 7 on the diagonal must pass and the other 42 must fail.
TEST(Statements, ASignatureHoldsForItsOwnStatementOnly) {
  // A single identity signs everything, so a refusal can't come from a different key; the text is
  // the only thing that varies.
  const DeviceIdentity id = DeviceIdentity::generate();
  const auto statements = allStatementsOf(kHost, kEphA, kViewer, kEphB, 1700000000000);
  for (const auto& [signedName, signedText] : statements) {
    const QString sig = signStatement(id, signedText);
    for (const auto& [checkedName, checkedText] : statements) {
      EXPECT_EQ(verifyStatement(checkedText, sig, id.publicKeyBase64()), signedText == checkedText)
          << "signed " << signedName << ", checked " << checkedName;
    }
  }
}

// Each case builds a statement twice with one thing altered, signs the first and checks that
// signature against the second. Some changes are small on purpose: time 5 against 50 and "box"
// against "box2" only append a character, and the sdp text differs only in its line end. A new
// statement field needs a case of its own here.
TEST(Statements, AnySingleChangedFieldFailsTheCheck) {
  const DeviceIdentity id = DeviceIdentity::generate();
  const QString sdp = QStringLiteral("v=0\r\n");
  struct Case {
    const char* what;
    QString original, changed;
  } const cases[] = {
      {"auth nonce", authStatement(u"n1", u"host"), authStatement(u"n2", u"host")},
      {"auth role", authStatement(u"n1", u"host"), authStatement(u"n1", u"viewer")},
      {"sdp session", sdpStatement(u"s1", SdpType::Offer, sdp), sdpStatement(u"s2", SdpType::Offer, sdp)},
      {"sdp type", sdpStatement(u"s1", SdpType::Offer, sdp), sdpStatement(u"s1", SdpType::Answer, sdp)},
      {"sdp text", sdpStatement(u"s1", SdpType::Offer, sdp), sdpStatement(u"s1", SdpType::Offer, u"v=0\n")},
      {"connect host", connectStatement(kHost, kSession, 5), connectStatement(kViewer, kSession, 5)},
      {"connect session", connectStatement(kHost, kSession, 5), connectStatement(kHost, u"other", 5)},
      {"connect ts", connectStatement(kHost, kSession, 5), connectStatement(kHost, kSession, 6)},
      {"connect ts sign", connectStatement(kHost, kSession, 5), connectStatement(kHost, kSession, -5)},
      {"invite host", inviteStatement(kHost, kEphA, 5), inviteStatement(kViewer, kEphA, 5)},
      {"invite eph", inviteStatement(kHost, kEphA, 5), inviteStatement(kHost, kEphB, 5)},
      {"invite ts", inviteStatement(kHost, kEphA, 5), inviteStatement(kHost, kEphA, 50)},
      {"invite-code inviter", inviteCodeStatement(kViewer, kEphA, kEphB, u"box", 9),
       inviteCodeStatement(kHost, kEphA, kEphB, u"box", 9)},
      {"invite-code keys swapped", inviteCodeStatement(kViewer, kEphA, kEphB, u"box", 9),
       inviteCodeStatement(kViewer, kEphB, kEphA, u"box", 9)},
      {"invite-code box", inviteCodeStatement(kViewer, kEphA, kEphB, u"box", 9),
       inviteCodeStatement(kViewer, kEphA, kEphB, u"box2", 9)},
      {"invite-code expires", inviteCodeStatement(kViewer, kEphA, kEphB, u"box", 9),
       inviteCodeStatement(kViewer, kEphA, kEphB, u"box", 10)},
      {"invite-ask eph", inviteAskStatement(kEphA, kViewer, u"n", u"p"),
       inviteAskStatement(kEphB, kViewer, u"n", u"p")},
      {"invite-ask viewer", inviteAskStatement(kEphA, kViewer, u"n", u"p"),
       inviteAskStatement(kEphA, kHost, u"n", u"p")},
      {"invite-ask name", inviteAskStatement(kEphA, kViewer, u"n", u"p"),
       inviteAskStatement(kEphA, kViewer, u"N", u"p")},
      {"invite-ask platform", inviteAskStatement(kEphA, kViewer, u"n", u"p"),
       inviteAskStatement(kEphA, kViewer, u"n", u"q")},
      {"invite-answer host", inviteAnswerStatement(kHost, kEphA, kViewer, true),
       inviteAnswerStatement(kViewer, kEphA, kViewer, true)},
      {"invite-answer eph", inviteAnswerStatement(kHost, kEphA, kViewer, true),
       inviteAnswerStatement(kHost, kEphB, kViewer, true)},
      {"invite-answer viewer", inviteAnswerStatement(kHost, kEphA, kViewer, true),
       inviteAnswerStatement(kHost, kEphA, kHost, true)},
      {"invite-answer decision", inviteAnswerStatement(kHost, kEphA, kViewer, true),
       inviteAnswerStatement(kHost, kEphA, kViewer, false)},
  };
  for (const Case& c : cases) {
    // Only the original is ever signed; the changed text is just checked against that signature.
    const QString sig = signStatement(id, c.original);
    // Without this, a verifyStatement that refused everything would pass the next check.
    EXPECT_TRUE(verifyStatement(c.original, sig, id.publicKeyBase64())) << c.what;
    EXPECT_FALSE(verifyStatement(c.changed, sig, id.publicKeyBase64())) << c.what;
  }
}

// Each case spoils either the signature or the key and leaves the text alone. verifyStatement has
// to answer false; an exception would end the test as a failure.
TEST(Statements, MalformedKeysAndSignaturesFailWithoutThrowing) {
  const DeviceIdentity id = DeviceIdentity::generate();
  const QString text = connectStatement(kHost, kSession, 1);
  const QString sig = signStatement(id, text);
  const QString key = id.publicKeyBase64();
  // Dereferenced without a check because signStatement has just produced this text, so it has to
  // decode.
  QByteArray flipped = *base64::decode(sig);
  // Needs a signature of at least 64 bytes. The XOR toggles one bit, so 0x01 would become 0x41;
  // length and base64 form stay valid, and only the signature check itself can refuse it.
  flipped[63] = char(flipped[63] ^ 0x40);
  // The line break case keeps every original character and just inserts a newline after the 40th,
  // so a decoder that skips whitespace would accept it. The 63-byte signature and the 31-byte key
  // are valid base64 of the wrong length.
  struct Case {
    const char* what;
    QString sig, key;
  } const cases[] = {
      {"missing signature", QString(), key},
      {"signature not base64", QStringLiteral("not base64!"), key},
      {"signature with a line break", sig.left(40) + u'\n' + sig.mid(40), key},
      {"signature of 63 bytes", base64::encode(base64::decode(sig)->left(63)), key},
      {"signature bit flipped", base64::encode(flipped), key},
      {"key not base64", sig, QStringLiteral("%%%")},
      {"key of 31 bytes", sig, base64::encode(id.publicKey().left(31))},
      {"key empty", sig, QString()},
      {"another device's key", sig, DeviceIdentity::generate().publicKeyBase64()},
  };
  // Stops here if the undamaged values fail, since the refusals below would then prove nothing.
  ASSERT_TRUE(verifyStatement(text, sig, key));
  for (const Case& c : cases) EXPECT_FALSE(verifyStatement(text, c.sig, c.key)) << c.what;
}

}  // namespace
}  // namespace qm
