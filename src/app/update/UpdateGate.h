#pragma once

#include "core/Clock.h"

#include <QObject>

#include <functional>
#include <vector>

namespace qm {
class Settings;
}

namespace qm::app {

// What holds back an installation: someone controls this computer, this
// computer's own viewer is connecting to or connected with another one, or a
// pairing is open or waits for the user's decision. And the program being on
// its way out: an installation then would start it again after the user
// quit it.
class UpdateActivity {
 public:
  virtual ~UpdateActivity() = default;
  virtual bool hostHasActiveViewer() const = 0;
  // A connection of the viewer role that is requesting, negotiating or
  // connected; an ended one does not count.
  virtual bool viewerConnectingOrConnected() const = 0;
  virtual bool pairingBusy() const = 0;
  virtual bool quitting() const = 0;
};

// Holds a downloaded update until the computer is idle, then installs it:
// at once when it is idle already, else at the first of the checks made every
// 60 seconds that finds it idle. Marks the relaunch once it has started, so
// the launch it makes is quiet. Main thread.
class UpdateGate : public QObject {
  Q_OBJECT
 public:
  static constexpr Duration kRetry = std::chrono::seconds(60);

  UpdateGate(const UpdateActivity& activity, Settings& settings, Clock& clock, Scheduler& scheduler,
             QObject* parent = nullptr);

  // An update is ready: keeps `install` (replacing one held before) and,
  // on a later turn of the event loop, installs it if idle.
  void readyToInstall(std::function<void()> install);
  // Runs the held installation when idle; else looks again in 60 seconds.
  void installIfIdle();
  // An installation has started the program again: the next launch is quiet.
  void willRelaunch();

  bool holding() const { return static_cast<bool>(pending_); }
  bool idle() const;

 private:
  const UpdateActivity& activity_;
  Settings& settings_;
  Clock& clock_;
  Scheduler& scheduler_;
  std::function<void()> pending_;
  std::vector<Timer> timers_;
};

}  // namespace qm::app
