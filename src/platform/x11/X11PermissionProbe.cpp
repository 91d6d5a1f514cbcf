#include "platform/x11/X11PermissionProbe.h"

#include "platform/x11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

namespace qm::x11 {

X11PermissionProbe::X11PermissionProbe(QByteArray displayName, bool shareableSession)
    : displayName_(std::move(displayName)), shareableSession_(shareableSession) {}

// Each question opens a short connection of its own: the answers are asked
// for rarely (start-up, a panel being shown, the setup window's poll) and a
// connection kept open would outlive a display that went away.
bool X11PermissionProbe::screen() {
  auto conn = XConnection::open(displayName_);
  return conn && XShmQueryExtension(conn->display());
}

bool X11PermissionProbe::input() {
  auto conn = XConnection::open(displayName_);
  int event = 0, error = 0, major = 0, minor = 0;
  return conn && XTestQueryExtension(conn->display(), &event, &error, &major, &minor);
}

}  // namespace qm::x11
