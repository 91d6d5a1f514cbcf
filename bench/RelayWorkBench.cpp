// The signaling relay's own work per message while K other devices are signed
// in, for each relay program given (such as one built before a change and one
// after), each run in a process of its own on 127.0.0.1:
//
//   build/bench/qm_bench_relay_work [--relay LABEL=PROGRAM]... [--crowds 0,100,1000,4000]
//                                   [--rounds 3] [--cpu-ms 1000]
//
// Without --relay it measures the relay built beside it, labelled "main".
//
// The crowd of K: K hosts and K viewers, 25 of each from one loopback address
// (127.1.0.1 and up; the relay caps connections and pairing attempts per
// address). Host i allows viewer i and holds a pairing lookup; viewer i
// watches the two acting hosts, has a pairing request waiting at host i and an
// invitation to it. They are plain sockets speaking WebSocket by hand in one
// epoll loop of this process, which answers the relay's pings and reads
// everything sent to them.
//
// The acting devices, from 127.0.0.1: host H (allows viewer W), host G (allows
// W, signs in and leaves), viewers W and X watching both. The operations:
//   allow_unchanged     H sends the allow list it has already
//   allow_one_changed   H adds X to its list or drops it again (X is told)
//   pair_open_close     H opens a pairing lookup and closes it again (a
//                       relay that counts the opening of a lookup against
//                       the sender's share refuses all but the first few
//                       of them: this then measures the refusal)
//   host_sign_in_leave  G connects, signs in, W sees it online; G closes, W
//                       sees it offline
//   ping                H pings and waits for the pong: one wake-up of the
//                       relay that none of its own handlers sees
// The first three go in batches of 100 in one write, then a ping: its pong
// says the relay has handled the batch.
//
// The figure is the relay's CPU time (utime + stime from /proc/<pid>/stat)
// over many repetitions, divided by them: "<op>_cpu_us.<label>.k<K>". Each
// operation is repeated until the relay has used --cpu-ms on it; steps while
// the relay pings its silent connections (every 20 s, all 2K of them at once)
// are left out. Every K is measured beside a relay with K=0 of each label,
// all started together and measured in turns of 30 ms, so the load of those
// minutes weighs on them alike; "<op>_extra_us.<label>.k<K>" is the figure
// less that K=0 one: the work that grows with the others. Each is the median
// of the rounds. The wall time per operation seen by the acting client is
// printed too ("<op>_wall_us"), but on a shared machine it follows the load.
// The load average is printed as each group starts and ends, and its range
// in the summary.
#include "AgentProcess.h"
#include "Measure.h"
#include "core/ClientMessage.h"
#include "core/DeviceIdentity.h"
#include "core/PairingCode.h"
#include "core/Statements.h"
#include "support/WebSocketFrame.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

using qm::ClientMessage;
using qm::DeviceIdentity;
using qm::bench::nowUs;

// The relay allows 60 pairing attempts at once from one address: a host's
// opening of its lookup is one, its viewer's request another.
constexpr int kPairsPerAddress = 25;
constexpr int kInFlightPerAddress = 12;  // the relay allows 16 connections not signed in from one address
constexpr int kInFlight = 200;           // and 256 in all
constexpr int kBatch = 100;
constexpr int kWaitMs = 60000;
constexpr int64_t kPingRoundUs = 20'000'000;  // SignalRelay::Limits::pingInterval

// One WebSocket client over a non-blocking socket: it signs in as soon as
// the relay says hello, answers pings, and hands every other message on.
struct Client {
  uint64_t key = 0;  // in Clients and in epoll, never used twice
  int fd = -1;
  uint32_t from = 0;  // host byte order
  const DeviceIdentity* identity = nullptr;
  DeviceIdentity::Role role = DeviceIdentity::Role::Host;
  bool connected = false;
  bool upgraded = false;
  bool ready = false;
  bool closed = false;
  int pongs = 0;
  int* pings = nullptr;  // its run's count of the relay's pings
  bool pairingMayBeRefused = false;  // "rate-limited" about "pair" is no error
  QByteArray in;
  QByteArray out;
  QByteArray message;  // a fragmented message so far
  std::function<void(const QJsonObject&)> onMessage;
  std::function<void()> onReady;
};

