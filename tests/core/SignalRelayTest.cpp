// The relay's contract, spoken over real sockets on 127.0.0.1 by devices that
// can send anything: sign-in, presence, pairing, sessions, invitations, and
// everything it must refuse.
#include "SignalRelay.h"

#include "RawRelayClient.h"
#include "RelayTestDevice.h"
#include "RelayTls.h"
#include "core/Base64.h"
#include "core/Json.h"
#include "core/Wire.h"
#include "support/TestCa.h"
#include "support/VirtualTime.h"
#include "support/WeakEd25519Keys.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;
using Device = test::RelayTestDevice;
using test::RawRelayClient;

QJsonObject msg(std::initializer_list<std::pair<QString, QJsonValue>> fields) {
  QJsonObject o;
  for (const auto& [k, v] : fields) o.insert(k, v);
  return o;
}

// A device id no device holds: 32 lowercase hexadecimal digits, the form of
// every device id.
QString deviceIdOf(int n) {
  return QStringLiteral("%1").arg(n, 32, 16, QChar(u'0'));
}

// A viewer's "connect" for a session with the host of this id.
QJsonObject connectTo(const QString& host, const QString& session) {
  return msg({{"t", "connect"}, {"host", host}, {"session", session}, {"ts", 1}, {"sig", "x"}});
}

class SignalRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { startRelay(); }

  void startRelay(SignalRelay::Options options = {}) {
    if (!options.clock) options.clock = &time;
    relay = std::make_unique<SignalRelay>(options);
    QString error;
    ASSERT_TRUE(relay->listen(QHostAddress::LocalHost, 0, &error)) << error.toStdString();
  }

  std::unique_ptr<Device> signedIn(Role role, const QString& name = QStringLiteral("Device"),
                                   const QString& platform = QStringLiteral("Linux")) {
    auto d = std::make_unique<Device>(relay->url(), role, name, platform);
    EXPECT_TRUE(d->signIn());
    return d;
  }

  // What the relay serves TLS with: the test authority's certificate.
  static std::optional<QSslConfiguration> tlsOf(const test::TestCa& ca) {
    const auto loaded = RelayTls::load(ca.certificateFile(), ca.keyFile());
    if (const auto* tls = std::get_if<RelayTls>(&loaded)) return tls->configuration;
    return std::nullopt;
  }

  // The host allows exactly these viewers; returns once the relay applied it.
  static void allow(Device& host, std::initializer_list<const Device*> viewers) {
    QJsonArray ids;
    for (const Device* v : viewers) ids.append(v->id());
    host.send(msg({{"t", "allow"}, {"viewers", ids}}));
    ASSERT_TRUE(host.sync());
  }

  // Nothing more arrives at `to` from what `from` sent so far.
  static void expectNothingMore(Device& from, Device& to) {
    ASSERT_TRUE(from.sync());
    ASSERT_TRUE(to.sync());
    EXPECT_TRUE(to.inbox.empty()) << to.types().join(u',').toStdString();
  }

  // A viewer in an accepted session with the host; returns the session id.
  QString openSession(Device& viewer, Device& host, const QString& session = QStringLiteral("s-1")) {
    viewer.send(msg({{"t", "connect"},
                     {"host", host.id()},
                     {"session", session},
                     {"ts", qint64(1700000000000)},
                     {"sig", "c2ln"}}));
    EXPECT_TRUE(host.next("connect"));
    host.send(msg({{"t", "accept"}, {"session", session}}));
    EXPECT_TRUE(viewer.next("accepted"));
    EXPECT_TRUE(host.next("session-ice"));
    return session;
  }

  // A relay with these shares of pairing attempts, and a host on its
  // address that holds the lookup "AB12" (its opening is one of them); none
  // on failure.
  std::unique_ptr<Device> withPairingShares(int perIdentity, int perAddress) {
    SignalRelay::Options options;
    options.limits.pairAttemptsPerIdentity = perIdentity;
    options.limits.pairAttemptsPerAddress = perAddress;
    startRelay(options);
    auto host = signedIn(Role::Host);
    host->send(msg({{"t", "pair-open"}, {"lookup", "AB12"}}));
    if (!host->next("pair-opened")) return nullptr;
    return host;
  }

  test::VirtualTime time;
  std::unique_ptr<SignalRelay> relay;
};

TEST_F(SignalRelayTest, SignsInBothRolesWithTheIdOfTheirKey) {
  Device host(relay->url(), Role::Host);
  const auto hello = host.next("hello");
  ASSERT_TRUE(hello);
  const auto nonce = base64::decode(hello->value("nonce").toString());
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32);
  host.send(host.authFor(hello->value("nonce").toString()));
  const auto ready = host.next("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->value("id").toString(), host.identity.deviceID());

  auto viewer = signedIn(Role::Viewer);
  // Every connection gets its own nonce.
  Device other(relay->url(), Role::Viewer);
  EXPECT_NE(other.next("hello")->value("nonce"), hello->value("nonce"));
}

TEST_F(SignalRelayTest, RefusesABadSignInAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<QJsonObject(Device&, const QString& nonce)> auth;
  };
  const Case cases[] = {
      {"signature over another nonce", [](Device& d, const QString&) { return d.authFor("b3RoZXI="); }},
      {"signature made for the other role",
       [](Device& d, const QString& nonce) {
         QJsonObject a = d.authFor(nonce);
         a["sig"] = d.identity.sign(authStatement(nonce, u"viewer"));
         return a;
       }},
      {"unknown role",
       [](Device& d, const QString& nonce) {
         QJsonObject a = d.authFor(nonce);
         a["role"] = "admin";
         a["sig"] = d.identity.sign(authStatement(nonce, u"admin"));
         return a;
       }},
      {"key of 31 bytes",
       [](Device& d, const QString& nonce) {
         QJsonObject a = d.authFor(nonce);
         a["pub"] = base64::encode(d.identity.publicKey().left(31));
         return a;
       }},
      {"key of another device",
       [](Device& d, const QString& nonce) {
         QJsonObject a = d.authFor(nonce);
         a["pub"] = DeviceIdentity::generate().publicKeyBase64();
         return a;
       }},
      {"key not in strict base64",
       [](Device& d, const QString& nonce) {
         QJsonObject a = d.authFor(nonce);
         a["pub"] = " " + a["pub"].toString();
         return a;
       }},
      {"signature garbage",
       [](Device& d, const QString& nonce) {
         QJsonObject a = d.authFor(nonce);
         a["sig"] = "!!";
         return a;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device host(relay->url(), Role::Host);
    const auto hello = host.next("hello");
    ASSERT_TRUE(hello);
    host.send(c.auth(host, hello->value("nonce").toString()));
    const auto error = host.next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value("code").toString(), "auth-failed");
    EXPECT_TRUE(host.waitClosed());
    EXPECT_EQ(host.closeCode, 1008);
    EXPECT_EQ(host.types(), QStringList{});
  }
}

// Under a key of small order one signature checks against many statements:
// anyone could sign in as its device without a private key.
TEST_F(SignalRelayTest, KeysThatStandForNoOneCannotSignIn) {
  for (const auto& weak : test::weakEd25519Keys()) {
    SCOPED_TRACE(weak.what);
    int refused = 0;
    // A forged signature works for some nonces only: new connections until one does.
    for (int attempt = 0; attempt < 64 && refused < 2; ++attempt) {
      Device forger(relay->url(), Role::Host);
      const auto hello = forger.next("hello");
      ASSERT_TRUE(hello);
      const QString statement = authStatement(hello->value("nonce").toString(), u"host");
      const auto signature = test::forge(weak.key, statement.toUtf8());
      if (!signature) continue;
      QJsonObject auth = forger.authFor(hello->value("nonce").toString());
      auth["pub"] = base64::encode(weak.key);
      auth["sig"] = base64::encode(*signature);
      forger.send(auth);
      const auto error = forger.next("error");
      ASSERT_TRUE(error) << forger.types().join(u',').toStdString();
      EXPECT_EQ(error->value("code").toString(), "auth-failed");
      EXPECT_TRUE(forger.waitClosed());
      EXPECT_EQ(forger.closeCode, 1008);
      EXPECT_EQ(forger.types(), QStringList{});
      ++refused;
    }
    EXPECT_EQ(refused, 2);
  }
  EXPECT_EQ(relay->signedInCount(), 0);
}

TEST_F(SignalRelayTest, NothingButAuthBeforeReady) {
  auto host = signedIn(Role::Host);
  allow(*host, {});
  Device stranger(relay->url(), Role::Viewer);
  const auto hello = stranger.next("hello");
  ASSERT_TRUE(hello);
  host->send(msg({{"t", "pair-open"}, {"lookup", "ABCD"}}));
  ASSERT_TRUE(host->next("pair-opened"));

  const QJsonObject attempts[] = {
      connectTo(host->id(), "s"),
      msg({{"t", "pair-request"}, {"lookup", "ABCD"}, {"proof", "p"}}),
      msg({{"t", "invite"}, {"host", host->id()}, {"eph", "e"}, {"ts", 1}, {"sig", "x"}}),
      msg({{"t", "watch"}, {"hosts", QJsonArray{host->id()}}}),
      msg({{"t", "signal"}, {"session", "s"}, {"payload", msg({{"bye", QJsonObject{}}})}}),
  };
  for (const QJsonObject& a : attempts) {
    stranger.send(a);
    const auto error = stranger.next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value("code").toString(), "not-signed-in");
    EXPECT_EQ(error->value("about").toString(), a.value("t").toString());
  }
  EXPECT_TRUE(host->sync());
  EXPECT_TRUE(host->inbox.empty()) << host->types().join(u',').toStdString();

  // Refused traffic does not spoil the sign-in that follows.
  stranger.send(stranger.authFor(hello->value("nonce").toString()));
  EXPECT_TRUE(stranger.next("ready"));
}

TEST_F(SignalRelayTest, PresenceOnlyForAllowedViewersAndOnEveryChange) {
  auto host = signedIn(Role::Host);
  auto friendly = signedIn(Role::Viewer, "friend");
  auto stranger = signedIn(Role::Viewer, "stranger");
  allow(*host, {friendly.get()});

  const QJsonObject watch =
      msg({{"t", "watch"}, {"hosts", QJsonArray{host->id(), "0123456789abcdef0123456789abcdef"}}});
  friendly->send(watch);
  stranger->send(watch);
  auto p = friendly->next("presence");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value("id").toString(), host->id());
  EXPECT_TRUE(p->value("online").toBool());
  p = friendly->next("presence");  // an unknown host is reported offline
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->value("online").toBool());
  p = stranger->next("presence");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->value("id").toString(), host->id());
  EXPECT_FALSE(p->value("online").toBool());  // to a stranger the host looks offline
  ASSERT_TRUE(stranger->next("presence"));

  // The host leaves: the allowed viewer hears it with a time; the stranger hears nothing.
  time.setWallMs(1'800'000'000'000);
  const QString hostId = host->id();
  const DeviceIdentity hostIdentity = host->identity;
  host.reset();
  p = friendly->next("presence");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->value("online").toBool());
  EXPECT_EQ(p->value("lastSeen").toDouble(), 1.8e12);

  // It comes back (the relay remembers its latest allow list).
  Device again(relay->url(), hostIdentity, Role::Host, "Host", "Linux");
  ASSERT_TRUE(again.signIn());
  p = friendly->next("presence");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->value("online").toBool());
  EXPECT_FALSE(p->contains("lastSeen"));

  // Dropping the viewer from the allow list is a change for it.
  allow(again, {});
  p = friendly->next("presence");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->value("online").toBool());
  EXPECT_FALSE(p->contains("lastSeen"));

  ASSERT_TRUE(stranger->sync());
  EXPECT_TRUE(stranger->inbox.empty()) << stranger->types().join(u',').toStdString();
  // A new watch list replaces the old one.
  allow(again, {friendly.get()});
  ASSERT_TRUE(friendly->next("presence"));
  friendly->send(msg({{"t", "watch"}, {"hosts", QJsonArray{}}}));
  allow(again, {});
  expectNothingMore(again, *friendly);
  EXPECT_EQ(hostId, again.id());
}

