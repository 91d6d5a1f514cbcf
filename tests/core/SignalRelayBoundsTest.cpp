// The relay program driven as an unfriendly client on the network would:
// idle connections by the thousand, messages that cost it work, clients that
// stop reading. Whatever they do, real devices on another address sign in,
// pair and exchange messages, and the relay's memory stays bounded.
#include "RawRelayClient.h"
#include "RelayProcess.h"
#include "RelayTestDevice.h"
#include "SignalRelay.h"
#include "core/PairingCode.h"
#include "core/Wire.h"
#include "support/TestCa.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string_view>
#include <vector>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;
using Device = test::RelayTestDevice;
using test::RawRelayClient;
using test::RelayProcess;

// Generous bounds for a loaded machine: they stop a test that hangs, and
// time nothing.
constexpr int kWaitMs = 20000;

QJsonObject msg(std::initializer_list<std::pair<QString, QJsonValue>> fields) {
  QJsonObject o;
  for (const auto& [k, v] : fields) o.insert(k, v);
  return o;
}

// This process holds over a thousand sockets of its own.
void raiseOwnOpenFileLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 2048u) << "the test needs 2048 open files";
}

// The relay program over plain WebSocket, or over TLS with a certificate of
// a test authority that this process trusts.
struct ServedRelay {
  explicit ServedRelay(bool tls, std::optional<rlimit> openFiles = std::nullopt)
      : ca(tls ? std::make_unique<test::TestCa>() : nullptr),
        trusted(ca ? std::make_unique<test::TestCa::TrustedInProcess>(*ca) : nullptr),
        process(
            ca ? QStringList{"--tls-cert", ca->certificateFile(), "--tls-key", ca->keyFile()} : QStringList{},
            openFiles) {}
  bool started() const { return (!ca || ca->ok()) && process.started(); }

  std::unique_ptr<test::TestCa> ca;
  std::unique_ptr<test::TestCa::TrustedInProcess> trusted;
  RelayProcess process;
};

// A host and a viewer it allows, signed in, with an accepted session.
struct Pair {
  std::unique_ptr<Device> host, viewer;
  QString session = QStringLiteral("s-1");

  explicit Pair(const QUrl& url)
      : host(std::make_unique<Device>(url, Role::Host)),
        viewer(std::make_unique<Device>(url, Role::Viewer)) {}

  ::testing::AssertionResult open() {
    if (!host->signIn() || !viewer->signIn()) return ::testing::AssertionFailure() << "no sign-in";
    host->send(msg({{"t", "allow"}, {"viewers", QJsonArray{viewer->id()}}}));
    if (!host->sync()) return ::testing::AssertionFailure() << "allow list not taken";
    viewer->send(
        msg({{"t", "connect"}, {"host", host->id()}, {"session", session}, {"ts", 1}, {"sig", "x"}}));
    if (!host->next("connect")) return ::testing::AssertionFailure() << "no connect";
    host->send(msg({{"t", "accept"}, {"session", session}}));
    if (!viewer->next("accepted") || !host->next("session-ice"))
      return ::testing::AssertionFailure() << "not accepted";
    return ::testing::AssertionSuccess();
  }
  // A signal each way, each arriving within `ms`.
  ::testing::AssertionResult exchange(int round, int ms) {
    const auto signal = [&](const QString& sdp) {
      return msg({{"t", "signal"},
                  {"session", session},
                  {"payload", msg({{"candidate", msg({{"sdp", sdp}, {"mLineIndex", 0}})}})}});
    };
    viewer->send(signal(QStringLiteral("v%1").arg(round)));
    const auto there = host->next("signal", ms);
    if (!there) return ::testing::AssertionFailure() << "round " << round << ": nothing reached the host";
    host->send(signal(QStringLiteral("h%1").arg(round)));
    const auto back = viewer->next("signal", ms);
    if (!back) return ::testing::AssertionFailure() << "round " << round << ": nothing came back";
    return ::testing::AssertionSuccess();
  }
};

// A host and a viewer sign in at their first try, and the viewer's request
// to pair reaches the host, as `request`.
::testing::AssertionResult newcomersPair(Device& host, Device& viewer, QJsonObject* request = nullptr) {
  if (!host.signIn(kWaitMs)) return ::testing::AssertionFailure() << "the host did not sign in";
  if (!viewer.signIn(kWaitMs)) return ::testing::AssertionFailure() << "the viewer did not sign in";
  host.send(msg({{"t", "pair-open"}, {"lookup", "AB12"}}));
  if (!host.next("pair-opened", kWaitMs)) return ::testing::AssertionFailure() << "no pair-opened";
  viewer.send(msg({{"t", "pair-request"}, {"lookup", "AB12"}, {"proof", "eA=="}}));
  const auto got = host.next("pair-request", kWaitMs);
  if (!got) return ::testing::AssertionFailure() << "no pair-request reached the host";
  if (request) *request = *got;
  return ::testing::AssertionSuccess();
}

