/*
 * Starts one child process, splits its stdout into raw lines and JSON reports, and judges how it
 * ended. Output is appended both when QProcess signals it and when a wait polls, so the waits work
 * from shared lists. Reports carry a taken flag and raw lines have a cursor, two separate ways of
 * consuming the same output. The free functions at the end prepare a device's environment, start
 * the relay and read its address from its first matching line.
 */
#include "AgentProcess.h"

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <cstring>

namespace qm::e2e {

AgentProcess::AgentProcess(QString label, QString program, QStringList args, QProcessEnvironment env)
    : label_(std::move(label)) {
  process_.setProgram(program);
  process_.setArguments(args);
  process_.setProcessEnvironment(env);
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
  QObject::connect(&process_, &QProcess::readyReadStandardError,
                   [this] { stderr_ += process_.readAllStandardError(); });
  process_.start();
  // Blocks for up to 10 seconds. If this fails, ending() stays empty, since there is no exit to
  // judge.
  started_ = process_.waitForStarted(10000);
}

AgentProcess::~AgentProcess() {
  // Signals may no longer reach this object once it is being destroyed.
  QObject::disconnect(&process_, nullptr, nullptr, nullptr);
  if (running()) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

// A read may stop in the middle of a line, so the remainder waits in buffer_: "a\nb" yields the
// line "a" and keeps "b" until its newline comes.
void AgentProcess::readOutput() {
  buffer_ += process_.readAllStandardOutput();
  for (qsizetype nl; (nl = buffer_.indexOf('\n')) >= 0;) {
    const QByteArray line = buffer_.left(nl);
    buffer_.remove(0, nl + 1);
    lines_.append(line);
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    // Text that is not JSON parses to a null document and is kept as a raw line only.
    if (doc.isObject() && doc.object().contains(QStringLiteral("event")))
      events_.push_back({doc.object().value(QStringLiteral("event")).toString(), doc.object()});
  }
}

void AgentProcess::send(const QJsonObject& command) {
  sendLine(QJsonDocument(command).toJson(QJsonDocument::Compact));
}

void AgentProcess::sendLine(const QByteArray& line) {
  process_.write(line + '\n');
}

std::optional<QJsonObject> AgentProcess::waitEvent(const QString& event, const Match& match, int ms) {
  std::optional<QJsonObject> found;
  (void)QTest::qWaitFor(
      [&] {
        readOutput();
        for (Event& e : events_) {
          // Reports passed over here stay untaken, so a later wait for another name or match can
          // still find them.
          if (e.taken || e.name != event || (match && !match(e.object))) continue;
          e.taken = true;
          found = e.object;
          return true;
        }
        return false;
      },
      ms);
  return found;
}

std::optional<QJsonObject> AgentProcess::latest(const QString& event) const {
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->name == event) return it->object;
  return std::nullopt;
}

// Only the newest report counts: one that matched but has since been superseded does not end the
// wait. Nothing is marked as taken, and unlike in waitEvent, match must be callable.
std::optional<QJsonObject> AgentProcess::waitLatest(const QString& event, const Match& match, int ms) {
  std::optional<QJsonObject> found;
  (void)QTest::qWaitFor(
      [&] {
        readOutput();
        const auto last = latest(event);
        if (last && match(*last)) found = last;
        return found.has_value();
      },
      ms);
  return found;
}

void AgentProcess::skipAll() {
  readOutput();
  for (Event& e : events_) e.taken = true;
  // Raw lines are skipped as well, which skip() does not do.
  nextLine_ = lines_.size();
}

void AgentProcess::skip(const QString& event) {
  readOutput();
  for (Event& e : events_)
    if (e.name == event) e.taken = true;
}

std::optional<QByteArray> AgentProcess::waitLine(const QByteArray& prefix, int ms) {
  std::optional<QByteArray> found;
  (void)QTest::qWaitFor(
      [&] {
        readOutput();
        while (nextLine_ < lines_.size()) {
          // The cursor moves past lines that do not match too, so a later call cannot return them.
          const QByteArray& line = lines_[nextLine_++];
          if (line.startsWith(prefix)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      ms);
  return found;
}

bool AgentProcess::quit(int ms) {
  if (!running()) return true;
  send(QJsonObject{{"cmd", "quit"}});
  // Programs that do not know the command see the end of their stdin instead.
  process_.closeWriteChannel();
  if (waitFinished(ms)) return true;
  kill();
  // Must follow kill(), which records Killed; in the other order a hang at quit would pass as an
  // intended end.
  stop_ = Ending::Stop::GaveUp;
  return false;
}

void AgentProcess::kill() {
  // A program that has already ended keeps its own ending, so an earlier crash still counts as a
  // fault.
  if (!running()) return;
  stop_ = Ending::Stop::Killed;
  process_.kill();
  process_.waitForFinished(5000);
}

std::optional<Ending> AgentProcess::ending() const {
  if (!started_ || running()) return std::nullopt;
  return Ending{process_.exitStatus() == QProcess::CrashExit, process_.exitCode(), stop_};
}

QString AgentProcess::fault() {
  const auto end = ending();
  const QString what = end ? endingFault(*end) : QString();
  if (what.isEmpty()) return {};
  stderr_ += process_.readAllStandardError();
  // The end of its stderr: where a crash or a sanitizer's report is.
  constexpr qsizetype kTail = 6000;
  const QByteArray tail = stderr_.size() > kTail ? "..." + stderr_.right(kTail) : stderr_;
  // One arg() call fills all three places in a single pass, so a "%1" inside the stderr text is
  // left alone.
  return QStringLiteral("%1 %2\n---- %1 stderr (end) ----\n%3").arg(label_, what, QString::fromUtf8(tail));
}

QString endingFault(const Ending& ending) {
  switch (ending.stop) {
    case Ending::Stop::Killed:
      return {};
    case Ending::Stop::GaveUp:
      return QStringLiteral("did not end when asked to quit and was killed");
    case Ending::Stop::ByItself:
      break;
  }
  // Checked before the exit code, because here the code is the signal's number: 11 would otherwise
  // read as "exited with code 11".
  if (ending.crashed)
    return QStringLiteral("ended by signal %1 (%2)").arg(ending.code).arg(QString::fromLocal8Bit(strsignal(ending.code)));
  if (ending.code != 0) return QStringLiteral("exited with code %1").arg(ending.code);
  return {};
}

bool AgentProcess::waitFinished(int ms) {
  return QTest::qWaitFor([&] { return !running(); }, ms);
}

QProcessEnvironment deviceEnvironment(const QString& folder, const QString& signalingUrl) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* what : {"data", "config"}) {
    const QString dir = folder + u'/' + QLatin1String(what);
    QDir().mkpath(dir);
    // "data" becomes XDG_DATA_HOME, set to the folder's "data" directory.
    env.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(what).toUpper()), dir);
  }
  env.insert("QUILLOMERE_SIGNALING_URL", signalingUrl);
  return env;
}

