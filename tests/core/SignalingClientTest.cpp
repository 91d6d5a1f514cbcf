// SignalingClient's own rules (sign-in, state, ping, back-off, stale sockets)
// against a scripted socket and virtual time.
#include "core/SignalingClient.h"

#include "core/Base64.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/SignalingAddress.h"
#include "core/Statements.h"
#include "support/VirtualTime.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace qm {
namespace {

using State = SignalingClient::State;
using Role = DeviceIdentity::Role;

// What happened to one scripted socket; outlives the socket itself.
struct SocketRecord {
  QUrl url;
  Duration openedAt{};
  std::vector<QJsonObject> sent;
  int pings = 0;
  std::optional<quint16> abortedWith;
};

class FakeSocket final : public SignalingSocket {
 public:
  FakeSocket(std::shared_ptr<SocketRecord> record, const Clock& clock)
      : record_(std::move(record)), clock_(clock) {}
  void open(const QUrl& url) override {
    record_->url = url;
    record_->openedAt = clock_.monotonic();
  }
  void sendText(const QString& text) override {
    record_->sent.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
  }
  void ping() override { ++record_->pings; }
  void abort(quint16 closeCode) override { record_->abortedWith = closeCode; }

  // The service's side.
  void deliver(const QByteArray& frame) { emit messageReceived(frame); }
  void fail(int closeCode = 1006, const QString& why = QStringLiteral("connection reset")) {
    emit closed(why, closeCode);
  }
  void pong() { emit pongReceived(); }

 private:
  std::shared_ptr<SocketRecord> record_;
  const Clock& clock_;
};

class SignalingClientTest : public ::testing::Test {
 protected:
  SignalingClientTest() { client = makeClient(Role::Host, QStringLiteral("Test Box")); }

  std::unique_ptr<SignalingClient> makeClient(Role role, const QString& name) {
    SignalingClient::Deps deps;
    deps.scheduler = &time;
    deps.makeSocket = [this] {
      records.push_back(std::make_shared<SocketRecord>());
      auto* socket = new FakeSocket(records.back(), time);
      sockets.push_back(socket);
      return socket;
    };
    deps.jitter = [this] {
      if (jitters.empty()) return 1.0;
      const double j = jitters.front();
      jitters.pop_front();
      return j;
    };
    auto c = std::make_unique<SignalingClient>(QUrl(QStringLiteral("wss://signal.test/v1/ws")), identity,
                                               role, name, QStringLiteral("Linux"), deps);
    c->onState = [this](const State& s) { states.push_back(s); };
    c->onMessage = [this](const ServerMessage& m) { messages.push_back(m); };
    return c;
  }

  FakeSocket& current() { return *sockets.back(); }
  SocketRecord& currentRecord() { return *records.back(); }

  // Fails the current socket and returns how long the client waited before
  // opening the next one.
  double failAndMeasure(int closeCode = 1006) {
    const size_t before = records.size();
    const Duration failedAt = time.monotonic();
    current().fail(closeCode);
    for (int i = 0; i < 200 && records.size() == before; ++i) time.advance(0.5);
    if (records.size() == before) return -1;
    return toSeconds(records.back()->openedAt - failedAt);
  }

  test::VirtualTime time;
  DeviceIdentity identity = DeviceIdentity::generate();
  std::vector<std::shared_ptr<SocketRecord>> records;
  std::vector<QPointer<FakeSocket>> sockets;
  std::deque<double> jitters;
  std::vector<State> states;
  std::vector<ServerMessage> messages;
  std::unique_ptr<SignalingClient> client;
};

TEST(SignalingClientState, TextForm) {
  EXPECT_EQ(State::stopped().toString(), "stopped");
  EXPECT_EQ(State::connecting().toString(), "connecting");
  EXPECT_EQ(State::ready(QStringLiteral("0123abcd")).toString(), "ready(deviceID: \"0123abcd\")");
  EXPECT_EQ(State::ready("a"), State::ready("a"));
  EXPECT_NE(State::ready("a"), State::ready("b"));
  EXPECT_NE(State::stopped(), State::connecting());
}

TEST_F(SignalingClientTest, StartTwiceConnectsOnceAndStopEndsWithGoingAway) {
  EXPECT_EQ(client->state(), State::stopped());
  client->start();
  client->start();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(currentRecord().url, QUrl(QStringLiteral("wss://signal.test/v1/ws")));
  EXPECT_EQ(states, std::vector<State>{State::connecting()});

  client->stop();
  EXPECT_EQ(records[0]->abortedWith, std::optional<quint16>(1001));
  EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::stopped()}));
  client->stop();  // stopping a stopped client reports nothing
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(time.pending(), 0u);  // no ping, no reconnection left behind
}

