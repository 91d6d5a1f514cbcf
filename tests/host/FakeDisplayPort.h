#pragma once

// A display port for tests: a scripted list of displays, software displays
// that appear in that list while their handle lives, and mirroring that is
// refused or granted as the test says. Safe to use from several threads.

#include "host/DisplayPort.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace qm::test {

class FakeDisplayPort final : public DisplayPort {
 public:
  struct MirrorCall {
    DisplayId display;
    std::optional<DisplayId> master;
  };

  FakeDisplayPort() : state_(std::make_shared<State>()) {}

  // A physical display. The first one added is main unless setMain says else.
  void addDisplay(DisplayId id, QRect bounds, QString name = {}, int pixelWidth = -1, int pixelHeight = -1) {
    {
      std::lock_guard lock(state_->mutex);
      DisplayInfo d;
      d.id = id;
      d.name = std::move(name);
      d.bounds = bounds;
      d.pixelWidth = pixelWidth < 0 ? bounds.width() : pixelWidth;
      d.pixelHeight = pixelHeight < 0 ? bounds.height() : pixelHeight;
      state_->displays.push_back(d);
      if (state_->main == kNoDisplay) state_->main = id;
    }
    emit displaysChanged();
  }
  void removeDisplay(DisplayId id) {
    {
      std::lock_guard lock(state_->mutex);
      state_->drop(id);
    }
    emit displaysChanged();
  }
  void setMain(DisplayId id) {
    std::lock_guard lock(state_->mutex);
    state_->main = id;
  }
  void setMirrorOf(DisplayId id, std::optional<DisplayId> master) {
    std::lock_guard lock(state_->mutex);
    for (auto& d : state_->displays)
      if (d.id == id) d.mirrorOf = master;
  }
  // The next `n` creations fail.
  void refuseCreation(int n = 1) {
    std::lock_guard lock(state_->mutex);
    state_->refuseCreations = n;
  }
  // A platform without any mirroring (as X11).
  void setCanMirror(bool can) {
    std::lock_guard lock(state_->mutex);
    state_->canMirror = can;
  }
  // Answers of the next mirroring calls, in order; afterwards they succeed.
  void scriptMirror(std::deque<bool> answers) {
    std::lock_guard lock(state_->mutex);
    state_->mirrorAnswers = std::move(answers);
  }
  std::vector<VirtualDisplaySpec> createdSpecs() const {
    std::lock_guard lock(state_->mutex);
    return state_->specs;
  }
  std::vector<MirrorCall> mirrorCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->mirrorCalls;
  }
  // Ids of software displays alive now.
  std::vector<DisplayId> liveVirtual() const {
    std::lock_guard lock(state_->mutex);
    return state_->virtualIds;
  }

  std::vector<DisplayInfo> onlineDisplays() override {
    std::lock_guard lock(state_->mutex);
    auto list = state_->displays;
    for (auto& d : list) d.isMain = d.id == state_->main;
    return list;
  }
  DisplayId mainDisplay() override {
    std::lock_guard lock(state_->mutex);
    return state_->main;
  }
  std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplaySpec& spec) override {
    DisplayId id;
    {
      std::lock_guard lock(state_->mutex);
      state_->specs.push_back(spec);
      if (state_->refuseCreations > 0) {
        --state_->refuseCreations;
        return nullptr;
      }
      id = state_->nextVirtualId++;
      int right = 0;
      for (auto& d : state_->displays) right = std::max(right, d.bounds.right() + 1);
      DisplayInfo d;
      d.id = id;
      d.name = spec.name;
      d.bounds = QRect(right, 0, spec.width, spec.height);
      d.pixelWidth = spec.maxPixelsWide;
      d.pixelHeight = spec.maxPixelsHigh;
      state_->displays.push_back(d);
      state_->virtualIds.push_back(id);
      if (state_->main == kNoDisplay) state_->main = id;
    }
    emit displaysChanged();
    return std::make_unique<Handle>(state_, id);
  }
  bool configureMirror(DisplayId display, std::optional<DisplayId> master) override {
    std::lock_guard lock(state_->mutex);
    state_->mirrorCalls.push_back({display, master});
    bool ok = true;
    if (!state_->mirrorAnswers.empty()) {
      ok = state_->mirrorAnswers.front();
      state_->mirrorAnswers.pop_front();
    }
    if (ok)
      for (auto& d : state_->displays)
        if (d.id == display) d.mirrorOf = master;
    return ok;
  }
  bool canMirror() const override {
    std::lock_guard lock(state_->mutex);
    return state_->canMirror;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<DisplayInfo> displays;
    DisplayId main = kNoDisplay;
    DisplayId nextVirtualId = 100;
    int refuseCreations = 0;
    bool canMirror = true;
    std::deque<bool> mirrorAnswers;
    std::vector<VirtualDisplaySpec> specs;
    std::vector<MirrorCall> mirrorCalls;
    std::vector<DisplayId> virtualIds;

    // Takes a display off the list; the first one left becomes main in its
    // place. Under the lock.
    void drop(DisplayId id) {
      std::erase_if(displays, [&](const DisplayInfo& d) { return d.id == id; });
      if (main == id) main = displays.empty() ? kNoDisplay : displays.front().id;
    }
  };

  class Handle final : public VirtualDisplay {
   public:
    Handle(std::shared_ptr<State> state, DisplayId id) : state_(std::move(state)), id_(id) {}
    ~Handle() override {
      std::lock_guard lock(state_->mutex);
      state_->drop(id_);
      std::erase(state_->virtualIds, id_);
    }
    DisplayId id() const override { return id_; }

   private:
    std::shared_ptr<State> state_;
    DisplayId id_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace qm::test
