#include "app/update/FolderOps.h"

#include "app/update/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <filesystem>
#include <system_error>

#include <sys/statvfs.h>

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

bool DiskFolderOps::exists(const QString& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path), ec));
}

QString DiskFolderOps::makeDirectory(const QString& path) {
  std::error_code ec;
  std::filesystem::create_directories(fsPath(path), ec);
  return ec ? describe(ec) : QString();
}

QString DiskFolderOps::copyTree(const QString& from, const QString& to) {
  std::error_code ec;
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
  if (trashedAt) *trashedAt = file.fileName();
  return {};
}

QString DiskFolderOps::restoreFromTrash(const QString& trashedAt, const QString& to) {
  if (const QString error = rename(trashedAt, to); !error.isEmpty()) return error;
  // Its record in the trash ("<trash>/info/<name>.trashinfo") goes too.
  const QFileInfo item(trashedAt);
  QFile::remove(item.dir().absoluteFilePath(QStringLiteral("../info/") + item.fileName() +
                                            QStringLiteral(".trashinfo")));
  return {};
}

QString DiskFolderOps::rename(const QString& from, const QString& to) {
  std::error_code ec;
  std::filesystem::rename(fsPath(from), fsPath(to), ec);
  return ec ? describe(ec) : QString();
}

void DiskFolderOps::removeTree(const QString& path) {
  std::error_code ec;
  std::filesystem::remove_all(fsPath(path), ec);
}

QString DiskFolderOps::installDesktopEntry(const AppFolder& folder) {
  QString error;
  return desktop::install(folder, &error) ? QString() : error;
}

QString freshSibling(const QString& path, const QString& purpose) {
  const QFileInfo info(path);
  return info.absolutePath() + QStringLiteral("/.") + info.fileName() + u'.' + purpose + u'-' +
         QString::number(QRandomGenerator::system()->generate64(), 16);
}

}  // namespace qm::app
