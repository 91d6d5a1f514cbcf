#pragma once

// Fakes for the viewer's tests: peer links and data channels that the test
// drives by hand, and a main queue that the test drains itself (so a hop
// still in flight at teardown can be replayed). The signaling connection is
// support/FakeSignaling.h.

#include "core/PeerLink.h"
#include "support/FakeSignaling.h"
#include "support/QtPrinters.h"
#include "viewer/ViewerSession.h"

#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace qm::test {

// Hops to the main thread, run when the test says so.
class ManualQueue {
 public:
  ViewerSession::Post post() {
    // The closure holds a bare pointer to this queue, so the queue must outlive every copy of the
    // returned function that may still be called.
    return [this](std::function<void()> fn) { items_.push_back(std::move(fn)); };
  }
  // Runs everything queued, including what running items queue.
  int drain() {
    int n = 0;
    // The cap ends the loop when items keep queuing new ones; whatever is left stays queued, and
    // the return value is then 10000.
    while (!items_.empty() && n < 10000) {
      // The item is moved out and popped before it runs, because running it may append to the same
      // deque.
      auto fn = std::move(items_.front());
      items_.pop_front();
      fn();
      ++n;
    }
    return n;
  }
  size_t size() const { return items_.size(); }

 private:
  std::deque<std::function<void()>> items_;
};

class FakeDataChannel final : public DataChannel {
 public:
  explicit FakeDataChannel(QString label, State state = State::Connecting)
      : label_(std::move(label)), state_(state) {}
  QString label() const override { return label_; }
  State state() const override { return state_; }
  bool send(const QByteArray& bytes) override {
    // A message of exactly kMaxMessageSize bytes still passes; one byte more, or any state but
    // Open, returns false and leaves nothing in sent.
    if (state_ != State::Open || bytes.size() > kMaxMessageSize) return false;
    sent.append(bytes);
    return true;
  }
  quint64 bufferedAmount() const override { return 0; }
  void setOnMessage(std::function<void(const QByteArray&, bool)> callback) override {
    onMessage_ = std::move(callback);
  }
  void setOnStateChange(std::function<void(State)> callback) override {
    onStateChange_ = std::move(callback);
  }
  void close() override { setState(State::Closed); }

  void setState(State state) {
    // Stored before the callback runs, so an observer that asks state() already sees the new
    // value. Setting the same state twice notifies twice.
    state_ = state;
    if (onStateChange_) onStateChange_(state);
  }
  // A message from the host (as if on the WebRTC thread).
  void deliver(const QByteArray& bytes) {
    // The channel's state is not checked, so a test can deliver before opening or after closing.
    // With no callback installed the message is dropped, not kept for later.
    if (onMessage_) onMessage_(bytes, true);
  }
  // Turns false again once an empty function is installed, which shows that an owner has detached.
  bool observed() const { return bool(onMessage_); }

  QList<QByteArray> sent;

 private:
  QString label_;
  State state_;
  std::function<void(const QByteArray&, bool)> onMessage_;
  std::function<void(State)> onStateChange_;
};

class FakeVideoTrack final : public RemoteVideoTrack {
 public:
  QString id() const override { return QStringLiteral("screen"); }
  void setSink(std::shared_ptr<VideoFrameSink> s) override { sink_ = std::move(s); }
  // A frame as if decoded, to whoever draws the track.
  void push(std::shared_ptr<const I420Frame> frame) {
    // Frames pushed while no sink is set are lost.
    if (sink_) sink_->pushFrame(std::move(frame));
  }

 private:
  std::shared_ptr<VideoFrameSink> sink_;
};

// A link whose events the test fires.
class FakePeerLink final : public PeerLink {
 public:
  void setOnConnectionState(std::function<void(PeerConnectionState)> callback) override {
    onConnectionState_ = std::move(callback);
  }
  void setOnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) override {
    onDataChannel_ = std::move(callback);
  }
  void setOnRemoteVideoTrack(std::function<void(std::shared_ptr<RemoteVideoTrack>)> callback) override {
    onRemoteVideoTrack_ = std::move(callback);
  }
  void setOnVideoSendReady(std::function<void()>) override {}
  std::shared_ptr<DataChannel> createDataChannel(const QString&, const DataChannelInit&) override {
    return {};
  }
  std::shared_ptr<VideoFrameSink> addVideoTrack() override { return {}; }
  bool setVideoSendLimits(qint64, int) override { return false; }
  bool setBitrateBounds(qint64, qint64, qint64) override { return false; }
  void makeOffer() override {}
  void handle(const SignalPayload& payload) override { handled.push_back(payload); }
  void collectStats(std::function<void(const LinkStats&)> done) override {
    ++statsCollected;
    // Answers before returning, unlike an asynchronous collector, so set stats beforehand.
    if (done) done(stats);
  }
  void startStatsLog(std::function<void(const QString&)> line) override {
    ++statsLogStarts;
    // Kept even after stopStatsLog(), which only counts, so a test can still emit a late line.
    statsLine = std::move(line);
  }
  void stopStatsLog() override { ++statsLogStops; }
  // Only counts: the callbacks stay installed, so events can still be fired after closing.
  void close() override { ++closes; }

  // --- the test's side (as if on the WebRTC thread)
  void fireState(PeerConnectionState state) {
    if (onConnectionState_) onConnectionState_(state);
  }
  void announce(const std::shared_ptr<DataChannel>& channel) {
    if (onDataChannel_) onDataChannel_(channel);
  }
  void fireVideoTrack() {
    // Each call makes a new track and the link keeps no reference, so the track lives only if the
    // receiver holds it.
    if (onRemoteVideoTrack_) onRemoteVideoTrack_(std::make_shared<FakeVideoTrack>());
  }
  bool hasCallbacks() const { return onConnectionState_ || onDataChannel_ || onRemoteVideoTrack_; }

  std::vector<SignalPayload> handled;
  // The sample collectStats() reports.
  LinkStats stats;
  int statsCollected = 0;
  int statsLogStarts = 0;
  int statsLogStops = 0;
  int closes = 0;
  std::function<void(const QString&)> statsLine;

 private:
  std::function<void(PeerConnectionState)> onConnectionState_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::function<void(std::shared_ptr<RemoteVideoTrack>)> onRemoteVideoTrack_;
};

class FakeLinkFactory final : public PeerLinkFactory {
 public:
  std::shared_ptr<PeerLink> make(const QList<IceServerConfig>& iceServers, bool relayOnly,
                                 std::weak_ptr<SignalSender> signal) override {
    // Recorded before the refusal check: after one success and one refusal, requests and signals_
    // hold two entries but links holds one.
    requests.push_back({iceServers, relayOnly});
    signals_.push_back(std::move(signal));
    if (refuse) return nullptr;
    auto link = std::make_shared<FakePeerLink>();
    links.push_back(link);
    return link;
  }
  // After a refused request this is still the earlier link. The factory shares ownership, so the
  // pointer stays usable after the session lets go of its link.
  FakePeerLink* last() const { return links.empty() ? nullptr : links.back().get(); }

  struct Request {
    QList<IceServerConfig> iceServers;
    bool relayOnly = false;
  };
  bool refuse = false;
  std::vector<Request> requests;
  std::vector<std::weak_ptr<SignalSender>> signals_;
  std::vector<std::shared_ptr<FakePeerLink>> links;
};

}  // namespace qm::test
