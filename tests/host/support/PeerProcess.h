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

  // How long a line may take to come, at most: a bound for a peer that
  // starts or catches up slowly on a loaded machine, never a pause.
  static constexpr int kWaitMs = 20000;

  // The next line that starts with `prefix`, skipping others; none when
  // none comes within the time.
  std::optional<QByteArray> waitFor(const QByteArray& prefix, int timeoutMs = kWaitMs) {
    if (auto at = find([&](const QByteArray& line) { return line.startsWith(prefix); }, timeoutMs))
      return lines_[*at];
    return std::nullopt;
  }

  // The lines that came before the line `marker` (which is passed too);
  // none when it does not come within the time. The peer reports events in
  // the order they happened, so a marker event sent after others shows when
  // the peer has handled them all.
  std::optional<QList<QByteArray>> linesBefore(const QByteArray& marker, int timeoutMs = kWaitMs) {
    const qsizetype from = next_;
    if (auto at = find([&](const QByteArray& line) { return line == marker; }, timeoutMs))
      return lines_.mid(from, *at - from);
    return std::nullopt;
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
  // The index of the next line that `matches`, passing it and the lines
  // before it; none when none comes within the time.
  template <class Matches>
  std::optional<qsizetype> find(Matches matches, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
      while (next_ < lines_.size()) {
        const qsizetype at = next_++;
        if (matches(lines_[at])) return at;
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