TEST_F(SignalingClientTest, NeverStartedClientStopsSilently) {
  client->stop();
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(records.empty());
}

TEST_F(SignalingClientTest, AnswersHelloWithSignedAuthForItsRole) {
  for (Role role : {Role::Host, Role::Viewer}) {
    SCOPED_TRACE(DeviceIdentity::roleText(role).toStdString());
    states.clear();
    messages.clear();
    client = makeClient(role, QStringLiteral("Desk \"7\""));
    client->start();
    current().deliver(R"({"t":"hello","nonce":"bm9uY2U="})");

    ASSERT_EQ(currentRecord().sent.size(), 1u);
    const QJsonObject auth = currentRecord().sent[0];
    const QString roleText = DeviceIdentity::roleText(role);
    EXPECT_EQ(auth.value("t").toString(), "auth");
    EXPECT_EQ(auth.value("role").toString(), roleText);
    EXPECT_EQ(auth.value("pub").toString(), identity.publicKeyBase64());
    EXPECT_EQ(auth.value("name").toString(), "Desk \"7\"");
    EXPECT_EQ(auth.value("platform").toString(), "Linux");
    EXPECT_EQ(auth.keys().size(), 6);
    EXPECT_TRUE(DeviceIdentity::verify(auth.value("sig").toString(), authStatement(u"bm9uY2U=", roleText),
                                       identity.publicKey()));
    // A signature for the other role does not pass as this one.
    const QString otherRole = role == Role::Host ? QStringLiteral("viewer") : QStringLiteral("host");
    EXPECT_FALSE(DeviceIdentity::verify(auth.value("sig").toString(), authStatement(u"bm9uY2U=", otherRole),
                                        identity.publicKey()));

    EXPECT_EQ(client->state(), State::connecting());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].as<ServerMessage::Hello>(), nullptr);
  }
}

TEST_F(SignalingClientTest, ReadyReportsOnlyRealChangesButPassesEveryMessage) {
  client->start();
  std::vector<State> seenInOnMessage;
  client->onMessage = [&](const ServerMessage& m) {
    messages.push_back(m);
    seenInOnMessage.push_back(client->state());
  };
  current().deliver(R"({"t":"ready","id":"aaaa"})");
  current().deliver(R"({"t":"ready","id":"aaaa"})");
  current().deliver(R"({"t":"ready","id":"bbbb"})");
  EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::ready("aaaa"), State::ready("bbbb")}));
  EXPECT_EQ(messages.size(), 3u);
  // The state is already updated when the owner hears of "ready".
  EXPECT_EQ(seenInOnMessage.front(), State::ready("aaaa"));
}

TEST_F(SignalingClientTest, DropsUndecodableFramesSilentlyAndKeepsTheConnection) {
  log::TestSink sink;
  client->start();
  for (const char* frame : {"not json", "[1,2]", R"({"t":"Hello","nonce":"x"})", R"({"t":"hello"})",
                            R"({"t":"connect","session":"s","from":"f","pub":"p","ts":"12","sig":"g"})"}) {
    current().deliver(frame);
  }
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(currentRecord().sent.empty());
  EXPECT_TRUE(sink.entries().empty());
  EXPECT_EQ(records.size(), 1u);
  EXPECT_FALSE(currentRecord().abortedWith);
  current().deliver(R"({"t":"presence","id":"h1","online":true})");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(*messages[0].as<ServerMessage::Presence>(), (ServerMessage::Presence{"h1", true, std::nullopt}));
}