TEST_F(SignalRelayTest, PairingByLookup) {
  auto host = signedIn(Role::Host, "Study");
  auto viewer = signedIn(Role::Viewer, "Laptop", "Linux");
  host->send(msg({{"t", "pair-open"}, {"lookup", "AB12"}}));
  auto opened = host->next("pair-opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->value("lookup").toString(), "AB12");

  viewer->send(msg({{"t", "pair-request"}, {"lookup", "AB12"}, {"proof", "cHJvb2Y="}}));
  auto request = host->next("pair-request");
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->value("request").toString().isEmpty());
  EXPECT_EQ(request->value("from").toString(), viewer->id());
  EXPECT_EQ(request->value("pub").toString(), viewer->identity.publicKeyBase64());
  EXPECT_EQ(request->value("name").toString(), "Laptop");
  EXPECT_EQ(request->value("platform").toString(), "Linux");
  EXPECT_EQ(request->value("proof").toString(), "cHJvb2Y=");
  EXPECT_FALSE(request->contains("lookup"));

  // The pairing flow allows the new viewer before it accepts.
  allow(*host, {viewer.get()});
  host->send(msg({{"t", "pair-accept"}, {"request", request->value("request")}, {"proof", "aG9zdA=="}}));
  auto accepted = viewer->next("pair-accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->value("from").toString(), host->id());
  EXPECT_EQ(accepted->value("pub").toString(), host->identity.publicKeyBase64());
  EXPECT_EQ(accepted->value("name").toString(), "Study");
  EXPECT_EQ(accepted->value("proof").toString(), "aG9zdA==");
  EXPECT_FALSE(accepted->contains("platform"));

  // An answered request cannot be answered again.
  host->send(msg({{"t", "pair-reject"}, {"request", request->value("request")}}));
  expectNothingMore(*host, *viewer);

  // A second request, rejected.
  viewer->send(msg({{"t", "pair-request"}, {"lookup", "AB12"}, {"proof", "eA=="}}));
  request = host->next("pair-request");
  ASSERT_TRUE(request);
  host->send(msg({{"t", "pair-reject"}, {"request", request->value("request")}}));
  auto rejected = viewer->next("pair-rejected");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->value("from").toString(), host->id());

  // After "pair-close" the lookup is unknown.
  host->send(msg({{"t", "pair-close"}}));
  ASSERT_TRUE(host->sync());
  viewer->send(msg({{"t", "pair-request"}, {"lookup", "AB12"}, {"proof", "eA=="}}));
  auto error = viewer->next("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->value("code").toString(), "unknown-code");
  EXPECT_FALSE(error->contains("about"));
}

TEST_F(SignalRelayTest, LookupBelongsToOneHostAtATime) {
  auto first = signedIn(Role::Host);
  auto second = signedIn(Role::Host);
  first->send(msg({{"t", "pair-open"}, {"lookup", "WXYZ"}}));
  ASSERT_TRUE(first->next("pair-opened"));
  first->send(msg({{"t", "pair-open"}, {"lookup", "WXYZ"}}));  // re-sent after a reconnect: fine
  ASSERT_TRUE(first->next("pair-opened"));
  second->send(msg({{"t", "pair-open"}, {"lookup", "WXYZ"}}));
  const auto error = second->next("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->value("code").toString(), "lookup-taken");
  EXPECT_FALSE(error->contains("about"));

  // A new code of the first host frees its old lookup.
  first->send(msg({{"t", "pair-open"}, {"lookup", "0000"}}));
  ASSERT_TRUE(first->next("pair-opened"));
  second->send(msg({{"t", "pair-open"}, {"lookup", "WXYZ"}}));
  EXPECT_TRUE(second->next("pair-opened"));
  // And so does leaving.
  first.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return relay->connectionCount() == 1; }, 5000));
  second->send(msg({{"t", "pair-open"}, {"lookup", "0000"}}));
  EXPECT_TRUE(second->next("pair-opened"));
}

TEST_F(SignalRelayTest, HostHearsWhenTheRequesterGivesUp) {
  auto host = signedIn(Role::Host);
  host->send(msg({{"t", "pair-open"}, {"lookup", "CAFE"}}));
  ASSERT_TRUE(host->next("pair-opened"));
  auto viewer = signedIn(Role::Viewer);
  viewer->send(msg({{"t", "pair-request"}, {"lookup", "CAFE"}, {"proof", "eA=="}}));
  const auto first = host->next("pair-request");
  ASSERT_TRUE(first);
  // A newer request from the same viewer replaces the first...
  viewer->send(msg({{"t", "pair-request"}, {"lookup", "CAFE"}, {"proof", "eQ=="}}));
  auto cancel = host->next("pair-cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->value("request"), first->value("request"));
  const auto second = host->next("pair-request");
  ASSERT_TRUE(second);
  // ...and leaving cancels the pending one.
  viewer.reset();
  cancel = host->next("pair-cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->value("request"), second->value("request"));
  host->send(msg({{"t", "pair-accept"}, {"request", second->value("request")}, {"proof", "eA=="}}));
  EXPECT_TRUE(host->sync());
}

TEST_F(SignalRelayTest, PairingRequestsPerLookupAreRateLimited) {
  SignalRelay::Options options;
  options.pairRequestsPerWindow = 3;
  startRelay(options);
  auto host = signedIn(Role::Host);
  host->send(msg({{"t", "pair-open"}, {"lookup", "BEEF"}}));
  ASSERT_TRUE(host->next("pair-opened"));
  auto viewer = signedIn(Role::Viewer);
  auto other = signedIn(Role::Viewer);
  const QJsonObject request = msg({{"t", "pair-request"}, {"lookup", "BEEF"}, {"proof", "eA=="}});
  for (int i = 0; i < 3; ++i) {
    (i == 1 ? other : viewer)->send(request);
    ASSERT_TRUE(host->next("pair-request")) << i;
  }
  // The limit is per lookup, whoever asks.
  other->send(request);
  auto error = other->next("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->value("code").toString(), "rate-limited");
  EXPECT_EQ(error->value("about").toString(), "pair");
  // Asking for a lookup nobody holds costs the asker's own share alone: the
  // lookup is as open as ever once a host holds it.
  const QJsonObject probe = msg({{"t", "pair-request"}, {"lookup", "DEAD"}, {"proof", "eA=="}});
  for (int i = 0; i < 4; ++i) {
    viewer->send(probe);
    ASSERT_EQ(viewer->next("error")->value("code").toString(), "unknown-code");
  }
  auto second = signedIn(Role::Host);
  second->send(msg({{"t", "pair-open"}, {"lookup", "DEAD"}}));
  ASSERT_TRUE(second->next("pair-opened"));
  for (int i = 0; i < 3; ++i) {
    viewer->send(probe);
    ASSERT_TRUE(second->next("pair-request")) << i;
  }
  viewer->send(probe);
  EXPECT_EQ(viewer->next("error")->value("code").toString(), "rate-limited");

  time.advance(SignalRelay::kPairWindow);
  viewer->send(request);
  EXPECT_TRUE(host->next("pair-request"));
}

TEST_F(SignalRelayTest, SessionFromConnectToBye) {
  SignalRelay::Options options;
  options.iceServers = {IceServerConfig{{"turn:127.0.0.1:3478"}, "u", "c"},
                        IceServerConfig{{"stun:127.0.0.1"}, {}, {}}};
  startRelay(options);
  auto host = signedIn(Role::Host, "Host");
  auto viewer = signedIn(Role::Viewer, "Viewer");
  allow(*host, {viewer.get()});

  viewer->send(msg({{"t", "connect"},
                    {"host", host->id()},
                    {"session", "S1"},
                    {"ts", qint64(1700000000123)},
                    {"sig", "c2ln"}}));
  const auto connect = host->next("connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(*connect, msg({{"t", "connect"},
                           {"session", "S1"},
                           {"from", viewer->id()},
                           {"pub", viewer->identity.publicKeyBase64()},
                           {"name", "Viewer"},
                           {"ts", qint64(1700000000123)},
                           {"sig", "c2ln"}}));

  host->send(msg({{"t", "accept"}, {"session", "S1"}}));
  const auto accepted = viewer->next("accepted");
  ASSERT_TRUE(accepted);
  const QJsonArray ice{
      msg({{"urls", QJsonArray{"turn:127.0.0.1:3478"}}, {"username", "u"}, {"credential", "c"}}),
      msg({{"urls", QJsonArray{"stun:127.0.0.1"}}})};
  EXPECT_EQ(*accepted,
            msg({{"t", "accepted"}, {"session", "S1"}, {"from", host->id()}, {"iceServers", ice}}));
  const auto sessionIce = host->next("session-ice");
  ASSERT_TRUE(sessionIce);
  EXPECT_EQ(*sessionIce, msg({{"t", "session-ice"}, {"session", "S1"}, {"iceServers", ice}}));

  const QJsonObject offer = msg({{"t", "signal"},
                                 {"session", "S1"},
                                 {"payload", msg({{"offer", msg({{"sdp", "v=0\r\n"}})}})},
                                 {"sig", "b2Zm"}});
  host->send(offer);
  EXPECT_EQ(viewer->next("signal"), std::optional<QJsonObject>(offer));
  const QJsonObject candidate = msg(
      {{"t", "signal"},
       {"session", "S1"},
       {"payload", msg({{"candidate",
                         msg({{"sdp", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"mLineIndex", 0}})}})}});
  viewer->send(candidate);
  EXPECT_EQ(host->next("signal"), std::optional<QJsonObject>(candidate));

  viewer->send(msg({{"t", "bye"}, {"session", "S1"}}));
  EXPECT_EQ(host->next("bye"), std::optional<QJsonObject>(msg({{"t", "bye"}, {"session", "S1"}})));
  // Over: neither side reaches the other through it any more.
  host->send(offer);
  host->send(msg({{"t", "bye"}, {"session", "S1"}}));
  expectNothingMore(*host, *viewer);
}

TEST_F(SignalRelayTest, RejectedAndOfflineConnects) {
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  auto stranger = signedIn(Role::Viewer);
  allow(*host, {viewer.get()});

  viewer->send(connectTo(host->id(), "R"));
  ASSERT_TRUE(host->next("connect"));
  host->send(msg({{"t", "reject"}, {"session", "R"}, {"reason", "clock"}}));
  EXPECT_EQ(viewer->next("rejected"),
            std::optional<QJsonObject>(msg({{"t", "rejected"}, {"session", "R"}, {"reason", "clock"}})));

  // Not on the allow list, or no such host: "offline", and the host hears nothing.
  stranger->send(connectTo(host->id(), "T"));
  EXPECT_EQ(stranger->next("offline"), std::optional<QJsonObject>(msg({{"t", "offline"}, {"session", "T"}})));
  viewer->send(connectTo("ffffffffffffffffffffffffffffffff", "U"));
  EXPECT_TRUE(viewer->next("offline"));
  expectNothingMore(*stranger, *host);
}

TEST_F(SignalRelayTest, SessionTrafficOnlyBetweenItsTwoParties) {
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  auto other = signedIn(Role::Viewer);
  auto otherHost = signedIn(Role::Host);
  allow(*host, {viewer.get(), other.get()});
  allow(*otherHost, {viewer.get()});

  // Before the host accepts, nothing but "bye" passes.
  viewer->send(connectTo(host->id(), "S"));
  ASSERT_TRUE(host->next("connect"));
  const QJsonObject candidate =
      msg({{"t", "signal"}, {"session", "S"}, {"payload", msg({{"bye", QJsonObject{}}})}});
  viewer->send(candidate);
  expectNothingMore(*viewer, *host);
  // Another host cannot accept it, another viewer cannot claim its id.
  otherHost->send(msg({{"t", "accept"}, {"session", "S"}}));
  expectNothingMore(*otherHost, *viewer);
  other->send(connectTo(host->id(), "S"));
  const auto taken = other->next("error");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value("code").toString(), "session-taken");

  host->send(msg({{"t", "accept"}, {"session", "S"}}));
  ASSERT_TRUE(viewer->next("accepted"));
  ASSERT_TRUE(host->next("session-ice"));
  // Third parties, of either role, reach neither side through the session.
  other->send(candidate);
  other->send(msg({{"t", "bye"}, {"session", "S"}}));
  expectNothingMore(*other, *host);
  otherHost->send(candidate);
  otherHost->send(msg({{"t", "bye"}, {"session", "S"}}));
  otherHost->send(msg({{"t", "reject"}, {"session", "S"}, {"reason", "not-paired"}}));
  expectNothingMore(*otherHost, *viewer);
  // The session still works.
  viewer->send(candidate);
  EXPECT_TRUE(host->next("signal"));
}

