/*
 * Checks that clipToUTF16 cuts text to a limit counted in UTF-16 units, but only between whole
 * characters as a reader sees them, so the result can be shorter than the limit.
 */
#include "core/TextClip.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(TextClip, KeepsWholeCharactersWithinTheLimit) {
  const QString family =
      QStringLiteral(u"\U0001F468\u200D\U0001F469\u200D\U0001F467");  // 8 units, one character
  const QString flag = QStringLiteral(u"\U0001F1E9\U0001F1EA");       // 4 units, one character
  const QString accented = QStringLiteral(u"e\u0301");                // 2 units, one character
  // With the 8-unit family and a limit of 64, 56 letters leave exactly enough room (56 + 8 = 64),
  // while 60 letters would need 68, so the whole sequence goes and 60 units remain.
  struct Case {
    const char* what;
    QString text;
    qsizetype limit;
    QString clipped;
  } const cases[] = {
      {"short text unchanged", u"Studio"_qs, 64, u"Studio"_qs},
      {"exactly at the limit", QString(64, u'a'), 64, QString(64, u'a')},
      {"ASCII cut at the limit", QString(65, u'a'), 64, QString(64, u'a')},
      {"surrogate pair not split", QString(63, u'a') + u"\U0001F600"_qs, 64, QString(63, u'a')},
      {"combining accent stays with its letter", QString(63, u'a') + accented, 64, QString(63, u'a')},
      {"ZWJ sequence is one character", QString(60, u'a') + family, 64, QString(60, u'a')},
      {"ZWJ sequence that fits", QString(56, u'a') + family + u"b"_qs, 64, QString(56, u'a') + family},
      {"flag is one character", QString(62, u'a') + flag, 64, QString(62, u'a')},
      {"CRLF is one character", QString(63, u'a') + u"\r\n"_qs, 64, QString(63, u'a')},
      {"first character too long", family, 4, QString()},
      {"zero limit", u"abc"_qs, 0, QString()},
      {"empty", QString(), 64, QString()},
  };
  for (const Case& c : cases) {
    const QString out = clipToUTF16(c.text, c.limit);
    EXPECT_EQ(out, c.clipped) << c.what;
    // Checks the bound apart from the expected text; the max keeps it at zero should a case with a
    // negative limit be added.
    EXPECT_LE(out.size(), std::max<qsizetype>(c.limit, 0)) << c.what;
  }
}

}  // namespace
}  // namespace qm
