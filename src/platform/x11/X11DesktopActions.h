#pragma once

#include "host/DesktopActionPort.h"

#include <QDBusConnection>

#include <memory>

namespace qm {
namespace dbus {
class DesktopOverview;
}

namespace x11 {

class EwmhWindowPort;

// The desktop actions of an X11 session: the workspace before or after the
// current one through the window manager (EWMH), the overview through the
// desktop shell on the session bus. Make it on the main thread.
class X11DesktopActions final : public DesktopActionPort {
 public:
  X11DesktopActions(EwmhWindowPort& windows, QDBusConnection sessionBus);
  ~X11DesktopActions() override;

  QList<DesktopAction> available() override;
  void perform(DesktopAction action) override;

 private:
  EwmhWindowPort& windows_;
  std::unique_ptr<dbus::DesktopOverview> overview_;
};

}  // namespace x11
}  // namespace qm