// The i-th well-formed lookup, counting in the code's alphabet from "0000".
QString lookupOf(int i) {
  const QByteArray alphabet = PairingCode::kAlphabet;
  QString lookup;
  for (int n = i, k = 0; k < PairingCode::kLookupLength; ++k, n /= int(alphabet.size()))
    lookup += QChar(alphabet[n % alphabet.size()]);
  return lookup;
}

// The relay's resident memory as a test's abuse starts and as it ends, in kB.
struct Resident {
  explicit Resident(const RelayProcess& relay) : relay(relay), before(relay.residentKb()) {}
  qint64 growthKb() {
    after = relay.residentKb();
    std::printf("relay resident memory: %lld kB before, %lld kB after\n", before, after);
    return after - before;
  }
  const RelayProcess& relay;
  qint64 before;
  qint64 after = 0;
};

// Holds `count` connections from one address, none of which ever signs in:
// each one the relay refuses or closes is replaced at once, until stop().
// It runs on a thread of its own, as another program would, so that its
// churn does not slow down the devices this test drives meanwhile.
class Stranger {
 public:
  Stranger(quint16 port, const QHostAddress& from, int count) : port_(port), from_(from) {
    context_.moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(&context_, [this, count] {
      clients_.resize(size_t(count));
      for (size_t i = 0; i < clients_.size(); ++i) open(i);
    });
  }
  ~Stranger() {
    QMetaObject::invokeMethod(
        &context_, [this] { clients_.clear(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }
  // Opens no more; those it has stay, idle.
  void stop() { running_ = false; }

  // Connections not closed yet.
  std::atomic<int> openNow{0};
  // Connections the relay has dealt with so far: upgraded, refused, closed.
  int handled() const { return ended + answeredOpen; }
  std::atomic<int> refused{0};   // answered "503"
  std::atomic<int> upgraded{0};  // and closed later
  std::atomic<int> ended{0};
  std::atomic<int> answeredOpen{0};

 private:
  void open(size_t i) {
    ++openNow;
    clients_[i] = std::make_unique<RawRelayClient>(port_, from_);
    RawRelayClient* client = clients_[i].get();
    client->onAnswered = [this] { ++answeredOpen; };
    client->onClosed = [this, i, client] {
      --openNow;
      if (client->status != 0) --answeredOpen;
      ++ended;
      if (client->status == 503) ++refused;
      if (client->status == 101) ++upgraded;
      // Replaced after its own handler is done.
      if (running_)
        QMetaObject::invokeMethod(
            &context_, [this, i] { open(i); }, Qt::QueuedConnection);
    };
  }

  quint16 port_;
  QHostAddress from_;
  std::atomic<bool> running_{true};
  QThread thread_;
  QObject context_;
  std::vector<std::unique_ptr<RawRelayClient>> clients_;  // on the thread
};

// Lines "connections refused: 1234 in 5 s": the count in each.
std::vector<int> spellCounts(const QStringList& lines, const QString& what) {
  std::vector<int> counts;
  const QRegularExpression end(QStringLiteral("^quillomere-signal: %1: (\\d+) in \\d+ s$").arg(what));
  for (const QString& line : lines) {
    const auto m = end.match(line);
    if (m.hasMatch()) counts.push_back(m.captured(1).toInt());
  }
  return counts;
}

qsizetype linesStartingWith(const QStringList& lines, const QString& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
}

// With the 1024 open files a service is commonly given, a stranger holding
// over a thousand idle connections would use up every one.
TEST(SignalRelayBounds, IdleStrangersKeepNoDeviceOut) {
  raiseOwnOpenFileLimit();
  RelayProcess relay({"--sign-in-deadline", "5"}, rlimit{1024, 1024});
  ASSERT_TRUE(relay.started());
  EXPECT_EQ(
      relay.nextLine(),
      "limits: 1024 open files: at most 960 connections, 224 from one address; 224 of them not signed in, 16 "
      "from one address");

  Stranger stranger(relay.port, QHostAddress(QStringLiteral("127.0.0.2")), 1100);
  ASSERT_TRUE(QTest::qWaitFor([&] { return stranger.handled() >= 1000; }, kWaitMs));

  // Devices on another address sign in at their first try, pair and connect.
  Device host(relay.url, Role::Host);
  Device viewer(relay.url, Role::Viewer);
  QJsonObject request;
  ASSERT_TRUE(newcomersPair(host, viewer, &request));
  host.send(msg({{"t", "allow"}, {"viewers", QJsonArray{viewer.id()}}}));
  ASSERT_TRUE(host.sync(kWaitMs));
  host.send(msg({{"t", "pair-accept"}, {"request", request.value("request")}, {"proof", "eQ=="}}));
  ASSERT_TRUE(viewer.next("pair-accepted", kWaitMs));
  viewer.send(msg({{"t", "connect"}, {"host", host.id()}, {"session", "s"}, {"ts", 1}, {"sig", "x"}}));
  ASSERT_TRUE(host.next("connect", kWaitMs));
  host.send(msg({{"t", "accept"}, {"session", "s"}}));
  ASSERT_TRUE(viewer.next("accepted", kWaitMs));
  // Some of the stranger's were answered "503" (most are closed unanswered,
  // with 64 answers under way at a time).
  EXPECT_TRUE(QTest::qWaitFor([&] { return stranger.refused > 0; }, kWaitMs));

  // Once the stranger stops opening more, the relay closes all it holds
  // within the sign-in deadline; the devices stay.
  stranger.stop();
  ASSERT_TRUE(QTest::qWaitFor([&] { return stranger.openNow == 0; }, kWaitMs)) << stranger.openNow.load();
  EXPECT_GT(stranger.upgraded.load(), 0);
  ASSERT_TRUE(host.sync());
  ASSERT_TRUE(viewer.sync());
  EXPECT_FALSE(host.closed || viewer.closed);

  // The refusals are logged once as they begin and once, with their count,
  // as they end: not once each.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !spellCounts(relay.logLines(), "connections refused").empty(); },
                              kWaitMs));
  const QStringList log = relay.logLines();
  const auto refusedCounts = spellCounts(log, "connections refused");
  EXPECT_LE(linesStartingWith(log, "quillomere-signal: connections refused: "), 4)
      << log.join('\n').toStdString();
  EXPECT_GE(std::accumulate(refusedCounts.begin(), refusedCounts.end(), 0), stranger.refused.load());
  EXPECT_LE(log.size(), 12) << log.join('\n').toStdString();
}

// Each connection is an open file: the soft limit goes up to the hard one, and
// the limits that follow from it are printed.
TEST(SignalRelayBounds, RaisesItsOpenFileLimitAndPrintsWhatItServesWith) {
  RelayProcess relay({"--sign-in-deadline", "2.5"}, rlimit{256, 2048});
  ASSERT_TRUE(relay.started());
  const QStringList expected = {
      "limits: 2048 open files: at most 1984 connections, 256 from one address; 256 of them not signed in, "
      "16 "
      "from one address",
      "limits: signing in within 2.5 s of connecting; a signed-in connection that answers no ping for 60 s "
      "is "
      "dropped (pinged after 20 s of silence)",
      "limits: messages of up to 262144 bytes, 1024 hosts in one watch, 256 viewers in one allow; 1048576 "
      "ids in the lists of all devices signed in, 139810 from one address",
      "limits: 1048576 bytes waiting to be written to one connection; past it by the answers to its own "
      "messages nothing more is read from it, and it is dropped if not back under within 10 s; past it by "
      "what others sent it, it is dropped at once",
      "limits: records of 4096 hosts offline with 65536 allowed ids in all, 546 and 8738 of those that left "
      "from one address; 10 pairing requests a minute for one code, 65536 for all",
      "limits: ids of at most 64 characters (a device's 32); 8 sessions for one viewer, 16 for one host, "
      "65536 in all, 8738 asked for from one address",
      "limits: pairing attempts (requests, lookups opened): 20 a minute from one identity and 60 from one "
      "address, all of a share at once at most; the shares of 65536 identities and 65536 addresses kept",
  };
  for (const QString& line : expected) EXPECT_EQ(relay.nextLine(), line);
  QFile limits(QStringLiteral("/proc/%1/limits").arg(relay.pid()));
  ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
  const QString openFiles =
      QString::fromUtf8(limits.readAll()).split(u'\n').filter("Max open files").value(0);
  EXPECT_EQ(openFiles.simplified(), "Max open files 2048 2048 files");
}

// A list of 38,000 short ids to watch, and pairing requests to 20,000
// lookups, cost the relay next to nothing: devices exchange messages through
// it meanwhile as ever.
TEST(SignalRelayBounds, CostlyMessagesStallNoOne) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  Pair pair(relay.url);
  ASSERT_TRUE(pair.open());
  Device attacker(relay.url, Role::Viewer);
  ASSERT_TRUE(attacker.signIn());
  // Its 20,000 answers are read a slice at a time here too, so that this
  // process serves the pair meanwhile.
  attacker.socket.setReadBufferSize(kMaxSignalingMessageBytes + 1024);

