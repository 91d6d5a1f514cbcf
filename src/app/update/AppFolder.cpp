/*
 * Recognises an application folder by a regular file at an absolute path with a parseable version
 * file beside it; the names are then derived from the stored paths.
 */
#include "app/update/AppFolder.h"

#include "app/update/Version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qm::app {

std::optional<AppFolder> AppFolder::of(const QString& executablePath) {
  const QFileInfo exe(executablePath);
  if (!exe.isAbsolute() || !exe.isFile()) return std::nullopt;
  const QDir dir = exe.absoluteDir();
  QFile versionFile(dir.filePath(kVersionFile));
  if (!versionFile.open(QIODevice::ReadOnly)) return std::nullopt;
  // Trimming drops a trailing newline, which would otherwise end up in the stored version.
  const QString version = QString::fromUtf8(versionFile.read(64)).trimmed();
  if (!Version::parse(version)) return std::nullopt;
  // Cleaning matters to name(): a path ending in a slash would give an empty file name.
  return AppFolder{QDir::cleanPath(dir.absolutePath()), QDir::cleanPath(exe.absoluteFilePath()), version};
}

std::optional<AppFolder> AppFolder::current() {
  return of(QCoreApplication::applicationFilePath());
}

QString AppFolder::name() const {
  return QFileInfo(path).fileName();
}

QString AppFolder::executableName() const {
  return QFileInfo(executable).fileName();
}

QString AppFolder::parentPath() const {
  return QFileInfo(path).absolutePath();
}

}  // namespace qm::app
