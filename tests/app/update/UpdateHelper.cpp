// A stand-in for the application in the relaunch and update tests.
//
//   qm_update_helper relaunch <program> <max polls> [<pid to wait for>]
//       The old process: starts the relauncher for <program> (waiting for its
//       own end unless a pid is given), prints "shell <pid>", waits until its
//       standard input closes, appends "old-exit" to the marker and ends.
//   qm_update_helper readonly <path>
//       Prints "readonly 1" or "readonly 0": whether <path> lies on a
//       read-only file system, as the mover sees it.
//   qm_update_helper            (with QM_PROBE_MARKER set)
//       The started program: appends one line to the marker file saying
//       where it runs from, what its argv[0] was, whether the old process
//       still existed and what the VERSION file beside it says.
#include "app/update/FolderOps.h"
#include "app/update/Relauncher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

void appendMarker(const QByteArray& line) {
  const QByteArray path = qgetenv("QM_PROBE_MARKER");
  if (path.isEmpty()) return;
  const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const QByteArray data = line + '\n';
  [[maybe_unused]] const auto written = ::write(fd, data.constData(), data.size());
  ::close(fd);
}

int probe(const char* argv0) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const QByteArray exePath(exe, n > 0 ? int(n) : 0);
  const qint64 oldPid = qgetenv("QM_PROBE_OLD_PID").toLongLong();
  const bool oldAlive = oldPid > 0 && ::kill(pid_t(oldPid), 0) == 0;
  QFile version(QFileInfo(QString::fromLocal8Bit(exePath)).dir().filePath("VERSION"));
  QByteArray versionText = "-";
  if (version.open(QIODevice::ReadOnly)) versionText = version.readAll().trimmed();
  appendMarker("new\t" + exePath + "\t" + QByteArray(argv0) + "\t" + (oldAlive ? "1" : "0") + "\t" +
               versionText);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return probe(argv[0]);
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() >= 4 && args[1] == "relaunch") {
    const qint64 pid = args.size() >= 5 ? args[4].toLongLong() : QCoreApplication::applicationPid();
    qputenv("QM_PROBE_OLD_PID", QByteArray::number(pid));
    qint64 shell = 0;
    if (!qm::app::Relauncher::start(args[2], pid, &shell, args[3].toInt())) {
      std::printf("failed\n");
      return 1;
    }
    std::printf("shell %lld\n", static_cast<long long>(shell));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    appendMarker("old-exit");
    return 0;
  }
  if (args.size() == 3 && args[1] == "readonly") {
    const auto readOnly = qm::app::DiskFolderOps().readOnlyVolume(args[2]);
    std::printf("readonly %s\n", !readOnly ? "unknown" : *readOnly ? "1" : "0");
    return 0;
  }
  std::fprintf(stderr, "usage: see the comment at the top of UpdateHelper.cpp\n");
  return 2;
}