TEST_F(SignalRelayTest, RepeatedConnectCannotResetOrEndALiveSession) {
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  allow(*host, {viewer.get()});
  const QJsonObject connect = connectTo(host->id(), "S");
  viewer->send(connect);
  ASSERT_TRUE(host->next("connect"));
  host->send(msg({{"t", "accept"}, {"session", "S"}}));
  ASSERT_TRUE(viewer->next("accepted"));
  ASSERT_TRUE(host->next("session-ice"));

  // The same request again (a replay, or a confused client) is refused here
  // and never reaches the host, whose refusal would end the running session.
  viewer->send(connect);
  const auto taken = viewer->next("error");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value("code").toString(), "session-taken");
  expectNothingMore(*viewer, *host);

  // The session is still accepted and its "bye" still reaches the host.
  viewer->send(msg({{"t", "signal"}, {"session", "S"}, {"payload", msg({{"bye", QJsonObject{}}})}}));
  EXPECT_TRUE(host->next("signal"));
  viewer->send(msg({{"t", "bye"}, {"session", "S"}}));
  EXPECT_TRUE(host->next("bye"));
}

TEST_F(SignalRelayTest, InvitationsOneCurrentPerInviter) {
  auto host = signedIn(Role::Host, "Host");
  auto inviter = signedIn(Role::Viewer, "Phone");
  auto stranger = signedIn(Role::Viewer);
  allow(*host, {inviter.get()});

  inviter->send(msg({{"t", "invite"}, {"host", host->id()}, {"eph", "ZXBo"}, {"ts", 42}, {"sig", "c2ln"}}));
  const auto invite = host->next("invite");
  ASSERT_TRUE(invite);
  const QString id = invite->value("invite").toString();
  ASSERT_FALSE(id.isEmpty());
  EXPECT_EQ(*invite, msg({{"t", "invite"},
                          {"invite", id},
                          {"from", inviter->id()},
                          {"pub", inviter->identity.publicKeyBase64()},
                          {"name", "Phone"},
                          {"eph", "ZXBo"},
                          {"ts", 42},
                          {"sig", "c2ln"}}));

  const QJsonObject code = msg({{"t", "invite-code"},
                                {"invite", id},
                                {"eph", "aA=="},
                                {"box", "Ym94"},
                                {"expires", 99},
                                {"sig", "cw=="}});
  host->send(code);
  EXPECT_EQ(inviter->next("invite-code"), std::optional<QJsonObject>(msg({{"t", "invite-code"},
                                                                          {"invite", id},
                                                                          {"from", host->id()},
                                                                          {"eph", "aA=="},
                                                                          {"box", "Ym94"},
                                                                          {"expires", 99},
                                                                          {"sig", "cw=="}})));
  const QString newId = deviceIdOf(7);
  host->send(msg({{"t", "invite-ask"},
                  {"invite", id},
                  {"viewer", newId},
                  {"name", "Tablet"},
                  {"platform", "Linux"},
                  {"sig", "cw=="}}));
  EXPECT_EQ(inviter->next("invite-ask"), std::optional<QJsonObject>(msg({{"t", "invite-ask"},
                                                                         {"invite", id},
                                                                         {"from", host->id()},
                                                                         {"viewer", newId},
                                                                         {"name", "Tablet"},
                                                                         {"platform", "Linux"},
                                                                         {"sig", "cw=="}})));
  const QJsonObject answer =
      msg({{"t", "invite-answer"}, {"invite", id}, {"viewer", newId}, {"allow", true}, {"sig", "cw=="}});
  stranger->send(answer);  // not the inviter
  expectNothingMore(*stranger, *host);
  inviter->send(answer);
  EXPECT_EQ(host->next("invite-answer"), std::optional<QJsonObject>(answer));

  // A bare "invite-end" from the inviter reaches the host with the id.
  inviter->send(msg({{"t", "invite-end"}}));
  auto end = host->next("invite-end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->value("invite").toString(), id);
  // The ended invitation is gone for both.
  host->send(code);
  expectNothingMore(*host, *inviter);

  // A new invitation replaces the current one; the host ends it with a reason.
  inviter->send(msg({{"t", "invite"}, {"host", host->id()}, {"eph", "MQ=="}, {"ts", 1}, {"sig", "c2ln"}}));
  const QString first = host->next("invite")->value("invite").toString();
  inviter->send(msg({{"t", "invite"}, {"host", host->id()}, {"eph", "Mg=="}, {"ts", 1}, {"sig", "c2ln"}}));
  const QString second = host->next("invite")->value("invite").toString();
  EXPECT_NE(first, second);
  host->send(msg({{"t", "invite-end"}, {"invite", first}, {"reason", "replaced"}}));
  expectNothingMore(*host, *inviter);
  host->send(msg({{"t", "invite-end"}, {"invite", second}, {"reason", "paired"}}));
  EXPECT_EQ(inviter->next("invite-end"),
            std::optional<QJsonObject>(msg({{"t", "invite-end"}, {"invite", second}, {"reason", "paired"}})));

  // Not allowed: the host looks offline.
  stranger->send(msg({{"t", "invite"}, {"host", host->id()}, {"eph", "ZXBo"}, {"ts", 1}, {"sig", "c2ln"}}));
  EXPECT_EQ(
      stranger->next("invite-failed"),
      std::optional<QJsonObject>(msg({{"t", "invite-failed"}, {"host", host->id()}, {"reason", "offline"}})));
  expectNothingMore(*stranger, *host);

  // An inviter that leaves ends its invitation.
  inviter->send(msg({{"t", "invite"}, {"host", host->id()}, {"eph", "Mw=="}, {"ts", 1}, {"sig", "c2ln"}}));
  const QString third = host->next("invite")->value("invite").toString();
  inviter.reset();
  end = host->next("invite-end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->value("invite").toString(), third);
}

TEST_F(SignalRelayTest, NewerConnectionOfADeviceReplacesTheOlder) {
  auto viewer = signedIn(Role::Viewer);
  auto host = signedIn(Role::Host);
  allow(*host, {viewer.get()});
  viewer->send(msg({{"t", "watch"}, {"hosts", QJsonArray{host->id()}}}));
  ASSERT_TRUE(viewer->next("presence")->value("online").toBool());
  const QString session = openSession(*viewer, *host);

  Device newer(relay->url(), host->identity, Role::Host, "Host", "Linux");
  ASSERT_TRUE(newer.signIn());
  EXPECT_TRUE(host->waitClosed());
  EXPECT_EQ(host->closeCode, 4000);
  // The device stayed online throughout, and its session goes on.
  ASSERT_TRUE(viewer->sync());
  EXPECT_TRUE(viewer->inbox.empty()) << viewer->types().join(u',').toStdString();
  viewer->send(msg({{"t", "bye"}, {"session", session}}));
  EXPECT_TRUE(newer.next("bye"));
  // The same key in the other role is another device.
  Device sameKeyViewer(relay->url(), host->identity, Role::Viewer, "V", "Linux");
  ASSERT_TRUE(sameKeyViewer.signIn());
  ASSERT_TRUE(newer.sync());
  EXPECT_FALSE(newer.closed);
}

TEST_F(SignalRelayTest, OversizedFramesEndOnlyTheSendersConnection) {
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  auto bystander = signedIn(Role::Viewer);
  allow(*host, {viewer.get(), bystander.get()});

  // Exactly at the limit is fine: a "watch" padded to 262,144 bytes.
  const QByteArray head = R"({"t":"watch","hosts":[")" + host->id().toLatin1() + R"("],"pad":")";
  const QByteArray tail = R"("})";
  QByteArray atLimit = head + QByteArray(kMaxSignalingMessageBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(atLimit.size(), kMaxSignalingMessageBytes);
  viewer->sendText(atLimit);
  EXPECT_TRUE(viewer->next("presence"));

  QByteArray over = atLimit;
  over.insert(head.size(), 'x');
  viewer->sendText(over);
  EXPECT_TRUE(viewer->waitClosed());
  EXPECT_EQ(viewer->closeCode, 1009);
  bystander->sendBinary(QByteArray(kMaxSignalingMessageBytes + 1, '\0'));
  EXPECT_TRUE(bystander->waitClosed());

  // Others are untouched.
  auto third = signedIn(Role::Viewer);
  allow(*host, {third.get()});
  openSession(*third, *host);
}

