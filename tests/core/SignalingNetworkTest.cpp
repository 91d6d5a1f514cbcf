// SignalingClient over real sockets on 127.0.0.1: against the relay (in this
// process and as the quillomere-signal program) and against a scripted
// server for what the relay never does. Timers run on virtual time; only the
// socket traffic takes real (loopback) time.
#include "core/SignalingClient.h"

#include "ScriptedSignalServer.h"
#include "SignalRelay.h"
#include "core/ClientMessage.h"
#include "core/Log.h"
#include "support/TestCa.h"
#include "support/VirtualTime.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;
using State = SignalingClient::State;

// Upper bound in real milliseconds for waits on sockets and processes. qWaitFor returns as soon as
// its condition holds, so only a failing wait costs the full five seconds.
constexpr int kWaitMs = 5000;

// A client with the bookkeeping an owner would do.
struct Endpoint {
  std::unique_ptr<SignalingClient> client;
  std::vector<ServerMessage> messages;
  std::vector<State> states;

  // Searches from the back, so a later message of the same type hides earlier ones; null when none
  // has arrived. The pointer refers into `messages`, so another arriving message or a clear() can
  // invalidate it: copy the value before running the event loop again.
  template <class T>
  const T* lastOf() const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (const T* m = it->as<T>()) return m;
    }
    return nullptr;
  }
  template <class T>
  int countOf() const {
    int n = 0;
    for (const auto& m : messages) n += m.as<T>() ? 1 : 0;
    return n;
  }
  bool waitReady() {
    return QTest::qWaitFor([&] { return client->state().isReady(); }, kWaitMs);
  }
};

class SignalingNetworkTest : public ::testing::Test {
 protected:
  // Builds a client with a freshly generated identity, so two endpoints of one test have different
  // device IDs. It isn't started here, which leaves the caller room to replace the callbacks
  // before the first state change.
  std::unique_ptr<Endpoint> endpoint(const QUrl& url, Role role,
                                     const QString& name = QStringLiteral("Box")) {
    auto e = std::make_unique<Endpoint>();
    SignalingClient::Deps deps;
    deps.scheduler = &time;
    // A constant factor takes the randomness out of the back-off, so tests can name its steps
    // exactly: 1 s after the first failure, 2 s after the second.
    deps.jitter = [] { return 1.0; };
    e->client = std::make_unique<SignalingClient>(url, DeviceIdentity::generate(), role, name,
                                                  QStringLiteral("Linux"), deps);
    // The callbacks capture the Endpoint itself, not the local unique_ptr. Its address stays the
    // same when ownership moves to the caller, and the Endpoint owns the client that holds the
    // callbacks.
    Endpoint* raw = e.get();
    e->client->onMessage = [raw](const ServerMessage& m) { raw->messages.push_back(m); };
    e->client->onState = [raw](const State& s) { raw->states.push_back(s); };
    return e;
  }

  // Host and viewer that re-send their lists on every "ready", as the services do.
  void pairUp(Endpoint& host, Endpoint& viewer) {
    const QString hostId = host.client->identity().deviceID();
    const QString viewerId = viewer.client->identity().deviceID();
    SignalingClient* h = host.client.get();
    SignalingClient* v = viewer.client.get();
    // Replaces the handler that endpoint() installed, so it has to record the states itself. It
    // captures the Endpoint by reference, which must therefore outlive its client's callbacks, and
    // it must be set before start() or the first "ready" could be missed.
    host.client->onState = [&host, h, viewerId](const State& s) {
      host.states.push_back(s);
      if (s.isReady()) h->send(ClientMessage(ClientMessage::Allow{{viewerId}}));
    };
    viewer.client->onState = [&viewer, v, hostId](const State& s) {
      viewer.states.push_back(s);
      if (s.isReady()) v->send(ClientMessage(ClientMessage::Watch{{hostId}}));
    };
  }

  // A host and the viewer it allows, paired up and started at `url`.
  struct Devices {
    std::unique_ptr<Endpoint> host;
    std::unique_ptr<Endpoint> viewer;
  };
  // Pairing comes before starting because the lists are sent from the state handlers. The devices
  // may sign in in either order; callers wait for the viewer's presence message to know that both
  // sides have met.
  Devices startPair(const QUrl& url) {
    Devices d{endpoint(url, Role::Host), endpoint(url, Role::Viewer)};
    pairUp(*d.host, *d.viewer);
    d.host->client->start();
    d.viewer->client->start();
    return d;
  }

