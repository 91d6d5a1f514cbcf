/*
 * Runs a relay, a host agent and a viewer agent as processes of their own against a virtual X
 * screen, and gives the tests the steps that drive them. SetUp makes the screen and then the
 * relay, since a device is handed the relay's URL when it starts. Commands go to an agent as JSON
 * objects with a "cmd", and the outcome is awaited as a named event with a time limit. A session
 * needs its steps in order: start both, sign in, pair, connect. TearDown ends the devices before
 * the relay and checks how each process ended.
 */
#include "E2eWorld.h"

#include <QDir>
#include <QTest>

#include <iostream>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

namespace qm::e2e {

E2eWorld::E2eWorld() = default;
E2eWorld::~E2eWorld() = default;

// Both fields must match in the same report: "locked" without a prompt does not satisfy
// keyStoreIs("locked", true).
bool E2eWorld::keyStoreIs(const char* state, bool prompting) {
  return host
      ->waitLatest("keyStore",
                   [&](const QJsonObject& o) {
                     return isEvent(o, "state", state) && isEvent(o, "prompting", prompting);
                   })
      .has_value();
}

QProcessEnvironment E2eWorld::noBus() const {
  QProcessEnvironment env;
  // The socket path lies in the test's own directory, where nothing here creates it, so a device
  // given this address finds no session bus. startDevice lays this single variable over the
  // device's usual environment.
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root.filePath("no-bus"));
  return env;
}

void E2eWorld::SetUp() {
  ASSERT_TRUE(root.isValid());
  screen = std::make_unique<test::XvfbScreen>();
  ASSERT_TRUE(screen->ok());
  ASSERT_TRUE(screen->setOutputMode(kScreen.width(), kScreen.height()));
  // A fatal assertion only returns from the function it is in, so a failure inside startRelay has
  // to be passed on here.
  ASSERT_NO_FATAL_FAILURE(startRelay());
}

void E2eWorld::TearDown() {
  // The devices first, as at quit; then the relay. Each must end well: a
  // crash or a failure while a session and its links are torn down is one a
  // user meets when the program quits.
  for (Device* d : {&viewer, &host})
    if (d->process) d->process->quit(AgentProcess::kWaitMs);
  if (relay) {
    relay->terminate();
    relay->waitFinished(AgentProcess::kWaitMs);
  }
  // Entries are null for whatever a test never started, and both loops skip those. The checks come
  // before HasFailure() is read, so a process that ended badly also gets its output printed.
  std::vector<AgentProcess*> all{relay.get(), host.process.get(), viewer.process.get()};
  for (AgentProcess* p : all) expectEndedWell(p);
  // QM_E2E_VERBOSE=1 prints them for passing tests too.
  if (HasFailure() || qEnvironmentVariableIsSet("QM_E2E_VERBOSE")) {
    for (AgentProcess* p : all) {
      if (!p) continue;
      std::cerr << "---- " << p->label().toStdString() << " stdout ----\n";
      for (const QByteArray& line : p->lines()) std::cerr << line.toStdString() << '\n';
      std::cerr << "---- " << p->label().toStdString() << " stderr ----\n"
                << p->errorOutput().toStdString() << '\n';
    }
  }
  // The pointers in `all` dangle from here on. The screen goes last, after the processes that draw
  // on it or capture it.
  host = {};
  viewer = {};
  relay.reset();
  screen.reset();
}

void E2eWorld::expectEndedWell(AgentProcess* p) {
  if (!p) return;
  const QString fault = p->fault();
  EXPECT_TRUE(fault.isEmpty()) << fault.toStdString();
}

void E2eWorld::startRelay(quint16 port) {
  relay = launchRelay(QStringLiteral(QM_SIGNAL_RELAY_PROGRAM), port);
  ASSERT_TRUE(relay->started());
  const auto address = relayListening(*relay, 10000);
  ASSERT_TRUE(address) << relay->errorOutput().toStdString();
  // The port comes from the relay's own report, not from the argument. restartRelay asks for the
  // same one again, which keeps the URL that running devices already hold valid.
  relayURL = address->url;
  relayPort = address->port;
}