  QJsonArray ids;
  for (int i = 0; i < 38000; ++i) ids.append(QString::number(i, 36));
  const QByteArray watch = json::compact(msg({{"t", "watch"}, {"hosts", ids}}));
  ASSERT_LT(watch.size(), kMaxSignalingMessageBytes);
  for (int i = 0; i < 5; ++i) attacker.sendText(watch);
  constexpr int kLookups = 20000;
  for (int i = 0; i < kLookups; ++i)
    attacker.send(msg({{"t", "pair-request"}, {"lookup", lookupOf(i)}, {"proof", "eA=="}}));

  // Until the relay has answered every one of them, and then once more.
  const auto answered = [&] {
    return std::count_if(attacker.inbox.begin(), attacker.inbox.end(), [](const QJsonObject& m) {
             return m.value("t") == "error" && m.value("about") != "watch";
           }) >= kLookups;
  };
  int round = 0;
  for (bool done = false; !done; ++round) {
    done = answered();
    ASSERT_TRUE(pair.exchange(round, 2000));
    ASSERT_LT(round, 100000);
  }
  const auto watchRefusals = std::count_if(
      attacker.inbox.begin(), attacker.inbox.end(),
      [](const QJsonObject& m) { return m.value("t") == "error" && m.value("about") == "watch"; });
  EXPECT_EQ(watchRefusals, 5);
  EXPECT_FALSE(attacker.closed);
}