  static bool waitOnline(Endpoint& viewer, bool online) {
    return QTest::qWaitFor(
        [&] {
          // Only the latest presence counts, so an "offline" that arrives before the host has
          // signed in doesn't fail the wait. For the same reason a stale "online" satisfies it at
          // once, and a test that waits a second time must clear the messages first.
          const auto* p = viewer.lastOf<ServerMessage::Presence>();
          return p && p->online == online;
        },
        kWaitMs);
  }

  // Port 0 lets the system pick a free port, which relay->url() then reports. Pass a number to
  // bring a new relay up where an earlier one listened.
  std::unique_ptr<SignalRelay> startRelay(quint16 port = 0) {
    SignalRelay::Options options;
    options.iceServers = {IceServerConfig{{QStringLiteral("stun:127.0.0.1:3478")}, {}, {}}};
    auto relay = std::make_unique<SignalRelay>(options);
    QString error;
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void. A
    // failed listen is therefore reported, but the relay is still returned.
    EXPECT_TRUE(relay->listen(QHostAddress::LocalHost, port, &error)) << error.toStdString();
    return relay;
  }

  // Starts the relay program with `args`: the line it prints once it
  // listens.
  static QString startRelayProgram(QProcess& relay, const QStringList& args) {
    relay.setProgram(QStringLiteral(QM_SIGNAL_RELAY_PROGRAM));
    relay.setArguments(args);
    // Keeps standard error out of the line read from standard output, which callers match against
    // a strict pattern.
    relay.setProcessChannelMode(QProcess::SeparateChannels);
    relay.start();
    // If the program doesn't start or prints no line in time, its standard error is returned in
    // place of the line. The caller's pattern then fails to match and the test prints the
    // program's own explanation.
    if (!relay.waitForStarted(kWaitMs) || !QTest::qWaitFor([&] { return relay.canReadLine(); }, kWaitMs))
      return QString::fromUtf8(relay.readAllStandardError());
    return QString::fromUtf8(relay.readLine()).trimmed();
  }

  // Shared by all endpoints of a test, so one advance() moves every client's timers together. As a
  // member of the base fixture it outlives the endpoints, which are locals of a test or members of
  // a derived fixture and keep its address.
  test::VirtualTime time;
};