TEST_F(SignalRelayTest, MalformedFloodLeavesASessionWorking) {
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  auto vandal = signedIn(Role::Viewer);
  allow(*host, {viewer.get(), vandal.get()});
  const QString session = openSession(*viewer, *host);
  Device anonymous(relay->url(), Role::Viewer);

  const QByteArray garbage[] = {
      "",
      "not json",
      "{",
      "[]",
      "\"t\"",
      "null",
      R"({"t":null})",
      R"({"t":5})",
      R"({"t":"Signal","session":"s-1"})",
      R"({"t":"nonsense"})",
      R"({"t":"connect","host":7,"session":"x","ts":1,"sig":"x"})",
      R"({"t":"connect","host":"h","session":"x","ts":"1","sig":"x"})",
      R"({"t":"connect","host":"h","session":"x","ts":1.5,"sig":"x"})",
      R"({"t":"signal","session":"s-1","payload":{"offer":{"sdp":"x"},"answer":{"sdp":"y"}}})",
      R"({"t":"signal","session":"s-1","payload":{"candidate":{"sdp":"x","mLineIndex":1e40}}})",
      R"({"t":"signal","session":["s-1"],"payload":{"bye":{}}})",
      R"({"t":"watch","hosts":"everyone"})",
      R"({"t":"watch","hosts":[1,2,3]})",
      R"({"t":"auth","role":"host","pub":"x","sig":"y"})",
      R"({"t":"invite-end","invite":{}})",
      R"({"t":"pair-request","lookup":"ABCD"})",
      QByteArray(20000, '[') + QByteArray(20000, ']'),
      "{\"t\":\"watch\",\"hosts\":[\"\xff\xfe\"]}",
  };
  for (int round = 0; round < 20; ++round) {
    for (const QByteArray& g : garbage) {
      vandal->sendText(g);
      vandal->sendBinary(g);
      anonymous.sendBinary(g);
      viewer->sendBinary(g);
    }
    QByteArray noise(512, '\0');
    for (int i = 0; i < noise.size(); ++i) noise[i] = char((i * 131 + round * 17) & 0xff);
    vandal->sendBinary(noise);
    anonymous.sendBinary(noise);
  }
  ASSERT_TRUE(vandal->sync());
  ASSERT_TRUE(host->sync());
  EXPECT_TRUE(host->inbox.empty()) << host->types().join(u',').toStdString();

  const QJsonObject answer = msg({{"t", "signal"},
                                  {"session", session},
                                  {"payload", msg({{"answer", msg({{"sdp", "v=0"}})}})},
                                  {"sig", "c2ln"}});
  viewer->send(answer);
  EXPECT_EQ(host->next("signal"), std::optional<QJsonObject>(answer));
  EXPECT_FALSE(viewer->closed);
  EXPECT_FALSE(host->closed);
  EXPECT_FALSE(vandal->closed);
}

TEST_F(SignalRelayTest, RefusesOtherPathsAndNonLoopbackAddresses) {
  QUrl wrong = relay->url();
  wrong.setPath("/v2/ws");
  Device lost(wrong, Role::Host);
  EXPECT_TRUE(lost.waitClosed());
  EXPECT_EQ(lost.types(), QStringList{});

  SignalRelay other;
  QString error;
  EXPECT_FALSE(other.listen(QHostAddress(QStringLiteral("192.0.2.1")), 0, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(other.listen(QHostAddress::Any, 0, &error));
}

// Connections that have not signed in are capped per address and in all, and
// closed at their deadline; past a cap a new one is answered "503" with the
// reason (over TLS, once the handshake is done). A device signed in before
// is never pushed out.
TEST_F(SignalRelayTest, StrangersAreCappedAndClosedAtTheirDeadline) {
  test::TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error().toStdString();
  const test::TestCa::TrustedInProcess trusted(ca);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    SignalRelay::Options options;
    options.scheduler = &time;
    options.limits.strangers = 3;
    options.limits.strangersPerAddress = 2;
    QStringList logged;
    options.log = [&](const QString& line) { logged << line; };
    if (tls) {
      options.tls = tlsOf(ca);
      ASSERT_TRUE(options.tls);
    }
    startRelay(options);
    auto device = signedIn(Role::Host);

    struct Attempt {
      const char* from;
      int status;
      const char* refusal;
    };
    const Attempt attempts[] = {
        {"127.0.0.2", 101, ""},
        {"127.0.0.2", 101, ""},
        {"127.0.0.2", 503, "Too many connections from this address have not signed in.\n"},
        {"127.0.0.3", 101, ""},
        {"127.0.0.4", 503, "Too many connections have not signed in.\n"},
        {"127.0.0.1", 503, "Too many connections have not signed in.\n"},
    };
    std::vector<std::unique_ptr<RawRelayClient>> strangers;
    for (const Attempt& a : attempts) {
      SCOPED_TRACE(a.from);
      auto client =
          std::make_unique<RawRelayClient>(relay->port(), QHostAddress(QString::fromLatin1(a.from)), tls);
      ASSERT_TRUE(client->waitStatus());
      EXPECT_EQ(client->status, a.status);
      if (a.status == 503) {
        EXPECT_TRUE(client->waitClosed());
        EXPECT_EQ(client->refusal, QByteArray(a.refusal));
      } else {
        strangers.push_back(std::move(client));
      }
    }
    EXPECT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
    EXPECT_TRUE(logged.value(0).startsWith("connections refused: ")) << logged.value(0).toStdString();

    // At the deadline they are closed (the stranger's own pace does not
    // matter: one that does not answer the close is dropped).
    time.advance(options.limits.signInDeadline);
    for (auto& s : strangers) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return s->closeCode.has_value(); }, 5000));
      EXPECT_EQ(s->closeCode, std::optional<int>(1008));
    }
    time.advance(SignalRelay::kCloseGrace);
    for (auto& s : strangers) EXPECT_TRUE(s->waitClosed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay->connectionCount() == 1; }, 5000));
    // The spell of refusals is over: one line says how many.
    time.advance(options.limits.signInDeadline);
    EXPECT_EQ(logged.filter(QRegularExpression("^connections refused: 3 in 0 s$")).size(), 1)
        << logged.join('\n').toStdString();

    auto later = signedIn(Role::Viewer);
    ASSERT_TRUE(device->sync());
    EXPECT_FALSE(device->closed);
  }
}

// A device whose other end disappeared without a close (a lid shut, a cable
// pulled) goes offline within about a minute; one that is quiet but there
// answers the relay's pings and stays.
TEST_F(SignalRelayTest, ADeviceThatVanishesGoesOffline) {
  SignalRelay::Options options;
  options.scheduler = &time;
  startRelay(options);
  const DeviceIdentity hostIdentity = DeviceIdentity::generate();
  RawRelayClient host(relay->port());
  ASSERT_TRUE(host.signIn(hostIdentity, Role::Host));
  auto viewer = signedIn(Role::Viewer);
  host.send(msg({{"t", "allow"}, {"viewers", QJsonArray{viewer->id()}}}));
  host.send(msg({{"t", "pair-open"}, {"lookup", "?"}}));
  ASSERT_TRUE(host.next("error"));
  viewer->send(msg({{"t", "watch"}, {"hosts", QJsonArray{hostIdentity.deviceID()}}}));
  ASSERT_TRUE(viewer->next("presence")->value("online").toBool());

  host.stopReading();
  bool viewerPinged = false;
  int rounds = 0;
  while (relay->signedInCount() == 2 && rounds < 6) {
    time.advance(options.limits.pingInterval);
    ++rounds;
    viewerPinged = viewerPinged || relay->awaitsPong(Role::Viewer, viewer->id());
    // The relay hears the viewer's pong before the next round.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !relay->awaitsPong(Role::Viewer, viewer->id()); }, 5000));
  }
  EXPECT_GE(rounds * options.limits.pingInterval, 60s);
  EXPECT_LE(rounds * options.limits.pingInterval, 80s);
  const auto presence = viewer->next("presence");
  ASSERT_TRUE(presence);
  EXPECT_FALSE(presence->value("online").toBool());
  EXPECT_TRUE(presence->contains("lastSeen"));
  EXPECT_TRUE(viewerPinged);
  ASSERT_TRUE(viewer->sync());
  EXPECT_FALSE(viewer->closed);
}

// Only a message, or the answer to the relay's own ping, is a sign of life:
// a client that answers no ping but sends pongs nobody asked for (empty, as
// an empty ping would be answered, or with a payload of its choosing), or
// pings of its own, goes offline as a silent one does.
TEST_F(SignalRelayTest, OnlyAnAnswerToItsPingIsASignOfLife) {
  SignalRelay::Options options;
  options.scheduler = &time;
  startRelay(options);
  struct Case {
    const char* name;
    std::function<void(RawRelayClient&)> eachRound;
  };
  const Case cases[] = {
      {"empty pongs", [](RawRelayClient& c) { c.sendPong({}); }},
      {"pongs with a payload", [](RawRelayClient& c) { c.sendPong("alive"); }},
      {"pings of its own", [](RawRelayClient& c) { c.sendPing("alive"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceIdentity identity = DeviceIdentity::generate();
    RawRelayClient host(relay->port());
    ASSERT_TRUE(host.signIn(identity, Role::Host));
    host.answerPings = false;
    int rounds = 0;
    while (relay->signedInCount() == 1 && rounds < 6) {
      c.eachRound(host);
      // A ping of its own, answered once the relay has read what came before.
      const QByteArray mark = QByteArray::number(rounds);
      host.sendPing(mark);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !host.pongs.empty() && host.pongs.back() == mark; }, 5000));
      time.advance(options.limits.pingInterval);
      ++rounds;
    }
    EXPECT_GE(rounds * options.limits.pingInterval, 60s);
    EXPECT_LE(rounds * options.limits.pingInterval, 80s);
    EXPECT_TRUE(host.waitClosed());
  }
}

// A peer's burst is no sign that a host does not read: with the host busy
// for a moment, an allowed viewer sends as many of the largest messages at
// once as one connection may have waiting, more than the kernel's buffers on
// the way hold, and the host, reading again, gets them all and stays.
TEST_F(SignalRelayTest, ABurstWaitsForAHostThatReadsAMomentLate) {
  test::TestCa ca;
  ASSERT_TRUE(ca.ok()) << ca.error().toStdString();
  const test::TestCa::TrustedInProcess trusted(ca);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    SignalRelay::Options options;
    if (tls) {
      options.tls = tlsOf(ca);
      ASSERT_TRUE(options.tls);
    }
    startRelay(options);
    const DeviceIdentity hostIdentity = DeviceIdentity::generate();
    RawRelayClient host(relay->port(), QHostAddress::LocalHost, tls);
    ASSERT_TRUE(host.signIn(hostIdentity, Role::Host));
    auto viewer = signedIn(Role::Viewer);
    host.send(msg({{"t", "allow"}, {"viewers", QJsonArray{viewer->id()}}}));
    viewer->send(connectTo(hostIdentity.deviceID(), "s-1"));
    ASSERT_TRUE(host.next("connect"));
    host.send(msg({{"t", "accept"}, {"session", "s-1"}}));
    ASSERT_TRUE(viewer->next("accepted"));

    host.stopReading();
    const QJsonObject large =
        msg({{"t", "signal"},
             {"session", "s-1"},
             {"payload", msg({{"offer", msg({{"sdp", QString(kMaxSignalingMessageBytes - 1024, 'x')}})}})}});
    const int burst = int(options.limits.queuedBytes / json::compact(large).size());
    ASSERT_GE(burst, 3);
    for (int i = 0; i < burst; ++i) viewer->send(large);
    ASSERT_TRUE(viewer->sync(20000));
    host.resumeReading();
    for (int i = 0; i < burst; ++i) ASSERT_TRUE(host.next("signal", 20000)) << i;
    EXPECT_FALSE(host.closed);
    EXPECT_EQ(relay->signedInCount(), 2);
  }
}

