/*
 * Checks that typed reads from a settings file return a value only when the stored text fits the
 * type, and nothing otherwise. Each test writes a raw file by hand, reads it through one Settings
 * object, then stores values, syncs, and reads them through a second object on the same path. The
 * sync must come before the second object, since that is what puts the values in the file.
 */
#include "core/Settings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace qm {
namespace {

TEST(Settings, BooleansSurviveAReopenAndOtherValuesReadAsAbsent) {
  QTemporaryDir dir;
  const QString path = dir.filePath("settings.conf");
  {
    // The inner scope closes the file, which flushes the text to disk before Settings opens it.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Only the exact lowercase words "true" and "false" count as booleans. "1", "0", "yes" and
    // "True" are near misses that must read as absent rather than be converted.
    f.write("[General]\nyes=yes\nzero=0\none=1\nlist=a, b\nempty=\nupper=True\nt=true\nf=false\n");
  }
  Settings s(path);
  const std::vector<std::pair<QString, std::optional<bool>>> cases{{"missing", std::nullopt},
                                                                   {"yes", std::nullopt},
                                                                   {"zero", std::nullopt},
                                                                   {"one", std::nullopt},
                                                                   {"list", std::nullopt},
                                                                   {"empty", std::nullopt},
                                                                   {"upper", std::nullopt},
                                                                   {"t", true},
                                                                   {"f", false}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(s.boolValue(key), expected) << key.toStdString();

  s.setBool("keepAwake", false);
  // The result is an optional, so an absent value would not equal false here: a stored false and a
  // missing key stay distinct.
  EXPECT_EQ(s.boolValue("keepAwake"), false);
  s.sync();
  Settings reopened(path);
  EXPECT_EQ(reopened.boolValue("keepAwake"), false);
}

TEST(Settings, NumbersAndDatesReadBackFromTheFileAndOddValuesReadAsAbsent) {
  QTemporaryDir dir;
  const QString path = dir.filePath("settings.conf");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "[General]\nwhole=1\nfraction=0.25\nnegative=-3.5\nword=left\nnan=nan\ninf=inf\nempty=\n"
        "date=1765000000123\nbadDate=2025-01-01\n");
  }
  Settings s(path);
  const std::vector<std::pair<QString, std::optional<double>>> numbers{
      {"missing", std::nullopt}, {"whole", 1.0},        {"fraction", 0.25},    {"negative", -3.5},
      {"word", std::nullopt},    {"nan", std::nullopt}, {"inf", std::nullopt}, {"empty", std::nullopt}};
  // "nan" and "inf" are words a number parser may accept, yet they read as absent, so callers get
  // finite numbers from these entries.
  for (const auto& [key, expected] : numbers) EXPECT_EQ(s.numberValue(key), expected) << key.toStdString();
  // Dates are stored as milliseconds since the epoch in UTC. The trailing 123 shows that fractions
  // of a second are kept, while the calendar form in "badDate" is not parsed.
  EXPECT_EQ(s.dateValue("date"), QDateTime::fromMSecsSinceEpoch(1765000000123, Qt::UTC));
  EXPECT_EQ(s.dateValue("badDate"), std::nullopt);
  EXPECT_EQ(s.dateValue("missing"), std::nullopt);

  // Written by one process, read by another: the text form, not the cache.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(1765432109876, Qt::UTC);
  // In binary floating point this sum is 0.30000000000000004, not 0.3. The exact comparison after
  // reopening therefore fails if the text form drops digits, for instance by writing only six.
  s.setNumber("controlButtonY", 0.1 + 0.2);
  s.setNumber("controlButtonX", std::nan(""));  // never written
  s.setDate("relaunchingForUpdate", when);
  s.sync();
  Settings reopened(path);
  EXPECT_EQ(reopened.numberValue("controlButtonY"), 0.1 + 0.2);
  EXPECT_EQ(reopened.numberValue("controlButtonX"), std::nullopt);
  EXPECT_EQ(reopened.dateValue("relaunchingForUpdate"), when);
}

// Unlike booleans and numbers, an empty entry is a real value for text and reads as "", while a
// missing key gives nothing. "3" stays text, and an unquoted comma makes the entry a list, which
// is not a string.
TEST(Settings, TextsReadBackExactlyAndListsReadAsAbsent) {
  QTemporaryDir dir;
  const QString path = dir.filePath("settings.conf");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[General]\nplain=https://example.org/feed\nlist=a, b\nempty=\nnumber=3\n");
  }
  Settings s(path);
  const std::vector<std::pair<QString, std::optional<QString>>> cases{{"missing", std::nullopt},
                                                                      {"plain", "https://example.org/feed"},
                                                                      {"list", std::nullopt},
                                                                      {"empty", ""},
                                                                      {"number", "3"}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(s.stringValue(key), expected) << key.toStdString();

  // Commas, quotes, "@" and line breaks survive another process's read.
  const QString odd = "@a,b \"c\" ;$d\ne";
  // Each of these characters can carry meaning in an INI file: a comma separates list items, a
  // leading "@" marks a special value, and a semicolon can start a comment. They must be escaped
  // or quoted on writing to come back as one string.
  s.setString("odd", odd);
  s.sync();
  Settings reopened(path);
  EXPECT_EQ(reopened.stringValue("odd"), odd);
}

}  // namespace
}  // namespace qm
