#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

namespace qm {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Time as the services see it. Intervals and deadlines use the monotonic
// reading; only timestamps that go on the wire use the wall clock. Tests
// replace both (tests/support/VirtualTime.h).
class Clock {
 public:
  virtual ~Clock() = default;
  // Since an arbitrary, fixed origin; never goes back.
  virtual Duration monotonic() const = 0;
  // Milliseconds since 1970-01-01T00:00:00Z.
  virtual qint64 wallMs() const = 0;

  // The process-wide real clock.
  static Clock& system();
};

// A scheduled callback. Destroying the handle cancels it, so a timer held as a
// member dies with its owner and never calls into a destroyed object.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
  virtual bool active() const = 0;
};
using Timer = std::unique_ptr<TimerHandle>;

// Timers, on the thread that schedules them (the main thread for services and
// sessions). Callbacks run from that thread's event loop, never inside the
// scheduling call.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `fn` once, `delay` from now.
  virtual Timer after(Duration delay, std::function<void()> fn) = 0;
  // Runs `fn` first `first` from now, then every `interval`.
  virtual Timer every(Duration first, Duration interval, std::function<void()> fn) = 0;

  // The process-wide real scheduler (precise Qt timers on the calling thread).
  static Scheduler& system();
};

// Seconds as a Duration, for constants written the way people say them.
constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
constexpr double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace qm
