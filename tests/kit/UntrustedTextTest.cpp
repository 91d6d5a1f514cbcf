#include "kit/UntrustedText.h"

#include <QWidget>
#include <QWindow>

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

// A name in a window title shows as it is, whatever "[*]" it holds: Qt
// would otherwise take one for the unsaved-changes mark and drop it (or show
// "*" in a modified window).
TEST(UntrustedText, WindowTitlesShowTheNameLiterally) {
  const NameCase cases[] = {
      {u"Studio", u"Studio"},
      {u"a[*]b", u"a[*]b"},
      {u"[*]", u"[*]"},
      {u"[*][*]", u"[*][*]"},
      {u"[*][*][*]", u"[*][*][*]"},
      {u"a[*]b[*]c", u"a[*]b[*]c"},
      {u"x[[*]]y", u"x[[*]]y"},
      {u"[*]*]", u"[*]*]"},
      {u"[[*]", u"[[*]"},
      {u"[* ] [ *]", u"[* ] [ *]"},
      {u"a\n[*]", u"a[*]"},
  };
  QWidget window;
  window.winId();  // the native window, whose title is what the desktop shows
  for (const auto& c : cases) {
    const QString name = QString::fromUtf16(c.input);
    for (bool modified : {false, true}) {
      window.setWindowModified(modified);
      window.setWindowTitle(windowTitleName(name));
      EXPECT_EQ(window.windowHandle()->title(), QString::fromUtf16(c.clean))
          << name.toStdString() << (modified ? " (modified)" : "");
    }
  }
}

}  // namespace
}  // namespace qm::kit
