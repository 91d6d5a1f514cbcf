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
  std::optional<QString> text() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = onRead;
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    return content;
  }
  void setText(const QString& t) override { copy(t); }

  // Someone copies: text, or something that is not text.
  void copy(std::optional<QString> t) {
    std::lock_guard lock(mutex);
    content = std::move(t);
    ++count;
  }

  std::mutex mutex;
  qint64 count = 3;
  std::optional<QString> content;
  // Runs at the start of each read of the text, outside the lock.
  std::function<void()> onRead;
};

}  // namespace qm::test
