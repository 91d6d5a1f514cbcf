/*
 * Lets a test play the peer connection beneath a session. The factory makes a link and gives it
 * the factory's sink and event hook; the link makes channels on request and keeps them, so the
 * test can find one by label, open it, deliver messages and read what was sent. Callbacks for
 * states, messages and video readiness are copied under the mutex and run after it is released:
 * the mutexes are not recursive, and a callback may call back into the same object.
 */
#pragma once

// A peer link for session tests: channels whose state the test sets and whose
// sent messages it reads, a link that records what it was asked to do, and a
// factory that can refuse. Callbacks run on the calling thread (the test's),
// standing in for the WebRTC thread.

#include "core/ControlMessage.h"
#include "core/PeerLink.h"

#include <mutex>
#include <string>
#include <vector>

namespace qm::test {

class FakeDataChannel final : public DataChannel {
 public:
  FakeDataChannel(QString label, DataChannelInit init) : label_(std::move(label)), init(init) {}

  QString label() const override { return label_; }
  State state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  bool send(const QByteArray& bytes) override {
    std::lock_guard lock(mutex_);
    // Counted before the checks: one send while Connecting and one while Open give attempts() 2
    // but one message in sent_. A message of exactly kMaxMessageSize still goes through.
    ++attempts_;
    if (state_ != State::Open || bytes.size() > kMaxMessageSize) return false;
    sent_.push_back(bytes);
    return true;
  }
  // Always empty, so a sender that watches the buffer never sees a backlog here.
  quint64 bufferedAmount() const override { return 0; }
  void setOnMessage(std::function<void(const QByteArray&, bool)> callback) override {
    std::lock_guard lock(mutex_);
    onMessage_ = std::move(callback);
  }
  void setOnStateChange(std::function<void(State)> callback) override {
    std::lock_guard lock(mutex_);
    onState_ = std::move(callback);
  }
  void close() override { setState(State::Closed); }

  // The stack reports a new state.
  void setState(State state) {
    std::function<void(State)> callback;
    {
      std::lock_guard lock(mutex_);
      state_ = state;
      callback = onState_;
    }
    // Runs before setState() or close() returns, and again if the same state is set twice.
    if (callback) callback(state);
  }
  // A message from the viewer.
  void deliver(const QByteArray& bytes, bool binary = true) {
    std::function<void(const QByteArray&, bool)> callback;
    {
      std::lock_guard lock(mutex_);
      callback = onMessage_;
    }
    // With no callback set the message is dropped, not kept for a later one.
    if (callback) callback(bytes, binary);
  }
  // The message must be one that encode() accepts, as the result is dereferenced unchecked.
  void deliver(const ControlMessage& message) { deliver(*message.encode()); }

  // Everything sent so far, decoded; taken out.
  std::vector<ControlMessage> take() {
    std::lock_guard lock(mutex_);
    std::vector<ControlMessage> out;
    // Each message sent must decode as a ControlMessage; for other bytes use rawSent(), which also
    // leaves the list as it is. attempts_ is not reset here.
    for (const QByteArray& b : sent_) out.push_back(*ControlMessage::decode(b));
    sent_.clear();
    return out;
  }
  // Sends asked for, refused ones included.
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::vector<QByteArray> rawSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  const QString label_;
  const DataChannelInit init;

 private:
  mutable std::mutex mutex_;
  // Sends are refused until the test sets the state to Open.
  State state_ = State::Connecting;
  std::vector<QByteArray> sent_;
  int attempts_ = 0;
  std::function<void(const QByteArray&, bool)> onMessage_;
  std::function<void(State)> onState_;
};

class FakePeerLink final : public PeerLink {
 public:
  struct Limits {
    qint64 maxBitrate;
    int maxFrameRate;
    friend bool operator==(const Limits&, const Limits&) = default;
  };

