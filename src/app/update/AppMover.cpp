#include "app/update/AppMover.h"

#include "core/Log.h"

#include <QDir>

namespace qm::app {

AppMover::AppMover(std::optional<AppFolder> folder, Deps deps)
    : folder_(std::move(folder)), deps_(std::move(deps)) {}

QString AppMover::defaultApplicationsPath() {
  return QDir::homePath() + QStringLiteral("/Applications");
}

QString AppMover::destination() const {
  if (!folder_) return {};
  return QDir::cleanPath(deps_.applicationsPath + u'/' + folder_->name());
}

bool AppMover::needsMove() {
  if (!folder_) return false;
  if (QDir::cleanPath(folder_->path) == destination()) return false;
  return deps_.ops.readOnlyVolume(folder_->path).value_or(false);
}

bool AppMover::offerMove() {
  if (!needsMove()) return false;
  if (!deps_.prompt.offerMove()) return false;
  const QString error = moveAndRelaunch();
  if (error.isEmpty()) return true;
  log::host("move to Applications failed: " + error);
  deps_.prompt.showMoveFailure();
  return false;
}

QString AppMover::moveAndRelaunch() {
  if (!folder_) return QStringLiteral("the program does not run from an application folder");
  FolderOps& ops = deps_.ops;
  const QString dest = destination();
  if (QString error = ops.makeDirectory(deps_.applicationsPath); !error.isEmpty()) return error;

  // The copy is made beside its place and only takes it once complete, so a
  // failed copy never costs the user the copy already installed.
  const QString staging = freshSibling(dest, QStringLiteral("move"));
  if (QString error = ops.copyTree(folder_->path, staging); !error.isEmpty()) {
    ops.removeTree(staging);
    return error;
  }
  QString trashed;
  if (ops.exists(dest)) {
    if (QString error = ops.moveToTrash(dest, &trashed); !error.isEmpty()) {
      ops.removeTree(staging);
      return error;
    }
  }
  if (QString error = ops.rename(staging, dest); !error.isEmpty()) {
    if (!trashed.isEmpty()) ops.restoreFromTrash(trashed, dest);
    ops.removeTree(staging);
    return error;
  }

  AppFolder moved = *folder_;
  moved.path = dest;
  moved.executable = dest + u'/' + folder_->executableName();
  // The menu entry is a convenience: the moved copy runs without it.
  if (QString error = ops.installDesktopEntry(moved); !error.isEmpty()) {
    log::host("desktop entry not written: " + error);
  }
  if (!deps_.startRelaunch(moved.executable)) return QStringLiteral("the moved copy could not be started");
  // An enabled login item named the program that is ending; it follows the
  // copy that takes over. A failure leaves it off, which the copy shows.
  if (QString error = ops.moveLoginItem(folder_->executable, moved.executable); !error.isEmpty()) {
    log::host("login item not moved: " + error);
  }
  deps_.quit();
  return {};
}

}  // namespace qm::app
