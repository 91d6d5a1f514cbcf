#pragma once

// Two peer links in one process, over the loopback interface only. Each
// side's outgoing payloads reach the other side's handle() on the main
// thread, as a signaling service would deliver them.

#include "core/PeerLink.h"
#include "platform/webrtc/RtcPeerLink.h"
#include "support/Wait.h"

#include <QtTest/QTest>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::test {

// Payloads of one side, delivered to the other side's link on the main thread.
class Relay final : public SignalSender {
 public:
  void send(const SignalPayload& payload) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(payload);
      if (hold_) {
        held_.push_back(payload);
        return;
      }
    }
    deliver(payload);
  }
  void connectTo(std::weak_ptr<PeerLink> peer) { peer_ = std::move(peer); }
  // While holding, payloads are kept back until release().
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  std::vector<SignalPayload> takeHeld() {
    std::lock_guard lock(mutex_);
    std::vector<SignalPayload> out(held_.begin(), held_.end());
    held_.clear();
    return out;
  }
  std::vector<SignalPayload> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void deliver(const SignalPayload& payload) {
    std::weak_ptr<PeerLink> peer = peer_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [peer, payload] {
          if (auto link = peer.lock()) link->handle(payload);
        },
        Qt::QueuedConnection);
  }

  mutable std::mutex mutex_;
  std::weak_ptr<PeerLink> peer_;
  bool hold_ = false;
  std::deque<SignalPayload> held_;
  std::vector<SignalPayload> sent_;
};

// What one side saw, written on the WebRTC threads.
struct Events {
  std::mutex mutex;
  std::vector<PeerConnectionState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::shared_ptr<RemoteVideoTrack> track;

  bool reached(PeerConnectionState s) {
    std::lock_guard lock(mutex);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::shared_ptr<DataChannel> channel(const QString& label) {
    std::lock_guard lock(mutex);
    for (auto& c : channels)
      if (c->label() == label) return c;
    return nullptr;
  }
};

// Keeps what `link` reports in `events`, which the link holds weakly.
inline void recordEvents(PeerLink& link, const std::shared_ptr<Events>& events) {
  std::weak_ptr<Events> weak = events;
  link.setOnConnectionState([weak](PeerConnectionState s) {
    if (auto e = weak.lock()) {
      std::lock_guard lock(e->mutex);
      e->states.push_back(s);
    }
  });
  link.setOnDataChannel([weak](std::shared_ptr<DataChannel> c) {
    if (auto e = weak.lock()) {
      std::lock_guard lock(e->mutex);
      e->channels.push_back(std::move(c));
    }
  });
  link.setOnRemoteVideoTrack([weak](std::shared_ptr<RemoteVideoTrack> t) {
    if (auto e = weak.lock()) {
      std::lock_guard lock(e->mutex);
      e->track = std::move(t);
    }
  });
}

struct Side {
  std::shared_ptr<Relay> relay = std::make_shared<Relay>();
  std::shared_ptr<RtcPeerLink> link;
  std::shared_ptr<Events> events = std::make_shared<Events>();

  explicit Side(RtcPeerLinkOptions options = {}) {
    options.loopbackOnly = true;
    link = RtcPeerLink::create(makeRTCConfiguration({}, false), relay, options);
    if (link) recordEvents(*link, events);
  }
};

inline void pair(Side& host, Side& viewer) {
  host.relay->connectTo(viewer.link);
  viewer.relay->connectTo(host.link);
}

// Counts frames and remembers the last size; frames arrive on a stack thread.
class CountingSink final : public VideoFrameSink {
 public:
  void pushFrame(std::shared_ptr<const I420Frame> frame) override {
    width = frame->width;
    height = frame->height;
    ++frames;
  }
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
  std::atomic<int> height{0};
};

// A synthetic desktop: dark background with a bright window moving across,
// pushed at about 30 frames a second until stopped (at most `maxSeconds`).
class FramePump {
 public:
  FramePump(std::shared_ptr<VideoFrameSink> sink, int width, int height, int maxSeconds = 20)
      : thread_([this, sink, width, height, maxSeconds] {
          const auto start = std::chrono::steady_clock::now();
          auto next = start;
          for (int n = 0; !stop_ && std::chrono::steady_clock::now() - start < std::chrono::seconds(maxSeconds);
               ++n) {
            auto f = I420Frame::allocate(width, height);
            std::fill(f->y.begin(), f->y.end(), 16);
            std::fill(f->u.begin(), f->u.end(), 128);
            std::fill(f->v.begin(), f->v.end(), 128);
            const int x0 = (n * 8) % std::max(1, width - width / 4);
            for (int y = height / 4; y < height / 2; ++y)
              std::fill_n(f->y.begin() + y * f->strideY + x0, width / 4, 235);
            f->timestampUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
            sink->pushFrame(std::move(f));
            pushed_ = n + 1;
            std::this_thread::sleep_until(next += std::chrono::microseconds(33333));
          }
        }) {}
  ~FramePump() {
    stop_ = true;
    thread_.join();
  }
  int pushed() const { return pushed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> pushed_{0};
  std::thread thread_;
};

}  // namespace qm::test
