#pragma once

#include <QString>

#include <optional>

namespace qm {

// Whether this computer comes back by itself, reachable, after a restart or a
// power cut: a snapshot taken when asked, never updated.
struct RebootReadiness {
  // The program starts when the user logs in.
  bool openAtLogin = false;
  // The machine starts again after a power failure; absent when that cannot
  // be read (on Linux there is no interface for it, so it is always absent).
  std::optional<bool> restartAfterPowerFailure;
  // A user is logged in automatically at start-up.
  bool automaticLogin = false;
  // The system disk is encrypted, which asks for a passphrase at start-up
  // (and so rules out automatic login); absent when that cannot be read.
  std::optional<bool> diskEncryptionOn;
  // Why a start at login would sign in nowhere: the signaling address kept
  // in the settings cannot be used (a sentence that says where it is and
  // what is wrong with it); empty when it can. An address given for one run
  // does not count: a start by the desktop session has none.
  QString signalingProblem;

  bool operator==(const RebootReadiness&) const = default;

  // Nothing stands in the way of coming back: what could not be read never
  // counts against it.
  bool allGood() const {
    return openAtLogin && automaticLogin && diskEncryptionOn != true && restartAfterPowerFailure != false &&
           signalingProblem.isEmpty();
  }
};

// The desktop's settings windows that the host windows send the user to.
enum class SettingsPane { ScreenRecording, Accessibility, UsersAndGroups };

// What a button that sends the user to a settings window can do on this
// desktop: open the desktop's own settings program, or, where there is none,
// show the system file to change (as administrator) and the lines it needs.
// Neither: nothing applies, and the button is not offered.
struct PaneGuide {
  bool opens = false;
  QString file;   // absolute path
  QString lines;  // to add to it, one setting a line
  bool operator==(const PaneGuide&) const = default;

  bool offered() const { return opens || !file.isEmpty(); }
};

// What the host windows ask of the system about restarts: the snapshot, the
// login item and the settings windows. The Linux side is
// platform/desktop/DesktopReadiness; tests use fakes.
class ReadinessPort {
 public:
  virtual ~ReadinessPort() = default;

  // A fresh snapshot. Reads files and may block for a while: call it off the
  // main thread (it is safe on any thread). Never fails: what cannot be read
  // is absent or false.
  virtual RebootReadiness check() = 0;

  // Whether the program opens at login, read now. Main thread; quick.
  virtual bool openAtLogin() = 0;
  // Registers (true) or unregisters (false) the login item. A failure is
  // logged; callers learn the real state by reading it again. Main thread.
  virtual void setOpenAtLogin(bool on) = 0;

  // Turns on start-up after a power failure where the system offers a way.
  // Blocks until done or refused: call it off the main thread.
  virtual void enablePowerFailureRestart() = 0;

  // What the desktop offers for `pane`. Main thread; quick (it looks at a
  // few small local files).
  virtual PaneGuide paneGuide(SettingsPane pane) = 0;
  // Opens a settings window of the desktop, when it has one for `pane`;
  // false when none was started (the guide's file is then what helps).
  // Main thread.
  virtual bool openPane(SettingsPane pane) = 0;
};

}  // namespace qm