QString lookupNumber(int n) {
  QString lookup;
  for (int i = 0; i < qm::PairingCode::kLookupLength; ++i) {
    lookup.prepend(QChar::fromLatin1(qm::PairingCode::kAlphabet[n % 32]));
    n /= 32;
  }
  return lookup;
}

// Every client of the relays running at once, in one epoll loop: while one
// relay is measured or its crowd signs in, the others' pings are answered
// too.
class Clients {
 public:
  Clients() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Clients() {
    for (auto& [key, client] : clients_) abort(*client);
    ::close(epoll_);
  }

  int errors = 0;

  Client& open(quint16 port, uint32_t from, const DeviceIdentity& identity, DeviceIdentity::Role role) {
    auto client = std::make_unique<Client>();
    client->key = ++lastKey_;
    client->from = from;
    client->identity = &identity;
    client->role = role;
    client->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client->fd < 0) fatal("socket");
    const int one = 1;
    setsockopt(client->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(client->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    if (::bind(client->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fatal("bind");
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(port);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client->fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0 && errno != EINPROGRESS)
      fatal("connect");
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.u64 = client->key;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, client->fd, &event);
    Client& made = *client;
    clients_.emplace(client->key, std::move(client));
    return made;
  }

  void sendText(Client& c, const QByteArray& text) { writeFrame(c, 0x1, text); }
  // Several in one write, as a client's burst reaches the relay.
  void sendTexts(Client& c, const QList<QByteArray>& texts) {
    for (const QByteArray& text : texts) writeFrame(c, 0x1, text, false);
    flush(c);
  }
  void send(Client& c, const ClientMessage& message) { sendText(c, message.encode()); }
  void sendPing(Client& c) { writeFrame(c, 0x9, "sync"); }
  // A close frame (1000): the relay ends the connection.
  void sendClose(Client& c) { writeFrame(c, 0x8, QByteArray("\x03\xe8", 2)); }

  // Closes at once with a reset, so that no port waits in TIME_WAIT.
  void abort(Client& c) {
    if (c.fd < 0) return;
    const linger now{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
  }
  void forget(Client& c) {
    abort(c);
    clients_.erase(c.key);
  }

  // Serves every client until `done` holds; false after `ms` without.
  bool runUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    const int64_t end = nowUs() + int64_t(ms) * 1000;
    epoll_event events[256];
    while (!done()) {
      const int64_t left = end - nowUs();
      if (left <= 0) return false;
      const int n = epoll_wait(epoll_, events, 256, int(std::min<int64_t>(left / 1000 + 1, 100)));
      for (int i = 0; i < n; ++i) {
        const auto it = clients_.find(events[i].data.u64);
        if (it != clients_.end() && it->second->fd >= 0) serve(*it->second, events[i].events);
      }
    }
    return true;
  }

 private:
  [[noreturn]] static void fatal(const char* what) {
    std::perror(what);
    std::exit(1);
  }

  void serve(Client& c, uint32_t events) {
    if (!c.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        std::fprintf(stderr, "relay_work: connect: %s\n", std::strerror(error));
        ++errors;
        c.closed = true;
        abort(c);
        return;
      }
      c.connected = true;
      c.out.prepend(
          "GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    }
    if (c.connected) flush(c);
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read(c);
  }

  void flush(Client& c) {
    if (!c.connected) return;
    while (!c.out.isEmpty() && c.fd >= 0) {
      const ssize_t n = ::send(c.fd, c.out.constData(), size_t(c.out.size()), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) return;  // EPOLLOUT comes when there is room
        c.closed = true;
        return;
      }
      c.out.remove(0, n);
    }
  }

  void read(Client& c) {
    char chunk[65536];
    for (;;) {
      if (c.fd < 0) return;
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        c.in.append(chunk, n);
        continue;
      }
      if (n == 0 || errno != EAGAIN) c.closed = true;
      break;
    }
    if (!c.upgraded) {
      const qsizetype end = c.in.indexOf("\r\n\r\n");
      if (end < 0) return;
      if (!c.in.startsWith("HTTP/1.1 101")) {
        std::fprintf(stderr, "relay_work: refused: %s\n", c.in.left(end).constData());
        ++errors;
        c.closed = true;
        return;
      }
      c.upgraded = true;
      c.in.remove(0, end + 4);
    }
    frames(c);
  }

