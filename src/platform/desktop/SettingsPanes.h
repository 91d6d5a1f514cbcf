#pragma once

#include "host/ReadinessPort.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace qm::desktop {

// The command (absolute program path and fixed arguments) that opens the
// settings window for `pane` on the desktop named by `currentDesktop` (the
// value of XDG_CURRENT_DESKTOP: names separated by ":", any letter case).
// None when that desktop has no such window: on X11 no desktop has a window
// for screen recording or input permissions, since nothing asks for them.
std::optional<QStringList> settingsCommand(SettingsPane pane, const QString& currentDesktop);

// Where no window grants them, the screen and input permissions come from
// the X server's extensions (MIT-SHM, XTEST: what X11PermissionProbe asks
// for): the server's configuration file and the lines that turn both on.
// Empty for any other pane.
PaneGuide xServerGuide(SettingsPane pane);

}  // namespace qm::desktop
