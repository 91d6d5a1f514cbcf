#include "core/PairingCode.h"

#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

namespace qm {
namespace {

std::optional<QString> parsed(const QString& text) {
  const auto code = PairingCode::fromTyped(text);
  return code ? std::optional(code->normalized()) : std::nullopt;
}

TEST(PairingCode, ParsesTypedText) {
  struct Case {
    QString typed;
    std::optional<QString> code;
  } const cases[] = {
      {u"ABCDEFGHJKMN"_qs, u"ABCDEFGHJKMN"_qs},
      {u"abcd-efgh-jkmn"_qs, u"ABCDEFGHJKMN"_qs},
      {u"ABCD EFGH JKMN"_qs, u"ABCDEFGHJKMN"_qs},
      {u"  -a-b-c-d  efgh jkmn-- "_qs, u"ABCDEFGHJKMN"_qs},
      {u"oilk-abcd-efgh"_qs, u"011KABCDEFGH"_qs},
      {u"OILK-ABCD-EFGH"_qs, u"011KABCDEFGH"_qs},
      {u"0123-4567-89yz"_qs, u"0123456789YZ"_qs},
      // Refused even with twelve valid characters present.
      {u"ABCD-EFGH-JKMU"_qs, std::nullopt},
      {u"ABCD_EFGH_JKMN"_qs, std::nullopt},
      {u"ABCD\tEFGH-JKMN"_qs, std::nullopt},
      {u"ABCD-EFGH-JKMN\n"_qs, std::nullopt},
      {u"ABCD\u00a0EFGH-JKMN"_qs, std::nullopt},   // no-break space is not a separator
      {u"ABCD\u2010EFGH-JKMN"_qs, std::nullopt},   // nor is the Unicode hyphen
      {u"\uff21BCD-EFGH-JKMN"_qs, std::nullopt},   // fullwidth A
      {u"A\u0301BCD-EFGH-JKMN"_qs, std::nullopt},  // A with a combining accent
      {u"ABCD-EFGH-JKM\U0001F600"_qs, std::nullopt},
      // Exactly twelve characters; separators do not count.
      {u"ABCD-EFGH-JKM"_qs, std::nullopt},
      {u"ABCD-EFGH-JKMNP"_qs, std::nullopt},
      {u"------------"_qs, std::nullopt},
      {QString(), std::nullopt},
      // Full Unicode upper-casing maps some non-ASCII letters into the
      // alphabet: dotless i becomes I (so 1), sharp s becomes SS. Harmless:
      // the result is still just a code.
      {u"\u0131\u0131\u0131\u0131-\u00df\u00df\u00df\u00df"_qs, u"1111SSSSSSSS"_qs},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.typed), c.code) << c.typed.toStdString();
}

TEST(PairingCode, DisplayLookupAndUrl) {
  const auto code = PairingCode::fromTyped(u"abcdefghjkmn");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->display(), u"ABCD-EFGH-JKMN"_qs);
  EXPECT_EQ(code->lookup(), u"ABCD"_qs);
  EXPECT_EQ(PairingCode::fromTyped(code->display()), code);
  const QString host = QStringLiteral("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(code->url(host).toString(QUrl::FullyEncoded),
            u"quillomere://pair?c=ABCDEFGHJKMN&h=0123456789abcdef0123456789abcdef"_qs);
  EXPECT_TRUE(code->url(host).isValid());
}

TEST(PairingCode, RandomCodesParseAndCoverTheWholeAlphabet) {
  QSet<QChar> seen;
  QSet<QString> codes;
  for (int i = 0; i < 10000; ++i) {
    const PairingCode code = PairingCode::random();
    ASSERT_EQ(PairingCode::fromTyped(code.normalized()), code);
    for (QChar c : code.normalized()) seen.insert(c);
    codes.insert(code.normalized());
  }
  EXPECT_EQ(seen.size(), 32);      // every character can be drawn
  EXPECT_EQ(codes.size(), 10000);  // 60 bits: no repeats in practice
}

