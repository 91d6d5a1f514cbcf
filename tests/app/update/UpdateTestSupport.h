#pragma once

// Small helpers shared by the update tests and their helper program.

#include "app/update/Updater.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace qm::test {

inline const char* kindName(app::Updater::State::Kind kind) {
  using Kind = app::Updater::State::Kind;
  switch (kind) {
    case Kind::idle:
      return "idle";
    case Kind::checking:
      return "checking";
    case Kind::upToDate:
      return "upToDate";
    case Kind::available:
      return "available";
    case Kind::downloading:
      return "downloading";
    case Kind::ready:
      return "ready";
    case Kind::failed:
      return "failed";
    case Kind::systemInstall:
      return "systemInstall";
  }
  return "?";
}

// Writes `data` to `path` (making its folders) with `perms`; false if it could not.
inline bool writeFile(const QString& path, const QByteArray& data,
                      QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) return false;
  f.close();
  return f.setPermissions(perms);
}

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace qm::test
