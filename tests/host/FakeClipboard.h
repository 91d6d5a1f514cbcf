#pragma once

// A clipboard whose changes the test makes. Safe to use from several threads.

#include "host/ClipboardPort.h"

#include <functional>
#include <mutex>

namespace qm::test {

class FakeClipboard final : public ClipboardPort {
 public:
  qint64 changeCount() override {
    std::lock_guard lock(mutex);
    return count;
  }
  Content content() override {
    run(onRead);
    std::lock_guard lock(mutex);
    return {text_, own};
  }
  void setText(const QString& t) override {
    run(onWrite);
    std::lock_guard lock(mutex);
    text_ = t;
    own = true;
    ++count;
  }

  // Someone else copies: text, or something that is not text.
  void copy(std::optional<QString> t) {
    std::lock_guard lock(mutex);
    text_ = std::move(t);
    own = false;
    ++count;
  }

  std::mutex mutex;
  qint64 count = 3;
  std::optional<QString> text_;
  bool own = false;
  // Run at the start of each read and each write, outside the lock (an owner
  // that takes its time).
  std::function<void()> onRead;
  std::function<void()> onWrite;

 private:
  void run(const std::function<void()>& hook) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex);
      fn = hook;
    }
    if (fn) fn();
  }
};

}  // namespace qm::test