  void setOnConnectionState(std::function<void(PeerConnectionState)> callback) override {
    std::lock_guard lock(mutex);
    onState = std::move(callback);
  }
  void setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)>) override {}
  void setOnRemoteVideoTrack(std::function<void(std::shared_ptr<RemoteVideoTrack>)>) override {}
  void setOnVideoSendReady(std::function<void()> callback) override {
    std::lock_guard lock(mutex);
    onVideoSendReady = std::move(callback);
  }

  std::shared_ptr<DataChannel> createDataChannel(const QString& label, const DataChannelInit& init) override {
    std::lock_guard lock(mutex);
    // Logged before the refusal is decided, so a refused channel still shows in events();
    // addVideoTrack() does the same.
    record("channel " + label.toStdString());
    if (refuseChannels) return nullptr;
    auto c = std::make_shared<FakeDataChannel>(label, init);
    channels.push_back(c);
    return c;
  }
  std::shared_ptr<VideoFrameSink> addVideoTrack() override {
    std::lock_guard lock(mutex);
    record("video");
    if (refuseVideo) return nullptr;
    return videoSink;
  }
  bool setVideoSendLimits(qint64 maxBitrateBps, int maxFramesPerSecond) override {
    std::lock_guard lock(mutex);
    record("limits");
    // Each call is kept here, while bounds holds only the latest; the log has just the order of
    // the calls, without values.
    limits.push_back({maxBitrateBps, maxFramesPerSecond});
    return true;
  }
  bool setBitrateBounds(qint64 minBps, qint64 startBps, qint64 maxBps) override {
    std::lock_guard lock(mutex);
    record("bounds");
    bounds = {minBps, startBps, maxBps};
    return true;
  }
  void makeOffer() override {
    std::lock_guard lock(mutex);
    record("offer");
  }
  void handle(const SignalPayload& payload) override {
    std::lock_guard lock(mutex);
    // Kept apart from the log, so events() doesn't show signalling payloads.
    handled.push_back(payload);
  }
  // Answers with the next scripted sample, synchronously; none: no answer.
  void collectStats(std::function<void(const LinkStats&)> done) override {
    std::optional<LinkStats> sample;
    {
      std::lock_guard lock(mutex);
      ++statsRequests;
      if (!samples.empty()) {
        sample = samples.front();
        samples.erase(samples.begin());
      }
    }
    // Called outside the lock, so done may ask for the next sample at once. With two samples
    // scripted, three requests give statsRequests 3 and two answers.
    if (sample) done(*sample);
  }
  void startStatsLog(std::function<void(const QString&)> line) override {
    std::lock_guard lock(mutex);
    record("stats log");
    statsLine = std::move(line);
  }
  void stopStatsLog() override {
    std::lock_guard lock(mutex);
    record("stats log stop");
  }
  void close() override {
    {
      std::lock_guard lock(mutex);
      record("close");
    }
    // Outside the lock, because each setState() runs that channel's callback, which may call into
    // this link. The link's own state callback isn't run; use report() for that.
    for (auto& c : channels) c->setState(DataChannel::State::Closed);
  }

  // The stack reports a connection state.
  void report(PeerConnectionState state) {
    std::function<void(PeerConnectionState)> callback;
    {
      std::lock_guard lock(mutex);
      callback = onState;
    }
    if (callback) callback(state);
  }
  // The stack applied the peer's answer.
  void reportVideoSendReady() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex);
      callback = onVideoSendReady;
    }
    if (callback) callback();
  }
  std::shared_ptr<FakeDataChannel> channel(const QString& label) {
    std::lock_guard lock(mutex);
    // With duplicate labels the channel created first is returned.
    for (auto& c : channels)
      if (c->label() == label) return c;
    return nullptr;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return log;
  }

  // Don't hold it while calling the link's methods, as they lock it themselves.
  std::mutex mutex;
  bool refuseChannels = false;
  bool refuseVideo = false;
  std::shared_ptr<VideoFrameSink> videoSink;
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  std::vector<Limits> limits;
  // In the order min, start, max; zeros until setBitrateBounds() is called.
  std::array<qint64, 3> bounds{};
  std::vector<SignalPayload> handled;
  std::vector<LinkStats> samples;
  int statsRequests = 0;
  std::function<void(const QString&)> statsLine;
  std::function<void(PeerConnectionState)> onState;
  std::function<void()> onVideoSendReady;
  // With a shared event log (set by the test), events go there too.
  std::function<void(const std::string&)> shared;

 private:
  // The caller holds the mutex, so shared runs under it and must not call back into this link. An
  // offer is logged as "offer" here and passed to shared as "link offer".
  void record(std::string e) {
    log.push_back(e);
    if (shared) shared("link " + e);
  }
  std::vector<std::string> log;
};

class FakeLinkFactory final : public PeerLinkFactory {
 public:
  struct Call {
    QList<IceServerConfig> iceServers;
    bool relayOnly;
  };
  std::shared_ptr<PeerLink> make(const QList<IceServerConfig>& iceServers, bool relayOnly,
                                 std::weak_ptr<SignalSender>) override {
    // Recorded before a refusal: with refusals at 1, two calls leave two entries, the first
    // returning null with last unchanged.
    calls.push_back({iceServers, relayOnly});
    if (refusals > 0) {
      --refusals;
      return nullptr;
    }
    last = std::make_shared<FakePeerLink>();
    // Copied at this moment, so the test must set videoSink and shared on the factory before the
    // session asks for a link.
    last->videoSink = videoSink;
    last->shared = shared;
    return last;
  }
  int refusals = 0;
  std::vector<Call> calls;
  // Replaced by each successful make(); a test that needs an earlier link must keep its own
  // pointer to it.
  std::shared_ptr<FakePeerLink> last;
  std::shared_ptr<VideoFrameSink> videoSink;
  std::function<void(const std::string&)> shared;
};

}  // namespace qm::test