TEST_F(SignalingNetworkTest, HostAndViewerSignInAndMeetThroughTheRelay) {
  auto relay = startRelay();
  auto host = endpoint(relay->url(), Role::Host, QStringLiteral("Study PC"));
  auto viewer = endpoint(relay->url(), Role::Viewer, QStringLiteral("Laptop"));
  pairUp(*host, *viewer);
  host->client->start();
  viewer->client->start();
  ASSERT_TRUE(host->waitReady());
  ASSERT_TRUE(viewer->waitReady());
  EXPECT_EQ(host->client->state(), State::ready(host->client->identity().deviceID()));
  EXPECT_EQ(viewer->client->state(), State::ready(viewer->client->identity().deviceID()));
  // The first recorded state shows that start() reports "connecting" before anything else.
  EXPECT_EQ(host->states.front(), State::connecting());
  ASSERT_TRUE(waitOnline(*viewer, true));

  const QString hostId = host->client->identity().deviceID();
  // The request names the host but not the viewer's ID, key or name. The checks below find those
  // in what the host receives, matching the identity and name the viewer's client was created
  // with.
  viewer->client->send(ClientMessage(ClientMessage::Connect{hostId, "sess-1", 1700000000000, "c2ln"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->lastOf<ServerMessage::Connect>(); }, kWaitMs));
  // A copy, because the pointer from lastOf() would dangle once further messages make the vector
  // grow.
  const auto connect = *host->lastOf<ServerMessage::Connect>();
  EXPECT_EQ(connect.from, viewer->client->identity().deviceID());
  EXPECT_EQ(connect.publicKey, viewer->client->identity().publicKeyBase64());
  EXPECT_EQ(connect.name, "Laptop");
  EXPECT_EQ(connect.timestamp, 1700000000000);

  host->client->send(ClientMessage(ClientMessage::Accept{"sess-1"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->lastOf<ServerMessage::Accepted>(); }, kWaitMs));
  EXPECT_EQ(viewer->lastOf<ServerMessage::Accepted>()->from, hostId);
  // The single entry is the one startRelay() put into the relay's options.
  EXPECT_EQ(viewer->lastOf<ServerMessage::Accepted>()->iceServers.size(), 1);
  // Accepting gives both sides something: the viewer gets Accepted, and the host gets a SessionIce
  // message of its own.
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->lastOf<ServerMessage::SessionIce>(); }, kWaitMs));

  // The line breaks inside the description must survive encoding and relaying unchanged; the
  // comparison below covers the whole message, payload included.
  const SignalPayload offer(SignalPayload::Offer{QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n")});
  host->client->send(ClientMessage(ClientMessage::Signal{"sess-1", offer, QStringLiteral("b2Zm")}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->lastOf<ServerMessage::Signal>(); }, kWaitMs));
  EXPECT_EQ(*viewer->lastOf<ServerMessage::Signal>(),
            (ServerMessage::Signal{"sess-1", offer, QStringLiteral("b2Zm")}));
  viewer->client->send(ClientMessage(ClientMessage::Bye{"sess-1"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->lastOf<ServerMessage::Bye>(); }, kWaitMs));

  // The relay answers pings: minutes later both are still signed in.
  const auto statesBefore = viewer->states;
  // Four steps of 20 s cover 80 s of virtual time. An unanswered ping ends the link at the
  // following step, so a relay that didn't answer would be noticed within the first two rounds.
  for (int i = 0; i < 4; ++i) {
    time.advance(20.0);
    // The presence comes back after the pong, so the client has read the pong.
    const int before = viewer->countOf<ServerMessage::Presence>();
    // Repeating the Watch makes the relay send a fresh presence, which serves as a marker in the
    // ordered stream. Without that wait, virtual time could reach the next ping before the real
    // socket had delivered the pong.
    viewer->client->send(ClientMessage(ClientMessage::Watch{{hostId}}));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return viewer->countOf<ServerMessage::Presence>() > before; }, kWaitMs));
  }
  // Comparing the full history also catches a client that dropped the link and signed in again in
  // between, which the final state alone wouldn't show.
  EXPECT_EQ(viewer->states, statesBefore);
  EXPECT_TRUE(viewer->client->state().isReady());
}

TEST_F(SignalingNetworkTest, ReconnectsAfterTheRelayRestarts) {
  log::TestSink sink;
  auto relay = startRelay();
  const quint16 port = relay->port();
  auto [host, viewer] = startPair(relay->url());
  ASSERT_TRUE(waitOnline(*viewer, true));

  relay.reset();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !host->client->state().isReady() && !viewer->client->state().isReady(); }, kWaitMs));
  EXPECT_EQ(host->client->state(), State::connecting());
  // Both clients log to the same sink, hence two lines for one stopped relay.
  EXPECT_EQ(sink.count(log::Category::Rtc, "signaling closed: closed with code 1001 (service stopping)"), 2);

  // The same port, because the clients keep the URL they were created with.
  relay = startRelay(port);
  // Drops the "online" received from the first relay; otherwise the waitOnline() below would
  // succeed without the new relay having sent anything.
  viewer->messages.clear();
  time.advance(1.0);  // the first step of the back-off
  ASSERT_TRUE(host->waitReady());
  ASSERT_TRUE(viewer->waitReady());
  ASSERT_TRUE(waitOnline(*viewer, true));
  // The exact list shows that waiting for the next attempt and then making it count as one
  // "connecting", not two.
  EXPECT_EQ(viewer->states,
            (std::vector<State>{State::connecting(), State::ready(viewer->client->identity().deviceID()),
                                State::connecting(), State::ready(viewer->client->identity().deviceID())}));
}

