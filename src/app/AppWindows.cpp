/*
 * Fills the table of makers through which the application creates its windows, and wraps the
 * session and home controllers in the interfaces it holds them by. No window exists yet when
 * makeAppWindows returns: each lambda builds one when it is called. The host makers work from
 * their own copy of the context, while the viewer makers use only their arguments.
 */
#include "app/AppWindows.h"

#include "host/ui/HomeWindow.h"
#include "host/ui/HostMenuView.h"
#include "host/ui/SetupView.h"
#include "viewer/ui/SessionWindowController.h"
#include "viewer/ui/ViewerHomeView.h"

namespace qm::app {

namespace {

// The viewer's session window as the application holds it.
class ViewerSessionWindow final : public SessionWindow {
 public:
  ViewerSessionWindow(ViewerService& viewer, const PairedHost& host, Settings& settings)
      : controller_(viewer, host, settings) {
    // Signal to signal: the controller's closing goes out again as this object's own closed, the
    // one an owner can connect to, since the interface does not expose the controller.
    connect(&controller_, &SessionWindowController::closed, this, &SessionWindow::closed);
  }
  QWidget* window() const override { return controller_.window(); }
  void show() override { controller_.show(); }
  void close() override { controller_.close(); }

 private:
  // Held by value, so deleting the wrapper destroys the controller with it.
  SessionWindowController controller_;
};

// The host's home window as the application holds it.
class HostHomeWindow final : public HomeWindow {
 public:
  HostHomeWindow(HomeWindowController::Deps deps, const HostMenuActions& actions)
      : controller_(std::move(deps), actions) {}
  QWidget* window() const override { return controller_.window(); }
  void show(int retries) override { controller_.show(retries); }

 private:
  HomeWindowController controller_;
};

}  // namespace

AppWindows makeAppWindows(const AppWindowsContext& context) {
  // Both host menu panels (the tray's and the home window's) read the same.
  auto panelDeps = [context](HostService& host) {
    // The copied context shares ownership of readiness only; permissions, keys and clock are raw
    // pointers whose lifetime it does not extend. permissions is dereferenced here, so it must be
    // non-null once a host maker runs.
    return HostMenuView::Deps{.host = host,
                              .permissions = *context.permissions,
                              .readiness = context.readiness,
                              .keys = context.keys,
                              .clock = context.clock,
                              .signalingProblem = context.signalingProblem};
  };
  AppWindows windows;
  windows.viewerContent = [](ViewerService& viewer,
                             std::function<void(const PairedHost&)> onConnect) -> QWidget* {
    return new ViewerHomeView(viewer, std::move(onConnect));
  };
  windows.session = [](ViewerService& viewer, const PairedHost& host, Settings& settings) -> SessionWindow* {
    return new ViewerSessionWindow(viewer, host, settings);
  };
  windows.setupContent = [context](HostService& host, std::function<void()> done,
                                   std::function<void()> relaunch) -> QWidget* {
    // Setup takes the panel's fields without signalingProblem, hence its own list instead of
    // panelDeps.
    return new SetupView({.host = host,
                          .permissions = *context.permissions,
                          .readiness = context.readiness,
                          .keys = context.keys,
                          .clock = context.clock},
                         std::move(done), std::move(relaunch));
  };
  windows.hostMenu = [panelDeps](HostService& host, const HostMenuActions& actions) -> HostMenuView* {
    return new HostMenuView(panelDeps(host), actions);
  };
  // context is captured beside panelDeps for trayIconGeometry, which the panel's own fields do not
  // include.
  windows.home = [panelDeps, context](HostService& host, const HostMenuActions& actions) -> HomeWindow* {
    return new HostHomeWindow(
        {.panel = panelDeps(host), .trayIconGeometry = context.trayIconGeometry, .screens = {}}, actions);
  };
  return windows;
}

}  // namespace qm::app
