/*
 * Spaces screen reads by the frame interval, with at most one due.
 */
#include "host/CapturePacer.h"

#include <algorithm>

namespace qm {

void CapturePacer::setFrameRate(int framesPerSecond) {
  interval_ = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / std::max(1, framesPerSecond);
}

std::optional<Duration> CapturePacer::changed(Duration now) {
  if (due_) return std::nullopt;
  due_ = true;
  if (!lastRead_ || now - *lastRead_ >= interval_) return Duration::zero();
  // With a 20 ms interval, a read at 100 and a change at 105 give 15.
  return *lastRead_ + interval_ - now;
}

void CapturePacer::read(Duration now) {
  due_ = false;
  lastRead_ = now;
}

}  // namespace qm
