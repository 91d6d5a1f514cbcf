// quillomere-signal: the signaling service, for tests and one-machine runs on
// a loopback address, and for the computers of a network over TLS.
//
//   quillomere-signal --listen 127.0.0.1:0 [--ice-servers '[{"urls":["stun:127.0.0.1:3478"]}]']
//   quillomere-signal --listen 0.0.0.0:8700 --tls-cert relay.pem --tls-key relay.key
//
// Prints "listening on ws://HOST:PORT/v1/ws" (with TLS "listening on
// wss://HOST:PORT/v1/ws (TLS certificate for NAMES; valid until DATE)") once
// it accepts connections, then the limits it serves with, one "limits: "
// line each, and runs until SIGINT or SIGTERM, then closes every connection
// (1001) and exits. Refusals and closings go to stderr, one line as a spell
// of them begins and one with their count as it ends.
//
// Each connection is an open file, so it raises its soft open-file limit to
// the hard one at start and sets its connection limits from that.
#include "EpollEventDispatcher.h"
#include "RelayIds.h"
#include "RelayTls.h"
#include "SignalRelay.h"
#include "core/Wire.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <limits>
#include <optional>

namespace {

// Two connected sockets that carry a signal into the event loop: onSignal writes to [1], and the
// notifier in main reads from [0].
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed. write() is one, Qt and
// stdio calls are not, so this passes on a single byte and leaves the shutdown to the notifier in
// main.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

struct Endpoint {
  QHostAddress address;
  quint16 port = 0;
};

// "127.0.0.1:8700", "[::1]:8700" or "localhost:8700".
std::optional<Endpoint> parseEndpoint(const QString& text) {
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:8700" gives
  // "[::1]" and "8700".
  const qsizetype colon = text.lastIndexOf(u':');
  // -1 means no colon and 0 an empty host; neither names an endpoint.
  if (colon <= 0) return std::nullopt;
  QString host = text.left(colon);
  bool ok = false;
  // Read as a uint so that the range is tested before the cast to 16 bits: 70000 is refused here,
  // where the cast alone would turn it into 4464. Port 0 passes and means any free port.
  const uint port = text.mid(colon + 1).toUInt(&ok);
  if (!ok || port > 65535) return std::nullopt;
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  Endpoint endpoint;
  endpoint.port = quint16(port);
  // setAddress() reads numeric addresses only and looks no names up, so this one name is mapped by
  // hand, to the IPv4 loopback address. Any other host name ends in nullopt.
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
    endpoint.address = QHostAddress(QHostAddress::LocalHost);
  } else if (!endpoint.address.setAddress(host)) {
    return std::nullopt;
  }
  return endpoint;
}

// Ends the program with status 2, for a bad command line or failed setup; a failed listen returns
// 1 from main instead. Being noreturn, it lets callers use an optional right after testing it.
// std::exit does not destroy main's local objects.
[[noreturn]] void fail(const QString& message) {
  std::fprintf(stderr, "quillomere-signal: %s\n", qPrintable(message));
  std::exit(2);
}

// The soft open-file limit raised to the hard one; what it is then.
qint64 raiseOpenFileLimit() {
  rlimit limit{};
  // With the limit unknown, counts on 1024 files, so that the connection limits still get a number
  // to start from.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Takes the raised value only if the system accepted it, so that the result is the limit in
    // force and not the one wished for.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // RLIM_INFINITY is the largest unsigned value and would become -1 as a qint64, hence the
  // separate case.
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
}

