#pragma once

// Stand-ins for windows that are not built yet: each does the least that
// keeps the program usable (lists, the session's state, the panel's main
// commands), so the application runs end to end while they are made.

#include "app/AppWindows.h"

namespace qm::app::placeholder {

SessionWindow* session(ViewerService& viewer, const PairedHost& host, Settings& settings);
QWidget* setupContent(HostService& host, std::function<void()> done, std::function<void()> relaunch);
HomeWindow* home(HostService& host, const HostMenuActions& actions);
QWidget* hostMenu(HostService& host, const HostMenuActions& actions);

}  // namespace qm::app::placeholder