TEST_F(SignalingClientTest, BackoffDoublesToSixteenSecondsAndReadyResetsIt) {
  struct Case {
    const char* name;
    double jitter;
  };
  for (const Case& c : {Case{"low", 0.8}, Case{"middle", 1.0}, Case{"high", 1.2}}) {
    SCOPED_TRACE(c.name);
    records.clear();
    client = makeClient(Role::Viewer, "v");
    jitters.assign(20, c.jitter);
    client->start();
    std::vector<double> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(failAndMeasure());
    const std::vector<double> bases{1, 2, 4, 8, 16, 16, 16};
    ASSERT_EQ(waits.size(), bases.size());
    for (size_t i = 0; i < bases.size(); ++i)
      EXPECT_NEAR(waits[i], bases[i] * c.jitter, 1e-6) << "failure " << i;

    // A connection that opens but never signs in keeps the ladder high...
    current().deliver(R"({"t":"hello","nonce":"n"})");
    EXPECT_NEAR(failAndMeasure(), 16 * c.jitter, 1e-6);
    // ...while "ready" brings the next wait back to the first step.
    current().deliver(R"({"t":"ready","id":"v1"})");
    EXPECT_NEAR(failAndMeasure(), 1 * c.jitter, 1e-6);
    EXPECT_NEAR(failAndMeasure(), 2 * c.jitter, 1e-6);
  }
}

TEST_F(SignalingClientTest, StateStaysConnectingWhileItRetries) {
  client->start();
  current().deliver(R"({"t":"ready","id":"h"})");
  failAndMeasure();
  failAndMeasure();
  EXPECT_EQ(states, (std::vector<State>{State::connecting(), State::ready("h"), State::connecting()}));
}

TEST_F(SignalingClientTest, CloseCode4000WaitsAtLeastAMinute) {
  struct Case {
    int closeCode;
    double expectedWait;
  };
  for (const Case& c : {Case{4000, 60.0}, Case{1000, 1.2}, Case{4001, 1.2}, Case{1011, 1.2}}) {
    SCOPED_TRACE(c.closeCode);
    client = makeClient(Role::Host, "h");
    jitters.assign(5, 1.2);
    client->start();
    EXPECT_NEAR(failAndMeasure(c.closeCode), c.expectedWait, 1e-6);
  }
  // At the top of the ladder (16 s) the minute still holds.
  jitters.assign(10, 1.2);
  for (int i = 0; i < 5; ++i) failAndMeasure();
  EXPECT_NEAR(failAndMeasure(4000), 60.0, 1e-6);
}

TEST_F(SignalingClientTest, ReceiveFailureIsLogged) {
  log::TestSink sink;
  client->start();
  current().fail(1006, QStringLiteral("Connection refused"));
  EXPECT_EQ(sink.lines(log::Category::Rtc), std::vector<QString>{"signaling closed: Connection refused"});
}