  void frames(Client& c) {
    qsizetype at = 0;
    for (;;) {  // frames from the server: never masked
      const qsizetype left = c.in.size() - at;
      if (left < 2) break;
      const auto* head = reinterpret_cast<const uchar*>(c.in.constData() + at);
      const quint8 opcode = head[0] & 0x0f;
      const bool fin = head[0] & 0x80;
      quint64 length = head[1] & 0x7f;
      qsizetype header = 2;
      if (length == 126) {
        if (left < 4) break;
        length = qFromBigEndian<quint16>(head + 2);
        header = 4;
      } else if (length == 127) {
        if (left < 10) break;
        length = qFromBigEndian<quint64>(head + 2);
        header = 10;
      }
      if (quint64(left - header) < length) break;
      const QByteArray payload = c.in.mid(at + header, qsizetype(length));
      at += header + qsizetype(length);
      if (opcode == 0x9) {
        if (c.pings) ++*c.pings;
        writeFrame(c, 0xA, payload);
      } else if (opcode == 0xA) {
        ++c.pongs;
      } else if (opcode == 0x8) {
        c.closed = true;
      } else if (opcode == 0x1 || opcode == 0x0) {
        c.message += payload;
        if (fin) handle(c, QJsonDocument::fromJson(std::exchange(c.message, {})).object());
      }
    }
    c.in.remove(0, at);
  }

  void handle(Client& c, const QJsonObject& message) {
    const QString type = message.value(QStringLiteral("t")).toString();
    if (type == QLatin1String("hello")) {
      const QString role = DeviceIdentity::roleText(c.role);
      send(c, ClientMessage(ClientMessage::Auth{
                  role, c.identity->publicKeyBase64(),
                  c.identity->sign(qm::authStatement(message.value(QStringLiteral("nonce")).toString(), role)),
                  QStringLiteral("Bench"), QStringLiteral("Linux")}));
    } else if (type == QLatin1String("ready")) {
      c.ready = true;
      if (c.onReady) c.onReady();
    } else if (type == QLatin1String("error")) {
      if (c.pairingMayBeRefused && message.value(QStringLiteral("code")) == QLatin1String("rate-limited") &&
          message.value(QStringLiteral("about")) == QLatin1String("pair"))
        return;
      std::fprintf(stderr, "relay_work: error: %s\n", QJsonDocument(message).toJson(QJsonDocument::Compact).constData());
      ++errors;
    } else if (c.onMessage) {
      c.onMessage(message);
    }
  }

  void writeFrame(Client& c, quint8 opcode, const QByteArray& payload, bool now = true) {
    c.out += qm::test::clientFrame(opcode, payload);
    if (now && c.connected) flush(c);
  }

  int epoll_;
  uint64_t lastKey_ = 0;
  std::map<uint64_t, std::unique_ptr<Client>> clients_;
};

// The identities of the acting devices and of the largest crowd, made once.
struct Identities {
  DeviceIdentity h = DeviceIdentity::generate();
  DeviceIdentity g = DeviceIdentity::generate();
  DeviceIdentity w = DeviceIdentity::generate();
  DeviceIdentity x = DeviceIdentity::generate();
  std::vector<DeviceIdentity> hosts;
  std::vector<DeviceIdentity> viewers;
};

struct Figure {
  int64_t ops = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
};

double loadAverage() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// One relay process with its crowd and acting devices.
class Run {
 public:
  Run(Clients& clients, const QString& program, int crowd, const Identities& ids, int cpuMs)
      : clients_(clients), crowd_(crowd), ids_(ids), cpuMs_(cpuMs) {
    relay_ = qm::e2e::launchRelay(program, 0);
    const auto address = qm::e2e::relayListening(*relay_, kWaitMs);
    if (!address) {
      std::fprintf(stderr, "relay_work: %s did not start: %s\n", qPrintable(program),
                   relay_->errorOutput().constData());
      std::exit(1);
    }
    // Its ping timer starts as it is made, just before it listens.
    startedUs_ = nowUs();
    port_ = address->port;
  }
  ~Run() {
    relay_->kill();
    for (Client* c : mine_) clients_.forget(*c);
  }

