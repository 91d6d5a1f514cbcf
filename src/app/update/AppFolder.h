#pragma once

#include <QString>

#include <optional>

namespace qm::app {

// The application folder: everything the program needs in one directory that
// can live anywhere and be moved as a whole. The program sits directly in it,
// beside a VERSION file with its release number:
//
//   Quillomere/
//     quillomere          the program
//     VERSION             "0.1.0"
//     *.desktop, icons    what the desktop needs to list it
//     lib/                libraries the system does not provide (if any)
//
// A program that runs from anywhere else (a build tree, a system install
// under /usr) has no application folder: it is never moved or updated.
struct AppFolder {
  QString path;        // absolute, without a trailing slash
  QString executable;  // the program inside it
  QString version;     // as the VERSION file says

  static constexpr const char* kVersionFile = "VERSION";

  // The folder around the program at `executablePath`, if it is one.
  static std::optional<AppFolder> of(const QString& executablePath);
  // The folder around this process's program.
  static std::optional<AppFolder> current();

  // The folder's own name ("Quillomere").
  QString name() const;
  // The program's file name inside the folder ("quillomere").
  QString executableName() const;
  // The directory that holds the folder.
  QString parentPath() const;
};

}  // namespace qm::app
