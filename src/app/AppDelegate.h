#pragma once

#include "app/AppWindows.h"
#include "app/ApprovalQueue.h"
#include "app/QuitController.h"
#include "app/WindowPolicy.h"
#include "host/HostService.h"
#include "viewer/ViewerService.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>

namespace qm {
class PermissionProbe;
class SecretStore;
class Settings;
}  // namespace qm

namespace qm::app {

class ShellWindow;

// The application: owns both role services and every window except the tray
// panel, runs the launch sequence, fronts and reopens windows, puts pairing
// approvals to the user and ends the program through one quit controller.
// Main thread.
class AppDelegate : public QObject {
  Q_OBJECT
 public:
  struct Deps {
    Settings* settings = nullptr;            // required
    // Required: both identities and paired lists. The services' Deps name its
    // state (keyStore) when it answers from memory (KeyVault).
    SecretStore* store = nullptr;
    PermissionProbe* permissions = nullptr;  // required
    HostService::Deps host;                  // its settings are `settings`
    ViewerService::Deps viewer;
    QString platform;                // sent by the viewer role at sign-in
    QString deviceName;              // the viewer role's name (computer name)
    Clock* clock = nullptr;          // null: the real one
    Scheduler* scheduler = nullptr;  // null: the real one
    // Seconds since the computer started (null: the real reading).
    std::function<double()> uptime;
    // Running under a test runner: no window opens by itself at launch and
    // quitting is immediate.
    bool underTestRunner = false;
    AppWindows windows;
    // Asks the user the pairing question (null: the alert window).
    ApprovalPresenter* approvals = nullptr;
    // Ends the event loop (null: QCoreApplication::quit; while the launch
    // waits on the user, QCoreApplication::exit).
    std::function<void()> finish;
    // The application folder and updates. Each may be empty (nothing to do).
    // offerMove: true when the program moved itself and is relaunching, so
    // this launch stops.
    std::function<bool()> offerMove;
    std::function<void()> startUpdater;
    std::function<void()> checkForUpdates;
    std::function<void()> relaunch;
  };

  // Builds the host service (which reads the host identity and the paired
  // viewers); starts nothing.
  explicit AppDelegate(Deps deps, QObject* parent = nullptr);
  ~AppDelegate() override;

  HostService& host() { return *host_; }
  // Made by the launch; null before it.
  ViewerService* viewer() { return viewer_.get(); }

  // The launch sequence, once. A quit asked for while it waits on the user
  // (the move offer) stops it; when that quit has already ended the program
  // (finished()), the caller must not start the event loop.
  void launch(const QStringList& arguments);

  // --- windows
  void openViewer();
  void openSession(const PairedHost& host);
  void showSetup();
  void showHome();
  // The program was launched again (or "Open Quillomere" chosen): fronts the
  // first window that is up, else shows the home window.
  void reopen();
  // What the host menu panel does, for both of its places.
  HostMenuActions hostMenuActions();

  // --- quitting: every way out
  void requestQuit();
  bool shuttingDown() const { return quit_.shuttingDown(); }
  bool finished() const { return quit_.finished(); }

  void checkForUpdates();

  // --- state, for tests
  Activation activation() const { return activation_; }
  QWidget* viewerWindow() const;
  QWidget* setupWindow() const;
  HomeWindow* home() const { return home_.get(); }
  SessionWindow* sessionWindow() const { return session_; }
  ApprovalQueue& approvals() { return *approvalQueue_; }
  // The windows in the order reopening prefers them.
  std::vector<WindowFacts> windowFacts() const;

 signals:
  void activationChanged(Activation activation);

 private:
  bool showSetupIfNeeded();
  void linkOwnIdentities();
  std::array<QWidget*, 4> windowsInOrder() const;
  void observeWindows();
  void watch(QWidget* window, const QString& role);
  void scheduleActivationUpdate();
  void updateActivationPolicy();
  void front(QWidget* window);
  void shutdown(std::function<void()> done);
  bool eventFilter(QObject* watched, QEvent* event) override;

  Deps deps_;
  Settings& settings_;
  Clock& clock_;
  Scheduler& scheduler_;
  std::unique_ptr<HostService> host_;
  std::unique_ptr<ViewerService> viewer_;
  std::unique_ptr<ApprovalPresenter> ownPresenter_;
  std::unique_ptr<ApprovalQueue> approvalQueue_;
  QuitController quit_;

  QPointer<ShellWindow> viewerWindow_;
  QPointer<ShellWindow> setupWindow_;
  std::unique_ptr<HomeWindow> home_;
  QPointer<SessionWindow> session_;
  bool showHomeAfterSetup_ = false;
  bool launched_ = false;
  bool launching_ = false;
  bool quiet_ = false;
  bool observing_ = false;
  Activation activation_ = Activation::accessory;
  bool activationUpdatePending_ = false;
};

}  // namespace qm::app