  bool setUp() {
    const uint32_t local = INADDR_LOOPBACK;
    h_ = &open(local, ids_.h, DeviceIdentity::Role::Host);
    h_->pairingMayBeRefused = true;
    w_ = &open(local, ids_.w, DeviceIdentity::Role::Viewer);
    x_ = &open(local, ids_.x, DeviceIdentity::Role::Viewer);
    for (Client* viewer : {w_, x_}) {
      viewer->onMessage = [this, viewer](const QJsonObject& m) {
        if (m.value(QStringLiteral("t")).toString() != QLatin1String("presence")) return;
        if (viewer == w_ && m.value(QStringLiteral("id")).toString() == ids_.g.deviceID())
          gOnline_ = m.value(QStringLiteral("online")).toBool();
      };
    }
    if (!clients_.runUntil([&] { return h_->ready && w_->ready && x_->ready; })) return failed("signing in");
    clients_.send(*h_, ClientMessage(ClientMessage::Allow{{ids_.w.deviceID()}}));
    const ClientMessage watch(ClientMessage::Watch{{ids_.h.deviceID(), ids_.g.deviceID()}});
    clients_.send(*w_, watch);
    clients_.send(*x_, watch);
    // G's allow list is kept while it is away.
    Client& g = open(local, ids_.g, DeviceIdentity::Role::Host);
    if (!clients_.runUntil([&] { return g.ready; })) return failed("G signing in");
    clients_.send(g, ClientMessage(ClientMessage::Allow{{ids_.w.deviceID()}}));
    if (!clients_.runUntil([&] { return gOnline_; })) return failed("G online");
    clients_.sendClose(g);
    if (!clients_.runUntil([&] { return !gOnline_; })) return failed("G offline");
    forget(g);
    return buildCrowd() && clients_.errors == 0;
  }

  // One step of operation `op` (kOperations): how many it did, 0 when it
  // failed.
  int step(int op) {
    switch (op) {
      case 0:
        return batch([&](int) { return allowW_; });
      case 1:
        // An even batch ends with the list it started with.
        return batch([&](int i) { return i % 2 == 0 ? allowWX_ : allowW_; });
      case 2:
        return batch([&](int) { return pairOpen_; }, pairClose_);
      case 3:
        return signInAndLeave();
      default: {  // one wake-up of the relay that no handler of its own sees
        const int pongs = h_->pongs;
        clients_.sendPing(*h_);
        return clients_.runUntil([&] { return h_->pongs > pongs; }) ? 1 : 0;
      }
    }
  }

  bool done(int op) const { return figures[op].cpuSeconds * 1000 >= cpuMs_; }

  // Steps of `op` for about 30 ms, each counted unless the relay pinged its
  // silent connections meanwhile; nothing while it does (every 20 s from its
  // start, and with thousands of them the round takes a while). False when a
  // step failed.
  bool slice(int op) {
    QCoreApplication::processEvents();  // the relay's output
    const int pingsBefore = pings_;
    clients_.runUntil([] { return false; }, 2);  // what came meanwhile
    if (pings_ != pingsBefore) lastPingUs_ = nowUs();
    const int64_t sinceRound = (nowUs() - startedUs_) % kPingRoundUs;
    // Its timer may fire a second early or late.
    if (sinceRound < 3'000'000 || sinceRound > kPingRoundUs - 1'500'000 || nowUs() - lastPingUs_ < 3'000'000)
      return true;
    if (!warm_[op]) {  // the first step of each operation finds cold caches
      warm_[op] = true;
      return step(op) > 0;
    }
    const int64_t end = nowUs() + 30'000;
    Figure& figure = figures[op];
    do {
      const int pings = pings_;
      const auto cpuBefore = qm::bench::processCpuSeconds(relay_->pid());
      const int64_t wallBefore = nowUs();
      const int ops = step(op);
      const int64_t wallAfter = nowUs();
      const auto cpuAfter = qm::bench::processCpuSeconds(relay_->pid());
      if (ops == 0 || !cpuBefore || !cpuAfter) return false;
      if (pings_ != pings) {
        lastPingUs_ = nowUs();
        return true;
      }
      figure.ops += ops;
      figure.cpuSeconds += *cpuAfter - *cpuBefore;
      figure.wallSeconds += double(wallAfter - wallBefore) / 1e6;
    } while (nowUs() < end && !done(op));
    return true;
  }

  int errors() const { return clients_.errors; }

  Figure figures[5];

 private:
  Client& open(uint32_t from, const DeviceIdentity& identity, DeviceIdentity::Role role) {
    Client& c = clients_.open(port_, from, identity, role);
    c.pings = &pings_;
    mine_.push_back(&c);
    return c;
  }
  void forget(Client& c) {
    mine_.erase(std::find(mine_.begin(), mine_.end(), &c));
    clients_.forget(c);
  }

