/*
 * Reads display manager configuration under a root folder to tell whether automatic login names a
 * user, and builds the lines that would set it up. Both public functions first ask activeManager()
 * which manager the system names. The check then reads that manager's files alone, or tries all
 * three readers when none is recognised, while the guide comes back empty in that case. For
 * LightDM and SDDM the files are merged into one KeyFile, later over earlier; for GDM each file is
 * judged by itself.
 */
#include "platform/desktop/AutomaticLogin.h"

#include "platform/desktop/KeyFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qm::desktop {

namespace {

enum class Manager { Unknown, Gdm, LightDm, Sddm };

// Takes a unit name or a program path: "/usr/lib/systemd/system/gdm3.service" loses its folder,
// then the 8 characters of ".service", and leaves "gdm3". Trimming removes the line break that
// readLine() keeps.
Manager managerNamed(QString name) {
  name = QFileInfo(name.trimmed()).fileName();
  if (name.endsWith(QLatin1String(".service"))) name.chop(8);
  if (name == QLatin1String("gdm") || name == QLatin1String("gdm3")) return Manager::Gdm;
  if (name == QLatin1String("lightdm")) return Manager::LightDm;
  if (name == QLatin1String("sddm")) return Manager::Sddm;
  return Manager::Unknown;
}

Manager activeManager(const QDir& root) {
  const QFileInfo link(root.filePath(QStringLiteral("etc/systemd/system/display-manager.service")));
  // Only the name of the link's target is used, so the link may dangle, as it can in a folder of
  // fixture files. A target with an unfamiliar name does not end the search; the file below may
  // still name a manager.
  if (link.isSymLink()) {
    const Manager m = managerNamed(link.symLinkTarget());
    if (m != Manager::Unknown) return m;
  }
  QFile named(root.filePath(QStringLiteral("etc/X11/default-display-manager")));
  if (named.open(QIODevice::ReadOnly)) return managerNamed(QString::fromUtf8(named.readLine(4096)));
  return Manager::Unknown;
}

// The files of `dirs` ending in ".conf", each folder in name order, folders in
// the order given: the order in which the display managers read them.
QStringList confFiles(const QDir& root, const QStringList& dirs) {
  QStringList out;
  for (const QString& d : dirs) {
    const QDir dir(root.filePath(d));
    for (const QString& name :
         dir.entryList({QStringLiteral("*.conf")}, QDir::Files | QDir::Readable, QDir::Name))
      out << dir.filePath(name);
  }
  return out;
}

KeyFile readAll(const QStringList& files) {
  KeyFile merged;
  // The order of `files` decides which value wins. A missing file reads as empty and changes
  // nothing.
  for (const QString& f : files) merged.merge(KeyFile::read(f));
  return merged;
}

// An empty name counts as none, so after a merge a later "User=" undoes an earlier "User=guest".
bool named(const std::optional<QString>& user) {
  return user && !user->isEmpty();
}

bool gdm(const QDir& root) {
  // Debian and Ubuntu keep it in gdm3/, other systems in gdm/.
  for (const char* file : {"etc/gdm3/daemon.conf", "etc/gdm3/custom.conf", "etc/gdm/custom.conf"}) {
    const KeyFile conf = KeyFile::read(root.filePath(QString::fromLatin1(file)));
    const QString group = QStringLiteral("daemon");
    // Both keys must stand in the same file. Comparing the optional with true also turns down a
    // missing switch or one that is no Boolean.
    if (keyFileBool(conf.value(group, QStringLiteral("AutomaticLoginEnable"))) == true &&
        named(conf.value(group, QStringLiteral("AutomaticLogin"))))
      return true;
  }
  return false;
}

bool lightdm(const QDir& root) {
  QStringList files = confFiles(
      root, {QStringLiteral("usr/share/lightdm/lightdm.conf.d"),
             QStringLiteral("etc/xdg/lightdm/lightdm.conf.d"), QStringLiteral("etc/lightdm/lightdm.conf.d")});
  // Added last so that the main file overrides the ".conf" fragments.
  files << root.filePath(QStringLiteral("etc/lightdm/lightdm.conf"));
  const KeyFile conf = readAll(files);
  // "[Seat:*]" applies to every seat; "[SeatDefaults]" is its older name.
  for (const char* group : {"Seat:*", "SeatDefaults", "Seat:seat0"})
    if (named(conf.value(QString::fromLatin1(group), QStringLiteral("autologin-user")))) return true;
  return false;
}

bool sddm(const QDir& root) {
  QStringList files =
      confFiles(root, {QStringLiteral("usr/lib/sddm/sddm.conf.d"), QStringLiteral("etc/sddm.conf.d")});
  files << root.filePath(QStringLiteral("etc/sddm.conf"));
  return named(readAll(files).value(QStringLiteral("Autologin"), QStringLiteral("User")));
}

}  // namespace

// `rootPath` serves only to look things up; the paths in the guide are those of the real system,
// without that prefix.
PaneGuide automaticLoginGuide(const QString& user, const QString& rootPath) {
  if (user.isEmpty()) return {};
  const QDir root(rootPath);
  switch (activeManager(root)) {
    case Manager::Gdm:
      // The file the system's GDM reads: gdm3/ on Debian and Ubuntu.
      return {false,
              QFileInfo(root.filePath(QStringLiteral("etc/gdm3"))).isDir()
                  ? QStringLiteral("/etc/gdm3/daemon.conf")
                  : QStringLiteral("/etc/gdm/custom.conf"),
              QStringLiteral("[daemon]\nAutomaticLoginEnable=true\nAutomaticLogin=%1").arg(user)};
    case Manager::LightDm:
      return {false, QStringLiteral("/etc/lightdm/lightdm.conf"),
              QStringLiteral("[Seat:*]\nautologin-user=%1").arg(user)};
    case Manager::Sddm:
      return {false, QStringLiteral("/etc/sddm.conf.d/autologin.conf"),
              QStringLiteral("[Autologin]\nUser=%1").arg(user)};
    case Manager::Unknown:
      break;
  }
  return {};
}

bool automaticLoginConfigured(const QString& rootPath) {
  const QDir root(rootPath);
  switch (activeManager(root)) {
    case Manager::Gdm:
      return gdm(root);
    case Manager::LightDm:
      return lightdm(root);
    case Manager::Sddm:
      return sddm(root);
    case Manager::Unknown:
      break;
  }
  // Reached both when nothing names a manager and when the one named is unfamiliar.
  return gdm(root) || lightdm(root) || sddm(root);
}

}  // namespace qm::desktop
