#pragma once

// Fakes around the screen capturer: a capture backend whose streams the test
// drives by hand and a frame sink that records (the work queue over the
// test's own thread, and settle(), are in support/TestWorkQueue.h).

#include "core/WorkQueue.h"
#include "host/CaptureBackend.h"
#include "host/FakeDisplayPort.h"
#include "host/SerialGate.h"
#include "support/TestWorkQueue.h"
#include "support/VirtualTime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::test {

// A frame's luma rows, whether it owns its planes or shares another's.
inline std::vector<uint8_t> lumaOf(const I420Frame& f) {
  return std::vector<uint8_t>(f.dataY(), f.dataY() + size_t(f.strideY) * size_t(f.height));
}

// Settles until the gates are parked and the queue is empty.
inline void settle(TestWorkQueue& queue, std::initializer_list<const SerialGate*> gates) {
  settle([&] {
    for (auto* g : gates)
      if (g->busy()) return true;  // gates first: their work posts to the queue
    return queue.pending() > 0;
  });
}

class FakeCaptureBackend final : public CaptureBackend {
 public:
  class Stream;

  // The shareable displays are the port's online displays, unless
  // setShareable() says else.
  explicit FakeCaptureBackend(std::shared_ptr<FakeDisplayPort> port) : port_(std::move(port)) {}

  void setShareable(std::optional<std::vector<DisplayId>> ids) {
    std::lock_guard lock(mutex_);
    shareable_ = std::move(ids);
  }
  void failListing(bool fail) { failListing_ = fail; }
  void failStarts(int n) { failStarts_ = n; }
  void setAccess(bool access) { access_ = access; }
  int listings() const { return listings_.load(); }

  std::vector<DisplayId> shareableDisplays() override {
    ++listings_;
    if (failListing_) throw CaptureFailure("content unavailable");
    std::lock_guard lock(mutex_);
    if (shareable_) return *shareable_;
    std::vector<DisplayId> ids;
    for (auto& d : port_->onlineDisplays()) ids.push_back(d.id);
    return ids;
  }

  std::unique_ptr<CaptureStream> start(const StreamConfig& config, StreamCallbacks callbacks) override;
  bool hasAccess() override { return access_; }

  // Every stream started, in order (also stopped ones).
  std::vector<Stream*> streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  Stream* last() {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
  }
  // Display of each start attempt, failed ones included.
  std::vector<DisplayId> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  // "start 5", "stop 5": what happened to the streams, in order.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void record(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }

 private:
  std::shared_ptr<FakeDisplayPort> port_;
  std::mutex mutex_;
  std::optional<std::vector<DisplayId>> shareable_;
  std::atomic<bool> failListing_{false};
  std::atomic<int> failStarts_{0};
  std::atomic<bool> access_{true};
  std::atomic<int> listings_{0};
  std::vector<Stream*> streams_;  // owned by the capturer; kept alive below
  std::vector<std::shared_ptr<void>> keep_;
  std::vector<DisplayId> attempts_;
  std::vector<std::string> events_;
};

class FakeCaptureBackend::Stream final : public CaptureStream {
 public:
  Stream(FakeCaptureBackend* backend, StreamConfig config, StreamCallbacks callbacks)
      : backend_(backend), config_(config), callbacks_(std::move(callbacks)) {}

  bool update(const StreamConfig& config) override {
    config_ = config;
    ++updates;
    return true;
  }
  void stop() override {
    if (stopped) return;
    stopped = true;
    backend_->record("stop " + std::to_string(config_.display));
  }

  // A complete picture, all luma samples `value`. Call on the test's thread.
  void emitFrame(uint8_t value = 16) {
    if (stopped) return;
    auto f = I420Frame::allocate(config_.width, config_.height);
    std::fill(f->y.begin(), f->y.end(), value);
    callbacks_.frame(f);
  }
  // The stream ends by itself.
  void emitStop(StreamStop::Kind kind, QString why = "stream ended") {
    if (stopped) return;
    stopped = true;
    callbacks_.stopped({kind, why});
  }
  const StreamConfig& config() const { return config_; }

  bool stopped = false;
  int updates = 0;

 private:
  FakeCaptureBackend* backend_;
  StreamConfig config_;
  StreamCallbacks callbacks_;
};

// The capturer owns the stream objects and destroys them when done; the test
// still looks at them afterwards, so the capturer gets a forwarding handle.
namespace detail {
class StreamHandle final : public CaptureStream {
 public:
  explicit StreamHandle(std::shared_ptr<FakeCaptureBackend::Stream> s) : s_(std::move(s)) {}
  bool update(const StreamConfig& c) override { return s_->update(c); }
  void stop() override { s_->stop(); }

 private:
  std::shared_ptr<FakeCaptureBackend::Stream> s_;
};
}  // namespace detail

inline std::unique_ptr<CaptureStream> FakeCaptureBackend::start(const StreamConfig& config,
                                                                StreamCallbacks callbacks) {
  {
    std::lock_guard lock(mutex_);
    attempts_.push_back(config.display);
  }
  if (failStarts_ > 0) {
    --failStarts_;
    throw CaptureFailure("stream could not start");
  }
  auto s = std::make_shared<Stream>(this, config, std::move(callbacks));
  std::lock_guard lock(mutex_);
  streams_.push_back(s.get());
  keep_.push_back(s);
  events_.push_back("start " + std::to_string(config.display));
  return std::make_unique<detail::StreamHandle>(s);
}

// Records the frames that reach the video source; letGo(n) has it let the
// next n offers go, as the encoder's frame-rate limit does (recorded all the
// same), and takesFrom() sets when it says its limit takes a frame again.
class RecordingSink final : public VideoFrameSink {
 public:
  void pushFrame(std::shared_ptr<const I420Frame> frame) override { offerFrame(std::move(frame)); }
  bool offerFrame(std::shared_ptr<const I420Frame> frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    if (letGo_ == 0) return true;
    --letGo_;
    return false;
  }
  void letGo(int n) {
    std::lock_guard lock(mutex_);
    letGo_ = n;
  }
  void takesFrom(std::optional<qint64> us) {
    std::lock_guard lock(mutex_);
    takesFromUs_ = us;
  }
  std::optional<qint64> takesFromUs() const override {
    std::lock_guard lock(mutex_);
    return takesFromUs_;
  }
  std::vector<std::shared_ptr<const I420Frame>> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const I420Frame>> frames_;
  int letGo_ = 0;
  std::optional<qint64> takesFromUs_;
};

}  // namespace qm::test
