#pragma once

#include "app/AppDelegate.h"
#include "app/update/AppFolder.h"
#include "app/update/FolderOps.h"
#include "app/update/MoveAlerts.h"

#include <functional>
#include <memory>
#include <optional>

namespace qm {
class Settings;
}

namespace qm::app {

class AppMover;
class ServiceActivity;
class UpdateGate;
class UpdateWindow;
class Updater;

// The application folder's upkeep for the running program: the offer to move
// it into place at launch, relaunching, and updates with their window and
// the gate that holds an installation back while the computer is in use.
// Made before the delegate, whose hooks it fills, and ended before it.
class AppUpkeep {
 public:
  // `folder`: the running program's application folder, if it has one.
  AppUpkeep(Settings& settings, std::optional<AppFolder> folder);
  ~AppUpkeep();

  // Fills the delegate's hooks. `delegate` gives the delegate once it exists.
  void install(AppDelegate::Deps& deps, std::function<AppDelegate*()> delegate);

  Updater* updater() const { return updater_.get(); }
  UpdateWindow* window() const { return window_.get(); }

 private:
  bool offerMove();
  void startUpdater();
  void checkForUpdates();
  void relaunch();
  void makeUpdater();
  // The delegate's ordinary quit path, on a later turn of the event loop
  // (the launch runs before the loop does).
  void quit();

  Settings& settings_;
  std::function<AppDelegate*()> delegate_;
  std::optional<AppFolder> folder_;
  DiskFolderOps ops_;
  AlertMovePrompt prompt_;
  std::unique_ptr<ServiceActivity> activity_;
  std::unique_ptr<UpdateGate> gate_;
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<UpdateWindow> window_;
};

}  // namespace qm::app
