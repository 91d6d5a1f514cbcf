#include "app/update/Relauncher.h"

#include "core/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

namespace qm::app {

QStringList Relauncher::arguments(qint64 pid, const QString& program, int maxPolls) {
  // Only decimal numbers go into the script's text.
  const QString script =
      QStringLiteral(
          "n=0; while kill -0 %1 2>/dev/null && [ $n -lt %2 ]; do /bin/sleep 0.2; n=$((n+1)); done; "
          "exec \"$0\"")
          .arg(pid)
          .arg(maxPolls);
  return {QStringLiteral("-c"), script, program};
}

bool Relauncher::start(const QString& program, qint64 pid, qint64* shellPid, int maxPolls) {
  if (!QDir::isAbsolutePath(program) || pid <= 0) return false;
  QProcess process;
  process.setProgram(QString::fromLatin1(kShell));
  process.setArguments(arguments(pid, program, maxPolls));
  process.setStandardInputFile(QProcess::nullDevice());
  // Not the old folder: it may be moved or replaced while the shell waits.
  process.setWorkingDirectory(QDir::homePath());
  return process.startDetached(shellPid);
}

void Relauncher::relaunch(const QString& program, const std::function<void()>& quit) {
  if (!start(program, QCoreApplication::applicationPid())) {
    log::host("relaunch could not be started: " + program);
  }
  if (quit) quit();
}

}  // namespace qm::app
