#pragma once

// The system as the host windows see it: permissions and restart readiness
// that a test sets, and records of what the windows asked for.

#include "core/KeyStoreStatus.h"
#include "host/PermissionProbe.h"
#include "host/ReadinessPort.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

namespace qm {

inline void PrintTo(const PaneGuide& g, std::ostream* os) {
  *os << (g.opens ? "opens" : "no window") << ", file \"" << g.file.toStdString() << "\", lines \""
      << g.lines.toStdString() << "\"";
}

}  // namespace qm

namespace qm::test {

class FakePermissions final : public PermissionProbe {
 public:
  bool screen() override { return screenGranted; }
  bool input() override { return inputGranted; }
  bool shareableSession() override { return x11Session; }
  void requestScreen() override { ++screenRequests; }
  void requestInput() override { ++inputRequests; }

  bool screenGranted = true;
  bool inputGranted = true;
  bool x11Session = true;
  int screenRequests = 0;
  int inputRequests = 0;
};

// The key store's state as a test sets it, and what the windows asked of it.
class FakeKeyStatus final : public KeyStoreStatus {
 public:
  KeyStoreState state() const override { return state_; }
  bool prompting() const override { return prompting_; }
  KeyPlace place() const override { return place_; }
  void unlock() override { ++unlocks; }
  void moveToFiles(std::function<void(bool, const QString&)> done) override {
    moves.push_back(std::move(done));
  }

  void set(KeyStoreState state, bool prompting = false, KeyPlace place = KeyPlace::Keyring) {
    state_ = state;
    prompting_ = prompting;
    place_ = place;
    emit changed();
  }

  int unlocks = 0;
  std::vector<std::function<void(bool, const QString&)>> moves;

 private:
  KeyStoreState state_ = KeyStoreState::Ready;
  bool prompting_ = false;
  KeyPlace place_ = KeyPlace::Keyring;
};

// Readiness checks run on worker threads. With `holdChecks` set, each check
// waits until the test answers it by its number (1, 2, ...), so a test can
// finish overlapping checks in any order.
class FakeReadiness final : public ReadinessPort {
 public:
  ~FakeReadiness() override { releaseAll(); }

  RebootReadiness check() override {
    std::unique_lock lock(mutex_);
    const int number = ++checks_;
    if (!holdChecks_) return snapshot_;
    // Bounded, so that a failing test cannot leave a thread behind for ever.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.count(number) || released_; });
    auto it = answers_.find(number);
    return it != answers_.end() ? it->second : snapshot_;
  }
  bool openAtLogin() override {
    std::lock_guard lock(mutex_);
    return snapshot_.openAtLogin;
  }
  void setOpenAtLogin(bool on) override {
    std::lock_guard lock(mutex_);
    loginItemCalls.push_back(on);
    if (loginItemWorks) snapshot_.openAtLogin = on;
  }
  void enablePowerFailureRestart() override {
    std::lock_guard lock(mutex_);
    ++powerFailureCalls;
    if (snapshot_.restartAfterPowerFailure) snapshot_.restartAfterPowerFailure = true;
  }
  PaneGuide paneGuide(SettingsPane pane) override {
    const auto it = guides.find(pane);
    return it != guides.end() ? it->second : PaneGuide{.opens = true};
  }
  // Records the pane; opens it when its guide says a window opens.
  bool openPane(SettingsPane pane) override {
    panes.push_back(pane);
    return paneGuide(pane).opens;
  }

  void set(const RebootReadiness& r) {
    std::lock_guard lock(mutex_);
    snapshot_ = r;
  }
  RebootReadiness snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }
  int checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  void holdChecks(bool hold) {
    std::lock_guard lock(mutex_);
    holdChecks_ = hold;
  }
  // Lets check number `number` return `answer`.
  void answer(int number, const RebootReadiness& answer) {
    std::lock_guard lock(mutex_);
    answers_[number] = answer;
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Main thread only.
  std::vector<bool> loginItemCalls;
  bool loginItemWorks = true;
  std::atomic<int> powerFailureCalls = 0;
  std::vector<SettingsPane> panes;
  // What the desktop offers per pane; missing: its window opens.
  std::map<SettingsPane, PaneGuide> guides;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  RebootReadiness snapshot_;
  int checks_ = 0;
  bool holdChecks_ = false;
  bool released_ = false;
  std::map<int, RebootReadiness> answers_;
};

}  // namespace qm::test