// A client that stops reading holds up no one: a viewer that never reads has
// the host's messages pile up for it until they pass what one connection may
// have waiting, and is dropped then; the host is never held on its account,
// and its messages to a viewer that reads arrive meanwhile. The relay's own
// time stands still, so nothing but that drops the viewer.
TEST_F(SignalRelayTest, AReceiverOverItsBoundIsDroppedAndHoldsUpNoSender) {
  SignalRelay::Options options;
  options.scheduler = &time;
  startRelay(options);
  auto host = signedIn(Role::Host);
  auto reader = signedIn(Role::Viewer);
  const DeviceIdentity stopperIdentity = DeviceIdentity::generate();
  RawRelayClient stopper(relay->port());
  ASSERT_TRUE(stopper.signIn(stopperIdentity, Role::Viewer));
  host->send(msg({{"t", "allow"}, {"viewers", QJsonArray{reader->id(), stopperIdentity.deviceID()}}}));
  ASSERT_TRUE(host->sync());
  openSession(*reader, *host, "s-1");
  stopper.send(connectTo(host->id(), "s-2"));
  ASSERT_TRUE(host->next("connect"));
  host->send(msg({{"t", "accept"}, {"session", "s-2"}}));
  ASSERT_TRUE(stopper.next("accepted"));
  ASSERT_TRUE(host->next("session-ice"));

  stopper.stopReading();
  const auto signal = [](const char* session, const QString& sdp) {
    return msg({{"t", "signal"}, {"session", session}, {"payload", msg({{"offer", msg({{"sdp", sdp}})}})}});
  };
  const QJsonObject large = signal("s-2", QString(kMaxSignalingMessageBytes - 1024, 'x'));
  // Far more than the kernel's buffers on the way hold.
  constexpr int kMost = 200;
  int sent = 0;
  for (; sent < kMost && relay->signedInCount() == 3; ++sent) {
    host->send(large);
    ASSERT_TRUE(host->sync()) << sent << " sent to the viewer that does not read";
    EXPECT_FALSE(relay->isHeld(Role::Host, host->id())) << sent;
    host->send(signal("s-1", QString::number(sent)));
    const auto passed = reader->next("signal");
    ASSERT_TRUE(passed) << sent;
    EXPECT_EQ(passed->value("payload")["offer"]["sdp"].toString(), QString::number(sent));
  }
  EXPECT_LT(sent, kMost);
  EXPECT_EQ(relay->signedInCount(), 2);
  EXPECT_FALSE(host->closed || reader->closed);
  stopper.drain();
  EXPECT_TRUE(stopper.waitClosed());
}

// A client that the answers to its own messages take past what one
// connection may have waiting is read no more until it reads them; once it
// has, it is read again and stays. The relay's own time stands still, so its
// deadline for reading them never passes.
TEST_F(SignalRelayTest, AClientHeldForItsOwnAnswersIsReadAgainOnceItReadsThem) {
  SignalRelay::Options options;
  options.scheduler = &time;
  startRelay(options);
  const DeviceIdentity identity = DeviceIdentity::generate();
  RawRelayClient client(relay->port());
  client.countOnly = {"presence"};
  ASSERT_TRUE(client.signIn(identity, Role::Viewer));
  QJsonArray hosts;
  for (int i = 0; i < options.limits.watchedHosts; ++i) hosts.append(deviceIdOf(i));
  const QJsonObject list = msg({{"t", "watch"}, {"hosts", hosts}});

  client.stopReading();
  // Lists sent as they are taken, far more answers than the kernel's
  // buffers on the way hold, until the relay holds the client.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (relay->isHeld(Role::Viewer, identity.deviceID()) || client.closed) return true;
        if (client.unwritten() == 0) client.send(list);
        return false;
      },
      20000));
  ASSERT_FALSE(client.closed);
  client.send(msg({{"t", "pair-request"}, {"lookup", "?"}, {"proof", "x"}}));
  client.resumeReading();
  ASSERT_TRUE(client.next("error", 20000));
  EXPECT_FALSE(relay->isHeld(Role::Viewer, identity.deviceID()));
  EXPECT_FALSE(client.closed);
  EXPECT_EQ(relay->signedInCount(), 1);
}

