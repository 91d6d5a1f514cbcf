#pragma once

#include "core/Clock.h"
#include "core/KeyStoreStatus.h"
#include "host/HostService.h"
#include "host/PermissionProbe.h"
#include "host/ReadinessPort.h"
#include "host/ui/HostPanelModel.h"
#include "kit/Alert.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace qm {

class KeyStoreNotice;
class NoticeBox;
class SessionNotice;

namespace kit {
class Dot;
class ElidedLabel;
class QRCodeView;
class RoundedPanel;
class Switch;
class SymbolView;
}  // namespace kit

// The host's control panel: whether this computer is reachable, what stops it
// from sharing its screen, who controls it, the open pairing code, the paired
// devices, whether it comes back after a restart, keep-awake and a footer of
// commands. It shows the host service's published state and calls its
// operations; its own state is only the permissions, the restart readiness and
// a clock that moves every 2 seconds while it is shown.
//
// One panel lives in the tray's popup and one in the home window, each built
// from the same Deps and Actions by the application:
//
//   HostMenuView::Deps deps{.host = host, .permissions = probe, .readiness = readiness};
//   auto* panel = new HostMenuView(deps, actions);
//   layout->addWidget(panel);   // the window's layout: QLayout::SetFixedSize
//
// The panel is 330 wide; its height follows its content (height for width:
// give the containing window's layout QLayout::SetFixedSize and it follows).
// Every time it is shown it re-reads the permissions and the readiness.
class HostMenuView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 330;
  static constexpr Duration kTick = 2s;
  static constexpr const char* kPrivacyPolicyUrl = "https://quillomere.org/privacy";

  // What the panel reads and drives; everything outlives the panel, except
  // the readiness port, which the panel's background checks share.
  struct Deps {
    HostService& host;
    PermissionProbe& permissions;
    std::shared_ptr<ReadinessPort> readiness;
    // The key store's state, unlocking it and moving the keys out of the
    // keyring (null: nothing about the keys is shown).
    KeyStoreStatus* keys = nullptr;
    Clock* clock = nullptr;          // null: the real clock
    Scheduler* scheduler = nullptr;  // null: real timers
    // Why this computer cannot sign in at its signaling address (a bad
    // stored setting); empty when it can.
    QString signalingProblem;
  };

  // What the panel asks its owner to do. An action left empty does nothing,
  // except openPrivacyPolicy, which then opens kPrivacyPolicyUrl in the
  // default browser.
  struct Actions {
    std::function<void()> openViewer;         // "Connect to a Computer…"
    std::function<void()> openSetup;          // "Setup Guide…"
    std::function<void()> checkForUpdates;    // "Check for Updates…"
    std::function<void()> openPrivacyPolicy;  // "Privacy Policy"
    std::function<void()> quit;               // "Quit Quillomere", once confirmed
  };

  HostMenuView(Deps deps, Actions actions, QWidget* parent = nullptr);
  ~HostMenuView() override;

  // Re-reads the permissions and starts a new readiness check in the
  // background; returns at once.
  void refresh();
  // The 2-second tick: moves the clock and stores changed permissions.
  void onTick(const QDateTime& now);
  // "Quit Quillomere?": Quit runs the quit action. The footer's "Quit
  // Quillomere" asks it, and so does the tray icon's own.
  void confirmQuit();

  // --- state, for the windows that embed the panel and for tests
  panel::PermissionState permissions() const { return permissions_; }
  const std::optional<RebootReadiness>& readiness() const { return readiness_; }
  const QDateTime& now() const { return now_; }
  // The alert the panel shows right now (removal or quit), if any.
  kit::Alert* alert() const { return alert_; }

 signals:
  // A readiness snapshot was stored.
  void readinessChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class Spinner;
  struct DeviceRow;

  // Each part is made by its build function and brought up to date by its
  // render function, in the order they stand in the panel.
  void build();
  // Brings every part up to date with the service and the panel's state.
  void render();

  // HostMenuView.cpp
  QWidget* buildHeader();
  void renderHeader();
  QWidget* buildKeepAwake();
  void renderKeepAwake();
  QWidget* buildFooter();
  void storeReadiness(quint64 asked, const RebootReadiness& readiness);
  KeyStoreState keyState() const;
  KeyPlace keyPlace() const;
  // `name` is the alert's object name and window role. "Cancel" and the
  // confirming button; without a confirming button, "OK".
  kit::Alert* showAlert(const QString& name, const QString& message, const QString& informative,
                        const QString& confirmId, const QString& confirmText);
  QDateTime wallNow() const;

  // HostMenuViewNotices.cpp
  QWidget* buildSignalingProblem();
  QWidget* buildKeyNotice();
  QWidget* buildSessionNotice();
  QWidget* buildChecklist();
  QWidget* buildCaptureBlocked();
  void renderNotices();

  // HostMenuViewDevices.cpp
  QWidget* buildActiveViewer();
  void renderActiveViewer();
  QWidget* buildDevices();
  void renderDevices();
  void renderDeviceRows();
  void removeDevice(const PairedViewer& viewer);

  // HostMenuViewPairing.cpp: two alternatives, side by side in the panel's
  // column.
  void buildPairing(QBoxLayout* root);
  void renderPairing();

  // HostMenuViewRestart.cpp
  QWidget* buildAfterRestart();
  void renderAfterRestart();
  void runReadinessAction(panel::ReadinessRow::Action action);
  void moveKeysToFiles();

  Deps deps_;
  Actions actions_;
  Clock& clock_;
  Scheduler& scheduler_;

  panel::PermissionState permissions_;
  std::optional<RebootReadiness> readiness_;
  QDateTime now_;
  Timer tick_;
  // Readiness checks are numbered as they start; a result is stored only when
  // no later-started check has stored one already.
  quint64 readinessAsked_ = 0;
  quint64 readinessStored_ = 0;
  QPointer<kit::Alert> alert_;

  // header
  kit::Dot* dot_ = nullptr;
  QLabel* statusText_ = nullptr;
  // the key store's and the session's boxes
  KeyStoreNotice* keyNotice_ = nullptr;
  SessionNotice* sessionNotice_ = nullptr;
  // permission checklist, capture-blocked warning, active viewer
  QWidget* checklist_ = nullptr;
  QWidget* screenRow_ = nullptr;
  QWidget* inputRow_ = nullptr;
  QWidget* captureBlocked_ = nullptr;
  QWidget* active_ = nullptr;
  kit::ElidedLabel* activeName_ = nullptr;
  QLabel* activeState_ = nullptr;
  // pairing area
  QWidget* invitePairing_ = nullptr;
  Spinner* spinner_ = nullptr;
  QLabel* inviteText_ = nullptr;
  QWidget* codePairing_ = nullptr;
  kit::QRCodeView* qr_ = nullptr;
  QLabel* code_ = nullptr;
  QLabel* expiry_ = nullptr;
  // paired devices
  QPushButton* addDevice_ = nullptr;
  NoticeBox* pairedListNotice_ = nullptr;
  NoticeBox* unsavedNotice_ = nullptr;
  QLabel* pairingNotice_ = nullptr;
  QLabel* noDevices_ = nullptr;
  QVBoxLayout* deviceRows_ = nullptr;
  std::vector<DeviceRow> devices_;
  // after a restart, keep-awake
  QWidget* afterRestart_ = nullptr;
  kit::SymbolView* afterRestartMark_ = nullptr;
  QVBoxLayout* readinessRows_ = nullptr;
  std::vector<panel::ReadinessRow> shownRows_;
  kit::Switch* keepAwake_ = nullptr;
  QToolButton* more_ = nullptr;
};

}  // namespace qm
