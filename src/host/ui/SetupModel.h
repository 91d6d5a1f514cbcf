#pragma once

#include "core/Clock.h"
#include "host/PermissionProbe.h"
#include "host/ReadinessPort.h"

#include <QObject>

#include <optional>

namespace qm {

// The state behind the setup window: the two permissions and the login item
// as last read (again every second while the window is shown), and what the
// user has asked for so far, which decides the explanations shown. Offers a
// restart when screen access is still missing more than 6 seconds after the
// user last asked for it. Main thread.
class SetupModel : public QObject {
  Q_OBJECT
 public:
  static constexpr Duration kRefreshInterval = 1s;
  static constexpr Duration kRestartHintDelay = 6s;

  struct Deps {
    PermissionProbe& permissions;
    ReadinessPort& readiness;        // the login item
    Clock* clock = nullptr;          // null: the real clock
    Scheduler* scheduler = nullptr;  // null: real timers
  };

  explicit SetupModel(Deps deps, QObject* parent = nullptr);

  bool screen() const { return screen_; }
  bool input() const { return input_; }
  bool openAtLogin() const { return openAtLogin_; }
  // The switch: registers or unregisters the login item when the system
  // holds something else.
  void setOpenAtLogin(bool on);
  // The screen step's and the input step's request buttons were pressed;
  // `opened`: a settings window was started (else nothing opened, and the
  // step shows what to change instead).
  void screenAsked(bool opened = true);
  void inputAsked(bool opened = true);
  bool wasScreenAsked() const { return screenAskedAt_.has_value(); }
  bool wasInputAsked() const { return inputAsked_; }
  bool screenOpenedNothing() const { return screenOpenedNothing_; }
  bool inputOpenedNothing() const { return inputOpenedNothing_; }
  // Screen access still missing more than 6 s after it was last asked for.
  bool needsRestartHint() const;

  // Refreshes now and then every second, until stop(). Starting again while
  // running keeps one timer.
  void start();
  void stop();
  bool running() const { return timer_ != nullptr; }
  // Re-reads the permissions and the login item; always announces a change,
  // so time-dependent reads (the restart hint) are made again.
  void refresh();

 signals:
  void changed();

 private:
  Deps deps_;
  Clock& clock_;
  Scheduler& scheduler_;
  bool screen_;
  bool input_;
  bool openAtLogin_;
  std::optional<Duration> screenAskedAt_;  // monotonic
  bool inputAsked_ = false;
  bool screenOpenedNothing_ = false;
  bool inputOpenedNothing_ = false;
  Timer timer_;
};

}  // namespace qm
