#pragma once

// Virtual time for tests: a Clock and a Scheduler in one. Nothing happens
// until the test calls advance(), which runs every timer that falls due, in
// order of due time (then of scheduling), moving the clock to each one's due
// time before running it. Minutes of protocol time take microseconds.

#include "core/Clock.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace qm::test {

class VirtualTime final : public Clock, public Scheduler {
 public:
  explicit VirtualTime(qint64 wallStartMs = 1'700'000'000'000) : state_(std::make_shared<State>()) {
    state_->wallOffsetMs = wallStartMs;
  }

  Duration monotonic() const override { return state_->now; }
  qint64 wallMs() const override {
    return state_->wallOffsetMs + std::chrono::duration_cast<std::chrono::milliseconds>(state_->now).count();
  }
  // Moves the wall clock alone (a clock that is set, or skewed against a peer).
  void setWallMs(qint64 ms) {
    state_->wallOffsetMs = ms - std::chrono::duration_cast<std::chrono::milliseconds>(state_->now).count();
  }

  Timer after(Duration delay, std::function<void()> fn) override {
    return add(delay, Duration::zero(), std::move(fn));
  }
  Timer every(Duration first, Duration interval, std::function<void()> fn) override {
    return add(first, interval, std::move(fn));
  }

  // Runs everything due up to now + d, then leaves the clock at now + d.
  void advance(Duration d) {
    const Duration target = state_->now + d;
    for (;;) {
      auto it = state_->timers.begin();
      if (it == state_->timers.end() || it->first.first > target) break;
      auto [key, entry] = *it;
      state_->timers.erase(it);
      state_->now = key.first;
      if (entry.interval > Duration::zero()) {
        state_->timers.emplace(Key{key.first + entry.interval, state_->nextSeq++}, entry);
        state_->seqOf[entry.id] = {key.first + entry.interval, state_->nextSeq - 1};
      } else {
        state_->seqOf.erase(entry.id);
      }
      auto fn = entry.fn;  // the callback may cancel its own timer
      fn();
    }
    state_->now = target;
  }
  void advance(double secondsToAdvance) { advance(seconds(secondsToAdvance)); }

  // Number of timers waiting.
  size_t pending() const { return state_->timers.size(); }

 private:
  using Key = std::pair<Duration, uint64_t>;  // due time, scheduling order
  struct Entry {
    uint64_t id;
    Duration interval;
    std::function<void()> fn;
  };
  struct State {
    Duration now{0};
    qint64 wallOffsetMs = 0;
    uint64_t nextSeq = 0;
    uint64_t nextId = 0;
    std::map<Key, Entry> timers;
    std::map<uint64_t, Key> seqOf;  // timer id -> its current key
  };

  class Handle final : public TimerHandle {
   public:
    Handle(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    ~Handle() override { cancel(); }
    void cancel() override {
      if (auto s = state_.lock()) {
        auto it = s->seqOf.find(id_);
        if (it == s->seqOf.end()) return;
        s->timers.erase(it->second);
        s->seqOf.erase(it);
      }
    }
    bool active() const override {
      auto s = state_.lock();
      return s && s->seqOf.count(id_) > 0;
    }

   private:
    std::weak_ptr<State> state_;
    uint64_t id_;
  };

  Timer add(Duration first, Duration interval, std::function<void()> fn) {
    const uint64_t id = state_->nextId++;
    const Key key{state_->now + std::max(first, Duration::zero()), state_->nextSeq++};
    state_->timers.emplace(key, Entry{id, interval, std::move(fn)});
    state_->seqOf[id] = key;
    return std::make_unique<Handle>(state_, id);
  }

  std::shared_ptr<State> state_;
};

}  // namespace qm::test
