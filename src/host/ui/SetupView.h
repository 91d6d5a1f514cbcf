#pragma once

#include "core/KeyStoreStatus.h"
#include "core/PairingCode.h"
#include "host/HostService.h"
#include "host/ReadinessPort.h"
#include "host/ui/SetupModel.h"
#include "host/ui/SetupSteps.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace qm {

class KeyStoreNotice;
class PaneGuideView;
class SessionNotice;

namespace kit {
class QRCodeView;
class Switch;
}  // namespace kit

// The setup window's content (540 × 680, the steps scrolling): let the program
// show the screen, let it use the mouse and keyboard, add a first device, keep
// the computer reachable; each step ticked once done, and "Done" (Return) at
// the bottom. Shown, it re-reads the permissions and the login item every
// second; hidden, it stops, and closes a pairing code that it opened itself.
class SetupView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 540;
  static constexpr int kHeight = 680;

  struct Deps {
    HostService& host;
    PermissionProbe& permissions;
    std::shared_ptr<ReadinessPort> readiness;
    // The key store's state and unlocking it (null: nothing about the keys
    // is shown).
    KeyStoreStatus* keys = nullptr;
    Clock* clock = nullptr;          // null: the real clock
    Scheduler* scheduler = nullptr;  // null: real timers
  };

  // `close`: the owner stores that setup is complete and closes the window.
  // `relaunch`: quits the program and starts it again.
  SetupView(Deps deps, std::function<void()> close, std::function<void()> relaunch,
            QWidget* parent = nullptr);
  ~SetupView() override;

  SetupModel& model() { return model_; }
  // What the steps show now.
  setup::Steps steps() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class Card;

  QWidget* buildHeader();
  QWidget* buildScreenStep();
  QWidget* buildInputStep();
  QWidget* buildDeviceStep();
  QWidget* buildReachableStep();
  QWidget* buildFooter();
  void render();
  void showCode();

  Deps deps_;
  std::function<void()> close_;
  std::function<void()> relaunch_;
  SetupModel model_;
  // The code that "Show Code" opened, while it may still be open.
  std::optional<PairingCode> opened_;

  // above the steps: a locked keyring, a session that cannot be shared
  KeyStoreNotice* keyNotice_ = nullptr;
  SessionNotice* sessionNotice_ = nullptr;
  std::array<Card*, 4> cards_{};
  QScrollArea* scroll_ = nullptr;
  // step 1
  QWidget* screenContent_ = nullptr;
  QLabel* screenExplanation_ = nullptr;
  PaneGuideView* screenGuide_ = nullptr;
  QWidget* restartHint_ = nullptr;
  // step 2
  QWidget* inputContent_ = nullptr;
  QPushButton* inputRequest_ = nullptr;
  QLabel* inputExplanation_ = nullptr;
  PaneGuideView* inputGuide_ = nullptr;
  // step 3
  QLabel* pairedLine_ = nullptr;
  QWidget* codeContent_ = nullptr;
  kit::QRCodeView* qr_ = nullptr;
  QLabel* code_ = nullptr;
  QWidget* showCodeContent_ = nullptr;
  QLabel* notice_ = nullptr;
  QPushButton* showCodeButton_ = nullptr;
  // step 4
  kit::Switch* loginSwitch_ = nullptr;
  kit::Switch* awakeSwitch_ = nullptr;
};

}  // namespace qm