TEST_F(SignalingNetworkTest, TheRelayProgramServesAndStopsCleanly) {
  log::TestSink sink;
  QProcess relay;
  const QString line =
      startRelayProgram(relay, {"--listen", "127.0.0.1:0", "--ice-servers", R"([{"urls":["stun:127.0.0.1:3478"]}])"});
  // The first group captures the whole URL for the clients, the second only the port, to check
  // that port 0 was replaced by a real one in the printed line.
  const auto match = QRegularExpression(R"(^listening on (ws://127\.0\.0\.1:(\d+)/v1/ws)$)").match(line);
  ASSERT_TRUE(match.hasMatch()) << line.toStdString();
  const QUrl url(match.captured(1));
  EXPECT_GT(match.captured(2).toInt(), 0);

  auto [host, viewer] = startPair(url);
  ASSERT_TRUE(waitOnline(*viewer, true));

  relay.terminate();  // SIGTERM
  ASSERT_TRUE(relay.waitForFinished(kWaitMs));
  EXPECT_EQ(relay.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(relay.exitCode(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->client->state() == State::connecting(); }, kWaitMs));
  // The host's state says nothing about how far the viewer has got, so wait until both clients
  // have logged before counting the lines.
  ASSERT_TRUE(QTest::qWaitFor([&] { return sink.lines(log::Category::Rtc).size() >= 2; }, kWaitMs));
  EXPECT_EQ(sink.count(log::Category::Rtc, "signaling closed: closed with code 1001 (service stopping)"), 2);
}

// Over TLS the relay serves the devices that trust its certificate, and no
// other: a client that does not trust it never signs in.
TEST_F(SignalingNetworkTest, TheRelayProgramServesTlsToDevicesThatTrustItsCertificate) {
  test::TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error().toStdString();
  log::TestSink sink;
  QProcess relay;
  const QString line = startRelayProgram(
      relay, {"--listen", "localhost:0", "--tls-cert", ca.certificateFile(), "--tls-key", ca.keyFile()});
  const auto match = QRegularExpression(R"(^listening on wss://127\.0\.0\.1:(\d+)/v1/ws )"
                                        R"(\(TLS certificate for localhost, 127\.0\.0\.1; valid until \S+Z\)$)")
                         .match(line);
  ASSERT_TRUE(match.hasMatch()) << line.toStdString();
  // Connects by host name although the program prints the numeric address; the certificate covers
  // both, as the matched line says.
  const QUrl url(QStringLiteral("wss://localhost:%1/v1/ws").arg(match.captured(1)));

  // Created and started before the test authority is trusted in this process, so its verification
  // has to fail.
  auto stranger = endpoint(url, Role::Host);
  stranger->client->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !sink.lines(log::Category::Rtc).empty(); }, kWaitMs));
  // Qt's words for the certificate it cannot verify.
  const QString closed = sink.lines(log::Category::Rtc)[0];
  EXPECT_TRUE(closed.startsWith("signaling closed: ") && closed.contains("certificate")) << closed.toStdString();
  // A rejected certificate isn't final: the client stays in "connecting" and would try again after
  // the back-off.
  EXPECT_EQ(stranger->client->state(), State::connecting());
  stranger.reset();

  // Trust lasts as long as this object, so it needs a name: a temporary would be gone at the end
  // of the statement. The pair is declared after it and is therefore destroyed first.
  const test::TestCa::TrustedInProcess trusted(ca);
  auto [host, viewer] = startPair(url);
  ASSERT_TRUE(waitOnline(*viewer, true));
  relay.terminate();
  EXPECT_TRUE(relay.waitForFinished(kWaitMs));
  EXPECT_EQ(relay.exitCode(), 0);
}