  static bool failed(const char* what) {
    std::fprintf(stderr, "relay_work: set-up failed: %s\n", what);
    return false;
  }

  // A batch of messages from H in one write, then a ping: its pong says the
  // relay has handled them.
  int batch(const std::function<QByteArray(int)>& message, const QByteArray& after = {}) {
    const int pongs = h_->pongs;
    QList<QByteArray> texts;
    for (int i = 0; i < kBatch; ++i) {
      texts.append(message(i));
      if (!after.isEmpty()) texts.append(after);
    }
    clients_.sendTexts(*h_, texts);
    clients_.sendPing(*h_);
    return clients_.runUntil([&] { return h_->pongs > pongs; }) ? kBatch : 0;
  }

  int signInAndLeave() {
    Client& g = open(INADDR_LOOPBACK, ids_.g, DeviceIdentity::Role::Host);
    if (!clients_.runUntil([&] { return gOnline_ || g.closed; }) || g.closed) return 0;
    clients_.sendClose(g);
    if (!clients_.runUntil([&] { return !gOnline_; })) return 0;
    forget(g);
    return 1;
  }

  bool buildCrowd() {
    struct Pair {
      Client* host = nullptr;
      Client* viewer = nullptr;
      bool opened = false;
      bool asked = false;
      bool requested = false;
      bool invited = false;
      int presences = 0;
    };
    std::vector<Pair> pairs(static_cast<size_t>(crowd_));
    std::map<uint32_t, int> inFlightFrom;
    int inFlight = 0;
    int next = 0;
    int complete = 0;
    const auto viewerActs = [&](int i) {
      Pair& p = pairs[size_t(i)];
      if (p.asked || !p.opened || !p.viewer->ready) return;
      p.asked = true;
      clients_.send(*p.viewer, ClientMessage(ClientMessage::Watch{{ids_.h.deviceID(), ids_.g.deviceID()}}));
      clients_.send(*p.viewer, ClientMessage(ClientMessage::PairRequest{lookupNumber(i + 1), QStringLiteral("cHJvb2Y=")}));
      const QString ephemeral = QString::fromLatin1(QByteArray(32, 'e').toBase64());
      const qint64 ts = QDateTime::currentMSecsSinceEpoch();
      const QString host = p.host->identity->deviceID();
      clients_.send(*p.viewer,
                     ClientMessage(ClientMessage::Invite{host, ephemeral, ts,
                                                         p.viewer->identity->sign(qm::inviteStatement(host, ephemeral, ts))}));
    };
    const auto check = [&](Pair& p) {
      if (p.requested && p.invited && p.presences == 2) ++complete;
    };
    const auto startPairs = [&] {
      while (next < crowd_ && inFlight < kInFlight) {
        const uint32_t from = (127u << 24 | 1u << 16) + 1 + uint32_t(next / kPairsPerAddress);
        if (inFlightFrom[from] + 2 > kInFlightPerAddress) return;
        const int i = next++;
        Pair& p = pairs[size_t(i)];
        inFlight += 2;
        inFlightFrom[from] += 2;
        p.host = &open(from, ids_.hosts[size_t(i)], DeviceIdentity::Role::Host);
        p.viewer = &open(from, ids_.viewers[size_t(i)], DeviceIdentity::Role::Viewer);
        const auto landed = [&, from] {
          --inFlight;
          --inFlightFrom[from];
        };
        p.host->onReady = [&, i, landed] {
          landed();
          clients_.send(*pairs[size_t(i)].host,
                         ClientMessage(ClientMessage::Allow{{ids_.viewers[size_t(i)].deviceID()}}));
          clients_.send(*pairs[size_t(i)].host, ClientMessage(ClientMessage::PairOpen{lookupNumber(i + 1)}));
        };
        p.viewer->onReady = [&, i, landed] {
          landed();
          viewerActs(i);
        };
        p.host->onMessage = [&, i](const QJsonObject& m) {
          Pair& q = pairs[size_t(i)];
          const QString t = m.value(QStringLiteral("t")).toString();
          if (t == QLatin1String("pair-opened")) {
            q.opened = true;
            viewerActs(i);
          } else if (t == QLatin1String("pair-request")) {
            q.requested = true;
            check(q);
          } else if (t == QLatin1String("invite")) {
            q.invited = true;
            check(q);
          }
        };
        p.viewer->onMessage = [&, i](const QJsonObject& m) {
          if (m.value(QStringLiteral("t")).toString() != QLatin1String("presence")) return;
          Pair& q = pairs[size_t(i)];
          ++q.presences;
          check(q);
        };
      }
    };
    const int64_t start = nowUs();
    const bool built = clients_.runUntil(
        [&] {
          startPairs();
          return complete == crowd_ || clients_.errors > 0;
        },
        600000);
    std::fprintf(stderr, "relay_work: crowd of %d built in %.1f s\n", crowd_, double(nowUs() - start) / 1e6);
    // Later messages to them (pings aside) would be a fault of the set-up.
    for (Pair& p : pairs) {
      p.host->onMessage = nullptr;
      p.viewer->onMessage = nullptr;
      p.host->onReady = nullptr;
      p.viewer->onReady = nullptr;
    }
    return built && clients_.errors == 0;
  }

