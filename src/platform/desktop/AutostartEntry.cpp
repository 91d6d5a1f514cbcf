/*
 * Turns starting at login on and off by writing, removing and reading a single autostart file.
 * enable() and enabled() build the Exec value with the same call, so an entry is compared with the
 * very text that enable() would write. The two must therefore change together, or entries already
 * written would read as off.
 */
#include "platform/desktop/AutostartEntry.h"

#include "platform/desktop/DesktopEntryText.h"
#include "platform/desktop/KeyFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qm::desktop {

namespace {

constexpr char16_t kGroup[] = u"Desktop Entry";

}  // namespace

AutostartEntry::AutostartEntry(QString configHome, QString applicationId, QString program)
    : configHome_(std::move(configHome)),
      applicationId_(std::move(applicationId)),
      program_(std::move(program)) {}

QString AutostartEntry::defaultConfigHome() {
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  // The rules ignore a relative value.
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
  return QDir::home().filePath(QStringLiteral(".config"));
}

QString AutostartEntry::path() const {
  return QDir(configHome_)
      .filePath(QStringLiteral("autostart/") + applicationId_ + QStringLiteral(".desktop"));
}

bool AutostartEntry::enabled() const {
  if (!QFileInfo(path()).isFile()) return false;
  const KeyFile entry = KeyFile::read(path());
  const QString group = QString::fromUtf16(kGroup);
  if (!entry.hasGroup(group)) return false;
  // These two tests compare optionals, so a key that is missing or holds no Boolean leaves the
  // entry on.
  if (keyFileBool(entry.value(group, QStringLiteral("Hidden"))) == true) return false;
  if (keyFileBool(entry.value(group, QStringLiteral("X-GNOME-Autostart-enabled"))) == false) return false;
  // An entry that starts some other copy of the program (one since moved or
  // replaced) would not start this one.
  return entry.value(group, QStringLiteral("Exec")) ==
         execValue({program_, QString::fromLatin1(kLoginArgument)});
}

std::optional<QString> AutostartEntry::enable() const {
  const auto exec = execValue({program_, QString::fromLatin1(kLoginArgument)});
  if (!exec) return QStringLiteral("the program's path cannot be written into an autostart entry");
  if (!QDir().mkpath(QFileInfo(path()).absolutePath()))
    return QStringLiteral("cannot create the folder ") + QFileInfo(path()).absolutePath();
  const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=Quillomere\nExec=") + *exec +
                       QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // The text goes to a temporary file that commit() renames into place, so a failed write leaves
  // the earlier entry intact.
  QSaveFile file(path());
  if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
    return file.errorString();
  return std::nullopt;
}

std::optional<QString> AutostartEntry::disable() const {
  QFile file(path());
  // exists() follows links and is false for one whose target is gone; the second test lets such a
  // link be removed too. No entry at all counts as success.
  if (!file.exists() && !QFileInfo(path()).isSymLink()) return std::nullopt;
  if (!file.remove()) return file.errorString();
  return std::nullopt;
}

std::optional<QString> AutostartEntry::moveTo(const QString& program) const {
  // The check uses the old path in program_, so this must be called on the object made for the
  // program's former place.
  if (!enabled()) return std::nullopt;
  return AutostartEntry(configHome_, applicationId_, program).enable();
}

}  // namespace qm::desktop