// Prints the limits as the relay got them, so main calls this after its own changes to them. The
// pairing requests per window come separately because they are a field of the options, not of the
// limits.
void printLimits(qint64 openFiles, const qm::SignalRelay::Limits& l, int pairRequestsPerWindow) {
  const auto seconds = [](qm::Duration d) { return QString::number(qm::toSeconds(d), 'g', 3); };
  const QStringList lines = {
      QStringLiteral("%1 open files: at most %2 connections, %3 from one address; %4 of them not signed in, "
                     "%5 from one address")
          .arg(openFiles)
          .arg(l.connections)
          .arg(l.connectionsPerAddress)
          .arg(l.strangers)
          .arg(l.strangersPerAddress),
      QStringLiteral("signing in within %1 s of connecting; a signed-in connection that answers no ping for "
                     "%2 s is dropped (pinged after %3 s of silence)")
          .arg(seconds(l.signInDeadline), seconds(l.pingInterval * qm::SignalRelay::kSilentPings),
               seconds(l.pingInterval)),
      QStringLiteral(
          "messages of up to %1 bytes, %2 hosts in one watch, %3 viewers in one allow; %4 ids in the "
          "lists of all devices signed in, %5 from one address")
          .arg(qm::kMaxSignalingMessageBytes)
          .arg(l.watchedHosts)
          .arg(l.allowedViewers)
          .arg(l.listedIds)
          .arg(l.addressShare(l.listedIds)),
      QStringLiteral(
          "%1 bytes waiting to be written to one connection; past it by the answers to its own "
          "messages nothing more is read from it, and it is dropped if not back under within %2 s; "
          "past it by what others sent it, it is dropped at once")
          .arg(l.queuedBytes)
          .arg(seconds(l.queueDeadline)),
      QStringLiteral(
          "records of %1 hosts offline with %2 allowed ids in all, %3 and %4 of those that left from "
          "one address; %5 pairing requests a minute for one code, %6 for all")
          .arg(l.offlineHosts)
          .arg(l.offlineAllowed)
          .arg(l.addressShare(l.offlineHosts))
          .arg(l.addressShare(l.offlineAllowed))
          .arg(pairRequestsPerWindow)
          .arg(l.pairAttempts),
      QStringLiteral("ids of at most %1 characters (a device's %2); %3 sessions for one viewer, %4 for one "
                     "host, %5 in all, %6 asked for from one address")
          .arg(qm::relay_ids::kMaxTokenLength)
          .arg(qm::relay_ids::kDeviceIdLength)
          .arg(qm::SignalRelay::kMaxSessionsPerViewer)
          .arg(qm::SignalRelay::kMaxSessionsPerHost)
          .arg(l.sessions)
          .arg(l.addressShare(l.sessions)),
      QStringLiteral(
          "pairing attempts (requests, lookups opened): %1 a minute from one identity and %2 from one "
          "address, all of a share at once at most; the shares of %3 identities and %3 addresses kept")
          .arg(l.pairAttemptsPerIdentity)
          .arg(l.pairAttemptsPerAddress)
          .arg(l.pairSenders),
  };
  for (const QString& line : lines) std::printf("limits: %s\n", qPrintable(line));
}

}  // namespace

