/*
 * Blocks the calling thread for a positive duration and returns at once for zero or a negative
 * one.
 */
#include "core/Sleeper.h"

#include <thread>

namespace qm {
namespace {

class SystemSleeper final : public Sleeper {
 public:
  void sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Sleeper& Sleeper::system() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace qm
