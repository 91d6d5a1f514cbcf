/*
 * Supplies the process-wide real clock and scheduler. Each scheduled callback gets a handle that
 * owns one single-shot QTimer, and a repeating callback restarts that timer at each firing.
 * Dropping the handle destroys the QTimer and with it the pending call.
 */
#include "core/Clock.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <optional>

namespace qm {
namespace {

class SystemClock final : public Clock {
 public:
  Duration monotonic() const override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }
  qint64 wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};

class QtTimer final : public TimerHandle {
 public:
  QtTimer(Duration first, std::optional<Duration> interval, std::function<void()> fn)
      : timer_(new QTimer), interval_(interval), fn_(std::move(fn)) {
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setSingleShot(true);
    // Capturing this is sound because the timer is a member: the connection ends when the handle
    // does.
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { fire(); });
    timer_->start(toMs(first));
  }
  ~QtTimer() override = default;

  void cancel() override {
    done_ = true;
    timer_->stop();
  }
  bool active() const override { return !done_; }

 private:
  // Fractions of a millisecond are cut off, so 1.9 ms becomes 1. Negative delays become 0, and
  // delays too long for int stop at its maximum, about 24.8 days.
  static int toMs(Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max()));
  }

  void fire() {
    if (done_) return;
    // State is settled before the callback runs, so a cancel() from inside it also stops the
    // restarted timer, and a one-shot handle already reads as inactive.
    if (interval_)
      timer_->start(toMs(*interval_));
    else
      done_ = true;
    // The callback may destroy this handle: run a copy and touch nothing after.
    auto fn = fn_;
    fn();
  }

  std::unique_ptr<QTimer> timer_;
  std::optional<Duration> interval_;
  std::function<void()> fn_;
  bool done_ = false;
};

class QtScheduler final : public Scheduler {
 public:
  Timer after(Duration delay, std::function<void()> fn) override {
    return std::make_unique<QtTimer>(delay, std::nullopt, std::move(fn));
  }
  Timer every(Duration first, Duration interval, std::function<void()> fn) override {
    return std::make_unique<QtTimer>(first, interval, std::move(fn));
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock* clock = new SystemClock;  // never destroyed: used until exit
  return *clock;
}

Scheduler& Scheduler::system() {
  static QtScheduler* scheduler = new QtScheduler;
  return *scheduler;
}

}  // namespace qm