// The key and proofs with the real iteration count and our constants: both
// roles and every later version must derive exactly these.
TEST(PairingCode, GoldenKeyAndProofs) {
  const auto code = PairingCode::fromTyped(u"7K3Q-W9ZX-2RTM");
  ASSERT_TRUE(code);
  const QByteArray key = code->key();
  EXPECT_EQ(key.toHex(), QByteArray("c9733226d293d1b6981532bfec1a2396e65972ece3dc6783583ecbce09febfe2"));

  const QString viewerKey = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  const QString hostKey = QStringLiteral("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
  EXPECT_EQ(pairingProof(key, pairRequestProofFields(viewerKey, u"Zo\u00eb\u2019s Laptop"_qs, u"Linux"_qs)),
            u"8gLmG9OunsSMtGXYnkaKgSNo/fPAS5Wc1gq9yZdypu0="_qs);
  EXPECT_EQ(pairingProof(key, pairAcceptProofFields(hostKey, viewerKey, u"studio"_qs)),
            u"w9Ctlc4RIrWkEeTfbmAHiFIb/wqSOoZls9UggZdz+aw="_qs);
}

TEST(PairingCode, KeyDependsOnEveryCharacter) {
  const QString base = QStringLiteral("7K3QW9ZX2RTM");
  const QByteArray key = PairingCode::fromTyped(base)->key(2);
  EXPECT_EQ(key.toHex(), QByteArray("7e288353e84f688f2f698cdca6c3fa4d44e8d895c27ed25356b97cea3678f33e"));
  for (int i = 0; i < base.size(); ++i) {
    QString changed = base;
    changed[i] = changed[i] == u'A' ? u'B' : u'A';
    EXPECT_NE(PairingCode::fromTyped(changed)->key(2), key) << "position " << i;
  }
  EXPECT_EQ(PairingCode::fromTyped(base)->keyAsync(2).result(), key);
}

// Pool work leaves nothing of OpenSSL's with the thread: a pool thread may
// still be ending when the program exits, and what it kept would then go at
// the same moment as OpenSSL's own cleanup at exit (freed twice, or lost).
TEST(PairingCode, DerivingOffTheMainThreadLeavesThePoolThreadNoCryptoState) {
  QProcess probe;
  probe.start(QStringLiteral(QM_POOL_EXIT_PROBE), {});
  ASSERT_TRUE(probe.waitForFinished(60000)) << probe.errorString().toStdString();
  EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(probe.readAllStandardOutput().trimmed(), QByteArray("left 0"))
      << probe.readAllStandardError().toStdString();
  EXPECT_EQ(probe.exitCode(), 0);
}

TEST(PairingProof, FramesEachFieldWithItsBigEndianLength) {
  EXPECT_EQ(pairingProofInput({u"ab"_qs, QString()})->toHex(), QByteArray("00000002616200000000"));
  EXPECT_EQ(pairingProofInput({u"\u00e9"_qs})->toHex(),
            QByteArray("00000002c3a9"));  // UTF-8 bytes, not units
  EXPECT_EQ(pairingProofInput({QString(300, u'x')})->left(4).toHex(), QByteArray("0000012c"));
  EXPECT_EQ(pairingProofInput({}), QByteArray());

  const QByteArray key(32, '\x07');
  EXPECT_NE(pairingProof(key, {u"a"_qs, u"bc"_qs}), pairingProof(key, {u"ab"_qs, u"c"_qs}));
  EXPECT_NE(pairingProof(key, {u"ab"_qs}), pairingProof(key, {u"ab"_qs, QString()}));
  EXPECT_EQ(pairingProof(key, {u"x"_qs})->size(), 44);
}

TEST(PairingProof, AcceptProofChecksOnlyWithTheSameInputs) {
  const QByteArray key = PairingCode::fromTyped(u"7K3QW9ZX2RTM")->key(2);
  const QByteArray otherCodeKey = PairingCode::fromTyped(u"7K3QW9ZX2RTN")->key(2);
  const QStringList fields = pairAcceptProofFields(u"HOST"_qs, u"VIEWER"_qs, u"studio"_qs);
  const QString proof = *pairingProof(key, fields);
  EXPECT_TRUE(checkPairingProof(key, fields, proof));

  struct Case {
    const char* what;
    QByteArray key;
    QStringList fields;
    QString proof;
  } const cases[] = {
      {"viewer key", key, pairAcceptProofFields(u"HOST"_qs, u"VIEWER2"_qs, u"studio"_qs), proof},
      {"host key", key, pairAcceptProofFields(u"HOST2"_qs, u"VIEWER"_qs, u"studio"_qs), proof},
      {"host name", key, pairAcceptProofFields(u"HOST"_qs, u"VIEWER"_qs, u"Studio"_qs), proof},
      {"another code", otherCodeKey, fields, proof},
      {"request layout", key, pairRequestProofFields(u"HOST"_qs, u"VIEWER"_qs, u"studio"_qs), proof},
      {"empty proof", key, fields, QString()},
      {"proof with a trailing newline", key, fields, proof + u'\n'},
      {"proof cut short", key, fields, proof.chopped(1)},
  };
  for (const Case& c : cases) EXPECT_FALSE(checkPairingProof(c.key, c.fields, c.proof)) << c.what;
}

TEST(PairingProof, ConstantTimeEquals) {
  struct Case {
    QString a, b;
    bool equal;
  } const cases[] = {
      {QString(), QString(), true},         {u"abc"_qs, u"abc"_qs, true},   {u"abc"_qs, u"abd"_qs, false},
      {u"xbc"_qs, u"abc"_qs, false},        {u"abc"_qs, u"abcd"_qs, false}, {u"abc"_qs, QString(), false},
      {u"\u00e9"_qs, u"e\u0301"_qs, false},  // compares bytes, not meaning
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a.toStdString() << " / " << c.b.toStdString();
    EXPECT_EQ(constantTimeEquals(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace qm
