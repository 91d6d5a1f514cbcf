#pragma once

#include "app/update/AppFolder.h"

#include <QString>

#include <optional>

namespace qm::app {

// The file-system steps of moving and updating the application folder. Each
// step that can fail returns an empty text on success and the reason
// otherwise, as the user may read it. Tests replace them.
class FolderOps {
 public:
  virtual ~FolderOps() = default;

  // Whether `path` lies on a file system mounted read-only; none when that
  // cannot be read.
  virtual std::optional<bool> readOnlyVolume(const QString& path) = 0;
  virtual bool exists(const QString& path) = 0;
  virtual QString makeDirectory(const QString& path) = 0;
  // Copies the folder `from` to `to`, which must not exist yet: files with
  // their permissions, directories, symbolic links as links.
  virtual QString copyTree(const QString& from, const QString& to) = 0;
  // Moves `path` to the user's trash; where it went goes to `trashedAt`.
  virtual QString moveToTrash(const QString& path, QString* trashedAt) = 0;
  // Takes an item back out of the trash to `to`.
  virtual QString restoreFromTrash(const QString& trashedAt, const QString& to) = 0;
  virtual QString rename(const QString& from, const QString& to) = 0;
  // Removes a file or a folder with everything in it; symbolic links are
  // removed, never followed.
  virtual void removeTree(const QString& path) = 0;
  // Lists the folder in the desktop's applications menu.
  virtual QString installDesktopEntry(const AppFolder& folder) = 0;
};

// The real file system.
class DiskFolderOps : public FolderOps {
 public:
  std::optional<bool> readOnlyVolume(const QString& path) override;
  bool exists(const QString& path) override;
  QString makeDirectory(const QString& path) override;
  QString copyTree(const QString& from, const QString& to) override;
  QString moveToTrash(const QString& path, QString* trashedAt) override;
  QString restoreFromTrash(const QString& trashedAt, const QString& to) override;
  QString rename(const QString& from, const QString& to) override;
  void removeTree(const QString& path) override;
  QString installDesktopEntry(const AppFolder& folder) override;
};

// A name for a new sibling of `path` that nothing uses yet: ".<name>.<purpose>-<random>".
QString freshSibling(const QString& path, const QString& purpose);

}  // namespace qm::app
