#pragma once

#include "core/PairedList.h"
#include "host/ReadinessPort.h"
#include "host/ui/HostMenuView.h"

#include <QObject>
#include <QRect>

#include <functional>
#include <memory>

class QWidget;

namespace qm {
class Clock;
class HostService;
class KeyStoreStatus;
class PermissionProbe;
class Settings;
class ViewerService;
}  // namespace qm

namespace qm::app {

// What the host menu panel asks its owner to do.
using HostMenuActions = HostMenuView::Actions;

// The window of one viewer session. Closing it leaves the session; it then
// tells its owner (closed), which lets it go.
class SessionWindow : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual QWidget* window() const = 0;
  virtual void show() = 0;
  // Closes the window, which leaves the session.
  virtual void close() = 0;

 signals:
  void closed();
};

// The home window: made once, then shown and hidden.
class HomeWindow {
 public:
  virtual ~HomeWindow() = default;
  virtual QWidget* window() const = 0;
  // Places the window (under the tray icon when it can be found, looking
  // for it up to `retries` times) and shows it.
  virtual void show(int retries) = 0;
};

// How the application makes the windows it owns and the host menu panel's
// content. Each maker is called at most once per window, except the session
// window's (once per session). What a maker returns belongs to the caller.
struct AppWindows {
  // The viewer window's content: the paired computers; `onConnect` opens a
  // session with the one chosen.
  std::function<QWidget*(ViewerService& viewer, std::function<void(const PairedHost&)> onConnect)>
      viewerContent;
  std::function<SessionWindow*(ViewerService& viewer, const PairedHost& host, Settings& settings)> session;
  // The setup window's content. `done` stores that setup is complete and
  // closes the window; `relaunch` restarts the program.
  std::function<QWidget*(HostService& host, std::function<void()> done, std::function<void()> relaunch)>
      setupContent;
  std::function<HomeWindow*(HostService& host, const HostMenuActions& actions)> home;
  // The host menu panel, for the tray's panel.
  std::function<HostMenuView*(HostService& host, const HostMenuActions& actions)> hostMenu;
};

// What the real windows need besides the services.
struct AppWindowsContext {
  Settings* settings = nullptr;
  PermissionProbe* permissions = nullptr;
  // Restart readiness, the login item and the settings windows.
  std::shared_ptr<ReadinessPort> readiness;
  // The key store's state and what can be done about it (null: not shown).
  KeyStoreStatus* keys = nullptr;
  Clock* clock = nullptr;
  // Where the tray icon is on the screen; empty when unknown or when there is
  // no tray.
  std::function<QRect()> trayIconGeometry;
  // Why this computer cannot sign in at its signaling address; empty when
  // it can. The host menu panel shows it.
  QString signalingProblem;
};

// The program's windows.
AppWindows makeAppWindows(const AppWindowsContext& context);

}  // namespace qm::app
