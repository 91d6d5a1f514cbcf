#pragma once

#include <QProcessEnvironment>

namespace qm::desktop {

// The kind of desktop session the program runs in. Only an X11 session can
// be shared: in a Wayland session an X11 program (on Xwayland, with DISPLAY
// set as well) sees and drives only the other X11 programs.
enum class SessionType { X11, Wayland };

// Wayland when XDG_SESSION_TYPE says "wayland" or WAYLAND_DISPLAY is set,
// else X11.
SessionType sessionType(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

}  // namespace qm::desktop
