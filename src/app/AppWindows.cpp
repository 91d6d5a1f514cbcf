#include "app/AppWindows.h"

#include "app/Placeholders.h"

namespace qm::app {

AppWindows makeAppWindows(const AppWindowsContext&) {
  AppWindows windows;
  windows.viewerContent = placeholder::viewerContent;
  windows.session = placeholder::session;
  windows.setupContent = placeholder::setupContent;
  windows.home = placeholder::home;
  windows.hostMenu = placeholder::hostMenu;
  return windows;
}

}  // namespace qm::app
