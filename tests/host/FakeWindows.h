#pragma once

// Windows and waits for tests of the window layout and the high-resolution
// desktop: windows that go where they are asked unless told otherwise, and a
// sleeper that notes each wait instead of waiting.

#include "core/Sleeper.h"
#include "host/WindowPort.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace qm::test {

class RecordingSleeper : public Sleeper {
 public:
  void sleep(Duration d) override {
    std::function<void(Duration)> hook;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
      hook = onSleep;
    }
    if (hook) hook(d);
  }
  std::vector<Duration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // The waits so far, taken out.
  std::vector<Duration> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(waits_, {});
  }

  // Runs with each wait, outside the lock; set before the waits begin.
  std::function<void(Duration)> onSleep;

 private:
  mutable std::mutex mutex_;
  std::vector<Duration> waits_;
};

class FakeWindows : public WindowPort {
 public:
  std::vector<WindowHandle> windows() override { return order; }
  std::optional<QRectF> frame(WindowHandle w) override {
    if (!frames.count(w)) return std::nullopt;
    return frames[w];
  }
  void setFrame(WindowHandle w, const QRectF& f) override {
    ++sets[w];
    if (!frames.count(w)) return;
    frames[w] = adjust.count(w) ? adjust[w](f) : f;
  }

  // A window at `frame`, listed after the others.
  void add(WindowHandle w, QRectF frame) {
    order.push_back(w);
    frames[w] = frame;
  }

  std::vector<WindowHandle> order;
  std::map<WindowHandle, QRectF> frames;  // a window without a frame is gone
  std::map<WindowHandle, std::function<QRectF(const QRectF&)>> adjust;
  std::map<WindowHandle, int> sets;
};

}  // namespace qm::test
