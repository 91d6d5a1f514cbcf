#pragma once

// The relay program as a child process: started with the arguments a test
// gives (and, if asked, an open-file limit of its own), its address read
// from the line it prints (ws://, or wss:// when given a certificate), its
// log lines and its memory read back.

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <sys/resource.h>
#include <optional>

namespace qm::test {

class RelayProcess {
 public:
  // Starts QM_SIGNAL_RELAY_PROGRAM on 127.0.0.1 with `args` after
  // "--listen"; with `openFiles`, its soft and hard open-file limit.
  explicit RelayProcess(const QStringList& args = {}, std::optional<rlimit> openFiles = std::nullopt) {
    process_.setProgram(QStringLiteral(QM_SIGNAL_RELAY_PROGRAM));
    process_.setArguments(QStringList{"--listen", "127.0.0.1:0"} + args);
    if (openFiles) {
      const rlimit limit = *openFiles;
      process_.setChildProcessModifier([limit] { ::setrlimit(RLIMIT_NOFILE, &limit); });
    }
    process_.start();
    if (!process_.waitForStarted(5000)) return;
    (void)QTest::qWaitFor([&] { return process_.canReadLine() || process_.state() != QProcess::Running; },
                          5000);
    const auto match = QRegularExpression(R"(^listening on (wss?://127\.0\.0\.1:(\d+)/v1/ws)( \(.*\))?$)")
                           .match(QString::fromUtf8(process_.readLine()).trimmed());
    if (!match.hasMatch()) return;
    url = QUrl(match.captured(1));
    port = quint16(match.captured(2).toUInt());
  }
  ~RelayProcess() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool started() const { return port != 0; }

  // The next line it prints after the first.
  std::optional<QString> nextLine(int ms = 5000) {
    if (!QTest::qWaitFor([&] { return process_.canReadLine(); }, ms)) return std::nullopt;
    return QString::fromUtf8(process_.readLine()).trimmed();
  }
  qint64 pid() const { return process_.processId(); }

  // Everything it printed to stderr so far, line by line.
  QStringList logLines() {
    log_ += QString::fromUtf8(process_.readAllStandardError());
    return log_.split(u'\n', Qt::SkipEmptyParts);
  }
  // Its resident memory, now and at its peak, in kB ("VmRSS", "VmHWM").
  qint64 residentKb(const char* field = "VmRSS") const {
    QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith(QByteArray(field) + ':'))
        return line.mid(qstrlen(field) + 1).trimmed().split(' ')[0].toLongLong();
    }
    return -1;
  }

  QUrl url;
  quint16 port = 0;

 private:
  QProcess process_;
  QString log_;
};

}  // namespace qm::test
