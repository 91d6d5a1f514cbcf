#pragma once

// What the benchmarks measure with: the monotonic clock, the CPU time and
// peak memory of a process, a bounded run of the event loop, a percentile,
// and the printing of a figure.

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace qm::bench {

using SteadyClock = std::chrono::steady_clock;

// Microseconds on the monotonic clock.
inline int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

// CPU seconds the whole process has used so far.
inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop until `done` holds, at most `ms` milliseconds; says
// whether it came to hold.
inline bool pumpUntil(const std::function<bool()>& done, int ms) {
  const auto end = SteadyClock::now() + std::chrono::milliseconds(ms);
  while (SteadyClock::now() < end) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Runs the event loop for `ms` milliseconds.
inline void pump(int ms) {
  pumpUntil([] { return false; }, ms);
}

// The value at fraction `p` (0..1) of the sorted values, the nearest rank;
// -1 when there are none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// CPU seconds another process has used so far.
inline std::optional<double> processCpuSeconds(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray stat = f.readAll();
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return std::nullopt;
  // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
  return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a process so far, in MiB.
inline std::optional<double> processMaxRssMb(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const auto m = QRegularExpression(R"(VmHWM:\s+(\d+) kB)").match(QString::fromLatin1(f.readAll()));
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toDouble() / 1024.0;
}

// One figure as a line "name value"; "name -" when it could not be measured.
inline void printFigure(const char* name, std::optional<double> value) {
  if (value)
    std::printf("%s %.1f\n", name, *value);
  else
    std::printf("%s -\n", name);
  std::fflush(stdout);
}

// Without a DISPLAY, runs this program again with the same arguments inside
// `sandbox` (tests/support/sandbox.sh) with `desktop` ("--xvfb", "--wm") and
// does not return; false when that could not be started. With a DISPLAY,
// true at once.
inline bool runWithDisplay(const char* sandbox, const char* desktop, int argc, char** argv) {
  if (std::getenv("DISPLAY")) return true;
  std::vector<char*> args{const_cast<char*>(sandbox), const_cast<char*>(desktop), const_cast<char*>("--")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(sandbox, args.data());
  std::perror("sandbox");
  return false;
}

}  // namespace qm::bench
