#pragma once

#include <QString>
#include <QStringView>

#include <functional>
#include <mutex>
#include <vector>

// One process-wide log with three categories. A caller formats the whole line
// itself and hands over one finished text; the text is written as data, never
// used as a format. Lines go to the systemd journal when its socket exists
// (identifier = application id, category in the QM_CATEGORY field), otherwise
// to stderr as "[category] text". Control characters are escaped so that one
// entry can never pose as two.
//
//   qm::log::rtc("signaling closed: " + reason);
namespace qm::log {

enum class Category { Rtc, Host, Viewer };

// "rtc", "host" or "viewer".
const char* categoryName(Category category);

void rtc(const QString& text);
void host(const QString& text);
void viewer(const QString& text);
void write(Category category, const QString& text);

// Also hands every entry written out to `tap` (on the writer's thread, any
// thread), until replaced; null removes it. For the test and benchmark
// programs, which report the log's lines with their times.
using Tap = void (*)(Category category, const QString& text);
void setTap(Tap tap);

// While one lives, the lines of the thread that made it are neither written
// nor captured: for a call tried again whose failure was said already (the
// key vault's held writes say once per spell that they are held).
class Quiet {
 public:
  Quiet();
  ~Quiet();
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
};

// The line as it is written: control characters and backslashes escaped
// ("\n", "\t", "\x1b", "\u2028", "\\").
QString escapeLine(QStringView text);

// Captures every entry while it lives, instead of writing it out. Entries of
// all threads are collected; at most one sink is installed at a time.
class TestSink {
 public:
  struct Entry {
    Category category;
    QString text;  // as handed to write(), before escaping
  };

  TestSink();
  ~TestSink();
  TestSink(const TestSink&) = delete;
  TestSink& operator=(const TestSink&) = delete;

  std::vector<Entry> entries() const;
  // Texts of one category, in order.
  std::vector<QString> lines(Category category) const;
  int count(Category category, const QString& text) const;
  void clear();

 private:
  friend void write(Category, const QString&);
  void add(Category category, const QString& text);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace qm::log