// Identities cost a key pair each, and every id a record keeps is held to a
// few bytes: 150 hosts that each allow one viewer id of 200,000 characters
// and leave, and a host that stays while 20 viewers it allows each ask for 8
// sessions under ids of 250,000 characters and leave, are refused and leave
// nothing behind.
TEST(SignalRelayBounds, OverlongIdsAreRefusedAndKeepNothing) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  Pair pair(relay.url);
  ASSERT_TRUE(pair.open());
  // What the relay refused of what `device` sent, once it has handled all of
  // it: a host's malformed "pair-open" and a viewer's "watch" are always
  // answered.
  const auto refusedOnceHandled = [](Device& device, const QString& watched) {
    if (device.role == Role::Host) {
      device.send(msg({{"t", "pair-open"}, {"lookup", "?"}}));
      const auto answered = [&] {
        return std::any_of(device.inbox.begin(), device.inbox.end(),
                           [](const QJsonObject& m) { return m.value("about") == "pair-open"; });
      };
      if (!QTest::qWaitFor(answered, kWaitMs)) return QStringList{"no answer"};
      device.inbox.pop_back();
    } else {
      device.send(msg({{"t", "watch"}, {"hosts", QJsonArray{watched}}}));
      if (!device.next("presence", kWaitMs)) return QStringList{"no answer"};
    }
    QStringList refused;
    for (const QJsonObject& m : device.inbox)
      if (m.value("t") == "error") refused << m.value("code").toString() + u':' + m.value("about").toString();
    return refused;
  };

  {
    Resident memory(relay);
    const QJsonObject allow = msg({{"t", "allow"}, {"viewers", QJsonArray{QString(200000, u'a')}}});
    for (int h = 0; h < 150; ++h) {
      Device host(relay.url, Role::Host);
      ASSERT_TRUE(host.signIn(kWaitMs));
      host.send(allow);
      EXPECT_EQ(refusedOnceHandled(host, {}), QStringList{"bad-request:allow"}) << h;
    }
    ASSERT_TRUE(pair.exchange(0, 2000));
    EXPECT_LT(memory.growthKb(), 16 * 1024);
  }
  {
    Resident memory(relay);
    Device host(relay.url, Role::Host);
    ASSERT_TRUE(host.signIn(kWaitMs));
    std::vector<DeviceIdentity> viewers;
    QJsonArray ids;
    for (int v = 0; v < 20; ++v) {
      viewers.push_back(DeviceIdentity::generate());
      ids.append(viewers.back().deviceID());
    }
    host.send(msg({{"t", "allow"}, {"viewers", ids}}));
    ASSERT_TRUE(host.sync(kWaitMs));
    for (const DeviceIdentity& identity : viewers) {
      Device viewer(relay.url, identity, Role::Viewer, "Viewer", "Linux");
      ASSERT_TRUE(viewer.signIn(kWaitMs));
      for (int s = 0; s < SignalRelay::kMaxSessionsPerViewer; ++s) {
        viewer.send(msg({{"t", "connect"},
                         {"host", host.id()},
                         {"session", viewer.id() + QString(250000, QChar(u'a' + s))},
                         {"ts", 1},
                         {"sig", "x"}}));
      }
      EXPECT_EQ(refusedOnceHandled(viewer, host.id()),
                QStringList(SignalRelay::kMaxSessionsPerViewer, "bad-request:connect"));
    }
    ASSERT_TRUE(pair.exchange(1, 2000));
    EXPECT_LT(memory.growthKb(), 16 * 1024);
  }
}

