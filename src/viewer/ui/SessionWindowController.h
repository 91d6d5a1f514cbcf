#pragma once

#include "core/Clock.h"
#include "core/ControlMessage.h"
#include "core/PairedList.h"
#include "viewer/ui/ViewportPolicy.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class QScreen;
class QWidget;

namespace qm {

class FloatingControlView;
class SessionWindowPanel;
class RemoteScreenView;
class SessionControlsState;
class SessionNoticeView;
class SessionStatusView;
class Settings;
class ViewerService;

// One session window for one chosen host: the remote screen fills it, the
// status overlay lies over it, the floating control opens the session panel.
// It follows the viewer service's connection, forwards the screen's input,
// paste and copy to the current session, tells the host the local screen's
// size (and, when the high-resolution desktop is wanted, its size in
// points), puts the host's clipboard text on the local clipboard and pulls
// the link's statistics once a second. Closing the window is the only way
// out of the session: it calls ViewerService::disconnect() and reports
// closed().
//
// The application asks the viewer service to connect first, then makes the
// controller and shows its window; the controller connects by itself only
// through "Reconnect". The window hides when closed and survives hide/show;
// destroying the controller disconnects nothing.
//
//   viewer.connect(host, ViewerService::kUserRetries);
//   auto* session = new SessionWindowController(viewer, host, settings);
//   connect(session, &SessionWindowController::closed, ...);
//   session->show();
class SessionWindowController : public QObject {
  Q_OBJECT
 public:
  // The window's size before it is fitted to the screen, in points.
  static constexpr QSize kContentSize{1280, 760};
  static constexpr Duration kStatsInterval = 1s;

  SessionWindowController(ViewerService& viewer, const PairedHost& host, Settings& settings,
                          Scheduler& scheduler = Scheduler::system(), QObject* parent = nullptr);
  ~SessionWindowController() override;

  // Shows the window and makes it the active one.
  void show();
  // Closes the window, which leaves the session (as its close button does).
  void close();
  QWidget* window() const;
  const PairedHost& host() const { return host_; }

  // --- actions (the panel's and the overlay's buttons run these)
  // A new connection to the same host, while it is still paired.
  void reconnect();
  void toggleHiDpi();
  void toggleFullScreen();
  void togglePopover();

  // --- parts, for the application's tests and the benchmark
  RemoteScreenView* screenView() const { return screenView_; }
  SessionStatusView* statusView() const { return status_; }
  SessionNoticeView* noticeView() const { return notice_; }
  FloatingControlView* floatingControl() const { return floating_; }
  SessionControlsState& controlsState() const { return *controlsState_; }
  QWidget* popover() const;
  SessionWindowPanel* panel() const { return panel_; }

 Q_SIGNALS:
  // The window was closed and the session left.
  void closed();

 private:
  class Window;
  class Popover;

  void buildContent();
  void bind();
  void layoutContent();
  void windowWillClose();
  void windowDidResignKey();
  void popoverDidClose();
  // Sizes the panel (at most the screen's height) and places it beside the
  // floating control, on the screen.
  void placePopover();

  void trackChanged();
  void updateStatus();
  bool hostPaired() const;
  void sendViewport();
  void sendRetinaIfChanged();
  std::optional<ScreenMetrics> screenMetrics() const;
  QScreen* screen() const;
  void refreshStats();
  void forwardInput(const InputEvent& event);
  // False: the text did not go, and the paste's keys must not either.
  bool forwardPaste(const QString& text);
  void requestCopy();
  void copyToPasteboard(const QString& text);

  ViewerService& viewer_;
  const PairedHost host_;
  Settings& settings_;
  Scheduler& scheduler_;
  const QString hostName_;
  std::unique_ptr<SessionControlsState> controlsState_;
  Window* window_ = nullptr;
  RemoteScreenView* screenView_ = nullptr;
  SessionStatusView* status_ = nullptr;
  SessionNoticeView* notice_ = nullptr;
  FloatingControlView* floating_ = nullptr;
  Popover* popover_ = nullptr;
  SessionWindowPanel* panel_ = nullptr;
  QList<QMetaObject::Connection> subscriptions_;
  Timer statsTimer_;
  ViewportPolicy viewport_;
  bool closed_ = false;
};

}  // namespace qm