void E2eWorld::killRelay() {
  relay->kill();
}

void E2eWorld::restartRelay() {
  // The old listening socket is gone with its process; a refused bind is
  // retried a few times all the same.
  for (int attempt = 0; attempt < 20; ++attempt) {
    relay = launchRelay(QStringLiteral(QM_SIGNAL_RELAY_PROGRAM), relayPort);
    // With these waits, twenty failed attempts can take about 20 × 6.25 s, or 125 s, before the
    // test fails.
    if (relay->waitLine("listening on ", 5000)) return;
    relay->waitFinished(1000);
    QTest::qWait(250);
  }
  FAIL() << "the relay did not listen on port " << relayPort << " again";
}

// `home` is the same name startDevice takes: dir("viewer", "data") is "viewer/data" under the
// test's root.
QString E2eWorld::dir(const QString& home, const QString& what) const {
  return root.filePath(home + "/" + what);
}

Device E2eWorld::startDevice(const QString& role, const QString& name, const QString& home,
                             const QProcessEnvironment& extra, bool waitStarted) {
  QProcessEnvironment env = deviceEnvironment(root.filePath(home), relayURL.toString());
  // Added last, so a test's value replaces the usual one for the same variable.
  for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
  Device d;
  d.process = std::make_unique<AgentProcess>(role, QStringLiteral(QM_E2E_AGENT),
                                             QStringList{"--role", role, "--name", name}, env);
  EXPECT_TRUE(d.process->started());
  // Qualified because the parameter hides the method of the same name. Without this wait the
  // device is returned with an empty id, and the caller must call waitStarted itself to fill it
  // in.
  if (waitStarted)
    EXPECT_TRUE(E2eWorld::waitStarted(d))
        << role.toStdString() << ": " << d.process->errorOutput().toStdString();
  return d;
}

bool E2eWorld::waitStarted(Device& d, int ms) {
  const auto started = d->waitEvent("started", {}, ms);
  if (started) d.id = started->value("id").toString();
  return started.has_value();
}

bool E2eWorld::signalingIs(const Device& d, const char* state, int ms) {
  return d
      ->waitLatest(
          "signaling", [&](const QJsonObject& o) { return isEvent(o, "state", state); }, ms)
      .has_value();
}

bool E2eWorld::hostIs(const Device& viewer, const QString& hostID, const QString& status, int ms) {
  auto shows = [&](const QJsonObject& hosts) {
    // A host absent from the list matches no status, not even an offline one, so the wait goes on
    // until it is listed.
    for (const QJsonValue& h : hosts.value("hosts").toArray())
      if (h.toObject().value("id").toString() == hostID)
        return h.toObject().value("status").toString() == status;
    return false;
  };
  return viewer->waitLatest("hosts", shows, ms).has_value();
}

// Returns the host's id as the viewer reports it, or an empty string on failure. Failures here are
// non-fatal, as a fatal assertion cannot be used in a function that returns a value, so callers
// check the result.
QString E2eWorld::pair() {
  host->send({{"cmd", "openPairing"}});
  const auto opened =
      host->waitEvent("pairing", [](const QJsonObject& o) { return o.value("code").isString(); });
  EXPECT_TRUE(opened);
  if (!opened) return {};
  viewer->send({{"cmd", "pair"}, {"code", opened->value("code")}});
  const auto paired = viewer->waitEvent("paired", {}, kPairingMs);
  EXPECT_TRUE(paired) << (viewer->latest("pairFailed")
                              ? viewer->latest("pairFailed")->value("text").toString().toStdString()
                              : std::string("no answer"));
  return paired ? paired->value("host").toString() : QString();
}

