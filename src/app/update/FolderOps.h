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
  // Swaps two folders in one step where the file system can (else in three
  // renames, undone when one fails).
  virtual QString exchange(const QString& a, const QString& b) = 0;
  // Whether this user may change the entries of the folder `path`.
  virtual bool writable(const QString& path) = 0;
  // Bytes free for this user on the file system of `path`; none when unknown.
  virtual std::optional<qint64> freeBytes(const QString& path) = 0;
  // Removes a file or a folder with everything in it; symbolic links are
  // removed, never followed.
  virtual void removeTree(const QString& path) = 0;
  // Lists the folder in the desktop's applications menu.
  virtual QString installDesktopEntry(const AppFolder& folder) = 0;
  // A login item that starts the program at `from` starts the one at `to`
  // instead (the program was copied there); none is made where none was on.
  virtual QString moveLoginItem(const QString& from, const QString& to) = 0;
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
  QString exchange(const QString& a, const QString& b) override;
  bool writable(const QString& path) override;
  std::optional<qint64> freeBytes(const QString& path) override;
  void removeTree(const QString& path) override;
  QString installDesktopEntry(const AppFolder& folder) override;
  QString moveLoginItem(const QString& from, const QString& to) override;
};

// The text for a failed write with `error` (errno): a full disk says so,
// anything else fills `otherwise`'s %1 with the system's description.
QString diskError(int error, const QString& otherwise);

// A name for a new sibling of `path` that nothing uses yet: ".<name>.<purpose>-<random>".
QString freshSibling(const QString& path, const QString& purpose);

}  // namespace qm::app
