/*
 * Turns a flood of events into two log lines: the first event arms a timer, later ones only update
 * a count and a time, and the timer puts itself off until the quiet period has passed.
 */
#include "SpellLog.h"

#include <cmath>
#include <utility>

namespace qm {

SpellLog::SpellLog(QString what, Duration quiet, const Clock& clock, Scheduler& scheduler,
                   std::function<void(const QString&)> log)
    : what_(std::move(what)), quiet_(quiet), clock_(clock), scheduler_(scheduler), log_(std::move(log)) {}

void SpellLog::note(const std::function<QString()>& detail) {
  last_ = clock_.monotonic();
  if (count_++ > 0) return;
  first_ = last_;
  if (log_) log_(what_ + QStringLiteral(": ") + detail());
  timer_ = scheduler_.after(quiet_, [this] { check(); });
}

void SpellLog::check() {
  const Duration now = clock_.monotonic();
  if (now - last_ < quiet_) {
    // Waits only for the rest: with a quiet of 5 s and the last event 2 s ago, 3 s.
    timer_ = scheduler_.after(last_ + quiet_ - now, [this] { check(); });
    return;
  }
  if (log_)
    log_(QStringLiteral("%1: %2 in %3 s").arg(what_).arg(count_).arg(std::lround(toSeconds(last_ - first_))));
  count_ = 0;
  timer_.reset();
}

}  // namespace qm