TEST_F(SignalingClientTest, AnsweredPingsKeepTheLinkAndAnUnansweredOneEndsIt) {
  log::TestSink sink;
  client->start();
  time.advance(19.9);
  EXPECT_EQ(currentRecord().pings, 0);
  time.advance(0.1);
  EXPECT_EQ(currentRecord().pings, 1);
  current().pong();
  time.advance(20.0);
  EXPECT_EQ(currentRecord().pings, 2);
  current().pong();
  time.advance(20.0);
  EXPECT_EQ(currentRecord().pings, 3);
  EXPECT_FALSE(currentRecord().abortedWith);
  EXPECT_EQ(records.size(), 1u);

  // No pong before the next tick: given up with 1001, then a normal back-off.
  time.advance(20.0);
  EXPECT_EQ(records[0]->pings, 3);
  EXPECT_EQ(records[0]->abortedWith, std::optional<quint16>(1001));
  EXPECT_EQ(sink.lines(log::Category::Rtc),
            std::vector<QString>{"signaling: no answer to ping, reconnecting"});
  EXPECT_EQ(client->state(), State::connecting());
  time.advance(1.0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(toSeconds(records[1]->openedAt), 81.0);
  // The new connection starts with a fresh ping timer, 20 s after it opened.
  time.advance(19.9);
  EXPECT_EQ(records[1]->pings, 0);
  time.advance(0.1);
  EXPECT_EQ(records[1]->pings, 1);
}

TEST_F(SignalingClientTest, PingErrorEndsTheLink) {
  log::TestSink sink;
  client->start();
  time.advance(20.0);
  emit current().pingFailed(QStringLiteral("broken pipe"));
  EXPECT_EQ(records[0]->abortedWith, std::optional<quint16>(1001));
  EXPECT_EQ(sink.lines(log::Category::Rtc), std::vector<QString>{"signaling ping failed: broken pipe"});
  time.advance(1.0);
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(SignalingClientTest, LateSignalsOfAReplacedSocketChangeNothing) {
  log::TestSink sink;
  client->start();
  QPointer<FakeSocket> first = sockets[0];
  first->fail();
  // The same failure reported a second time (an error and then a
  // disconnection), plus stray traffic, while the reconnection waits.
  if (first) {
    first->fail();
    first->deliver(R"({"t":"ready","id":"stale"})");
    first->pong();
  }
  EXPECT_EQ(time.pending(), 1u);  // one reconnection, no ping timer
  EXPECT_EQ(sink.lines(log::Category::Rtc).size(), 1u);
  time.advance(1.0);
  ASSERT_EQ(records.size(), 2u);
  time.advance(10.0);  // the new socket has not failed: no further attempt
  EXPECT_EQ(records.size(), 2u);
  // And after the new socket is up, the old one still cannot disturb it.
  if (first) first->fail();
  EXPECT_FALSE(records[1]->abortedWith);
  EXPECT_TRUE(messages.empty());
  // The attempt was counted once: the next wait is the second step.
  EXPECT_NEAR(failAndMeasure(), 2.0, 1e-6);
}

TEST_F(SignalingClientTest, FailureAfterStopSchedulesNothing) {
  client->start();
  QPointer<FakeSocket> socket = sockets[0];
  client->stop();
  if (socket) socket->fail();
  EXPECT_EQ(client->state(), State::stopped());
  EXPECT_EQ(time.pending(), 0u);
  time.advance(100.0);
  EXPECT_EQ(records.size(), 1u);
}

TEST_F(SignalingClientTest, StopWhileWaitingCancelsTheReconnection) {
  client->start();
  current().fail();
  client->stop();
  time.advance(100.0);
  EXPECT_EQ(records.size(), 1u);
  client->start();  // and a later start connects at once
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(client->state(), State::connecting());
}

TEST_F(SignalingClientTest, SendWritesOnAnySocketAndDropsWithoutOne) {
  const QJsonObject allow{{"t", "allow"}, {"viewers", QJsonArray{"a", "b"}}};
  client->send(allow);  // not started: nowhere to write
  client->start();
  client->send(allow);  // not signed in yet, but there is a socket
  ASSERT_EQ(currentRecord().sent.size(), 1u);
  EXPECT_EQ(currentRecord().sent[0], allow);

  client->send(QJsonObject{{"t", "x"}, {"n", std::nan("")}});  // no JSON form
  client->send(QJsonObject{{"t", "x"}, {"a", QJsonArray{1.0, qInf()}}});
  EXPECT_EQ(currentRecord().sent.size(), 1u);

  current().fail();
  client->send(allow);  // waiting to reconnect: dropped, not queued
  time.advance(1.0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1]->sent.empty());
  EXPECT_EQ(records[0]->sent.size(), 1u);
}

TEST_F(SignalingClientTest, SendFailureIsOnlyLogged) {
  log::TestSink sink;
  client->start();
  emit current().sendFailed(QStringLiteral("the connection is not open"));
  EXPECT_EQ(sink.lines(log::Category::Rtc),
            std::vector<QString>{"signaling send failed: the connection is not open"});
  EXPECT_FALSE(currentRecord().abortedWith);
  EXPECT_EQ(time.pending(), 1u);  // only the ping timer
}

TEST_F(SignalingClientTest, DeviceNameIsClippedAtConstruction) {
  EXPECT_EQ(makeClient(Role::Host, QString(70, 'a'))->deviceName(), QString(64, 'a'));
  const QString emoji = QStringLiteral("\U0001F600");
  EXPECT_EQ(makeClient(Role::Host, QString(63, 'b') + emoji)->deviceName(), QString(63, 'b'));
  EXPECT_EQ(makeClient(Role::Host, QString())->deviceName(), QString());
}

TEST_F(SignalingClientTest, DestroyingARunningClientReportsNothing) {
  client->start();
  client.reset();
  EXPECT_EQ(records[0]->abortedWith, std::optional<quint16>(1001));
  EXPECT_EQ(states, std::vector<State>{State::connecting()});
  EXPECT_EQ(time.pending(), 0u);
}

TEST(SignalingURL, AcceptsSecureURLsAndPlainOnesOnlyOnLoopback) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"wss://signal.quillomere.org/v1/ws", true},
      {"wss://signal.example:8443/v1/ws", true},
      {"ws://127.0.0.1:9000/v1/ws", true},
      {"ws://127.12.0.9/v1/ws", true},
      {"ws://[::1]:9000/v1/ws", true},
      {"ws://localhost:9000/v1/ws", true},
      {"WS://LOCALHOST:9000/v1/ws", true},
      {"ws://signal.example/v1/ws", false},
      {"ws://10.0.0.1:9000/v1/ws", false},
      {"ws://128.0.0.1/v1/ws", false},
      {"ws://localhost.example.org/v1/ws", false},
      {"https://signal.example/v1/ws", false},
      {"wss://signal.example/v2/ws", false},
      {"wss://signal.example/v1/ws/", false},
      {"wss://signal.example", false},
      {"wss://signal.example/v1/ws?token=1", false},
      {"wss://signal.example/v1/ws#x", false},
      {"wss://user:secret@signal.example/v1/ws", false},
      {"wss:///v1/ws", false},
      {"wss://exa mple/v1/ws", false},
      {"signal.example/v1/ws", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto result = SignalingClient::parseURL(QString::fromUtf8(c.text));
    EXPECT_EQ(std::holds_alternative<QUrl>(result), c.ok) << c.text;
    if (!c.ok && std::holds_alternative<QString>(result)) {
      EXPECT_FALSE(std::get<QString>(result).isEmpty());
    }
  }
}

