/*
 * Tests the per-category log functions through two observers: TestSink, which collects entries by
 * category while it is in scope, and a tap, a callback that receives each entry with its category.
 * The tap and the logging filter rules outlive a single call, so the tests that set them also
 * reset them. Line escaping and category names are checked as plain functions.
 */
#include "core/Log.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <thread>

namespace qm::log {
namespace {

TEST(Log, WritesEachTextVerbatimAsOneEntry) {
  TestSink sink;
  // The texts would go wrong if used as a format string, dropped when empty or split at a newline.
  const QString texts[] = {"plain", "%s%n%d", "", "two\nlines"};
  for (const QString& t : texts) rtc(t);
  host("h");
  viewer("v");
  const auto rtcLines = sink.lines(Category::Rtc);
  // Fatal on purpose, since the loop below indexes four entries.
  ASSERT_EQ(rtcLines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rtcLines[i], texts[i]);
  EXPECT_EQ(sink.lines(Category::Host), std::vector<QString>{"h"});
  EXPECT_EQ(sink.lines(Category::Viewer), std::vector<QString>{"v"});
}

std::vector<std::pair<Category, QString>> tapped;

TEST(Log, TapSeesEveryEntryWrittenOutUntilRemoved) {
  // The list is shared at file scope, so entries of an earlier run in the same process have to go
  // first.
  tapped.clear();
  setTap([](Category c, const QString& t) { tapped.emplace_back(c, t); });
  rtc("ice connection state: 2");
  viewer("accepted, negotiating");
  setTap(nullptr);
  host("after");
  ASSERT_EQ(tapped.size(), 2u);
  EXPECT_EQ(tapped[0], std::make_pair(Category::Rtc, QStringLiteral("ice connection state: 2")));
  EXPECT_EQ(tapped[1], std::make_pair(Category::Viewer, QStringLiteral("accepted, negotiating")));
}

TEST(Log, DisabledCategoryWritesNothing) {
  TestSink sink;
  QLoggingCategory::setFilterRules("*.rtc.info=false");
  rtc("dropped");
  host("kept");
  // Filter rules hold for the whole process; left in place, they would silence this category in
  // later tests too.
  QLoggingCategory::setFilterRules("");
  rtc("back");
  EXPECT_EQ(sink.lines(Category::Rtc), std::vector<QString>{"back"});
  EXPECT_EQ(sink.lines(Category::Host), std::vector<QString>{"kept"});
}

TEST(Log, ConcurrentFirstWritesAreAllKept) {
  TestSink sink;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([i] { viewer(QString::number(i)); });
  // Joining first means all eight writes are finished before they are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink.lines(Category::Viewer).size(), 8u);
}

TEST(Log, EscapesControlCharactersSoOneEntryStaysOneLine) {
  struct Case {
    QString in;
    QString out;
  };
  // Backslashes are doubled so that a literal \n in the text can't be confused with an escaped
  // newline. Printable non-ASCII text, even outside the 16-bit range, passes unchanged.
  const Case cases[] = {
      {"plain 100%", "plain 100%"},
      {"a\nb", "a\\nb"},
      {"a\r\nfake [host] line", "a\\r\\nfake [host] line"},
      {"tab\there", "tab\\there"},
      {QString("esc") + QChar(0x1b) + "[31m", "esc\\x1b[31m"},
      {QString("del") + QChar(0x7f), "del\\x7f"},
      {QString("ls") + QChar(0x2028), "ls\\u2028"},
      {"back\\slash", "back\\\\slash"},
      {QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"), QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80")},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLine(c.in), c.out) << c.in.toStdString();
}

TEST(Log, CategoryNames) {
  EXPECT_STREQ(categoryName(Category::Rtc), "rtc");
  EXPECT_STREQ(categoryName(Category::Host), "host");
  EXPECT_STREQ(categoryName(Category::Viewer), "viewer");
}

}  // namespace
}  // namespace qm::log
