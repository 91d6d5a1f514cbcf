/*
 * The requests share one error trap, so the result is known only after the final sync has brought
 * back the errors they caused.
 */
#include "platform/x11/X11UserActivity.h"

#include "platform/x11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace qm::x11 {

bool declareUserActivity(XConnection& connection) {
  if (connection.isBroken()) return false;
  Display* dpy = connection.display();
  XErrorTrap trap(connection);
  XResetScreenSaver(dpy);
  int eventBase = 0, errorBase = 0;
  if (DPMSQueryExtension(dpy, &eventBase, &errorBase) && DPMSCapable(dpy)) {
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    // A display that is already on gets no request, and neither does one whose level could not be
    // read.
    if (DPMSInfo(dpy, &level, &enabled) && level != DPMSModeOn) DPMSForceLevel(dpy, DPMSModeOn);
  }
  return trap.ok();
}

}  // namespace qm::x11
