#pragma once

#include "host/PermissionProbe.h"

#include <QByteArray>

namespace qm::x11 {

// On X11 nobody asks the user: a program that can reach the display may read
// it (shared-memory images) and post input (the XTEST extension). So each
// permission holds exactly when the display has the extension that serves
// it, and the requests have nothing to do. Whether the session can be shared
// at all (not in a Wayland session) is told at construction.
class X11PermissionProbe : public PermissionProbe {
 public:
  // `displayName` empty = $DISPLAY.
  explicit X11PermissionProbe(QByteArray displayName = {}, bool shareableSession = true);

  bool screen() override;
  bool input() override;
  bool shareableSession() override { return shareableSession_; }
  void requestScreen() override {}
  void requestInput() override {}

 private:
  QByteArray displayName_;
  bool shareableSession_;
};

}  // namespace qm::x11
