#pragma once

#include "host/ClipboardPort.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qm::x11 {

class XConnection;

// The CLIPBOARD selection, for text. X has no clipboard store: the client
// that copied keeps the text and hands it to whoever asks, so owning the
// selection means answering requests for as long as we own it. This runs on a
// thread of its own with its own connection, which serves those requests
// whatever the main thread is doing, and keeps the change count from XFixes'
// selection-owner events.
//
// Text is offered and read as UTF8_STRING, with STRING (Latin-1) as the
// fallback; incremental (INCR) transfers are read, up to kMaxReadBytes.
class X11Clipboard final : public ClipboardPort {
 public:
  // Null when there is no X server or it lacks XFixes.
  static std::unique_ptr<X11Clipboard> create();
  ~X11Clipboard() override;

  qint64 changeCount() override { return changes_.load(); }
  Content content() override;
  void setText(const QString& text) override;

  // How long an owner may take to answer, per transfer step.
  static constexpr auto kReadTimeout = std::chrono::milliseconds(1000);
  // How long a whole read may take, all steps together.
  static constexpr auto kWholeReadTimeout = kReadTimeout * 4;
  // How long setText() waits for the change to be made.
  static constexpr auto kWriteTimeout = kReadTimeout * 2;
  // Larger texts read as none: they could never be sent on anyway.
  static constexpr qsizetype kMaxReadBytes = 4 << 20;

  struct Worker;

 private:
  explicit X11Clipboard(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
  std::atomic<qint64>& changes_;
};

}  // namespace qm::x11
