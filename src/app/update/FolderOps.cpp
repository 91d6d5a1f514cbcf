/*
 * Carries out the disk steps of moving and updating the application folder with std::filesystem,
 * Qt and a few direct system calls. Failures are turned into text at the point where they occur,
 * and an empty text means success. The class holds no state, so each call stands alone and the
 * caller decides the order. Swapping and restoring from the trash are built on the plain rename,
 * and the swap takes its temporary name from the sibling helper below.
 */
#include "app/update/FolderOps.h"

#include "app/update/DesktopEntry.h"
#include "core/AppConfig.h"
#include "platform/desktop/AutostartEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <filesystem>
#include <system_error>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qm::app {
namespace {

std::filesystem::path fsPath(const QString& path) {
  return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString describe(const std::error_code& ec) {
  return QString::fromLocal8Bit(ec.message().c_str());
}

}  // namespace

std::optional<bool> DiskFolderOps::readOnlyVolume(const QString& path) {
  struct statvfs info {};
  if (::statvfs(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
  return (info.f_flag & ST_RDONLY) != 0;
}

// Looks at the link itself, not its target, so a dangling link still counts as present.
bool DiskFolderOps::exists(const QString& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path), ec));
}

QString DiskFolderOps::makeDirectory(const QString& path) {
  std::error_code ec;
  // Creates missing parents too, and a folder that is already there is no error.
  std::filesystem::create_directories(fsPath(path), ec);
  return ec ? describe(ec) : QString();
}

QString DiskFolderOps::copyTree(const QString& from, const QString& to) {
  std::error_code ec;
  // Without this check a recursive copy would merge into an existing folder and mix two versions
  // of the program.
  if (std::filesystem::exists(std::filesystem::symlink_status(fsPath(to), ec))) {
    return describe(std::make_error_code(std::errc::file_exists));
  }
  std::filesystem::copy(
      fsPath(from), fsPath(to),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  return ec ? describe(ec) : QString();
}

QString DiskFolderOps::moveToTrash(const QString& path, QString* trashedAt) {
  QFile file(path);
  if (!file.moveToTrash()) return file.errorString();
  // After a successful move QFile's name is the item's new path in the trash, which restoring
  // needs later.
  if (trashedAt) *trashedAt = file.fileName();
  return {};
}

QString DiskFolderOps::restoreFromTrash(const QString& trashedAt, const QString& to) {
  if (const QString error = rename(trashedAt, to); !error.isEmpty()) return error;
  // Its record in the trash ("<trash>/info/<name>.trashinfo") goes too.
  const QFileInfo item(trashedAt);
  // From "<trash>/files/app" this leads to "<trash>/info/app.trashinfo". The item is already back
  // by then, so a failed removal is not reported.
  QFile::remove(item.dir().absoluteFilePath(QStringLiteral("../info/") + item.fileName() +
                                            QStringLiteral(".trashinfo")));
  return {};
}

QString DiskFolderOps::rename(const QString& from, const QString& to) {
  std::error_code ec;
  // A rename doesn't copy, so it fails when the two paths lie on different file systems.
  std::filesystem::rename(fsPath(from), fsPath(to), ec);
  return ec ? describe(ec) : QString();
}

QString DiskFolderOps::exchange(const QString& a, const QString& b) {
  const QByteArray pa = QFile::encodeName(a), pb = QFile::encodeName(b);
  // Both paths must exist; the kernel swaps them at once, so neither name is ever missing in
  // between.
  if (::renameat2(AT_FDCWD, pa.constData(), AT_FDCWD, pb.constData(), RENAME_EXCHANGE) == 0) return {};
  // Only these codes lead to the fallback; any other failure is reported with nothing changed.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return describe(std::error_code(errno, std::generic_category()));
  // A file system without the swap: three renames, undone step by step.
  const QString aside = freshSibling(b, QStringLiteral("aside"));
  if (QString error = rename(b, aside); !error.isEmpty()) return error;
  // At this point `b` is free and its folder waits at `aside`; if this step fails, one rename puts
  // it back.
  if (QString error = rename(a, b); !error.isEmpty()) {
    rename(aside, b);
    return error;
  }
  // Now `b` holds the folder from `a`. The undo has to run backwards: `b` must return to `a`
  // before `aside` can take the name `b` again.
  if (QString error = rename(aside, a); !error.isEmpty()) {
    rename(b, a);
    rename(aside, b);
    return error;
  }
  return {};
}

bool DiskFolderOps::writable(const QString& path) {
  // Changing a folder's entries takes search permission as well as write permission.
  return ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

std::optional<qint64> DiskFolderOps::freeBytes(const QString& path) {
  struct statvfs info {};
  if (::statvfs(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser and is counted in units of f_frsize:
  // 1000 blocks of 4096 bytes give 4096000. Widening both first keeps the product in 64 bits.
  return qint64(info.f_bavail) * qint64(info.f_frsize);
}

void DiskFolderOps::removeTree(const QString& path) {
  std::error_code ec;
  std::filesystem::remove_all(fsPath(path), ec);
}

QString DiskFolderOps::installDesktopEntry(const AppFolder& folder) {
  QString error;
  return desktop::install(folder, &error) ? QString() : error;
}

QString DiskFolderOps::moveLoginItem(const QString& from, const QString& to) {
  // The moved copy finds its own path with every link resolved and only
  // counts an entry that names it so.
  const QString canonical = QFileInfo(to).canonicalFilePath();
  const qm::desktop::AutostartEntry entry(qm::desktop::AutostartEntry::defaultConfigHome(), applicationId(),
                                          from);
  // The canonical path is empty when `to` doesn't exist, so the path is then used as given. No
  // error from the entry becomes the empty text for success.
  return entry.moveTo(canonical.isEmpty() ? to : canonical).value_or(QString());
}

QString diskError(int error, const QString& otherwise) {
  // An exhausted quota is treated like a full disk, as the remedy for the user is the same.
  if (error == ENOSPC || error == EDQUOT)
    return QCoreApplication::translate("Updater", "There is not enough disk space for the update.");
  return otherwise.arg(QString::fromLocal8Bit(std::strerror(error)));
}

QString freshSibling(const QString& path, const QString& purpose) {
  const QFileInfo info(path);
  // For "/opt/app" and "aside" this gives "/opt/.app.aside-" and up to 16 hex digits. Staying in
  // the same folder lets a rename reach it; uniqueness rests on the 64 random bits, as the disk
  // isn't checked.
  return info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.' + purpose + u'-' +
         QString::number(QRandomGenerator::system()->generate64(), 16);
}

}  // namespace qm::app
