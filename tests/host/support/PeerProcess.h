#pragma once

// Drives qm_desktop_peer (tests/host/support/DesktopPeer.cpp): starts it,
// sends it command lines and waits, bounded, for the lines it reports.

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

#include <optional>

namespace qm::test {

class PeerProcess {
 public:
  explicit PeerProcess(const QStringList& args) {
    process_.setProgram(QStringLiteral(QM_DESKTOP_PEER));
    process_.setArguments(args);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    process_.waitForStarted(5000);
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Ends the peer: closing stdin asks it to quit.
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }

  void send(const QByteArray& line) {
    process_.write(line + '\n');
    process_.waitForBytesWritten(1000);
  }

  // The next line that starts with `prefix`, skipping others; none when
  // none comes within the time.
  std::optional<QByteArray> waitFor(const QByteArray& prefix, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
      while (next_ < lines_.size()) {
        const QByteArray& line = lines_[next_++];
        if (line.startsWith(prefix)) return line;
      }
      const qint64 left = timeoutMs - timer.elapsed();
      if (left <= 0 || process_.state() == QProcess::NotRunning) {
        readAvailable();
        if (next_ < lines_.size()) continue;
        return std::nullopt;
      }
      process_.waitForReadyRead(int(std::min<qint64>(left, 100)));
      readAvailable();
    }
  }

  // Every line received so far, the ones already waited for included.
  QList<QByteArray> lines() {
    readAvailable();
    return lines_;
  }
  // Skips every line received so far.
  void skipAll() {
    readAvailable();
    next_ = lines_.size();
  }

  QProcess& process() { return process_; }

 private:
  void readAvailable() {
    buffer_ += process_.readAllStandardOutput();
    for (qsizetype nl; (nl = buffer_.indexOf('\n')) >= 0;) {
      lines_.append(buffer_.left(nl));
      buffer_.remove(0, nl + 1);
    }
  }

  QProcess process_;
  QByteArray buffer_;
  QList<QByteArray> lines_;
  qsizetype next_ = 0;
};

}  // namespace qm::test