  Clients& clients_;
  int crowd_;
  const Identities& ids_;
  int cpuMs_;
  std::unique_ptr<qm::e2e::AgentProcess> relay_;
  int64_t startedUs_ = 0;
  quint16 port_ = 0;
  std::vector<Client*> mine_;
  int pings_ = 0;
  Client* h_ = nullptr;
  Client* w_ = nullptr;
  Client* x_ = nullptr;
  bool gOnline_ = false;
  int64_t lastPingUs_ = 0;
  bool warm_[5] = {};
  const QByteArray allowW_ = ClientMessage(ClientMessage::Allow{{ids_.w.deviceID()}}).encode();
  const QByteArray allowWX_ = ClientMessage(ClientMessage::Allow{{ids_.w.deviceID(), ids_.x.deviceID()}}).encode();
  const QByteArray pairOpen_ = ClientMessage(ClientMessage::PairOpen{lookupNumber(0)}).encode();
  const QByteArray pairClose_ = ClientMessage(ClientMessage::PairClose{}).encode();
};

struct Relay {
  QString label;
  QString program;
};

const char* const kOperations[] = {"allow_unchanged", "allow_one_changed", "pair_open_close", "host_sign_in_leave",
                                   "ping"};
constexpr int kOperationCount = 5;

double median(std::vector<double> v) {
  return qm::bench::percentile(std::move(v), 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("The signaling relay's CPU time per message with K others; see the source's head."));
  parser.addHelpOption();
  const QCommandLineOption relayOption(QStringLiteral("relay"), QStringLiteral("A relay program to measure, as LABEL=PROGRAM; may be repeated."),
                                       QStringLiteral("label=program"));
  const QCommandLineOption crowdsOption(QStringLiteral("crowds"), QStringLiteral("The crowd sizes K, comma-separated."),
                                        QStringLiteral("list"), QStringLiteral("0,100,1000,4000"));
  const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("Rounds over every relay and crowd."),
                                        QStringLiteral("n"), QStringLiteral("3"));
  const QCommandLineOption cpuOption(QStringLiteral("cpu-ms"), QStringLiteral("Relay CPU time to spend on each figure."),
                                     QStringLiteral("ms"), QStringLiteral("1000"));
  parser.addOptions({relayOption, crowdsOption, roundsOption, cpuOption});
  parser.process(app);

  std::vector<Relay> relays;
  for (const QString& given : parser.values(relayOption)) {
    const qsizetype eq = given.indexOf(u'=');
    if (eq <= 0) {
      std::fprintf(stderr, "relay_work: --relay wants LABEL=PROGRAM\n");
      return 2;
    }
    relays.push_back({given.left(eq), given.mid(eq + 1)});
  }
  if (relays.empty()) relays.push_back({QStringLiteral("main"), QStringLiteral(QM_SIGNAL_RELAY_PROGRAM)});
  std::vector<int> crowds;
  for (const QString& k : parser.value(crowdsOption).split(u',')) crowds.push_back(k.toInt());
  const int rounds = std::max(1, parser.value(roundsOption).toInt());
  const int cpuMs = std::max(10, parser.value(cpuOption).toInt());
  const int largest = *std::max_element(crowds.begin(), crowds.end());

  // 2K sockets here for each relay with a crowd, and each relay raises its
  // own limit likewise.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (rlim_t(2 * largest * int(relays.size()) + 64) > files.rlim_cur) {
    std::fprintf(stderr, "relay_work: %d open files are too few for a crowd of %d\n", int(files.rlim_cur), largest);
    return 2;
  }

  Identities ids;
  for (int i = 0; i < largest; ++i) {
    ids.hosts.push_back(DeviceIdentity::generate());
    ids.viewers.push_back(DeviceIdentity::generate());
  }

  // [relay][crowd][operation] -> one value per run.
  std::map<QString, std::map<int, std::map<QString, std::vector<double>>>> cpu, extra, wall;
  std::vector<double> loads;
  std::vector<int> groups;  // each measured beside K=0, in the same minutes
  for (const int k : crowds) {
    if (k != 0) groups.push_back(k);
  }
  if (groups.empty()) groups.push_back(0);
  for (int round = 0; round < rounds; ++round) {
    for (const int k : groups) {
      const double load = loadAverage();
      loads.push_back(load);
      std::fprintf(stderr, "relay_work: round %d, K=0 and K=%d, load %.1f\n", round + 1, k, load);
      struct Measured {
        const Relay* relay;
        int k;
        std::unique_ptr<Run> run;
      };
      Clients clients;  // outlives the runs
      std::vector<Measured> runs;
      for (const Relay& relay : relays) {
        for (const int crowd : k == 0 ? std::vector<int>{0} : std::vector<int>{0, k}) {
          runs.push_back({&relay, crowd, std::make_unique<Run>(clients, relay.program, crowd, ids, cpuMs)});
          if (!runs.back().run->setUp()) {
            std::fprintf(stderr, "relay_work: could not set up %s with K=%d\n", qPrintable(relay.label), crowd);
            return 1;
          }
        }
      }
      // Slices of each run in turn, so that the load of these minutes
      // weighs on them alike.
      for (int op = 0; op < kOperationCount; ++op) {
        const int64_t start = nowUs();
        for (bool more = true; more;) {
          more = false;
          for (Measured& m : runs) {
            if (m.run->done(op)) continue;
            more = true;
            if (!m.run->slice(op) || m.run->errors() > 0 || nowUs() - start > 600'000'000) {
              std::fprintf(stderr, "relay_work: %s failed with %s, K=%d\n", kOperations[op],
                           qPrintable(m.relay->label), m.k);
              return 1;
            }
          }
        }
        for (Measured& m : runs) {
          const Figure& f = m.run->figures[op];
          const double us = f.cpuSeconds * 1e6 / double(f.ops);
          cpu[m.relay->label][m.k][kOperations[op]].push_back(us);
          wall[m.relay->label][m.k][kOperations[op]].push_back(f.wallSeconds * 1e6 / double(f.ops));
          std::fprintf(stderr, "relay_work:   %s, %s, K=%d: %lld ops, relay CPU %.2f s, %.2f us each\n",
                       kOperations[op], qPrintable(m.relay->label), m.k, static_cast<long long>(f.ops),
                       f.cpuSeconds, us);
        }
        for (Measured& m : runs) {
          if (m.k == 0) continue;
          const Figure& f = m.run->figures[op];
          for (Measured& base : runs) {
            if (base.k != 0 || base.relay != m.relay) continue;
            const Figure& b = base.run->figures[op];
            extra[m.relay->label][m.k][kOperations[op]].push_back(f.cpuSeconds * 1e6 / double(f.ops) -
                                                                  b.cpuSeconds * 1e6 / double(b.ops));
          }
        }
      }
      loads.push_back(loadAverage());
      std::fprintf(stderr, "relay_work: load %.1f\n", loads.back());
    }
  }

  for (const char* op : kOperations) {
    for (const Relay& relay : relays) {
      for (const int k : crowds) {
        std::printf("%s_cpu_us.%s.k%d %.2f\n", op, qPrintable(relay.label), k, median(cpu[relay.label][k][op]));
        if (k != 0)
          std::printf("%s_extra_us.%s.k%d %.2f\n", op, qPrintable(relay.label), k,
                      median(extra[relay.label][k][op]));
        std::printf("%s_wall_us.%s.k%d %.1f\n", op, qPrintable(relay.label), k, median(wall[relay.label][k][op]));
      }
    }
  }
  std::printf("load_average_min %.1f\nload_average_max %.1f\n", *std::min_element(loads.begin(), loads.end()),
              *std::max_element(loads.begin(), loads.end()));
  return 0;
}