// One viewer sends 70,000 pairing requests over 7,000 lookups in a few
// seconds: it spends its own share, and a viewer on another address pairs
// with the lookup a host has just opened.
TEST(SignalRelayBounds, OneClientCannotSpendPairingForEveryone) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  Device host(relay.url, Role::Host);
  ASSERT_TRUE(host.signIn(kWaitMs));
  Device attacker(relay.url, Role::Viewer);
  ASSERT_TRUE(attacker.signIn(kWaitMs));
  attacker.socket.setReadBufferSize(kMaxSignalingMessageBytes + 1024);
  Resident memory(relay);

  constexpr int kLookups = 7000;
  constexpr int kEach = 10;
  // A thousand at a time, each lot answered before the next: the attacker
  // reads all it is sent, as a device does.
  constexpr int kLot = 1000;
  for (int sent = 0; sent < kLookups * kEach;) {
    for (const int end = sent + kLot; sent < end; ++sent)
      attacker.send(msg({{"t", "pair-request"}, {"lookup", lookupOf(sent % kLookups)}, {"proof", "eA=="}}));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return attacker.inbox.size() >= size_t(sent) || attacker.closed; }, kWaitMs))
        << attacker.inbox.size();
    ASSERT_FALSE(attacker.closed);
  }
  const auto limited = std::count_if(attacker.inbox.begin(), attacker.inbox.end(),
                                     [](const QJsonObject& m) { return m.value("code") == "rate-limited"; });
  EXPECT_GT(limited, kLookups * kEach / 2);
  EXPECT_LT(memory.growthKb(), 16 * 1024);

  host.send(msg({{"t", "pair-open"}, {"lookup", "ZZZZ"}}));
  ASSERT_TRUE(host.next("pair-opened", kWaitMs));
  const DeviceIdentity identity = DeviceIdentity::generate();
  RawRelayClient viewer(relay.port, QHostAddress(QStringLiteral("127.0.0.2")));
  ASSERT_TRUE(viewer.signIn(identity, Role::Viewer));
  viewer.send(msg({{"t", "pair-request"}, {"lookup", "ZZZZ"}, {"proof", "eA=="}}));
  const auto request = host.next("pair-request", 2000);
  ASSERT_TRUE(request) << (viewer.inbox.empty() ? "nothing"
                                                : json::compact(viewer.inbox.back()).toStdString());
  EXPECT_EQ(request->value("from").toString(), identity.deviceID());
}

// Host identities cost nothing to make, and a client may stop reading what
// it asked for: neither grows the relay without bound.
TEST(SignalRelayBounds, MemoryStaysBounded) {
  RelayProcess relay;
  ASSERT_TRUE(relay.started());

  // 300 hosts that leave behind full allow lists, 76,800 ids in all.
  const int allowed = SignalRelay::Limits{}.allowedViewers;
  for (int h = 0; h < 300; ++h) {
    Device host(relay.url, Role::Host);
    ASSERT_TRUE(host.signIn());
    QJsonArray viewers;
    for (int v = 0; v < allowed; ++v)
      viewers.append(QStringLiteral("%1%2").arg(h, 4, 10, QChar('0')).arg(v, 28, 10, QChar('0')));
    host.send(msg({{"t", "allow"}, {"viewers", viewers}}));
    ASSERT_TRUE(host.sync());
    EXPECT_EQ(host.types(), QStringList{}) << h;
  }

  // A viewer that stops reading while its host sends 25 MB its way.
  {
    const DeviceIdentity identity = DeviceIdentity::generate();
    RawRelayClient viewer(relay.port);
    ASSERT_TRUE(viewer.signIn(identity, Role::Viewer));
    Device host(relay.url, Role::Host);
    ASSERT_TRUE(host.signIn());
    host.send(msg({{"t", "allow"}, {"viewers", QJsonArray{identity.deviceID()}}}));
    ASSERT_TRUE(host.sync());
    viewer.send(msg({{"t", "connect"}, {"host", host.id()}, {"session", "s"}, {"ts", 1}, {"sig", "x"}}));
    ASSERT_TRUE(host.next("connect"));
    host.send(msg({{"t", "accept"}, {"session", "s"}}));
    ASSERT_TRUE(viewer.next("accepted"));
    viewer.stopReading();
    const QJsonObject signal = msg({{"t", "signal"},
                                    {"session", "s"},
                                    {"payload", msg({{"offer", msg({{"sdp", QString(250 * 1024, 'x')}})}})}});
    for (int i = 0; i < 100; ++i) {
      host.send(signal);
      ASSERT_TRUE(QTest::qWaitFor([&] { return host.socket.bytesToWrite() == 0; }, kWaitMs));
    }
    ASSERT_TRUE(host.sync(kWaitMs));
    // The relay dropped it.
    viewer.drain();
    EXPECT_TRUE(viewer.waitClosed(kWaitMs));
  }

  // A connection that never signs in, sending 400,000 small messages, each
  // answered with an error three times its size that it never reads.
  {
    RawRelayClient stranger(relay.port);
    ASSERT_TRUE(stranger.waitStatus());
    stranger.stopReading();
    const QByteArray small = R"({"t":"pair-close"})";
    for (int i = 0; i < 400000 && !stranger.closed; ++i) {
      stranger.sendText(small);
      if (i % 10000 == 0)
        (void)QTest::qWaitFor([&] { return stranger.unwritten() < (1 << 20) || stranger.closed; }, kWaitMs);
    }
    EXPECT_TRUE(stranger.waitClosed(kWaitMs));
  }

  // The program with Qt and OpenSSL loaded takes about 15 MB; the records of
  // offline hosts are held to 65,536 allowed ids (about 1 MB), and each
  // connection to 1 MB waiting.
  const qint64 peakKb = relay.residentKb("VmHWM");
  ASSERT_GT(peakKb, 0);
  EXPECT_LT(peakKb, 40 * 1024) << "peak resident memory " << peakKb << " kB";
}