int main(int argc, char** argv) {
  // Thousands of idle connections cost a wake-up nothing.
  QCoreApplication::setEventDispatcher(new qm::EpollEventDispatcher);
  // Has to come after the dispatcher is set: the application object creates a default dispatcher
  // if it finds none, and it takes ownership of the one it finds.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("quillomere-signal"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("The Quillomere signaling service: WebSocket at /v1/ws, on a loopback address for "
                     "one computer, or with TLS on any address for the computers of a network."));
  parser.addHelpOption();
  const QCommandLineOption listenOption(
      QStringLiteral("listen"),
      QStringLiteral("Address and port to listen on; port 0 picks a free one. Any address but a loopback "
                     "one (such as 0.0.0.0, all of this computer's) needs --tls-cert and --tls-key."),
      QStringLiteral("host:port"), QStringLiteral("127.0.0.1:0"));
  const QCommandLineOption certificateOption(
      QStringLiteral("tls-cert"),
      QStringLiteral("Serve TLS (wss) with this certificate, a PEM file (intermediate certificates after "
                     "it). The devices must trust it through their system's CA store."),
      QStringLiteral("file"));
  const QCommandLineOption keyOption(
      QStringLiteral("tls-key"), QStringLiteral("The certificate's private key, an unencrypted PEM file."),
      QStringLiteral("file"));
  const QCommandLineOption iceOption(
      QStringLiteral("ice-servers"),
      QStringLiteral("ICE servers sent with every accepted session: a JSON array of objects "
                     "{\"urls\":[...],\"username\":\"...\",\"credential\":\"...\"}. Default: none."),
      QStringLiteral("json"), QStringLiteral("[]"));
  const QCommandLineOption deadlineOption(
      QStringLiteral("sign-in-deadline"),
      QStringLiteral("Seconds a connection has to sign in before it is closed. Default: 10."),
      QStringLiteral("seconds"), QStringLiteral("10"));
  parser.addOption(listenOption);
  parser.addOption(certificateOption);
  parser.addOption(keyOption);
  parser.addOption(iceOption);
  parser.addOption(deadlineOption);
  // Handles --help and unknown options itself by printing a message and exiting, so the code below
  // sees only options declared above.
  parser.process(app);
  if (!parser.positionalArguments().isEmpty()) fail(QStringLiteral("unexpected argument; see --help"));

  const auto endpoint = parseEndpoint(parser.value(listenOption));
  if (!endpoint) fail(QStringLiteral("--listen wants HOST:PORT, such as 127.0.0.1:0"));

  qm::SignalRelay::Options options;
  std::optional<qm::RelayTls> tls;
  if (parser.isSet(certificateOption) != parser.isSet(keyOption))
    fail(QStringLiteral("--tls-cert and --tls-key go together"));
  if (parser.isSet(certificateOption)) {
    auto loaded = qm::RelayTls::load(parser.value(certificateOption), parser.value(keyOption));
    // load() gives either an error text or the loaded TLS settings. Since fail() does not return,
    // the std::get below always finds the settings.
    if (auto* error = std::get_if<QString>(&loaded)) fail(*error);
    // Kept outside this block because the certificate's names and expiry date are printed once the
    // relay listens.
    tls = std::get<qm::RelayTls>(std::move(loaded));
    options.tls = tls->configuration;
  } else if (!endpoint->address.isLoopback()) {
    // Sign-ins and everything devices pass each other would cross the
    // network readable and alterable by anyone on the way.
    fail(QStringLiteral("%1 is not a loopback address: serving other computers needs TLS; give --tls-cert "
                        "and --tls-key")
             .arg(endpoint->address.toString()));
  }
  QJsonParseError parseError;
  const QJsonDocument iceJson = QJsonDocument::fromJson(parser.value(iceOption).toUtf8(), &parseError);
  // Text that does not parse, or that parses to something other than an array, goes in as JSON
  // null. The test below looks at the parse error as well as at the result.
  const auto ice =
      qm::IceServerConfig::listFromJson(iceJson.isArray() ? QJsonValue(iceJson.array()) : QJsonValue());
  if (parseError.error != QJsonParseError::NoError || !ice) {
    fail(QStringLiteral("--ice-servers wants a JSON array of {\"urls\":[...]} objects"));
  }
  options.iceServers = *ice;
  bool deadlineOk = false;
  const double deadline = parser.value(deadlineOption).toDouble(&deadlineOk);
  if (!deadlineOk || !(deadline > 0) || deadline > 3600)
    fail(QStringLiteral("--sign-in-deadline wants seconds, more than 0 and at most 3600"));

  const qint64 openFiles = raiseOpenFileLimit();
  // Replaces the whole set of limits, so the deadline from the command line has to be put in after
  // it.
  options.limits = qm::SignalRelay::Limits::forOpenFiles(openFiles);
  options.limits.signInDeadline = qm::seconds(deadline);
  options.log = [](const QString& line) {
    std::fprintf(stderr, "quillomere-signal: %s\n", qPrintable(line));
    std::fflush(stderr);
  };

  // Made before the handlers are installed, so that onSignal never runs with a descriptor of -1.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
    fail(QStringLiteral("socketpair"));
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Lets system calls that a signal interrupts resume where the system supports it, instead of
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  qm::SignalRelay relay(options);
  QString error;
  if (!relay.listen(endpoint->address, endpoint->port, &error)) {
    std::fprintf(stderr, "quillomere-signal: cannot listen on %s: %s\n",
                 qPrintable(parser.value(listenOption)), qPrintable(error));
    return 1;
  }
  // Asks the relay for its address instead of repeating the option, which does not hold the port
  // that was picked when it says 0.
  QString line = QStringLiteral("listening on ") + relay.url().toString();
  if (tls)
    line += QStringLiteral(" (TLS certificate for %1; valid until %2)")
                .arg(tls->names.join(QStringLiteral(", ")), tls->expires.toString(Qt::ISODate));
  std::printf("%s\n", qPrintable(line));
  printLimits(openFiles, options.limits, options.pairRequestsPerWindow);
  // Stdout is fully buffered when it goes to a pipe or file, so without this a program waiting for
  // the "listening on" line might not see it while the service runs.
  std::fflush(stdout);

  // A signal that came after the handlers were installed is not lost: its byte waits in the socket
  // until the event loop runs.
  QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
  // Invalid until the first signal starts it, so it serves both as the mark that closing has begun
  // and as the clock for it.
  QElapsedTimer closing;
  QTimer poll;
  // The handlers capture main's locals by reference, which holds because app.exec() returns before
  // any of them goes away. The notifier and the timer are declared after the relay and so are
  // destroyed before it.
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char byte;
    // Takes the byte out, as a socket left readable would keep activating the notifier.
    [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
    // A second signal changes nothing: it neither closes the relay again nor restarts the
    // one-second wait.
    if (closing.isValid()) return;
    closing.start();
    relay.close();
    // Give the close frames up to a second to be answered, then go.
    poll.start(20);
  });
  // Looks every 20 ms and quits at the first look that finds no connections left, or more than
  // 1000 ms gone. A peer that never answers can therefore hold up the exit by only a little over a
  // second.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (relay.connectionCount() == 0 || closing.elapsed() > 1000) app.quit();
  });
  return app.exec();
}