// The relay adds the sender's id, key and name to what it passes on; a
// message it would pass on larger than a device accepts (which would close
// that device's connection) is refused instead, and nothing changes.
TEST_F(SignalRelayTest, WhatItPassesOnNeverExceedsWhatDevicesAccept) {
  auto host = signedIn(Role::Host, "Host");
  auto viewer = signedIn(Role::Viewer, "Viewer");
  allow(*host, {viewer.get()});
  host->send(msg({{"t", "pair-open"}, {"lookup", "AB12"}}));
  ASSERT_TRUE(host->next("pair-opened"));

  const QString anId(32, u'0');  // ids the relay makes are 32 hex digits
  QString request, invite;
  struct Case {
    const char* type;
    bool fromViewer;
    // The message sent, and what the other device gets, around a padding text.
    std::function<QJsonObject(const QString& pad)> sent;
    std::function<QJsonObject(const QString& pad)> passedOn;
  };
  const Case cases[] = {
      {"pair-request", true,
       [&](const QString& pad) {
         return msg({{"t", "pair-request"}, {"lookup", "AB12"}, {"proof", pad}});
       },
       [&](const QString& pad) {
         return msg({{"t", "pair-request"},
                     {"request", anId},
                     {"from", viewer->id()},
                     {"pub", viewer->identity.publicKeyBase64()},
                     {"name", "Viewer"},
                     {"platform", "Linux"},
                     {"proof", pad}});
       }},
      {"pair-accept", false,
       [&](const QString& pad) {
         return msg({{"t", "pair-accept"}, {"request", request}, {"proof", pad}});
       },
       [&](const QString& pad) {
         return msg({{"t", "pair-accepted"},
                     {"from", host->id()},
                     {"pub", host->identity.publicKeyBase64()},
                     {"name", "Host"},
                     {"proof", pad}});
       }},
      {"connect", true,
       [&](const QString& pad) {
         return msg({{"t", "connect"}, {"host", host->id()}, {"session", "S"}, {"ts", 1}, {"sig", pad}});
       },
       [&](const QString& pad) {
         return msg({{"t", "connect"},
                     {"session", "S"},
                     {"from", viewer->id()},
                     {"pub", viewer->identity.publicKeyBase64()},
                     {"name", "Viewer"},
                     {"ts", 1},
                     {"sig", pad}});
       }},
      {"reject", false,
       [&](const QString& pad) {
         return msg({{"t", "reject"}, {"session", "S"}, {"reason", pad}});
       },
       [&](const QString& pad) {
         return msg({{"t", "rejected"}, {"session", "S"}, {"reason", pad}});
       }},
      {"invite", true,
       [&](const QString& pad) {
         return msg({{"t", "invite"}, {"host", host->id()}, {"eph", "ZQ=="}, {"ts", 1}, {"sig", pad}});
       },
       [&](const QString& pad) {
         return msg({{"t", "invite"},
                     {"invite", anId},
                     {"from", viewer->id()},
                     {"pub", viewer->identity.publicKeyBase64()},
                     {"name", "Viewer"},
                     {"eph", "ZQ=="},
                     {"ts", 1},
                     {"sig", pad}});
       }},
      {"invite-code", false,
       [&](const QString& pad) {
         return msg({{"t", "invite-code"},
                     {"invite", invite},
                     {"eph", "ZQ=="},
                     {"box", pad},
                     {"expires", 9},
                     {"sig", "cw=="}});
       },
       [&](const QString& pad) {
         return msg({{"t", "invite-code"},
                     {"invite", invite},
                     {"from", host->id()},
                     {"eph", "ZQ=="},
                     {"box", pad},
                     {"expires", 9},
                     {"sig", "cw=="}});
       }},
      {"invite-ask", false,
       [&](const QString& pad) {
         return msg({{"t", "invite-ask"},
                     {"invite", invite},
                     {"viewer", deviceIdOf(7)},
                     {"name", "n"},
                     {"platform", "p"},
                     {"sig", pad}});
       },
       [&](const QString& pad) {
         return msg({{"t", "invite-ask"},
                     {"invite", invite},
                     {"from", host->id()},
                     {"viewer", deviceIdOf(7)},
                     {"name", "n"},
                     {"platform", "p"},
                     {"sig", pad}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Device& from = c.fromViewer ? *viewer : *host;
    Device& to = c.fromViewer ? *host : *viewer;
    const qsizetype fits = kMaxSignalingMessageBytes - json::compact(c.passedOn({})).size();
    ASSERT_LT(json::compact(c.sent(QString(fits + 1, u'x'))).size(), kMaxSignalingMessageBytes);

    // One byte more than fits: refused, and the other device hears nothing.
    from.send(c.sent(QString(fits + 1, u'x')));
    const auto error = from.next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value("code").toString(), "bad-request");
    EXPECT_EQ(error->value("about").toString(), c.type);
    expectNothingMore(from, to);

    // The largest that fits arrives whole.
    from.send(c.sent(QString(fits, u'x')));
    const QString type = c.passedOn({}).value("t").toString();
    const auto passed = to.next(type);
    ASSERT_TRUE(passed) << to.types().join(u',').toStdString();
    EXPECT_EQ(json::compact(*passed).size(), kMaxSignalingMessageBytes);
    if (passed->contains("request")) request = passed->value("request").toString();
    if (passed->contains("invite")) invite = passed->value("invite").toString();
    to.inbox.clear();
    ASSERT_TRUE(from.sync());
    ASSERT_TRUE(to.sync());
    EXPECT_FALSE(from.closed || to.closed);
  }
  EXPECT_EQ(relay->signedInCount(), 2);
}

// The relay keys its records by the ids devices send: a device id of any
// other form than 32 lowercase hexadecimal digits, or a session, request or
// invitation id that is not 1 to 64 printable characters, is refused where it
// enters, and nothing changes.
TEST_F(SignalRelayTest, IdsOfAnyOtherFormAreRefused) {
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  allow(*host, {viewer.get()});
  const QString session = openSession(*viewer, *host);
  host->send(msg({{"t", "pair-open"}, {"lookup", "AB12"}}));
  ASSERT_TRUE(host->next("pair-opened"));
  auto pairing = signedIn(Role::Viewer);
  pairing->send(msg({{"t", "pair-request"}, {"lookup", "AB12"}, {"proof", "eA=="}}));
  const auto request = host->next("pair-request");
  ASSERT_TRUE(request);
  viewer->send(msg({{"t", "invite"}, {"host", host->id()}, {"eph", "ZQ=="}, {"ts", 1}, {"sig", "cw=="}}));
  const auto invite = host->next("invite");
  ASSERT_TRUE(invite);
  const QString inviteId = invite->value("invite").toString();

  const QString tooLong(65, u'a');
  const QString huge(200000, u'a');
  const QString upper = deviceIdOf(0xabc).toUpper();
  struct Case {
    const char* what;
    bool fromHost;
    QJsonObject message;
  };
  const Case cases[] = {
      {"a long viewer id", true, msg({{"t", "allow"}, {"viewers", QJsonArray{viewer->id(), huge}}})},
      {"an uppercase viewer id", true, msg({{"t", "allow"}, {"viewers", QJsonArray{upper}}})},
      {"a viewer id a digit short", true,
       msg({{"t", "allow"}, {"viewers", QJsonArray{viewer->id().left(31)}}})},
      {"a host id not hexadecimal", false,
       msg({{"t", "watch"}, {"hosts", QJsonArray{host->id(), QString(32, u'g')}}})},
      {"connect to no device id", false, connectTo(host->id() + u'0', "fresh")},
      {"a session id too long", false, connectTo(host->id(), tooLong)},
      {"an empty session id", false, connectTo(host->id(), "")},
      {"a session id with a space", false, connectTo(host->id(), "a b")},
      {"a session id not ASCII", false, connectTo(host->id(), u"s\u00e9ance"_qs)},
      {"an invite to no device id", false,
       msg({{"t", "invite"}, {"host", huge}, {"eph", "ZQ=="}, {"ts", 1}, {"sig", "cw=="}})},
      {"accepting a long session id", true, msg({{"t", "accept"}, {"session", session + tooLong}})},
      {"rejecting a long session id", true, msg({{"t", "reject"}, {"session", tooLong}, {"reason", "x"}})},
      {"a signal of a long session id", false,
       msg({{"t", "signal"}, {"session", huge}, {"payload", msg({{"bye", QJsonObject{}}})}})},
      {"a bye of a long session id", false, msg({{"t", "bye"}, {"session", tooLong}})},
      {"a long request id", true, msg({{"t", "pair-accept"}, {"request", huge}, {"proof", "eA=="}})},
      {"an empty request id", true, msg({{"t", "pair-reject"}, {"request", ""}})},
      {"a long invitation id", true,
       msg({{"t", "invite-code"},
            {"invite", tooLong},
            {"eph", "ZQ=="},
            {"box", "Ym94"},
            {"expires", 9},
            {"sig", "cw=="}})},
      {"asking for no device id", true,
       msg({{"t", "invite-ask"},
            {"invite", inviteId},
            {"viewer", "newid"},
            {"name", "n"},
            {"platform", "p"},
            {"sig", "cw=="}})},
      {"answering for no device id", false,
       msg({{"t", "invite-answer"},
            {"invite", inviteId},
            {"viewer", "newid"},
            {"allow", true},
            {"sig", "cw=="}})},
      {"ending a long invitation id", true,
       msg({{"t", "invite-end"}, {"invite", huge}, {"reason", "ended"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device& from = c.fromHost ? *host : *viewer;
    Device& to = c.fromHost ? *viewer : *host;
    from.send(c.message);
    const auto error = from.next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->value("code").toString(), "bad-request");
    EXPECT_EQ(error->value("about").toString(), c.message.value("t").toString());
    expectNothingMore(from, to);
    EXPECT_FALSE(from.closed || to.closed);
  }

  // Nothing changed: the allow list, the session, the request and the
  // invitation stand; the longest session id and a viewer's own (an
  // uppercase UUID) are taken.
  viewer->send(msg({{"t", "signal"}, {"session", session}, {"payload", msg({{"bye", QJsonObject{}}})}}));
  EXPECT_TRUE(host->next("signal"));
  host->send(msg({{"t", "pair-reject"}, {"request", request->value("request")}}));
  EXPECT_TRUE(pairing->next("pair-rejected"));
  host->send(msg({{"t", "invite-end"}, {"invite", inviteId}, {"reason", "ended"}}));
  EXPECT_TRUE(viewer->next("invite-end"));
  for (const QString& id : {QString(64, u'~'), QStringLiteral("0F6B3A52-9C1D-4E7A-8B2F-6D5C4B3A2918")}) {
    viewer->send(connectTo(host->id(), id));
    const auto passed = host->next("connect");
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->value("session").toString(), id);
  }
}

// Sessions end with "bye"; of those that never get one, a host keeps its
// latest kMaxSessionsPerHost, and a session it accepted outlasts those still
// waiting, also while its viewer's signaling reconnects.
TEST_F(SignalRelayTest, AHostsSessionsAreBoundedAndTheOneInProgressStays) {
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  std::vector<std::unique_ptr<Device>> others;
  for (int i = 0; i < 3; ++i) others.push_back(signedIn(Role::Viewer));
  allow(*host, {viewer.get(), others[0].get(), others[1].get(), others[2].get()});
  const QString live = openSession(*viewer, *host);

  // The viewer's signaling reconnects; three other viewers ask for 24
  // sessions, more than the host keeps with the one in progress.
  Device again(relay->url(), viewer->identity, Role::Viewer, "Device", "Linux");
  ASSERT_TRUE(again.signIn());
  const auto idOf = [](int viewer, int n) { return QStringLiteral("v%1-%2").arg(viewer).arg(n); };
  constexpr int kEach = SignalRelay::kMaxSessionsPerViewer;
  for (int v = 0; v < 3; ++v) {
    for (int n = 0; n < kEach; ++n) others[size_t(v)]->send(connectTo(host->id(), idOf(v, n)));
    ASSERT_TRUE(others[size_t(v)]->sync());
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return int(host->inbox.size()) >= 3 * kEach; }, 5000));
  host->inbox.clear();

  // The one in progress goes on both ways.
  const QJsonObject signal =
      msg({{"t", "signal"}, {"session", live}, {"payload", msg({{"bye", QJsonObject{}}})}});
  again.send(signal);
  EXPECT_TRUE(host->next("signal"));
  host->send(signal);
  EXPECT_TRUE(again.next("signal"));
  // Of the others, the latest kMaxSessionsPerHost - 1 are held, the older are gone.
  const int kept = SignalRelay::kMaxSessionsPerHost - 1;
  const int firstKept = 3 * kEach - kept;
  const auto held = [&](int i) {
    Device& from = *others[size_t(i / kEach)];
    from.send(connectTo(host->id(), idOf(i / kEach, i % kEach)));
    const auto error = from.next("error");
    return error && error->value("code").toString() == "session-taken";
  };
  EXPECT_TRUE(held(firstKept));
  EXPECT_TRUE(held(3 * kEach - 1));
  // Asked again, a forgotten one is a new request that reaches the host.
  const int forgotten = firstKept - 1;
  others[size_t(forgotten / kEach)]->send(connectTo(host->id(), idOf(forgotten / kEach, forgotten % kEach)));
  const auto asked = host->next("connect");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->value("session").toString(), idOf(forgotten / kEach, forgotten % kEach));
  again.send(msg({{"t", "bye"}, {"session", live}}));
  EXPECT_TRUE(host->next("bye"));
}

// Past its bound of sessions in all, the relay refuses a new "connect"
// until one ends.
TEST_F(SignalRelayTest, SessionsInAllAreBounded) {
  SignalRelay::Options options;
  options.limits.sessions = 3;
  // One address, which may take all of them.
  options.limits.connectionsPerAddress = options.limits.connections - options.limits.refusing;
  startRelay(options);
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  auto other = signedIn(Role::Viewer);
  allow(*host, {viewer.get(), other.get()});
  for (const char* id : {"a", "b", "c"}) {
    viewer->send(connectTo(host->id(), id));
    ASSERT_TRUE(host->next("connect")) << id;
  }
  other->send(connectTo(host->id(), "d"));
  const auto error = other->next("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->value("code").toString(), "rate-limited");
  EXPECT_EQ(error->value("about").toString(), "connect");
  expectNothingMore(*other, *host);

  viewer->send(msg({{"t", "bye"}, {"session", "a"}}));
  ASSERT_TRUE(host->next("bye"));
  other->send(connectTo(host->id(), "d"));
  EXPECT_TRUE(host->next("connect"));
}

// Pairing requests count against the sender's identity and address first:
// one client cannot spend the relay-wide budget, and a client on another
// address pairs as ever.
TEST_F(SignalRelayTest, PairingRequestsCountAgainstTheSendersShares) {
  auto host = withPairingShares(3, 6);
  ASSERT_TRUE(host);
  auto first = signedIn(Role::Viewer);
  auto second = signedIn(Role::Viewer);
  const auto ask = [](Device& viewer, const char* lookup) {
    viewer.send(msg({{"t", "pair-request"}, {"lookup", lookup}, {"proof", "eA=="}}));
    const auto error = viewer.next("error");
    return error ? error->value("code").toString() + u':' + error->value("about").toString() : QString();
  };
  for (const char* lookup : {"AAAA", "BBBB", "CCCC"}) EXPECT_EQ(ask(*first, lookup), "unknown-code:");
  EXPECT_EQ(ask(*first, "DDDD"), "rate-limited:pair");
  // Another connection from the same address has what is left of the address's share.
  EXPECT_EQ(ask(*second, "EEEE"), "unknown-code:");
  EXPECT_EQ(ask(*second, "FFFF"), "unknown-code:");
  EXPECT_EQ(ask(*second, "AB12"), "rate-limited:pair");

  // From another address, the host's lookup is as open as ever.
  const DeviceIdentity identity = DeviceIdentity::generate();
  RawRelayClient elsewhere(relay->port(), QHostAddress(QStringLiteral("127.0.0.2")));
  ASSERT_TRUE(elsewhere.signIn(identity, Role::Viewer));
  elsewhere.send(msg({{"t", "pair-request"}, {"lookup", "AB12"}, {"proof", "eA=="}}));
  const auto request = host->next("pair-request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->value("from").toString(), identity.deviceID());

  // The shares are of a window.
  time.advance(SignalRelay::kPairWindow);
  second->send(msg({{"t", "pair-request"}, {"lookup", "AB12"}, {"proof", "eA=="}}));
  EXPECT_TRUE(host->next("pair-request"));
}

// Opening a lookup tells whether another host holds it, so it counts
// against the sender's shares of pairing as a request does, "lookup-taken"
// or not; the share of one identity follows it to its next connection.
TEST_F(SignalRelayTest, OpeningALookupCountsAgainstTheSendersShares) {
  auto holder = withPairingShares(3, 6);
  ASSERT_TRUE(holder);

  // The answer to opening a lookup: "opened", or the error.
  const auto open = [](auto& host, const char* lookup) {
    host.send(msg({{"t", "pair-open"}, {"lookup", lookup}}));
    if (!QTest::qWaitFor([&] { return !host.inbox.empty(); }, 5000)) return QStringLiteral("nothing");
    const QJsonObject answer = host.inbox.front();
    host.inbox.pop_front();
    if (answer.value("t") == "pair-opened") return QStringLiteral("opened");
    return answer.value("code").toString() + u':' + answer.value("about").toString();
  };
  const DeviceIdentity identity = DeviceIdentity::generate();
  {
    RawRelayClient prober(relay->port());
    ASSERT_TRUE(prober.signIn(identity, Role::Host));
    EXPECT_EQ(open(prober, "AAAA"), "opened");
    EXPECT_EQ(open(prober, "AB12"), "lookup-taken:");
    EXPECT_EQ(open(prober, "BBBB"), "opened");
    EXPECT_EQ(open(prober, "CCCC"), "rate-limited:pair");
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return relay->signedInCount() == 1; }, 5000));
  RawRelayClient again(relay->port());
  ASSERT_TRUE(again.signIn(identity, Role::Host));
  EXPECT_EQ(open(again, "CCCC"), "rate-limited:pair");
  // Another identity on the address has what is left of the address's share.
  auto other = signedIn(Role::Host);
  EXPECT_EQ(open(*other, "DDDD"), "opened");
  EXPECT_EQ(open(*other, "EEEE"), "opened");
  EXPECT_EQ(open(*other, "FFFF"), "rate-limited:pair");
  // The shares are of a window.
  time.advance(SignalRelay::kPairWindow);
  EXPECT_EQ(open(again, "CCCC"), "opened");
}

// The share of one address is kept for its whole window however many other
// addresses ask meanwhile: past the addresses the relay keeps shares of, a
// new one is refused, and none is forgotten early.
TEST_F(SignalRelayTest, AnAddresssPairingShareIsNeverForgottenEarly) {
  SignalRelay::Options options;
  options.limits.pairAttemptsPerIdentity = 2;
  options.limits.pairAttemptsPerAddress = 2;
  options.limits.pairAttempts = 6;
  options.limits.pairSenders = 3;
  startRelay(options);
  const auto ask = [](RawRelayClient& viewer, const char* lookup) {
    viewer.send(msg({{"t", "pair-request"}, {"lookup", lookup}, {"proof", "eA=="}}));
    const auto error = viewer.next("error");
    return error ? error->value("code").toString() + u':' + error->value("about").toString() : QString();
  };
  std::vector<std::unique_ptr<RawRelayClient>> viewers;
  for (int address = 1; address <= 4; ++address) {
    viewers.push_back(std::make_unique<RawRelayClient>(
        relay->port(), QHostAddress(QStringLiteral("127.0.0.%1").arg(address))));
    ASSERT_TRUE(viewers.back()->signIn(DeviceIdentity::generate(), Role::Viewer));
  }
  RawRelayClient& first = *viewers[0];
  EXPECT_EQ(ask(first, "AAAA"), "unknown-code:");
  EXPECT_EQ(ask(first, "BBBB"), "unknown-code:");
  EXPECT_EQ(ask(first, "CCCC"), "rate-limited:pair");
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ask(*viewers[i], "DDDD"), "unknown-code:");
    EXPECT_EQ(ask(*viewers[i], "EEEE"), "unknown-code:");
  }
  EXPECT_EQ(ask(*viewers[3], "FFFF"), "rate-limited:pair");
  RawRelayClient sameAddress(relay->port());
  ASSERT_TRUE(sameAddress.signIn(DeviceIdentity::generate(), Role::Viewer));
  EXPECT_EQ(ask(sameAddress, "GGGG"), "rate-limited:pair");

  time.advance(SignalRelay::kPairWindow);
  EXPECT_EQ(ask(*viewers[3], "FFFF"), "unknown-code:");
  EXPECT_EQ(ask(sameAddress, "GGGG"), "unknown-code:");
}

