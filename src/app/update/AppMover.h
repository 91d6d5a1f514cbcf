#pragma once

#include "app/update/AppFolder.h"
#include "app/update/FolderOps.h"

#include <QString>

#include <functional>
#include <optional>

namespace qm::app {

// What the move asks of the user.
class MovePrompt {
 public:
  virtual ~MovePrompt() = default;
  // Offers the move; true when the user chose to move.
  virtual bool offerMove() = 0;
  // Says that the move failed.
  virtual void showMoveFailure() = 0;
};

// A folder that runs from a read-only file system (an unpacked medium, a
// read-only mount) is offered a copy into the user's applications folder
// ("~/Applications/<folder name>"), from where it can open at login and
// update itself; the copy is then started in place of this process, and a
// login item that was on starts the copy from then on.
class AppMover {
 public:
  struct Deps {
    FolderOps& ops;
    MovePrompt& prompt;
    // Starts the program at the given path once this process has ended
    // (Relauncher::start); false when that could not be started.
    std::function<bool(const QString& program)> startRelaunch;
    // Asks the application to quit through its ordinary quit path.
    std::function<void()> quit;
    // Where the copy goes: "<home>/Applications".
    QString applicationsPath;
  };

  AppMover(std::optional<AppFolder> folder, Deps deps);

  // "<home>/Applications".
  static QString defaultApplicationsPath();

  // Whether the running folder should be moved: it lies on a read-only file
  // system (a read failure counts as no) and is not already where the move
  // would put it.
  bool needsMove();

  // Asks the user and moves; true when this process is ending so that the
  // moved copy starts (the launch must stop), false when the launch goes on
  // from here.
  bool offerMove();

  // Copies the folder into place and starts the copy after this process;
  // the reason when a step failed (nothing started then).
  QString moveAndRelaunch();

  // Where the folder is (or would be) moved.
  QString destination() const;

 private:
  std::optional<AppFolder> folder_;
  Deps deps_;
};

}  // namespace qm::app
