/*
 * Sends each finished line through one function, write(), which decides whether it is dropped,
 * captured or written out. A line passes the thread's quiet count and the category's Qt filter,
 * then goes either to the installed TestSink or to the category's Logger and after that to the
 * tap. Sink and tap are process-wide atomic pointers, so logging threads read them without a lock,
 * while the sink guards its own list with a mutex. Escaping happens only on the way to the journal
 * or stderr, so sinks and taps see the raw text.
 */
#include "core/Log.h"

#include "core/AppConfig.h"

#include <QLoggingCategory>

#include <sys/stat.h>
#include <atomic>
#include <cstdio>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace qm::log {
namespace {

std::atomic<TestSink*> g_sink{nullptr};
std::atomic<Tap> g_tap{nullptr};
thread_local int t_quiet = 0;  // Quiet scopes alive on this thread

// One logger per category, made on first use and kept for the life of the
// process. The Qt logging category only answers "is this enabled", so that
// QT_LOGGING_RULES="org.quillomere.Quillomere.rtc.info=false" silences a
// category without touching the callers.
class Logger {
 public:
  // Members are initialised in declaration order, so qtName_ must stay declared ahead of
  // qtCategory_. QtInfoMsg leaves info lines enabled unless a logging rule turns them off.
  explicit Logger(Category category)
      : category_(category),
        qtName_((applicationId() + '.' + QLatin1String(categoryName(category))).toUtf8()),
        qtCategory_(qtName_.constData(), QtInfoMsg),
        identifier_(applicationId().toUtf8()),
        toJournal_(journalAvailable()) {}

  bool enabled() const { return qtCategory_.isInfoEnabled(); }

  void write(const QString& text) const {
    const QByteArray line = escapeLine(text).toUtf8();
    if (toJournal_) {
      // LOG_NOTICE: the journal's equivalent of a default-level entry.
      const int rc =
          sd_journal_send("MESSAGE=%s", line.constData(), "PRIORITY=%i", 5, "SYSLOG_IDENTIFIER=%s",
                          identifier_.constData(), "QM_CATEGORY=%s", categoryName(category_), nullptr);
      // A negative result means the journal did not take the entry, so the line falls through to
      // stderr instead of being lost.
      if (rc >= 0) return;
    }
    std::fprintf(stderr, "[%s] %s\n", categoryName(category_), line.constData());
  }

 private:
  // Asked once, when the logger is made; a journal socket that appears later is not noticed by
  // that logger.
  static bool journalAvailable() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
  }

  Category category_;
  QByteArray qtName_;  // must outlive qtCategory_, which keeps the pointer
  QLoggingCategory qtCategory_;
  QByteArray identifier_;
  bool toJournal_;
};

const Logger& logger(Category category) {
  // Function-local statics: made once, safe against concurrent first use.
  switch (category) {
    case Category::Rtc: {
      static const Logger rtcLogger(Category::Rtc);
      return rtcLogger;
    }
    case Category::Host: {
      static const Logger hostLogger(Category::Host);
      return hostLogger;
    }
    case Category::Viewer:
      break;
  }
  static const Logger viewerLogger(Category::Viewer);
  return viewerLogger;
}

// The backslash is escaped too, so a real line break (written as \n) stays distinct from text that
// already held those two characters.
void appendEscaped(QString& out, char32_t c) {
  switch (c) {
    case '\n':
      out += QLatin1String("\\n");
      return;
    case '\r':
      out += QLatin1String("\\r");
      return;
    case '\t':
      out += QLatin1String("\\t");
      return;
    case '\\':
      out += QLatin1String("\\\\");
      return;
    default:
      break;
  }
  // Covers the C0 controls, DEL and the C1 range: 0x1b is written as \x1b, two hex digits padded
  // with zero.
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
    out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
  } else if (c == 0x2028 || c == 0x2029 || c == 0x85) {
    out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
  } else {
    out += QString::fromUcs4(&c, 1);
  }
}

}  // namespace

const char* categoryName(Category category) {
  switch (category) {
    case Category::Rtc:
      return "rtc";
    case Category::Host:
      return "host";
    case Category::Viewer:
      return "viewer";
  }
  return "rtc";
}

QString escapeLine(QStringView text) {
  QString out;
  out.reserve(text.size());
  // Going by code points rather than UTF-16 units keeps a surrogate pair together as one
  // character.
  for (char32_t c : text.toUcs4()) appendEscaped(out, c);
  return out;
}

void write(Category category, const QString& text) {
  if (t_quiet > 0) return;
  const Logger& target = logger(category);
  if (!target.enabled()) return;
  // A captured line is neither written nor passed to the tap. Since the filter ran first, a
  // disabled category is not captured either.
  if (TestSink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->add(category, text);
    return;
  }
  target.write(text);
  if (Tap tap = g_tap.load(std::memory_order_acquire)) tap(category, text);
}

// A count rather than a flag, so scopes can nest and lines resume when the outermost ends. It is
// per thread, so a Quiet must be destroyed on the thread that made it.
Quiet::Quiet() {
  ++t_quiet;
}

Quiet::~Quiet() {
  --t_quiet;
}

void setTap(Tap tap) {
  g_tap.store(tap, std::memory_order_release);
}

void rtc(const QString& text) {
  write(Category::Rtc, text);
}
void host(const QString& text) {
  write(Category::Host, text);
}
void viewer(const QString& text) {
  write(Category::Viewer, text);
}

TestSink::TestSink() {
  TestSink* expected = nullptr;
  // Installs this sink only if none is present. The assertion vanishes in builds without
  // assertions, where a second sink would simply stay uninstalled and capture nothing.
  const bool installed = g_sink.compare_exchange_strong(expected, this);
  Q_ASSERT_X(installed, "qm::log::TestSink", "only one TestSink at a time");
  (void)installed;
}

TestSink::~TestSink() {
  TestSink* expected = this;
  // Clears the pointer only if it still names this sink, so destroying an uninstalled one leaves
  // the active one in place.
  g_sink.compare_exchange_strong(expected, nullptr);
}

void TestSink::add(Category category, const QString& text) {
  std::lock_guard lock(mutex_);
  entries_.push_back({category, text});
}

// Returns a copy made under the lock, so callers can walk it while other threads go on logging.
std::vector<TestSink::Entry> TestSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<QString> TestSink::lines(Category category) const {
  std::lock_guard lock(mutex_);
  std::vector<QString> out;
  for (const auto& e : entries_)
    if (e.category == category) out.push_back(e.text);
  return out;
}

// Matches the whole text exactly, in its unescaped form.
int TestSink::count(Category category, const QString& text) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& e : entries_)
    if (e.category == category && e.text == text) ++n;
  return n;
}

void TestSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace qm::log