TEST_F(SignalingNetworkTest, RelayProgramRejectsBadArguments) {
  test::TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error().toStdString();
  // Serves two cases: its key belongs to a different certificate than the one from `ca`, and its
  // own certificate and key match but have run out.
  test::TestCa expired({"localhost"}, -1);
  ASSERT_TRUE(expired.ok()) << expired.error().toStdString();
  const QStringList tls{"--tls-cert", ca.certificateFile(), "--tls-key", ca.keyFile()};
  // `says` is a fragment to find in standard error, not the whole message.
  struct Case {
    QStringList args;
    int exitCode;
    QString says;
  };
  const Case cases[] = {
      {{"--listen", "192.0.2.1:0"},
       2,
       "192.0.2.1 is not a loopback address: serving other computers needs TLS; give --tls-cert and --tls-key"},
      {{"--listen", "0.0.0.0:0"}, 2, "0.0.0.0 is not a loopback address"},
      {{"--listen", "127.0.0.1"}, 2, "--listen wants HOST:PORT"},
      {{"--listen", "127.0.0.1:99999"}, 2, "--listen wants HOST:PORT"},
      {{"--ice-servers", R"([{"urls":"stun:x"}])"}, 2, "--ice-servers"},
      {{"--ice-servers", "not json"}, 2, "--ice-servers"},
      {{"extra"}, 2, "unexpected argument"},
      {{"--sign-in-deadline", "0"}, 2, "--sign-in-deadline wants seconds"},
      {{"--sign-in-deadline", "soon"}, 2, "--sign-in-deadline wants seconds"},
      {{"--tls-cert", ca.certificateFile()}, 2, "--tls-cert and --tls-key go together"},
      {{"--tls-key", ca.keyFile()}, 2, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", ca.caFile() + ".missing", "--tls-key", ca.keyFile()}, 2, "cannot read"},
      {{"--tls-cert", ca.keyFile(), "--tls-key", ca.keyFile()}, 2, "holds no certificate in PEM form"},
      {{"--tls-cert", ca.certificateFile(), "--tls-key", ca.certificateFile()}, 2, "holds no private key"},
      {{"--tls-cert", ca.certificateFile(), "--tls-key", expired.keyFile()}, 2, "does not belong to the certificate"},
      {{"--tls-cert", expired.certificateFile(), "--tls-key", expired.keyFile()}, 2, "expired on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    QProcess relay;
    relay.start(QStringLiteral(QM_SIGNAL_RELAY_PROGRAM), c.args);
    // A program that accepted the bad arguments would keep serving, so it would fail here by
    // timing out.
    ASSERT_TRUE(relay.waitForFinished(kWaitMs));
    EXPECT_EQ(relay.exitCode(), c.exitCode);
    // Standard output is reserved for the "listening" line, so a refused start must leave it
    // empty.
    EXPECT_TRUE(relay.readAllStandardOutput().isEmpty());
    const QString said = QString::fromUtf8(relay.readAllStandardError());
    EXPECT_TRUE(said.startsWith("quillomere-signal: ") && said.contains(c.says)) << said.toStdString();
  }
}

// --- against the scripted server -------------------------------------------

class ScriptedServerTest : public SignalingNetworkTest {
 protected:
  void SetUp() override {
    // The sink comes before the client so that nothing the client logs is missed. After SetUp()
    // connection 0 is open, and the client has answered one "hello" on it.
    sink = std::make_unique<log::TestSink>();
    e = endpoint(server.url(), Role::Host);
    e->client->start();
    ASSERT_TRUE(openedConnection(0));
  }

  // Waits until connection `i` is open on both ends: a "hello" the client
  // answers proves it read everything sent before.
  bool openedConnection(size_t i) {
    if (!QTest::qWaitFor([&] { return server.connectionCount() > i && server.connection(i).upgraded; },
                         kWaitMs)) {
      return false;
    }
    return roundTrip(server.connection(i));
  }
  bool roundTrip(test::ScriptedSignalServer::Connection& c) {
    // Frames arrive in order, so a new text after this "hello" shows that the client has also read
    // whatever was sent earlier, pongs included. The count is taken first because the connection
    // already holds earlier texts.
    const size_t before = c.texts.size();
    server.sendText(c, R"({"t":"hello","nonce":"bg=="})");
    return QTest::qWaitFor([&] { return c.texts.size() > before; }, kWaitMs);
  }
  // Lets socket events run for a moment without advancing virtual time.
  static void settle() { QTest::qWait(50); }
  // The client opens connection `i` exactly `wait` seconds (virtual time)
  // from now: none a tenth of a second earlier.
  ::testing::AssertionResult reconnectsAfter(double wait, size_t i) {
    // For a wait of 60 s this stops at 59.9 s, where exactly `i` connections (0 to i-1) may exist.
    // settle() gives a connection made too early the real time it needs to show up; the remaining
    // 0.1 s must then open number `i`.
    time.advance(wait - 0.1);
    settle();
    if (server.connectionCount() != i) {
      return ::testing::AssertionFailure()
             << server.connectionCount() << " connections after " << wait - 0.1 << " s, expected " << i;
    }
    time.advance(0.1);
    if (!openedConnection(i)) return ::testing::AssertionFailure() << "connection " << i << " did not open";
    return ::testing::AssertionSuccess();
  }
  // Waits until the client has logged `n` lines; a failure is logged before
  // its reconnection is scheduled, and the ping timer is gone by then.
  bool waitLogged(size_t n) {
    return QTest::qWaitFor([&] { return sink->lines(log::Category::Rtc).size() >= n; }, kWaitMs);
  }

  // Members are destroyed in reverse order: the client first, while the sink and the server it
  // talks to still exist.
  test::ScriptedSignalServer server;
  std::unique_ptr<log::TestSink> sink;
  std::unique_ptr<Endpoint> e;
};

TEST_F(ScriptedServerTest, CloseCode4000HoldsTheNextAttemptForAMinute) {
  server.closeWith(server.connection(0), 4000, "slow down");
  ASSERT_TRUE(waitLogged(1));
  // The one timer left is the reconnection. A second would mean a ping timer that outlived its
  // link or a failure handled twice.
  EXPECT_EQ(time.pending(), 1u);
  EXPECT_EQ(sink->lines(log::Category::Rtc),
            std::vector<QString>{"signaling closed: closed with code 4000 (slow down)"});
  EXPECT_TRUE(reconnectsAfter(60.0, 1));
}

TEST_F(ScriptedServerTest, UnansweredPingEndsTheLinkWithGoingAway) {
  server.answerPings = false;
  auto& first = server.connection(0);
  // The first 20 s send the ping; the next 20 s find it unanswered, and the client closes the link
  // itself with 1001.
  time.advance(20.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.pings == 1; }, kWaitMs));
  time.advance(20.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.closeCodeReceived.has_value(); }, kWaitMs));
  EXPECT_EQ(first.closeCodeReceived, std::optional<int>(1001));
  // Exactly one line: the closing that follows the client's own decision must not be logged as a
  // further failure.
  EXPECT_EQ(sink->lines(log::Category::Rtc),
            std::vector<QString>{"signaling: no answer to ping, reconnecting"});
  time.advance(1.0);
  EXPECT_TRUE(openedConnection(1));
}

