#include "platform/desktop/SettingsPanes.h"

namespace qm::desktop {

std::optional<QStringList> settingsCommand(SettingsPane pane, const QString& currentDesktop) {
  if (pane != SettingsPane::UsersAndGroups) return std::nullopt;
  // The first desktop of the list that we know decides.
  for (const QString& raw : currentDesktop.split(u':', Qt::SkipEmptyParts)) {
    const QString name = raw.trimmed().toLower();
    if (name == QLatin1String("gnome") || name == QLatin1String("unity") || name == QLatin1String("ubuntu"))
      return QStringList{QStringLiteral("/usr/bin/gnome-control-center"), QStringLiteral("users")};
    if (name == QLatin1String("kde"))
      return QStringList{QStringLiteral("/usr/bin/systemsettings"), QStringLiteral("kcm_users")};
    if (name == QLatin1String("x-cinnamon") || name == QLatin1String("cinnamon"))
      return QStringList{QStringLiteral("/usr/bin/cinnamon-settings"), QStringLiteral("users")};
    if (name == QLatin1String("budgie"))
      return QStringList{QStringLiteral("/usr/bin/budgie-control-center"), QStringLiteral("users")};
  }
  return std::nullopt;
}

PaneGuide xServerGuide(SettingsPane pane) {
  if (pane != SettingsPane::ScreenRecording && pane != SettingsPane::Accessibility) return {};
  // One section for both: the server keeps only the last "Extensions"
  // section it reads, so two added one after the other must not undo each
  // other.
  return {false, QStringLiteral("/etc/X11/xorg.conf"),
          QStringLiteral("Section \"Extensions\"\n    Option \"MIT-SHM\" \"Enable\"\n"
                         "    Option \"XTEST\" \"Enable\"\nEndSection")};
}

}  // namespace qm::desktop
