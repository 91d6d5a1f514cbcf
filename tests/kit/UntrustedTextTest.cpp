#include "kit/UntrustedText.h"

#include <gtest/gtest.h>

namespace qm::kit {
namespace {

struct NameCase {
  const char16_t* input;
  const char16_t* clean;
};

TEST(UntrustedText, DropsControlAndDirectionCharactersAndKeepsTheRest) {
  const NameCase cases[] = {
      {u"Anna's iPhone", u"Anna's iPhone"},
      {u"", u""},
      {u"two\nlines\r\tand\x1b[31mcolour", u"twolinesand[31mcolour"},
      {u"C1\u0085\u009bend", u"C1end"},
      // An override that would show "Allow" text reversed, and a stray end of
      // isolate that would close ours early.
      {u"\u202eevil\u202c", u"evil"},
      {u"a\u2069b\u2066c\u2067d\u2068e", u"abcde"},
      {u"marks\u200e\u200f\u061c", u"marks"},
      {u"line\u2028para\u2029", u"linepara"},
      // Letters of any script, emoji with joiners and combining marks stay.
      {u"שלום Zoë 👩‍💻 e\u0301", u"שלום Zoë 👩‍💻 e\u0301"},
  };
  for (const auto& c : cases) {
    const QString in = QString::fromUtf16(c.input);
    EXPECT_EQ(cleanName(in), QString::fromUtf16(c.clean)) << in.toStdString();
    EXPECT_EQ(isolatedName(in), QChar(0x2068) + QString::fromUtf16(c.clean) + QChar(0x2069));
  }
}

}  // namespace
}  // namespace qm::kit
