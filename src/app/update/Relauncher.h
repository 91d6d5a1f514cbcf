#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

namespace qm::app {

// Starts the program again once this process has ended: the move into the
// user's applications folder, an installed update and "Restart Quillomere"
// all end this process and leave the new start to a small shell command that
// outlives it. The shell waits while the old process id exists (at most
// kMaxPolls × 0.2 s, so a process that never goes, or an id taken over by
// another process, cannot keep it waiting for ever), then replaces itself
// with the program. The program's path is the shell's $0, an argument of its
// own, never part of the script's text, so no character in it can change
// what the script does.
class Relauncher {
 public:
  static constexpr const char* kShell = "/bin/sh";
  static constexpr int kMaxPolls = 150;

  // The shell's arguments: "-c", the script for `pid` and `maxPolls`, and the
  // program.
  static QStringList arguments(qint64 pid, const QString& program, int maxPolls = kMaxPolls);

  // Starts the waiting shell for `program` (an absolute path) and process
  // `pid`; false when the path is not absolute or the shell could not be
  // started. The shell's process id goes to `shellPid` when given.
  static bool start(const QString& program, qint64 pid, qint64* shellPid = nullptr, int maxPolls = kMaxPolls);

  // Starts the program again after this process and then asks the
  // application to quit through `quit`, also when the shell could not be
  // started: the user asked for this process to end either way (it then does
  // not come back by itself).
  static void relaunch(const QString& program, const std::function<void()>& quit);
};

}  // namespace qm::app
