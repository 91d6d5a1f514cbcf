// A stand-in for the application in the relaunch and update tests.
//
//   qm_update_helper relaunch <program> <max polls> [<pid to wait for>]
//       The old process: starts the relauncher for <program> (waiting for its
//       own end unless a pid is given), prints "shell <pid>", waits until its
//       standard input closes, appends "old-exit" to the marker and ends.
//   qm_update_helper update <program in a folder> <feed URL> <public key>
//       An application that updates the folder around <program> (which need
//       not be this program) through the gate, with nothing ever busy. Prints
//       "state <kind>\t<version>\t<reason>" at each change; after a failure
//       also "left <entries of the folder's parent>", and ends with 3. After an
//       installation it quits with 0 and the new program starts after it.
//   qm_update_helper readonly <path>
//       Prints "readonly 1" or "readonly 0": whether <path> lies on a
//       read-only file system, as the mover sees it.
//   qm_update_helper            (with QM_PROBE_MARKER set)
//       The started program: appends one line to the marker file saying
//       where it runs from, what its argv[0] was, whether the old process
//       still existed and what the VERSION file beside it says.
#include "UpdateTestSupport.h"
#include "app/update/FolderOps.h"
#include "app/update/Relauncher.h"
#include "app/update/UpdateGate.h"
#include "app/update/Updater.h"
#include "core/Base64.h"
#include "core/Settings.h"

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

struct NeverBusy : qm::app::UpdateActivity {
  bool hostHasActiveViewer() const override { return false; }
  bool viewerConnectingOrConnected() const override { return false; }
  bool pairingBusy() const override { return false; }
  bool quitting() const override { return false; }
};

int update(QCoreApplication& app, const QString& program, const QString& feedURL, const QString& key) {
  using namespace qm::app;
  qputenv("QM_PROBE_OLD_PID", QByteArray::number(QCoreApplication::applicationPid()));
  const auto folder = AppFolder::of(program);
  if (!folder) return 2;
  UpdateSource source;
  source.feed = QUrl(feedURL);
  source.publicKey = qm::base64::decode(key).value_or(QByteArray());
  DiskFolderOps ops;
  qm::Settings settings;
  NeverBusy activity;
  UpdateGate gate(activity, settings, qm::Clock::system(), qm::Scheduler::system());
  Updater::Deps deps;
  deps.ops = &ops;
  deps.startRelaunch = [](const QString& p) {
    return Relauncher::start(p, QCoreApplication::applicationPid());
  };
  deps.quit = [] { QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection); };
  Updater updater(folder, folder->version, source, deps);
  QObject::connect(&updater, &Updater::readyToInstall, &gate, &UpdateGate::readyToInstall);
  QObject::connect(&updater, &Updater::willRelaunch, &gate, &UpdateGate::willRelaunch);
  using Kind = Updater::State::Kind;
  QObject::connect(&updater, &Updater::stateChanged, &app, [&] {
    const Updater::State& state = updater.state();
    if (state.kind == Kind::downloading && state.received > 0) return;
    std::printf("state %s\t%s\t%s\n", qm::test::kindName(state.kind), qPrintable(state.version),
                qPrintable(state.reason));
    if (state.kind == Kind::available)
      QMetaObject::invokeMethod(&updater, &Updater::download, Qt::QueuedConnection);
    if (state.kind == Kind::failed || state.kind == Kind::upToDate || state.kind == Kind::systemInstall) {
      const QStringList left =
          QDir(folder->parentPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
      std::printf("left %s\n", qPrintable(left.join(u' ')));
      std::fflush(stdout);
      QCoreApplication::exit(3);
    }
    std::fflush(stdout);
  });
  updater.checkNow();
  return app.exec();
}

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
  if (args.size() == 5 && args[1] == "update") return update(app, args[2], args[3], args[4]);
  if (args.size() == 3 && args[1] == "readonly") {
    const auto readOnly = qm::app::DiskFolderOps().readOnlyVolume(args[2]);
    std::printf("readonly %s\n", !readOnly ? "unknown" : *readOnly ? "1" : "0");
    return 0;
  }
  std::fprintf(stderr, "usage: see the comment at the top of UpdateHelper.cpp\n");
  return 2;
}
