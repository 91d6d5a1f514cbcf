#pragma once

// One program of an end-to-end test in a process of its own: the signal relay,
// a device agent (qm_e2e_agent) or the desktop peer. Reads its stdout as
// lines while the event loop runs; every wait is bounded.

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qm::e2e {

// How a program of a test ended, and whether the test ended it.
struct Ending {
  enum class Stop {
    ByItself,  // on its own, or asked to quit (a command, stdin closed, SIGTERM)
    Killed,    // killed by the test on purpose, as a crash would be
    GaveUp,    // asked to quit, did not end in time, and was killed
  };
  bool crashed = false;  // ended by a signal
  int code = 0;          // its exit code, or that signal's number
  Stop stop = Stop::ByItself;
};

// What is wrong with such an end, as a sentence; empty when there is nothing:
// it exited with 0, or the test killed it on purpose.
QString endingFault(const Ending& ending);

class AgentProcess {
 public:
  using Match = std::function<bool(const QJsonObject&)>;

  // How long a report may take at most: a bound for programs that start or
  // answer slowly on a machine loaded by builds and the rest of the suite,
  // never a pause.
  static constexpr int kWaitMs = 30000;

  // `label` prefixes its error output when a test prints it.
  AgentProcess(QString label, QString program, QStringList args, QProcessEnvironment env);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool started() const { return started_; }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  qint64 pid() const { return process_.processId(); }
  const QString& label() const { return label_; }

  // One command line ({"cmd": ...}) for an agent, or a raw line for others.
  void send(const QJsonObject& command);
  void sendLine(const QByteArray& line);

  // The first report not yet taken that is `event` and satisfies `match`,
  // taken; none after `ms` milliseconds.
  std::optional<QJsonObject> waitEvent(const QString& event, const Match& match = {}, int ms = kWaitMs);
  // The latest report of this kind, taken or not.
  std::optional<QJsonObject> latest(const QString& event) const;
  // Waits until the latest report of this kind satisfies `match`.
  std::optional<QJsonObject> waitLatest(const QString& event, const Match& match, int ms = kWaitMs);
  // Marks every report so far as taken; or only those of one kind.
  void skipAll();
  void skip(const QString& event);
  // The next raw line starting with `prefix` (programs that are not agents).
  std::optional<QByteArray> waitLine(const QByteArray& prefix, int ms = kWaitMs);

  // Asks to quit (a command, or closing stdin) and waits; kills after `ms`.
  // True when it ended by itself.
  bool quit(int ms = 10000);
  // SIGTERM.
  void terminate() { process_.terminate(); }
  // SIGKILL, as a crash would: an end the test means.
  void kill();
  bool waitFinished(int ms);

  // How it ended; nothing while it runs or when it never started.
  std::optional<Ending> ending() const;
  // Once it has ended badly (see endingFault): its label, how it ended and
  // the end of its stderr; empty otherwise.
  QString fault();

  // What it wrote to stderr, for a failing test's output.
  QByteArray errorOutput() const { return stderr_; }
  QList<QByteArray> lines() const { return lines_; }

 private:
  void readOutput();

  QString label_;
  QProcess process_;
  bool started_ = false;
  Ending::Stop stop_ = Ending::Stop::ByItself;
  QByteArray buffer_;
  QByteArray stderr_;
  QList<QByteArray> lines_;
  struct Event {
    QString name;
    QJsonObject object;
    bool taken = false;
  };
  std::vector<Event> events_;
  qsizetype nextLine_ = 0;
};

// The environment of a device whose data and settings live in `folder`'s
// "data" and "config" (made here), signing in at the relay at `signalingUrl`.
QProcessEnvironment deviceEnvironment(const QString& folder, const QString& signalingUrl);

// How a test's signal relay listens: in plain WebSocket on 127.0.0.1 unless
// said otherwise; over TLS with a certificate and its key.
struct RelayOptions {
  QString host = QStringLiteral("127.0.0.1");
  quint16 port = 0;  // 0: a free port
  QString certificate;
  QString key;
  // The command its own command line goes through, such as one that enters
  // a network namespace.
  QStringList prefix;
};
std::unique_ptr<AgentProcess> launchRelay(const QString& program, const RelayOptions& options);
// The signal relay `program` listening on 127.0.0.1:`port` (0: a free port).
std::unique_ptr<AgentProcess> launchRelay(const QString& program, quint16 port);

// Where the relay listens (ws:// or wss://), once it says so within `ms`
// milliseconds.
struct RelayAddress {
  QUrl url;
  quint16 port = 0;
};
std::optional<RelayAddress> relayListening(AgentProcess& relay, int ms);

}  // namespace qm::e2e