// Ids of devices that never signed in, as a stranger would make them up.
QJsonArray madeUpIds(int count) {
  QJsonArray ids;
  for (int i = 0; i < count; ++i) {
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    ids.append(QString::fromLatin1(bytes.toHex()));
  }
  return ids;
}

// Identities cost a key pair each. 200 viewers that each watch as many hosts
// as one watch may name, none of which ever signed in, and 200 hosts that
// each allow as many viewers as an allow list may hold cost the relay a
// bounded share each, and what they took is given back once they have left.
TEST(SignalRelayBounds, SignedInListsCostABoundedShareAndAreGivenBack) {
  raiseOwnOpenFileLimit();
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  Pair pair(relay.url);
  ASSERT_TRUE(pair.open());
  const qint64 startKb = relay.residentKb();

  const SignalRelay::Limits limits;
  constexpr int kEach = 200;
  std::vector<std::unique_ptr<RawRelayClient>> clients;
  for (int i = 0; i < 2 * kEach; ++i) {
    const bool viewer = i % 2 == 0;
    // Ten addresses, each within its share of the connections and of the ids
    // listed.
    auto client = std::make_unique<RawRelayClient>(
        relay.port, QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i / 2 % 10)));
    client->countOnly = {"presence"};
    ASSERT_TRUE(client->signIn(DeviceIdentity::generate(), viewer ? Role::Viewer : Role::Host)) << i;
    client->send(viewer ? msg({{"t", "watch"}, {"hosts", madeUpIds(limits.watchedHosts)}})
                        : msg({{"t", "allow"}, {"viewers", madeUpIds(limits.allowedViewers)}}));
    // Answered once the relay has handled the list: a host's malformed
    // lookup, a viewer's request for it.
    client->send(viewer ? msg({{"t", "pair-request"}, {"lookup", "?"}, {"proof", "x"}})
                        : msg({{"t", "pair-open"}, {"lookup", "?"}}));
    clients.push_back(std::move(client));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->next("error", kWaitMs)) << i;
    EXPECT_TRUE(clients[i]->inbox.empty()) << json::compact(clients[i]->inbox.front()).toStdString();
    EXPECT_EQ(clients[i]->counted.value("presence"), i % 2 == 0 ? limits.watchedHosts : 0) << i;
  }
  const qint64 grownKb = relay.residentKb() - startKb;
  std::printf("relay resident memory: %lld kB at the start, %lld kB more with the lists\n", startKb, grownKb);
  RecordProperty("grown_kB", QString::number(grownKb).toStdString());
  EXPECT_LE(grownKb, 64 * 1024);
  ASSERT_TRUE(pair.exchange(0, kWaitMs));

  clients.clear();
  qint64 leftKb = 0;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        leftKb = relay.residentKb() - startKb;
        return leftKb <= 16 * 1024;
      },
      kWaitMs))
      << leftKb << " kB more than at the start once they left";
  std::printf("relay resident memory: %lld kB more than at the start once they left\n", leftKb);
  RecordProperty("left_kB", QString::number(leftKb).toStdString());
  ASSERT_TRUE(pair.exchange(1, kWaitMs));
}

