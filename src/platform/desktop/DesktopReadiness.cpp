#include "platform/desktop/DesktopReadiness.h"

#include "core/Log.h"
#include "core/SignalingAddress.h"
#include "platform/desktop/AutomaticLogin.h"
#include "platform/desktop/RootEncryption.h"
#include "platform/desktop/SettingsPanes.h"

#include <QFileInfo>
#include <QProcess>

#include <pwd.h>
#include <unistd.h>

namespace qm::desktop {

DesktopReadiness::DesktopReadiness(Options options)
    : options_(std::move(options)), entry_(options_.configHome, options_.applicationId, options_.program) {
  if (!options_.installed)
    options_.installed = [](const QString& program) { return QFileInfo(program).isExecutable(); };
  if (!options_.launch)
    options_.launch = [](const QString& program, const QStringList& arguments) {
      return QFileInfo(program).isExecutable() && QProcess::startDetached(program, arguments);
    };
  if (options_.userName.isEmpty()) {
    if (const passwd* pw = getpwuid(getuid())) options_.userName = QString::fromLocal8Bit(pw->pw_name);
  }
}

RebootReadiness DesktopReadiness::check() {
  RebootReadiness r;
  r.openAtLogin = entry_.enabled();
  r.restartAfterPowerFailure = std::nullopt;
  r.automaticLogin = automaticLoginConfigured(options_.root);
  r.diskEncryptionOn = rootOnDmCrypt(options_.mountInfo, options_.sysRoot);
  // A settings object of this snapshot's own, on this thread: the file as it
  // is now, which the next start reads. No variable: the desktop session
  // sets none.
  const Settings settings(options_.settingsFile);
  r.signalingProblem = SignalingAddress::resolve(settings, {}).problem;
  return r;
}

bool DesktopReadiness::openAtLogin() {
  return entry_.enabled();
}

void DesktopReadiness::setOpenAtLogin(bool on) {
  // Nothing on Linux waits for the user's approval: the entry is on once
  // written.
  if (const auto failure = on ? entry_.enable() : entry_.disable()) log::host("login item: " + *failure);
}

PaneGuide DesktopReadiness::paneGuide(SettingsPane pane) {
  const auto command = settingsCommand(pane, options_.currentDesktop);
  if (command && options_.installed(command->first())) return {.opens = true};
  if (pane == SettingsPane::UsersAndGroups) return automaticLoginGuide(options_.userName, options_.root);
  return xServerGuide(pane);
}

bool DesktopReadiness::openPane(SettingsPane pane) {
  const auto command = settingsCommand(pane, options_.currentDesktop);
  return command && options_.launch(command->first(), command->mid(1));
}

}  // namespace qm::desktop
