#pragma once

#include "core/ControlMessage.h"

#include <QList>

namespace qm {

// What the host's desktop does when the viewer asks for the workspace before
// or after the current one or for the overview. Linux:
// platform/x11/X11DesktopActions (EWMH workspaces, the desktop shell's
// overview); tests: a fake. Neither call waits for another program.
class DesktopActionPort {
 public:
  virtual ~DesktopActionPort() = default;
  // The actions the desktop takes now, in the order of DesktopAction.
  virtual QList<DesktopAction> available() = 0;
  virtual void perform(DesktopAction action) = 0;
};

}  // namespace qm
