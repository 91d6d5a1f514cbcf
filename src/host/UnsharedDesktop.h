#pragma once

#include "host/HostSession.h"

namespace qm {

// The sessions' environment on a desktop that cannot be shared (a Wayland
// session): `env` with screen capture refused as not permitted, so a viewer
// that connects is told that the picture is blocked instead of getting a
// wrong one; with the viewer's input dropped, since nobody could see where it
// went; and without focused-text reports. The rest (the peer link, the
// clipboard, displays and windows) stays as given.
HostSessionEnv unsharedSessionEnv(HostSessionEnv env);

}  // namespace qm