// The request that opens a connection is bounded as an HTTP server bounds
// it: a head past 8 KiB is answered "431" and closed as soon as it passes,
// whether it comes whole or a piece at a time (each piece is looked at
// alone, so a trickle costs little), and one within the bound upgrades as
// ever. A head that never ends within the bound runs into the sign-in
// deadline.
TEST(SignalRelayBounds, ARequestHeadPastItsBoundIsRefused) {
  RelayProcess relay({"--sign-in-deadline", "2"});
  ASSERT_TRUE(relay.started());
  // Header lines of a kilobyte each, `size` bytes in all.
  const auto header = [](int size) {
    QByteArray lines;
    for (int i = 0; lines.size() < size; ++i)
      lines += "X-Padding-" + QByteArray::number(i) + ": " + QByteArray(1000, 'a') + "\r\n";
    return lines.left(size - 2) + "\r\n";
  };
  struct Case {
    const char* name;
    QByteArray request;
    int piece;   // bytes written at a time, each once the last was taken; 0: all at once
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"within the bound", RawRelayClient::upgradeRequest(header(7 * 1024)), 0, 101},
      {"past it, whole", RawRelayClient::upgradeRequest(header(9 * 1024)), 0, 431},
      {"past it, a piece at a time", RawRelayClient::upgradeRequest(header(9 * 1024)), 64, 431},
      {"one header line without an end", "GET /v1/ws HTTP/1.1\r\nX-Padding: " + QByteArray(800 * 1024, 'a'),
       1024, 431},
      {"a head that never ends within the bound", "GET /v1/ws HTTP/1.1\r\nX-Padding: aaaa", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawRelayClient client(relay.port, QHostAddress::LocalHost, false, c.piece ? QByteArray() : c.request);
    for (qsizetype at = 0; c.piece && at < c.request.size() && client.status == 0 && !client.closed;
         at += c.piece) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return client.connected() || client.closed; }, kWaitMs));
      client.sendRaw(c.request.mid(at, c.piece));
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return client.unwritten() == 0 || client.status != 0 || client.closed; }, kWaitMs));
    }
    if (c.status == 0) {
      EXPECT_TRUE(client.waitClosed(kWaitMs));
      EXPECT_EQ(client.status, 0);
      continue;
    }
    ASSERT_TRUE(client.waitStatus(kWaitMs));
    EXPECT_EQ(client.status, c.status);
    if (c.status == 101) {
      EXPECT_TRUE(client.signIn(DeviceIdentity::generate(), Role::Viewer));
    } else {
      EXPECT_TRUE(client.waitClosed(kWaitMs));
      EXPECT_EQ(client.refusal, "The request's head is larger than 8192 bytes.\n");
    }
  }
}

// A wake-up of the relay costs what is ready, not every connection it holds:
// it waits on its connections through one epoll set, where each is
// registered once, and not by handing every socket to poll() each time.
TEST(SignalRelayBounds, IdleConnectionsAreWaitedOnThroughEpoll) {
  raiseOwnOpenFileLimit();
  RelayProcess relay;
  ASSERT_TRUE(relay.started());
  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<RawRelayClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawRelayClient>(
        relay.port, QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 2))));
    ASSERT_TRUE(idle.back()->signIn(DeviceIdentity::generate(), i % 2 ? Role::Host : Role::Viewer)) << i;
  }
  Pair pair(relay.url);
  ASSERT_TRUE(pair.open());
  ASSERT_TRUE(pair.exchange(0, kWaitMs));

  // The relay's epoll sets, and the descriptors each waits on.
  QList<int> registered;
  const QString fds = QStringLiteral("/proc/%1/fd").arg(relay.pid());
  for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
    char target[64] = {};
    const ssize_t size = ::readlink(qPrintable(fds + u'/' + fd), target, sizeof target - 1);
    if (size <= 0 || std::string_view(target, size_t(size)) != "anon_inode:[eventpoll]") continue;
    QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(relay.pid()).arg(fd));
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    registered.append(int(QString::fromLatin1(info.readAll()).count(QLatin1String("tfd:"))));
  }
  ASSERT_EQ(registered.size(), 1) << "epoll sets of the relay";
  EXPECT_GE(registered.front(), kIdle + 4);
}

// What a client that reads nothing makes the relay write back, round after
// round: pongs, which the relay's WebSocket layer writes by itself, or the
// answers to lists of hosts to watch. Over TLS what waits also waits
// encrypted, below the WebSocket layer.
struct Backlog {
  const char* name;
  bool tls;
  // Sends one round; what it sent, in bytes.
  qint64 (*round)(RawRelayClient&);
};

void PrintTo(const Backlog& backlog, std::ostream* out) {
  *out << backlog.name;
}

qint64 pings(RawRelayClient& client) {
  const QByteArray payload(125, 'p');
  for (int i = 0; i < 1000; ++i) client.sendPing(payload);
  return 1000 * (payload.size() + 6);
}

qint64 watchLists(RawRelayClient& client) {
  static const QByteArray list = [] {
    QJsonArray hosts;
    for (int i = 0; i < 1024; ++i) hosts.append(QStringLiteral("%1").arg(i, 32, 16, QChar('0')));
    return json::compact(msg({{"t", "watch"}, {"hosts", hosts}}));
  }();
  client.sendText(list);
  return list.size();
}

class UnreadBacklog : public ::testing::TestWithParam<Backlog> {};

