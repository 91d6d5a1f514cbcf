#pragma once

#include "core/Settings.h"
#include "host/ReadinessPort.h"
#include "platform/desktop/AutostartEntry.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace qm::desktop {

// Restart readiness on a Linux desktop:
// - login item: the XDG autostart entry (AutostartEntry);
// - automatic login: the display manager's configuration;
// - disk encryption: the root file system on dm-crypt;
// - start-up after a power failure: firmware only, no interface, so always
//   absent and nothing to turn on;
// - the signaling address a start at login signs in at: the one the
//   settings file keeps (or the built-in one), as the program reads it at
//   start, read again for each snapshot;
// - settings windows: the desktop's own settings program, chosen by
//   XDG_CURRENT_DESKTOP, started without a shell with fixed arguments; where
//   the desktop has none (or it is not installed), the file to change: the
//   display manager's for automatic login, the X server's for the screen and
//   input permissions.
class DesktopReadiness final : public ReadinessPort {
 public:
  struct Options {
    QString configHome = AutostartEntry::defaultConfigHome();
    QString applicationId;  // required: names the autostart entry
    QString program;        // required: the executable the entry starts
    QString root = QStringLiteral("/");
    QString mountInfo = QStringLiteral("/proc/self/mountinfo");
    QString sysRoot = QStringLiteral("/sys");
    // The program's settings file.
    QString settingsFile = Settings::defaultPath();
    QString currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    // The login name that automatic login is set up for. Default: this
    // process's user.
    QString userName;
    // Whether a settings program is there. Default: an executable file.
    std::function<bool(const QString& program)> installed;
    // Starts a settings program and does not wait for it; says whether it
    // started. Default: QProcess::startDetached when the program is there.
    std::function<bool(const QString& program, const QStringList& arguments)> launch;
  };

  explicit DesktopReadiness(Options options);

  RebootReadiness check() override;
  bool openAtLogin() override;
  void setOpenAtLogin(bool on) override;
  void enablePowerFailureRestart() override {}
  PaneGuide paneGuide(SettingsPane pane) override;
  bool openPane(SettingsPane pane) override;

  const AutostartEntry& entry() const { return entry_; }

 private:
  Options options_;
  AutostartEntry entry_;
};

}  // namespace qm::desktop