bool E2eWorld::connect(const QString& hostID) {
  // Passes over earlier reports, so that the end of a previous session does not settle the wait
  // below.
  viewer->skip("connection");
  viewer->send({{"cmd", "connect"}, {"host", hostID}});
  const auto settled = viewer->waitEvent(
      "connection",
      [](const QJsonObject& o) {
        const QString phase = o.value("connection").toObject().value("phase").toString();
        // "ended" settles it too, so a refused connection fails at once instead of after 30 s.
        return phase == "connected" || phase == "ended";
      },
      30000);
  if (!settled || phase() != "connected") return false;
  // The host sends its displays when "ctl" opens: from then on the viewer's
  // messages go through.
  return viewer
      ->waitLatest("displays", [](const QJsonObject& o) { return !o.value("displays").toArray().isEmpty(); })
      .has_value();
}

QString E2eWorld::connectPaired() {
  startHost();
  startViewer();
  EXPECT_TRUE(signedIn(host) && signedIn(viewer));
  const QString hostID = pair();
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));
  EXPECT_TRUE(connect(hostID)) << phaseText().toStdString();
  return hostID;
}

QJsonArray E2eWorld::at(QPointF p) {
  // Positions travel as fractions of the screen: on one 1000 pixels wide, x = 500 becomes 0.5.
  return {p.x() / kScreen.width(), p.y() / kScreen.height()};
}

namespace {
// A colour the viewer reported ("#rrggbb") is within `tolerance` per channel.
bool near(const QJsonValue& reported, const QColor& expected, int tolerance = 48) {
  // With the tolerance of 48, an expected 255 accepts 207 to 255 and an expected 0 accepts 0 to
  // 48, so pure colours cannot be mistaken for each other.
  const QColor c(reported.toString());
  return c.isValid() && std::abs(c.red() - expected.red()) <= tolerance &&
         std::abs(c.green() - expected.green()) <= tolerance &&
         std::abs(c.blue() - expected.blue()) <= tolerance;
}
}  // namespace

std::optional<QJsonObject> E2eWorld::waitColors(const std::vector<QColor>& colors, int ms) {
  return viewer->waitEvent(
      "frame",
      [&](const QJsonObject& o) {
        const QJsonArray got = o.value("colors").toArray();
        // Colours are compared by position with the probed points; a frame with another number of
        // them is passed over.
        if (got.size() != qsizetype(colors.size())) return false;
        for (size_t i = 0; i < colors.size(); ++i)
          if (!near(got[qsizetype(i)], colors[i])) return false;
        return true;
      },
      ms);
}

bool E2eWorld::clickAt(QPointF p) {
  const double x = p.x() / kScreen.width(), y = p.y() / kScreen.height();
  // Each message is confirmed before the next is sent, and the first failure stops the rest.
  return sendFromViewer(wire::moveTo(x, y)) && sendFromViewer(wire::button("left", true, x, y)) &&
         sendFromViewer(wire::button("left", false, x, y));
}

bool E2eWorld::tap(int keyCode) {
  return sendFromViewer(wire::key(keyCode, true)) && sendFromViewer(wire::key(keyCode, false));
}

QString E2eWorld::phase() const {
  const auto c = viewer->latest("connection");
  return c ? c->value("connection").toObject().value("phase").toString() : QString();
}

QString E2eWorld::phaseText() const {
  const auto c = viewer->latest("connection");
  return c ? c->value("connection").toObject().value("text").toString() : QString();
}

bool E2eWorld::sendFromViewer(const QJsonObject& message) {
  viewer->send({{"cmd", "send"}, {"message", message}});
  const auto sent = viewer->waitEvent("sent", {}, 5000);
  // This confirms the sending at the viewer only; what arrives at the host has to be checked
  // separately.
  return sent && sent->value("ok").toBool();
}

std::unique_ptr<AgentProcess> E2eWorld::startDesktopPeer(const QStringList& args) {
  // The peer gets the test's own environment, not a device's private one.
  auto peer = std::make_unique<AgentProcess>("desktop peer", QStringLiteral(QM_DESKTOP_PEER), args,
                                             QProcessEnvironment::systemEnvironment());
  EXPECT_TRUE(peer->started());
  return peer;
}

}  // namespace qm::e2e