// The client is dropped, its backlog bounded, and devices on another address
// exchange messages through the relay as ever meanwhile.
TEST_P(UnreadBacklog, DropsTheClientAndStaysBounded) {
  raiseOwnOpenFileLimit();
  const Backlog& backlog = GetParam();
  ServedRelay served(backlog.tls);
  ASSERT_TRUE(served.started());
  RelayProcess& relay = served.process;
  Pair pair(relay.url);
  ASSERT_TRUE(pair.open());
  const qint64 startKb = relay.residentKb();

  RawRelayClient client(relay.port, QHostAddress(QStringLiteral("127.0.0.2")), backlog.tls);
  ASSERT_TRUE(client.signIn(DeviceIdentity::generate(), Role::Viewer));
  client.stopReading();
  // Without a bound the relay would grow by about as much as it is sent.
  constexpr qint64 kAbuseBytes = 48 << 20;
  qint64 sent = 0;
  const QDeadlineTimer deadline(2 * kWaitMs);
  for (int round = 0; !client.closed && sent < kAbuseBytes; ++round) {
    // What the relay does not read waits in this process.
    if (client.unwritten() < (1 << 20)) sent += backlog.round(client);
    ASSERT_TRUE(pair.exchange(round, 2000));
    ASSERT_FALSE(deadline.hasExpired()) << sent << " bytes sent";
  }
  EXPECT_TRUE(client.waitClosed(kWaitMs)) << sent << " bytes sent";
  const qint64 grownKb = relay.residentKb("VmHWM") - startKb;
  RecordProperty("grown_kB", QString::number(grownKb).toStdString());
  EXPECT_LT(grownKb, 16 * 1024) << sent << " bytes sent";
  ASSERT_TRUE(pair.exchange(-1, 2000));
}

INSTANTIATE_TEST_SUITE_P(SignalRelayBounds, UnreadBacklog,
                         ::testing::Values(Backlog{"Pings", false, pings},
                                           Backlog{"PingsOverTls", true, pings},
                                           Backlog{"WatchLists", false, watchLists},
                                           Backlog{"WatchListsOverTls", true, watchLists}),
                         [](const auto& info) { return std::string(info.param.name); });

// One address signs in identities it made until the relay refuses it, and
// never takes the last connections: devices on another address sign in at
// their first try, pair and exchange messages. With 1024 open files.
TEST(SignalRelayBounds, OneAddressLeavesRoomForOthers) {
  raiseOwnOpenFileLimit();
  RelayProcess relay({}, rlimit{1024, 1024});
  ASSERT_TRUE(relay.started());
  const qint64 startKb = relay.residentKb();

  std::vector<std::unique_ptr<RawRelayClient>> held;
  QByteArray refusal;
  while (refusal.isEmpty() && held.size() < 1024) {
    auto client = std::make_unique<RawRelayClient>(relay.port, QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(client->waitStatus(kWaitMs));
    if (client->status == 503) {
      ASSERT_TRUE(client->waitClosed(kWaitMs));
      refusal = client->refusal;
      break;
    }
    ASSERT_TRUE(client->signIn(DeviceIdentity::generate(), held.size() % 2 ? Role::Host : Role::Viewer));
    held.push_back(std::move(client));
  }
  RecordProperty("signed_in", int(held.size()));
  RecordProperty("grown_kB", QString::number(relay.residentKb() - startKb).toStdString());
  EXPECT_EQ(refusal, "Too many connections from this address.\n");
  EXPECT_LE(held.size(), 960 / 4u);

  Device host(relay.url, Role::Host);
  Device viewer(relay.url, Role::Viewer);
  ASSERT_TRUE(newcomersPair(host, viewer));
  Pair pair(relay.url);
  ASSERT_TRUE(pair.open());
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(pair.exchange(round, 2000));
}

// A peer's burst is no sign that a host does not read: an allowed viewer
// sends as many of the largest messages at once as one connection may have
// waiting, and the host, reading as ever, gets them all and stays.
class Burst : public ::testing::TestWithParam<bool> {};

TEST_P(Burst, LeavesAReadingHostConnected) {
  ServedRelay served(GetParam());
  ASSERT_TRUE(served.started());
  RelayProcess& relay = served.process;
  Pair pair(relay.url);
  ASSERT_TRUE(pair.open());
  const qint64 startKb = relay.residentKb();

  const QJsonObject large =
      msg({{"t", "signal"},
           {"session", pair.session},
           {"payload", msg({{"offer", msg({{"sdp", QString(kMaxSignalingMessageBytes - 1024, 'x')}})}})}});
  const int burst = int(SignalRelay::Limits{}.queuedBytes / json::compact(large).size());
  for (int i = 0; i < burst; ++i) pair.viewer->send(large);
  for (int i = 0; i < burst; ++i) ASSERT_TRUE(pair.host->next("signal", kWaitMs)) << i;
  EXPECT_FALSE(pair.host->closed);
  ASSERT_TRUE(pair.exchange(0, 2000));
  const qint64 grownKb = relay.residentKb("VmHWM") - startKb;
  RecordProperty("grown_kB", QString::number(grownKb).toStdString());
  EXPECT_LT(grownKb, 16 * 1024);
}

INSTANTIATE_TEST_SUITE_P(SignalRelayBounds, Burst, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "OverTls" : "Plain"); });

}  // namespace
}  // namespace qm
