#include "app/AppWindows.h"

#include "app/Placeholders.h"
#include "viewer/ui/ViewerHomeView.h"

namespace qm::app {

AppWindows makeAppWindows(const AppWindowsContext&) {
  AppWindows windows;
  windows.viewerContent = [](ViewerService& viewer,
                             std::function<void(const PairedHost&)> onConnect) -> QWidget* {
    return new ViewerHomeView(viewer, std::move(onConnect));
  };
  windows.session = placeholder::session;
  windows.setupContent = placeholder::setupContent;
  windows.home = placeholder::home;
  windows.hostMenu = placeholder::hostMenu;
  return windows;
}

}  // namespace qm::app