// Which address a run signs in at: the variable for this run, else the
// stored setting, else the built-in service; a chosen address that cannot be
// used is a problem naming its origin, never a fall back to the next one.
TEST(SignalingAddress, TheVariableOverridesTheSettingWhichOverridesTheBuiltInAddress) {
  using Source = SignalingAddress::Source;
  const QString local = "ws://127.0.0.1:4567/v1/ws";
  const QString stored = "wss://relay.home.example:8700/v1/ws";
  struct Case {
    const char* what;
    QString environment;
    // The settings file's [General] section, as a person might write it.
    QByteArray file;
    Source source;
    QString url;  // empty: a problem
    QStringList problemNames;
  };
  const Case cases[] = {
      {"variable over setting", local, "signalingURL=" + stored.toUtf8(), Source::Environment, local, {}},
      {"variable over a bad setting", local, "signalingURL=ws://bad.example/v1/ws", Source::Environment, local,
       {}},
      {"a bad variable is not passed over", "ws://signal.example/v1/ws", "signalingURL=" + stored.toUtf8(),
       Source::Environment, {}, {"QUILLOMERE_SIGNALING_URL", "ws://signal.example/v1/ws", "loopback"}},
      {"setting", {}, "signalingURL=" + stored.toUtf8(), Source::Setting, stored, {}},
      {"setting with blanks around", {}, "signalingURL=\" " + stored.toUtf8() + " \"", Source::Setting, stored,
       {}},
      {"quoted setting", {}, "signalingURL=\"" + stored.toUtf8() + "\"", Source::Setting, stored, {}},
      {"nothing", {}, "", Source::BuiltIn, SignalingClient::kDefaultURL, {}},
      {"empty setting", {}, "signalingURL=", Source::BuiltIn, SignalingClient::kDefaultURL, {}},
      {"blank setting", {}, "signalingURL=\"  \"", Source::BuiltIn, SignalingClient::kDefaultURL, {}},
      {"plain off loopback", {}, "signalingURL=ws://relay.home.example:8700/v1/ws", Source::Setting, {},
       {"signalingURL", "settings.conf", "ws://relay.home.example:8700/v1/ws", "loopback"}},
      {"not a URL", {}, "signalingURL=relay.home.example", Source::Setting, {},
       {"signalingURL", "settings.conf", "relay.home.example"}},
      {"a list", {}, "signalingURL=wss://a.example/v1/ws, wss://b.example/v1/ws", Source::Setting, {},
       {"signalingURL", "settings.conf", "not a single address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.conf");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[General]\nlaunchedBefore=true\n" + c.file + "\n");
    f.close();
    Settings settings(path);
    const SignalingAddress address = SignalingAddress::resolve(settings, c.environment);
    EXPECT_EQ(address.source, c.source);
    EXPECT_EQ(address.url, QUrl(c.url));
    EXPECT_EQ(address.usable(), !c.url.isEmpty());
    for (const QString& name : c.problemNames)
      EXPECT_TRUE(address.problem.contains(name)) << address.problem.toStdString();
  }
}

}  // namespace
}  // namespace qm
