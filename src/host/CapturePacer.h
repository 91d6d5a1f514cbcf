#pragma once

#include "core/Clock.h"

#include <optional>

namespace qm {

// When a capture stream reads the screen. A change is read at once when the
// last picture is at least one frame interval old, else as soon as the
// interval is up; changes in between are read together; without a change
// nothing is read. The frame rate (the session's, which follows the link)
// bounds the pictures, never a clock tick: the picture answers a change
// without waiting for a tick that would add up to a frame interval to every
// input.
class CapturePacer {
 public:
  explicit CapturePacer(int framesPerSecond) { setFrameRate(framesPerSecond); }

  // At least 1 frame a second.
  void setFrameRate(int framesPerSecond);
  Duration interval() const { return interval_; }

  // Something changed at `now`: the delay after which to read the screen
  // (zero: now), or none when a read is already due.
  std::optional<Duration> changed(Duration now);
  // The screen was read at `now` (or a due read was given up).
  void read(Duration now);
  // A read is due.
  bool due() const { return due_; }

 private:
  Duration interval_{};
  std::optional<Duration> lastRead_;
  bool due_ = false;
};

}  // namespace qm
