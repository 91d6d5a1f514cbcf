#pragma once

// Stand-ins for windows that are not built yet: each does the least that
// keeps the program usable, so the application runs end to end while they
// are made.

#include "app/AppWindows.h"

namespace qm::app::placeholder {

QWidget* setupContent(HostService& host, std::function<void()> done, std::function<void()> relaunch);
// The home window around the host menu panel `panel`.
HomeWindow* home(QWidget* panel);

}  // namespace qm::app::placeholder
