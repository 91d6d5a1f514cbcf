#pragma once

// What the benchmarks measure with: the monotonic clock, the process's CPU
// time, a bounded run of the event loop and a percentile.

#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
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

}  // namespace qm::bench