std::unique_ptr<AgentProcess> launchRelay(const QString& program, const RelayOptions& options) {
  QStringList command =
      options.prefix + QStringList{program, "--listen", QStringLiteral("%1:%2").arg(options.host).arg(options.port)};
  if (!options.certificate.isEmpty()) command << "--tls-cert" << options.certificate << "--tls-key" << options.key;
  // With a prefix, its first word is the program started, and the relay's own command line becomes
  // part of the arguments.
  return std::make_unique<AgentProcess>("relay", command.first(), command.mid(1),
                                        QProcessEnvironment::systemEnvironment());
}

std::unique_ptr<AgentProcess> launchRelay(const QString& program, quint16 port) {
  return launchRelay(program, RelayOptions{.port = port});
}

std::optional<RelayAddress> relayListening(AgentProcess& relay, int ms) {
  const auto line = relay.waitLine("listening on ", ms);
  if (!line) return std::nullopt;
  // With TLS the line goes on to name the certificate.
  const auto match = QRegularExpression(R"(^listening on (wss?://[^/ ]+:(\d+)/v1/ws)( \(TLS certificate .*\))?$)")
                         .match(QString::fromUtf8(*line));
  if (!match.hasMatch()) return std::nullopt;
  return RelayAddress{QUrl(match.captured(1)), quint16(match.captured(2).toUInt())};
}

}  // namespace qm::e2e
