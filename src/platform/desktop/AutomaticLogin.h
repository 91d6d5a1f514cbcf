#pragma once

#include "host/ReadinessPort.h"

#include <QString>

namespace qm::desktop {

// Whether the display manager logs a user in by itself at start-up, read
// from its configuration under `root` ("/" on a real system; tests point it at
// a folder of fixture files). Knows GDM, LightDM and SDDM. When the system
// names its display manager (the display-manager.service link, else
// /etc/X11/default-display-manager) only that one's configuration counts;
// otherwise any of the three. A setting that names no user logs nobody in.
// Unreadable or missing configuration reads as false.
bool automaticLoginConfigured(const QString& root = QStringLiteral("/"));

// How `user` is logged in automatically with the display manager that the
// system names (as above, under `root`): the configuration file it reads and
// the lines to add there. Empty when the system names none that we know, or
// no user is given.
PaneGuide automaticLoginGuide(const QString& user, const QString& root = QStringLiteral("/"));

}  // namespace qm::desktop