TEST_F(ScriptedServerTest, AnsweredPingsKeepTheLink) {
  auto& first = server.connection(0);
  for (int i = 1; i <= 4; ++i) {
    time.advance(20.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.pings == i; }, kWaitMs));
    ASSERT_TRUE(roundTrip(first));  // the pong went out before this frame, so the client has it
  }
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_FALSE(first.closeCodeReceived);
  EXPECT_TRUE(sink->entries().empty());
}

TEST_F(ScriptedServerTest, HandshakeThatNeverCompletesIsGivenUp) {
  // Affects only the connection still to come, since connection 0 has finished its handshake.
  // Closing that one makes the client open the connection that then hangs.
  server.completeHandshake = false;
  server.closeWith(server.connection(0), 1000);
  ASSERT_TRUE(waitLogged(1));
  time.advance(1.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.connectionCount() == 2; }, kWaitMs));
  // Removes the line about connection 0, so the comparison below sees only what the hanging
  // handshake causes.
  sink->clear();
  // Two ping intervals in one step. No ping can be written before the handshake is done, as the
  // zero count below shows, yet the second interval still gives the attempt up.
  time.advance(40.0);
  EXPECT_EQ(sink->lines(log::Category::Rtc),
            std::vector<QString>{"signaling: no answer to ping, reconnecting"});
  EXPECT_EQ(server.connection(1).pings, 0);
}

TEST_F(ScriptedServerTest, OversizedMessageEndsTheLinkAndMaximumSizeIsAccepted) {
  auto& first = server.connection(0);
  const QByteArray head = R"({"t":"presence","online":true,"id":")";
  const QByteArray tail = R"("})";
  // The filler takes up whatever the surrounding JSON leaves, so the whole message, not just the
  // ID, is exactly at the limit.
  const QByteArray atLimit =
      head + QByteArray(kMaxSignalingMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(atLimit.size(), kMaxSignalingMessageBytes);
  // Sent as a binary frame, which shows that the client reads messages from those as well as from
  // text frames.
  server.sendBinary(first, atLimit);
  ASSERT_TRUE(QTest::qWaitFor([&] { return e->lastOf<ServerMessage::Presence>(); }, kWaitMs));
  EXPECT_EQ(e->lastOf<ServerMessage::Presence>()->id.size(), atLimit.size() - head.size() - tail.size());

  QByteArray over = atLimit;
  // One more letter inside the ID keeps the JSON valid, so size is the only reason left to refuse
  // the message.
  over.insert(head.size(), 'a');
  server.sendText(first, over);
  ASSERT_TRUE(waitLogged(1));
  EXPECT_EQ(time.pending(), 1u);
  EXPECT_TRUE(sink->lines(log::Category::Rtc)[0].startsWith("signaling closed: "));
  // Still only the message at the limit: the oversized one ended the link without reaching the
  // owner.
  EXPECT_EQ(e->countOf<ServerMessage::Presence>(), 1);
  time.advance(1.0);
  EXPECT_TRUE(openedConnection(1));
}