TEST_F(SignalRelayTest, AWatchNamesAtMostItsLimitOfHosts) {
  auto host = signedIn(Role::Host);
  auto viewer = signedIn(Role::Viewer);
  allow(*host, {viewer.get()});
  const int limit = SignalRelay::Limits{}.watchedHosts;
  QJsonArray ids{host->id()};
  for (int i = 1; i < limit; ++i) ids.append(deviceIdOf(i));
  viewer->send(msg({{"t", "watch"}, {"hosts", ids}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return int(viewer->inbox.size()) == limit; }, 5000));
  EXPECT_EQ(viewer->types(), QStringList(limit, "presence"));
  viewer->inbox.clear();

  ids.append(deviceIdOf(limit));
  viewer->send(msg({{"t", "watch"}, {"hosts", ids}}));
  const auto error = viewer->next("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->value("code").toString(), "bad-request");
  EXPECT_EQ(error->value("about").toString(), "watch");
  EXPECT_TRUE(viewer->inbox.empty()) << viewer->types().join(u',').toStdString();
  // The list before it still stands.
  host.reset();
  const auto presence = viewer->next("presence");
  ASSERT_TRUE(presence);
  EXPECT_FALSE(presence->value("online").toBool());
}

// An allow list names at most its limit of viewers, and the ids in the lists
// of all devices signed in are bounded all together and per address (here
// half, as it may hold half of the connections): a list past a bound is
// refused, the one before stands, and room comes back as devices leave.
TEST_F(SignalRelayTest, ListsAreBoundedEachAndAllTogether) {
  SignalRelay::Options options;
  options.limits.allowedViewers = 3;
  options.limits.listedIds = 10;
  options.limits.connectionsPerAddress = (options.limits.connections - options.limits.refusing) / 2;
  startRelay(options);
  const auto ids = [](int from, int count) {
    QJsonArray list;
    for (int i = from; i < from + count; ++i) list.append(deviceIdOf(i));
    return list;
  };
  // What the relay made of a list: the error it gave, or none, once a
  // message after it is answered (a malformed lookup, from either role).
  const auto send = [](RawRelayClient& device, const QJsonObject& list) {
    const bool host = list.value("t") == "allow";
    device.send(list);
    device.send(host ? msg({{"t", "pair-open"}, {"lookup", "?"}})
                     : msg({{"t", "pair-request"}, {"lookup", "?"}, {"proof", "x"}}));
    const auto error = device.next("error");
    if (!error) return QStringLiteral("nothing");
    const QString code = error->value("code").toString() + u':' + error->value("about").toString();
    if (code == (host ? "bad-request:pair-open" : "unknown-code:")) return QString();
    EXPECT_TRUE(device.next("error"));
    return code;
  };
  const auto watch = [](const QJsonArray& hosts) { return msg({{"t", "watch"}, {"hosts", hosts}}); };
  const auto allowing = [](const QJsonArray& viewers) { return msg({{"t", "allow"}, {"viewers", viewers}}); };
  const auto client = [&](int address, Role role) {
    auto c = std::make_unique<RawRelayClient>(relay->port(),
                                              QHostAddress(QStringLiteral("127.0.0.%1").arg(address)));
    EXPECT_TRUE(c->signIn(DeviceIdentity::generate(), role));
    return c;
  };

  auto host = client(1, Role::Host);
  EXPECT_EQ(send(*host, allowing(ids(0, 4))), "bad-request:allow");
  EXPECT_EQ(send(*host, allowing(ids(0, 3))), "");
  auto viewer = client(1, Role::Viewer);
  EXPECT_EQ(send(*viewer, watch(ids(10, 3))), "rate-limited:watch");  // 3 + 3 past the address's 5
  EXPECT_EQ(send(*viewer, watch(ids(10, 2))), "");
  auto elsewhere = client(2, Role::Viewer);
  EXPECT_EQ(send(*elsewhere, watch(ids(20, 5))), "");
  auto third = client(3, Role::Viewer);
  EXPECT_EQ(send(*third, watch(ids(30, 1))), "rate-limited:watch");  // past the 10 of all
  // A list refused leaves the one before.
  EXPECT_EQ(send(*viewer, watch(ids(10, 5))), "rate-limited:watch");
  EXPECT_EQ(send(*host, allowing(ids(0, 1))), "");
  EXPECT_EQ(send(*third, watch(ids(30, 1))), "");
  elsewhere.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return relay->signedInCount() == 3; }, 5000));
  EXPECT_EQ(send(*third, watch(ids(30, 5))), "");
}

// Bounds on the records of hosts offline, for a case of a table.
struct OfflineBounds {
  const char* what;
  int offlineHosts;
  qsizetype offlineAllowed;
};

// Records of hosts that are offline are bounded in number and in allowed
// ids; past either the host offline longest is forgotten, and looks like a
// host never seen.
TEST_F(SignalRelayTest, OfflineHostsAreForgottenOldestFirst) {
  const OfflineBounds cases[] = {
      {"three hosts, two kept", 2, 1000},
      {"three ids each, six kept", 1000, 6},
  };
  for (const OfflineBounds& c : cases) {
    SCOPED_TRACE(c.what);
    SignalRelay::Options options;
    options.limits.offlineHosts = c.offlineHosts;
    options.limits.offlineAllowed = c.offlineAllowed;
    // One address, which may take all of them.
    options.limits.connectionsPerAddress = options.limits.connections - options.limits.refusing;
    startRelay(options);
    auto viewer = signedIn(Role::Viewer);
    QJsonArray watched;
    for (int i = 0; i < 3; ++i) {
      auto host = signedIn(Role::Host);
      host->send(msg({{"t", "allow"}, {"viewers", QJsonArray{viewer->id(), deviceIdOf(1), deviceIdOf(2)}}}));
      ASSERT_TRUE(host->sync());
      watched.append(host->id());
      host.reset();
      ASSERT_TRUE(QTest::qWaitFor([&] { return relay->signedInCount() == 1; }, 5000));
    }
    viewer->send(msg({{"t", "watch"}, {"hosts", watched}}));
    for (int i = 0; i < 3; ++i) {
      const auto p = viewer->next("presence");
      ASSERT_TRUE(p);
      EXPECT_EQ(p->value("id"), watched[i]);
      EXPECT_FALSE(p->value("online").toBool());
      EXPECT_EQ(p->contains("lastSeen"), i > 0) << i;
    }
  }
}

// One address takes no more than its share of what the relay keeps for all
// (here half, as it may hold half of the connections): hosts that sign in
// from one address and leave push out the records of that address's hosts
// offline alone, and its viewers' sessions past its share are refused while
// a viewer elsewhere connects as ever.
TEST_F(SignalRelayTest, OneAddressTakesNoMoreThanItsShareOfRecordsAndSessions) {
  const OfflineBounds cases[] = {
      {"hosts offline, two an address", 4, 1000},
      {"their allowed ids, four an address", 1000, 8},
  };
  for (const OfflineBounds& c : cases) {
    SCOPED_TRACE(c.what);
    SignalRelay::Options options;
    options.limits.connectionsPerAddress = (options.limits.connections - options.limits.refusing) / 2;
    options.limits.offlineHosts = c.offlineHosts;
    options.limits.offlineAllowed = c.offlineAllowed;
    startRelay(options);
    auto viewer = signedIn(Role::Viewer);
    QString real;
    {
      auto host = signedIn(Role::Host);
      real = host->id();
      host->send(msg({{"t", "allow"}, {"viewers", QJsonArray{viewer->id(), deviceIdOf(1), deviceIdOf(2)}}}));
      ASSERT_TRUE(host->sync());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay->signedInCount() == 1; }, 5000));
    for (int i = 0; i < 6; ++i) {
      RawRelayClient throwaway(relay->port(), QHostAddress(QStringLiteral("127.0.0.2")));
      ASSERT_TRUE(throwaway.signIn(DeviceIdentity::generate(), Role::Host));
      throwaway.send(
          msg({{"t", "allow"}, {"viewers", QJsonArray{viewer->id(), deviceIdOf(1), deviceIdOf(2)}}}));
      throwaway.send(msg({{"t", "pair-open"}, {"lookup", "?"}}));
      ASSERT_TRUE(throwaway.next("error"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay->signedInCount() == 1; }, 5000));
    viewer->send(msg({{"t", "watch"}, {"hosts", QJsonArray{real}}}));
    const auto presence = viewer->next("presence");
    ASSERT_TRUE(presence);
    EXPECT_FALSE(presence->value("online").toBool());
    EXPECT_TRUE(presence->contains("lastSeen"));
  }

  SignalRelay::Options options;
  options.limits.connectionsPerAddress = (options.limits.connections - options.limits.refusing) / 2;
  options.limits.sessions = 4;
  startRelay(options);
  const DeviceIdentity throwawayHost = DeviceIdentity::generate();
  const DeviceIdentity throwawayViewer = DeviceIdentity::generate();
  RawRelayClient host(relay->port(), QHostAddress(QStringLiteral("127.0.0.2")));
  RawRelayClient asking(relay->port(), QHostAddress(QStringLiteral("127.0.0.2")));
  ASSERT_TRUE(host.signIn(throwawayHost, Role::Host));
  ASSERT_TRUE(asking.signIn(throwawayViewer, Role::Viewer));
  host.send(msg({{"t", "allow"}, {"viewers", QJsonArray{throwawayViewer.deviceID()}}}));
  host.send(msg({{"t", "pair-open"}, {"lookup", "?"}}));
  ASSERT_TRUE(host.next("error"));
  for (const char* session : {"a", "b"}) {
    asking.send(connectTo(throwawayHost.deviceID(), session));
    ASSERT_TRUE(host.next("connect")) << session;
  }
  asking.send(connectTo(throwawayHost.deviceID(), "c"));
  const auto refused = asking.next("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("code").toString(), "rate-limited");
  EXPECT_EQ(refused->value("about").toString(), "connect");

  auto realHost = signedIn(Role::Host);
  auto realViewer = signedIn(Role::Viewer);
  allow(*realHost, {realViewer.get()});
  for (const char* session : {"d", "e"}) {
    realViewer->send(connectTo(realHost->id(), session));
    EXPECT_TRUE(realHost->next("connect")) << session;
  }
}

