#pragma once

#include "core/Clock.h"

namespace qm {

// Blocking waits, for work that runs on a thread of its own and must pause
// (never the main thread). Tests replace it to record the waits and skip them.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(Duration d) = 0;

  // The real one.
  static Sleeper& system();
};

}  // namespace qm
