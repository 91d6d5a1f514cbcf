// qm_e2e_agent: one device role of the end-to-end tests and benchmarks, in a
// process of its own, wired from the production parts as the application
// wires them and driven by JSON lines (see AgentIo.h, HostAgent.cpp and
// ViewerAgent.cpp for the commands and reports).
//
//   qm_e2e_agent --role host|viewer [--name NAME] [--network]
//
// With --network its links use every interface the process sees, as the
// application's do; without, loopback alone. Give it only to an agent that
// runs inside a network namespace of its test's own.
//
// The signaling service comes from QUILLOMERE_SIGNALING_URL, the key store
// and settings from XDG_DATA_HOME and XDG_CONFIG_HOME. The agent ends on
// {"cmd":"quit"} or when stdin closes. Every log line is also reported, as
// {"event":"log","category":...,"text":...}.
#include "AgentIo.h"
#include "Agents.h"
#include "core/Log.h"
#include "platform/x11/XConnection.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
  // Xlib must be made thread-safe before anything in the process uses it.
  qm::x11::initializeXlib();
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  const QCommandLineOption role(QStringLiteral("role"), QStringLiteral("host or viewer"),
                                QStringLiteral("role"));
  const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("device name"),
                                QStringLiteral("name"));
  const QCommandLineOption network(QStringLiteral("network"),
                                   QStringLiteral("links on every interface (inside a test's own network)"));
  parser.addOption(role);
  parser.addOption(name);
  parser.addOption(network);
  parser.process(app);
  qm::e2e::AgentOptions options;
  options.name = parser.value(name);
  options.network = parser.isSet(network);
  // Every log line is reported too, with its time (the benchmark's stages).
  qm::log::setTap([](qm::log::Category category, const QString& text) {
    qm::e2e::emitEvent(QStringLiteral("log"),
                       {{"category", QString::fromLatin1(qm::log::categoryName(category))}, {"text", text}});
  });
  if (parser.value(role) == QLatin1String("host")) return qm::e2e::runHost(options);
  if (parser.value(role) == QLatin1String("viewer")) return qm::e2e::runViewer(options);
  std::fprintf(stderr, "qm_e2e_agent: --role host|viewer\n");
  return 2;
}