TEST_F(SignalRelayTest, PairingRequestsOverAllLookupsAreBounded) {
  SignalRelay::Options options;
  options.limits.pairAttempts = 3;
  startRelay(options);
  auto first = signedIn(Role::Host);
  auto second = signedIn(Role::Host);
  first->send(msg({{"t", "pair-open"}, {"lookup", "AAAA"}}));
  second->send(msg({{"t", "pair-open"}, {"lookup", "BBBB"}}));
  ASSERT_TRUE(first->next("pair-opened") && second->next("pair-opened"));
  auto viewer = signedIn(Role::Viewer);
  const auto has = [](const std::deque<QJsonObject>& inbox, const char* type) {
    return std::any_of(inbox.begin(), inbox.end(),
                       [&](const QJsonObject& m) { return m.value("t") == type; });
  };
  // What became of a request: passed on to the host, or the error it got.
  const auto ask = [&](Device& host, const char* lookup) {
    viewer->send(msg({{"t", "pair-request"}, {"lookup", lookup}, {"proof", "eA=="}}));
    if (!QTest::qWaitFor([&] { return has(host.inbox, "pair-request") || has(viewer->inbox, "error"); },
                         5000))
      return QStringLiteral("nothing");
    if (host.next("pair-request", 0)) return QStringLiteral("passed on");
    const auto error = viewer->next("error", 0);
    return error->value("code").toString() + u':' + error->value("about").toString();
  };
  EXPECT_EQ(ask(*first, "AAAA"), "passed on");
  EXPECT_EQ(ask(*second, "BBBB"), "passed on");
  // Lookups nobody holds are not counted here.
  EXPECT_EQ(ask(*first, "CCCC"), "unknown-code:");
  EXPECT_EQ(ask(*first, "AAAA"), "passed on");
  EXPECT_EQ(ask(*second, "BBBB"), "rate-limited:pair");
  time.advance(SignalRelay::kPairWindow);
  EXPECT_EQ(ask(*second, "BBBB"), "passed on");
}

// A host's allow list tells presence to exactly the watchers it adds or
// drops, and leaving or coming back to those it allows: a list that changes
// nobody's view, or a watcher it never allowed, hears nothing.
TEST_F(SignalRelayTest, PresenceReachesExactlyTheWatchersItChanges) {
  auto host = signedIn(Role::Host);
  auto other = signedIn(Role::Host);
  std::map<QString, std::unique_ptr<Device>> viewers;
  for (const char* name : {"kept", "added", "dropped", "never"}) viewers[name] = signedIn(Role::Viewer, name);
  const auto v = [&](const char* name) { return viewers.at(name).get(); };
  allow(*other, {v("kept"), v("never")});
  for (auto& [name, viewer] : viewers) {
    viewer->send(msg({{"t", "watch"}, {"hosts", QJsonArray{host->id(), other->id()}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer->inbox.size() == 2; }, 5000)) << name.toStdString();
    viewer->inbox.clear();
  }

  struct Step {
    const char* what;
    std::function<void()> act;
    QString about;              // the host the presence is of
    QMap<QString, bool> heard;  // viewer -> the online state it is told
  };
  std::unique_ptr<Device> back;
  const QString hostId = host->id();
  const DeviceIdentity identity = host->identity;
  const std::vector<Step> steps = {
      {"a first list", [&] { allow(*host, {v("kept"), v("dropped")}); }, hostId, {{"kept", true}, {"dropped", true}}},
      {"the same list", [&] { allow(*host, {v("dropped"), v("kept")}); }, hostId, {}},
      {"the same list, an id twice",
       [&] {
         host->send(msg({{"t", "allow"}, {"viewers", QJsonArray{v("kept")->id(), v("dropped")->id(), v("kept")->id()}}}));
         ASSERT_TRUE(host->sync());
       },
       hostId,
       {}},
      {"one added, one dropped", [&] { allow(*host, {v("kept"), v("added")}); }, hostId, {{"added", true}, {"dropped", false}}},
      {"another host's list", [&] { allow(*other, {v("added")}); }, other->id(), {{"kept", false}, {"never", false}, {"added", true}}},
      {"the host leaves", [&] { host.reset(); }, hostId, {{"kept", false}, {"added", false}}},
      {"the host is back",
       [&] {
         back = std::make_unique<Device>(relay->url(), identity, Role::Host, "Host", "Linux");
         ASSERT_TRUE(back->signIn());
       },
       hostId,
       {{"kept", true}, {"added", true}}},
      {"an empty list", [&] { allow(*back, {}); }, hostId, {{"kept", false}, {"added", false}}},
      {"an empty list again", [&] { allow(*back, {}); }, hostId, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    for (auto& [name, viewer] : viewers) {
      SCOPED_TRACE(name.toStdString());
      if (step.heard.contains(name)) {
        const auto p = viewer->next("presence");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->value("id").toString(), step.about);
        EXPECT_EQ(p->value("online").toBool(), step.heard.value(name));
      }
      // Whatever else was sent went before a host's last message was
      // answered, and the viewer's own answer comes after it.
      if (back) ASSERT_TRUE(back->sync());
      ASSERT_TRUE(other->sync());
      ASSERT_TRUE(viewer->sync());
      EXPECT_TRUE(viewer->inbox.empty()) << viewer->types().join(u',').toStdString();
    }
  }
}

// What waits for a host (pairing requests, invitations, its lookup) ends
// with its "pair-close" or its leaving, and nothing another host holds.
TEST_F(SignalRelayTest, AHostsPairingAndInvitationsEndWithItAlone) {
  auto leaving = signedIn(Role::Host);
  auto staying = signedIn(Role::Host);
  auto a = signedIn(Role::Viewer, "a");
  auto b = signedIn(Role::Viewer, "b");
  auto c = signedIn(Role::Viewer, "c");
  auto d = signedIn(Role::Viewer, "d");
  allow(*leaving, {a.get(), b.get()});
  allow(*staying, {c.get()});
  const auto invite = [&](Device& viewer, Device& host) {
    viewer.send(msg({{"t", "invite"}, {"host", host.id()}, {"eph", "ZXBo"}, {"ts", 1}, {"sig", "c2ln"}}));
    const auto m = host.next("invite");
    return m ? m->value("invite").toString() : QString();
  };
  const auto request = [&](Device& viewer, Device& host, const char* lookup) {
    viewer.send(msg({{"t", "pair-request"}, {"lookup", lookup}, {"proof", "eA=="}}));
    const auto m = host.next("pair-request");
    return m ? m->value("request").toString() : QString();
  };
  leaving->send(msg({{"t", "pair-open"}, {"lookup", "AAAA"}}));
  ASSERT_TRUE(leaving->next("pair-opened"));
  staying->send(msg({{"t", "pair-open"}, {"lookup", "BBBB"}}));
  ASSERT_TRUE(staying->next("pair-opened"));

  // "pair-close" ends the requests to that host alone.
  const QString closed = request(*d, *leaving, "AAAA");
  const QString kept = request(*c, *staying, "BBBB");
  leaving->send(msg({{"t", "pair-close"}}));
  ASSERT_TRUE(leaving->sync());
  EXPECT_FALSE(relay->knowsLookup("AAAA"));
  EXPECT_TRUE(relay->knowsLookup("BBBB"));
  leaving->send(msg({{"t", "pair-accept"}, {"request", closed}, {"proof", "eA=="}}));
  expectNothingMore(*leaving, *d);
  staying->send(msg({{"t", "pair-accept"}, {"request", kept}, {"proof", "eA=="}}));
  EXPECT_TRUE(c->next("pair-accepted"));

  // A new code replaces the old one: the old lookup is free for another host.
  leaving->send(msg({{"t", "pair-open"}, {"lookup", "CCCC"}}));
  ASSERT_TRUE(leaving->next("pair-opened"));
  leaving->send(msg({{"t", "pair-open"}, {"lookup", "DDDD"}}));
  ASSERT_TRUE(leaving->next("pair-opened"));
  EXPECT_FALSE(relay->knowsLookup("CCCC"));
  EXPECT_TRUE(relay->knowsLookup("DDDD"));

  // Leaving ends its invitations (each inviter hears of its own) and its
  // requests; those to the other host carry on.
  const QString toA = invite(*a, *leaving);
  const QString toB = invite(*b, *leaving);
  const QString toC = invite(*c, *staying);
  ASSERT_FALSE(toA.isEmpty() || toB.isEmpty() || toC.isEmpty());
  ASSERT_FALSE(request(*d, *leaving, "DDDD").isEmpty());
  const QString stays = request(*a, *staying, "BBBB");
  leaving.reset();
  for (auto [viewer, id] : {std::pair{a.get(), toA}, std::pair{b.get(), toB}}) {
    const auto end = viewer->next("invite-end");
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, msg({{"t", "invite-end"}, {"invite", id}, {"reason", "ended"}}));
  }
  EXPECT_FALSE(relay->knowsLookup("DDDD"));
  staying->send(msg({{"t", "invite-code"}, {"invite", toC}, {"eph", "aA=="}, {"box", "Ym94"}, {"expires", 9}, {"sig", "cw=="}}));
  EXPECT_TRUE(c->next("invite-code"));
  staying->send(msg({{"t", "pair-reject"}, {"request", stays}}));
  EXPECT_TRUE(a->next("pair-rejected"));
  // The one whose request ended asks again, and gives up: the host hears of its new one.
  staying->send(msg({{"t", "pair-open"}, {"lookup", "DDDD"}}));
  ASSERT_TRUE(staying->next("pair-opened"));
  const QString again = request(*d, *staying, "DDDD");
  ASSERT_FALSE(again.isEmpty());
  d.reset();
  const auto cancel = staying->next("pair-cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->value("request").toString(), again);
  for (Device* viewer : {a.get(), b.get(), c.get()}) {
    ASSERT_TRUE(viewer->sync());
    EXPECT_TRUE(viewer->inbox.empty()) << viewer->types().join(u',').toStdString();
  }
}

}  // namespace
}  // namespace qm
