/*
 * Lists the desktop actions that can work now and carries out the one chosen, stepping workspaces
 * through the window port, which is held by reference and must outlive this object.
 */
#include "platform/x11/X11DesktopActions.h"

#include "platform/dbus/DesktopOverview.h"
#include "platform/x11/EwmhWindowPort.h"

namespace qm::x11 {

X11DesktopActions::X11DesktopActions(EwmhWindowPort& windows, QDBusConnection sessionBus)
    : windows_(windows), overview_(std::make_unique<dbus::DesktopOverview>(std::move(sessionBus))) {}

X11DesktopActions::~X11DesktopActions() = default;

QList<DesktopAction> X11DesktopActions::available() {
  // Asked once per call, so previous and next are offered together or not at all, with the
  // overview between them.
  const bool switches = windows_.canSwitchDesktops();
  QList<DesktopAction> actions;
  if (switches) actions << DesktopAction::previous;
  if (overview_->available()) actions << DesktopAction::overview;
  if (switches) actions << DesktopAction::next;
  return actions;
}

void X11DesktopActions::perform(DesktopAction action) {
  switch (action) {
    case DesktopAction::previous:
      return windows_.switchDesktop(-1);
    case DesktopAction::overview:
      return overview_->toggle();
    case DesktopAction::next:
      return windows_.switchDesktop(1);
  }
}

}  // namespace qm::x11