TEST_F(ScriptedServerTest, ResetConnectionSchedulesExactlyOneReconnection) {
  server.reset(server.connection(0));
  ASSERT_TRUE(waitLogged(1));
  settle();  // let any second failure signal arrive
  EXPECT_EQ(time.pending(), 1u);
  EXPECT_EQ(sink->lines(log::Category::Rtc).size(), 1u);
  time.advance(1.0);
  ASSERT_TRUE(openedConnection(1));
  // Long enough for a reconnection scheduled twice to show itself as a third connection.
  time.advance(5.0);
  settle();
  EXPECT_EQ(server.connectionCount(), 2u);
  // The attempt counted once: the next failure waits the second step.
  sink->clear();
  server.reset(server.connection(1));
  ASSERT_TRUE(waitLogged(1));
  settle();
  EXPECT_EQ(sink->lines(log::Category::Rtc).size(), 1u);
  // Connection 1 opened but got no further than a "hello", so the back-off carries on from 1 s to
  // 2 s instead of starting over.
  EXPECT_TRUE(reconnectsAfter(2.0, 2));
}

TEST_F(SignalingNetworkTest, RefusedConnectionSchedulesExactlyOneReconnection) {
  log::TestSink sink;
  quint16 port;
  {
    // Lives only long enough to obtain a port number. Once the block ends nothing listens there,
    // so the connection attempt is refused.
    test::ScriptedSignalServer gone;
    port = gone.port();
  }
  auto e = endpoint(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/ws").arg(port)), Role::Viewer);
  e->client->start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return sink.lines(log::Category::Rtc).size() == 1; }, kWaitMs));
  // Gives a second error signal for the same refusal the chance to arrive before the counts are
  // checked again.
  QTest::qWait(50);
  EXPECT_EQ(time.pending(), 1u);
  EXPECT_EQ(sink.lines(log::Category::Rtc).size(), 1u);
  EXPECT_EQ(e->client->state(), State::connecting());
}

// The owner may send while the connection is still opening (a "bye" as a
// session ends, say): what it gives then is written, in order, once the
// handshake is done, and nothing fails.
TEST_F(SignalingNetworkTest, MessagesGivenWhileTheSocketOpensAreWrittenOnceItOpens) {
  log::TestSink sink;
  test::ScriptedSignalServer server;
  server.completeHandshake = false;
  auto e = endpoint(server.url(), Role::Viewer);
  e->client->start();
  // The handshake's request has arrived; its answer is held back.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return server.connectionCount() == 1 && server.last().buffer.contains("\r\n\r\n"); }, kWaitMs));
  // Encoded separately from the sends, so the bytes on the wire can be compared exactly and in
  // order.
  const QByteArray first = ClientMessage(ClientMessage::Bye{QStringLiteral("S1")}).encode();
  const QByteArray second = ClientMessage(ClientMessage::Watch{{QStringLiteral("h1")}}).encode();
  e->client->send(ClientMessage(ClientMessage::Bye{QStringLiteral("S1")}));
  e->client->send(ClientMessage(ClientMessage::Watch{{QStringLiteral("h1")}}));

  auto& c = server.last();
  server.finishHandshake(c);
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.texts.size() >= 2; }, kWaitMs));
  EXPECT_EQ(c.texts[0], first);
  EXPECT_EQ(c.texts[1], second);
  // Sending too early must not be treated as a link failure, which would have been logged.
  EXPECT_TRUE(sink.lines(log::Category::Rtc).empty());
  // The sign-in follows as usual.
  server.sendText(c, R"({"t":"hello","nonce":"bg=="})");
  // Exactly three texts: the two early messages were written once each, and the sign-in comes
  // after them.
  ASSERT_TRUE(QTest::qWaitFor([&] { return c.texts.size() == 3; }, kWaitMs));
  const auto auth = ClientMessage::decode(c.texts[2]);
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->as<ClientMessage::Auth>());
}

}  // namespace
}  // namespace qm
