#include "SignalRelay.h"

#include "HttpRefusal.h"
#include "core/Base64.h"
#include "core/ClientMessage.h"
#include "core/Crypto.h"
#include "core/Json.h"
#include "core/PairingCode.h"
#include "core/ServerMessage.h"
#include "core/Statements.h"
#include "core/TextClip.h"
#include "core/Wire.h"

#include <QJsonObject>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <vector>

namespace qm {

namespace {

constexpr quint16 kPolicyViolation = 1008;
// The socket's frame reader needs a whole frame in its buffer, so a slice
// holds the largest frame.
constexpr qint64 kReadSlice = kMaxSignalingMessageBytes + 1024;
constexpr quint16 kGoingAway = 1001;

// A lookup is the first four characters of a pairing code.
bool isLookup(const QString& text) {
  static const QString alphabet = QString::fromLatin1(PairingCode::kAlphabet);
  if (text.size() != PairingCode::kLookupLength) return false;
  for (QChar c : text) {
    if (!alphabet.contains(c)) return false;
  }
  return true;
}

// What connections that have not signed in are counted by: the address, or
// for IPv6 the /64 network, which one client commonly holds whole.
QString addressKey(const QHostAddress& address) {
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);
  if (isV4) return QHostAddress(v4).toString();
  Q_IPV6ADDR v6 = address.toIPv6Address();
  std::fill(std::begin(v6.c) + 8, std::end(v6.c), quint8(0));
  return QHostAddress(v6).toString() + QStringLiteral("/64");
}

QString endpointKey(const QHostAddress& address, quint16 port) {
  return address.toString() + u'|' + QString::number(port);
}

QString secondsText(Duration d) {
  return QString::number(toSeconds(d), 'g', 3);
}

}  // namespace

struct SignalRelay::Peer : QObject {
  QString address;   // what it is counted by among strangers
  QString endpoint;  // while the upgrade is under way
  QPointer<QTcpSocket> tcp;
  bool handedOver = false;  // to the WebSocket server, which then owns `tcp`
  QWebSocket* socket = nullptr;
  bool stranger = true;  // counted among the connections not signed in
  Timer deadline;        // to sign in
  Timer linger;          // to answer our close
  bool heard = true;     // a sign of life since the last ping round
  int silentRounds = 0;
  QString nonce;
  bool signedIn = false;
  // Replaced, refused or gone: nothing it sends is acted on, nothing is sent to it.
  bool retired = false;
  bool dropping = false;
  Role role = Role::Viewer;
  QString id, pub, name, platform;
  // Viewer: the hosts it watches and the online state last reported for each.
  QStringList watched;
  QHash<QString, bool> shownOnline;
  // Viewer: its pairing request waiting for the host, and its current invitation.
  QString pendingRequest;
  QString invitation;
};

SignalRelay::Limits SignalRelay::Limits::forOpenFiles(qint64 openFiles) {
  // The program's own files: standard streams, the listening socket, event
  // and signal descriptors, what the TLS library opens.
  constexpr qint64 kOwnFiles = 64;
  Limits limits;
  limits.connections = int(std::clamp<qint64>(openFiles - kOwnFiles, 16, limits.connections));
  limits.refusing = std::max(1, std::min(limits.refusing, limits.connections / 8));
  limits.strangers = std::max(1, std::min(limits.strangers, (limits.connections - limits.refusing) / 4));
  limits.strangersPerAddress = std::min(limits.strangersPerAddress, limits.strangers);
  return limits;
}

SignalRelay::SignalRelay(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      limits_(options_.limits),
      clock_(options_.clock ? *options_.clock : Clock::system()),
      scheduler_(options_.scheduler ? *options_.scheduler : Scheduler::system()),
      listener_(new RelayListener(scheduler_, this)),
      server_(
          new QWebSocketServer(QStringLiteral("quillomere-signal"), QWebSocketServer::NonSecureMode, this)),
      refusals_(QStringLiteral("connections refused"), 2 * limits_.signInDeadline, clock_, scheduler_,
                [this](const QString& line) { log(line); }),
      closings_(QStringLiteral("connections closed"), 2 * limits_.signInDeadline, clock_, scheduler_,
                [this](const QString& line) { log(line); }),
      hostRecords_(limits_.offlineHosts, limits_.offlineAllowed),
      pairAttempts_(kPairWindow, options_.pairRequestsPerWindow, limits_.pairAttempts) {
  // The sign-in deadline covers the upgrade too.
  server_->setHandshakeTimeout(-1);
  listener_->onIncoming = [this](int descriptor, const QHostAddress& from) { incoming(descriptor, from); };
  listener_->onError = [this](const QString& error) {
    refusals_.note([&] { return QStringLiteral("cannot accept: ") + error; });
  };
  connect(server_, &QWebSocketServer::newConnection, this, &SignalRelay::upgraded);
  pingTimer_ = scheduler_.every(limits_.pingInterval, limits_.pingInterval, [this] { pingSilent(); });
}

SignalRelay::~SignalRelay() {
  listener_->close();
  server_->disconnect(this);
  for (HttpRefusal* refusal : std::as_const(refusing_)) delete refusal;
  refusing_.clear();
  // The peers go first, and with them every handler of their sockets.
  QList<QWebSocket*> sockets;
  for (Peer* peer : std::as_const(peers_)) {
    if (peer->socket) sockets.append(peer->socket);
    delete peer;
  }
  peers_.clear();
  for (QWebSocket* socket : std::as_const(sockets)) {
    if (socket->state() == QAbstractSocket::ConnectedState) {
      socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("service stopping"));
      socket->flush();
    }
    delete socket;
  }
}

bool SignalRelay::listen(const QHostAddress& address, quint16 port, QString* error) {
  if (!address.isLoopback() && !options_.tls) {
    if (error)
      *error = QStringLiteral("%1 is not a loopback address, and there is no TLS").arg(address.toString());
    return false;
  }
  return listener_->listen(address, port, error);
}

QUrl SignalRelay::url() const {
  QUrl url;
  url.setScheme(options_.tls ? QStringLiteral("wss") : QStringLiteral("ws"));
  url.setHost(listener_->address().toString());
  url.setPort(listener_->port());
  url.setPath(QStringLiteral("/v1/ws"));
  return url;
}

quint16 SignalRelay::port() const {
  return listener_->port();
}

void SignalRelay::close() {
  listener_->close();
  for (HttpRefusal* refusal : refusing_.values()) refusal->abort();
  const QList<Peer*> all = peers_.values();
  for (Peer* peer : all) peer->retired = true;
  for (Peer* peer : all) closePeer(peer, kGoingAway, QStringLiteral("service stopping"));
}

int SignalRelay::connectionCount() const {
  return int(peers_.size());
}

int SignalRelay::signedInCount() const {
  return int(hosts_.size() + viewers_.size());
}

bool SignalRelay::knowsLookup(const QString& lookup) const {
  return lookups_.contains(lookup);
}

bool SignalRelay::awaitsPong(DeviceIdentity::Role role, const QString& id) const {
  const Peer* peer = online(role == DeviceIdentity::Role::Host ? Role::Host : Role::Viewer, id);
  return peer && peer->silentRounds > 0 && !peer->heard;
}

// --- connections

void SignalRelay::incoming(int descriptor, const QHostAddress& from) {
  // Decided on the bare descriptor: under a flood most connections are
  // closed again at once, and cost no more than that.
  const QString address = addressKey(from);
  const auto reason = refusal(address);
  if (reason) {
    refusals_.note([&] {
      return QStringLiteral("%1 (%2 open, %3 not signed in, %4 of them from %5)")
          .arg(*reason)
          .arg(peers_.size())
          .arg(strangers_)
          .arg(strangersFrom_.value(address))
          .arg(address);
    });
    if (int(refusing_.size()) >= limits_.refusing) {
      ::close(descriptor);
      return;
    }
  }
  QTcpSocket* socket = options_.tls ? new QSslSocket(this) : new QTcpSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    ::close(descriptor);
    delete socket;
    return;
  }
  if (reason) {
    refuse(socket, *reason);
    return;
  }

  auto* peer = new Peer;
  peer->address = address;
  peer->endpoint = endpointKey(socket->peerAddress(), socket->peerPort());
  peer->tcp = socket;
  peers_.insert(peer);
  upgrading_.insert(peer->endpoint, peer);
  ++strangers_;
  ++strangersFrom_[address];
  peer->deadline = scheduler_.after(limits_.signInDeadline, [this, peer] { expire(peer); });
  connect(socket, &QAbstractSocket::stateChanged, peer, [this, peer](QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::UnconnectedState) gone(peer);
  });
  if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
    ssl->setSslConfiguration(*options_.tls);
    connect(ssl, &QSslSocket::encrypted, peer, [this, peer, ssl] {
      peer->handedOver = true;
      server_->handleConnection(ssl);
    });
    ssl->startServerEncryption();
  } else {
    peer->handedOver = true;
    server_->handleConnection(socket);
  }
}

std::optional<QString> SignalRelay::refusal(const QString& address) const {
  if (int(peers_.size()) >= limits_.connections - limits_.refusing)
    return QStringLiteral("Too many connections.");
  if (strangers_ >= limits_.strangers) return QStringLiteral("Too many connections have not signed in.");
  if (strangersFrom_.value(address) >= limits_.strangersPerAddress)
    return QStringLiteral("Too many connections from this address have not signed in.");
  return std::nullopt;
}

void SignalRelay::refuse(QTcpSocket* socket, const QString& reason) {
  auto* refusal = new HttpRefusal(
      socket, reason, options_.tls, scheduler_, kCloseGrace,
      [this](HttpRefusal* done) {
        refusing_.remove(done);
        done->deleteLater();
      },
      this);
  refusing_.insert(refusal);
}

void SignalRelay::upgraded() {
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    Peer* peer = upgrading_.take(endpointKey(socket->peerAddress(), socket->peerPort()));
    if (!peer) {  // already gone
      socket->abort();
      socket->deleteLater();
      continue;
    }
    peer->endpoint.clear();
    peer->socket = socket;
    socket->setMaxAllowedIncomingMessageSize(quint64(kMaxSignalingMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(kMaxSignalingMessageBytes));
    // What is read from one client at a time: a burst of many messages is
    // handled a slice at a time, with the other connections served in
    // between, and what a client sends faster than it is handled waits in
    // the kernel instead of in our memory.
    socket->setReadBufferSize(kReadSlice);
    connect(socket, &QWebSocket::textMessageReceived, peer,
            [this, peer](const QString& text) { receive(peer, text.toUtf8()); });
    connect(socket, &QWebSocket::binaryMessageReceived, peer,
            [this, peer](const QByteArray& bytes) { receive(peer, bytes); });
    connect(socket, &QWebSocket::pong, peer, [peer] { peer->heard = true; });

    if (socket->requestUrl().path() != QLatin1String("/v1/ws")) {
      closePeer(peer, kPolicyViolation, QStringLiteral("unknown path"));
      continue;
    }
    const auto nonce = crypto::randomBytes(32);
    if (!nonce) {  // nothing to sign in with safely
      closePeer(peer, QWebSocketProtocol::CloseCodeAbnormalDisconnection, QStringLiteral("no randomness"));
      continue;
    }
    peer->nonce = base64::encode(*nonce);
    send(peer, ServerMessage(ServerMessage::Hello{peer->nonce}));
  }
}

void SignalRelay::leaveStrangers(Peer* peer) {
  peer->deadline.reset();
  if (!std::exchange(peer->stranger, false)) return;
  --strangers_;
  const auto from = strangersFrom_.find(peer->address);
  if (--*from == 0) strangersFrom_.erase(from);
}

void SignalRelay::expire(Peer* peer) {
  closings_.note([&] {
    return QStringLiteral("not signed in within %1 s, from %2")
        .arg(secondsText(limits_.signInDeadline), peer->address);
  });
  if (peer->socket && !peer->retired) {
    closePeer(peer, kPolicyViolation, QStringLiteral("sign-in took too long"));
  } else if (peer->socket) {
    peer->socket->abort();
  } else if (peer->tcp) {
    peer->tcp->abort();
  }
}

void SignalRelay::pingSilent() {
  // A device pings every 20 seconds, but a pong goes out without a word to
  // us: so it is asked here, and a connection that answers nothing for
  // kSilentPings rounds is taken for gone (a lid shut, a cable pulled).
  std::vector<QPointer<Peer>> silent;
  for (Peer* peer : std::as_const(peers_)) {
    if (!peer->signedIn || peer->retired || !peer->socket) continue;
    if (std::exchange(peer->heard, false)) {
      peer->silentRounds = 0;
      continue;
    }
    if (++peer->silentRounds >= kSilentPings) {
      silent.emplace_back(peer);
    } else {
      peer->socket->ping();
    }
  }
  for (const QPointer<Peer>& peer : silent) {
    if (!peer || !peer->socket) continue;
    closings_.note([&] {
      return QStringLiteral("no sign of life for %1 s from a signed-in %2 at %3")
          .arg(secondsText(limits_.pingInterval * kSilentPings),
               peer->role == Role::Host ? QStringLiteral("host") : QStringLiteral("viewer"), peer->address);
    });
    peer->socket->abort();
  }
}

void SignalRelay::closePeer(Peer* peer, quint16 code, const QString& reason) {
  peer->retired = true;
  if (!peer->socket) {
    dropLater(peer);
    return;
  }
  peer->socket->close(QWebSocketProtocol::CloseCode(code), reason);
  QPointer<QWebSocket> socket = peer->socket;
  peer->linger = scheduler_.after(kCloseGrace, [socket] {
    if (socket) socket->abort();
  });
}

void SignalRelay::dropLater(Peer* peer) {
  peer->retired = true;
  if (std::exchange(peer->dropping, true)) return;
  QMetaObject::invokeMethod(
      peer,
      [peer] {
        if (peer->socket) {
          peer->socket->abort();
        } else if (peer->tcp) {
          peer->tcp->abort();
        }
      },
      Qt::QueuedConnection);
}

void SignalRelay::gone(Peer* peer) {
  if (!peers_.remove(peer)) return;
  if (!peer->endpoint.isEmpty() && upgrading_.value(peer->endpoint) == peer)
    upgrading_.remove(peer->endpoint);
  leaveStrangers(peer);
  peer->linger.reset();
  retire(peer);
  if (peer->socket) {
    peer->socket->deleteLater();
  } else if (peer->tcp && !peer->handedOver) {
    peer->tcp->deleteLater();
  }
  peer->deleteLater();
}

// --- messages

void SignalRelay::receive(Peer* peer, const QByteArray& bytes) {
  peer->heard = true;
  if (peer->retired) return;
  const auto message = ClientMessage::decode(bytes);
  if (!message) return;
  if (!peer->signedIn) {
    signIn(peer, *message);
  } else {
    route(peer, *message);
  }
}

void SignalRelay::signIn(Peer* peer, const ClientMessage& message) {
  const auto* auth = message.as<ClientMessage::Auth>();
  if (!auth) {
    sendError(peer, QStringLiteral("not-signed-in"), message.type());
    return;
  }
  const auto role = DeviceIdentity::roleFromText(auth->role);
  const auto key = base64::decode(auth->publicKey);
  // A key of small order would let anyone sign in as its device id.
  const bool valid =
      role && key && crypto::ed25519PublicKeyIsSound(*key) &&
      verifyStatement(authStatement(peer->nonce, auth->role), auth->signature, auth->publicKey);
  if (!valid) {
    sendError(peer, QStringLiteral("auth-failed"));
    closePeer(peer, kPolicyViolation, QStringLiteral("auth failed"));
    return;
  }

  peer->role = *role == DeviceIdentity::Role::Host ? Role::Host : Role::Viewer;
  peer->id = DeviceIdentity::deviceID(*key);
  peer->pub = auth->publicKey;
  peer->name = clipToUTF16(auth->name, kDeviceNameLimit);
  peer->platform = clipToUTF16(auth->platform, kDeviceNameLimit);
  peer->nonce.clear();
  peer->signedIn = true;
  leaveStrangers(peer);

  auto& registry = peer->role == Role::Host ? hosts_ : viewers_;
  Peer* older = registry.value(peer->id);
  registry.insert(peer->id, peer);
  if (older) {
    retire(older);
    closePeer(older, kReplacedCloseCode, QStringLiteral("replaced by a newer connection"));
  }
  send(peer, ServerMessage(ServerMessage::Ready{peer->id}));
  if (peer->role == Role::Host) {
    hostRecords_.online(peer->id);
    refreshPresence(peer->id);
  }
}

void SignalRelay::route(Peer* peer, const ClientMessage& message) {
  if (message.as<ClientMessage::Auth>()) return;  // signed in already
  if (message.as<ClientMessage::Signal>() || message.as<ClientMessage::Bye>() ||
      message.as<ClientMessage::Accept>() || message.as<ClientMessage::Reject>()) {
    routeSessionTraffic(peer, message);
  } else if (peer->role == Role::Host) {
    routeHost(peer, message);
  } else {
    routeViewer(peer, message);
  }
}

void SignalRelay::routeHost(Peer* host, const ClientMessage& message) {
  const QString type = message.type();
  if (const auto* m = message.as<ClientMessage::Allow>()) {
    hostRecords_.setAllowed(host->id, QSet<QString>(m->viewers.begin(), m->viewers.end()));
    refreshPresence(host->id);
  } else if (const auto* m = message.as<ClientMessage::PairOpen>()) {
    if (!isLookup(m->lookup)) {
      sendError(host, QStringLiteral("bad-request"), QStringLiteral("pair-open"));
      return;
    }
    const QString holder = lookups_.value(m->lookup);
    if (!holder.isEmpty() && holder != host->id) {
      sendError(host, QStringLiteral("lookup-taken"));
      return;
    }
    // A host holds one code at a time; a new one replaces the old.
    forgetLookup(host->id);
    lookups_.insert(m->lookup, host->id);
    send(host, ServerMessage(ServerMessage::PairOpened{m->lookup}));
  } else if (message.as<ClientMessage::PairClose>()) {
    forgetLookup(host->id);
    dropRequestsTo(host);
  } else if (message.as<ClientMessage::PairAccept>() || message.as<ClientMessage::PairReject>()) {
    const auto* accept = message.as<ClientMessage::PairAccept>();
    const QString requestId = accept ? accept->request : message.as<ClientMessage::PairReject>()->request;
    const auto it = requests_.constFind(requestId);
    if (it == requests_.cend() || it->host != host) return;
    // The request is answered, and so ends, only with an answer that goes through.
    const auto out = fitting(
        accept ? ServerMessage(ServerMessage::PairAccepted{host->id, host->pub, host->name, accept->proof})
               : ServerMessage(ServerMessage::PairRejected{host->id}),
        host, type);
    if (!out) return;
    Peer* viewer = it->viewer;
    requests_.erase(it);
    viewer->pendingRequest.clear();
    write(viewer, *out);
  } else if (const auto* m = message.as<ClientMessage::InviteCode>()) {
    const auto it = invitations_.constFind(m->invite);
    if (it == invitations_.cend() || it->host != host) return;
    deliver(it->inviter,
            ServerMessage(ServerMessage::InviteCode{m->invite, host->id, m->ephemeral, m->box, m->expires,
                                                    m->signature}),
            host, type);
  } else if (const auto* m = message.as<ClientMessage::InviteAsk>()) {
    const auto it = invitations_.constFind(m->invite);
    if (it == invitations_.cend() || it->host != host) return;
    deliver(it->inviter,
            ServerMessage(ServerMessage::InviteAsk{m->invite, host->id, m->deviceID, m->name, m->platform,
                                                   m->signature}),
            host, type);
  } else if (const auto* m = message.as<ClientMessage::InviteEnd>()) {
    if (!m->invite) return;
    const auto it = invitations_.constFind(*m->invite);
    if (it == invitations_.cend() || it->host != host) return;
    const auto out = fitting(
        ServerMessage(ServerMessage::InviteEnd{*m->invite, m->reason.value_or(QStringLiteral("ended"))}),
        host, type);
    if (!out) return;
    Peer* inviter = it->inviter;
    invitations_.erase(it);
    inviter->invitation.clear();
    write(inviter, *out);
  }
}

void SignalRelay::routeViewer(Peer* viewer, const ClientMessage& message) {
  const QString type = message.type();
  if (const auto* m = message.as<ClientMessage::Watch>()) {
    watch(viewer, m->hosts);
  } else if (const auto* m = message.as<ClientMessage::PairRequest>()) {
    pairRequest(viewer, m->lookup, m->proof);
  } else if (const auto* m = message.as<ClientMessage::Connect>()) {
    if (m->session.isEmpty()) return;
    // A session id names one request. A second "connect" under a live id,
    // even from the same viewer, would reset or end a session that is
    // already running (and lose the routing of its later "bye").
    if (sessions_.contains(m->session)) {
      sendError(viewer, QStringLiteral("session-taken"), QStringLiteral("connect"));
      return;
    }
    Peer* host = online(Role::Host, m->host);
    if (!host || !allows(host->id, viewer->id)) {
      deliver(viewer, ServerMessage(ServerMessage::Offline{m->session}), viewer, type);
      return;
    }
    const auto out = fitting(ServerMessage(ServerMessage::Connect{m->session, viewer->id, viewer->pub,
                                                                  viewer->name, m->timestamp, m->signature}),
                             viewer, type);
    if (!out) return;
    addSession(m->session, Session{viewer->id, host->id, false});
    write(host, *out);
  } else if (const auto* m = message.as<ClientMessage::Invite>()) {
    Peer* host = online(Role::Host, m->host);
    const QString id = newId();
    std::optional<QByteArray> out;
    if (host && allows(host->id, viewer->id)) {
      out = fitting(ServerMessage(ServerMessage::Invite{id, viewer->id, viewer->pub, viewer->name,
                                                        m->ephemeral, m->timestamp, m->signature}),
                    viewer, type);
      if (!out) return;
    }
    // One current invitation per inviter: a new one replaces the old.
    if (!viewer->invitation.isEmpty()) invitations_.remove(std::exchange(viewer->invitation, QString()));
    if (!out) {
      deliver(viewer, ServerMessage(ServerMessage::InviteFailed{m->host, QStringLiteral("offline")}), viewer,
              type);
      return;
    }
    invitations_.insert(id, Invitation{viewer, host});
    viewer->invitation = id;
    write(host, *out);
  } else if (const auto* m = message.as<ClientMessage::InviteAnswer>()) {
    const auto it = invitations_.constFind(m->invite);
    if (it == invitations_.cend() || it->inviter != viewer) return;
    deliver(it->host,
            ServerMessage(ServerMessage::InviteAnswer{m->invite, m->deviceID, m->allow, m->signature}),
            viewer, type);
  } else if (message.as<ClientMessage::InviteEnd>()) {
    // The inviter names no invitation: it ends its current one.
    endInvitationOf(viewer);
  }
}

void SignalRelay::routeSessionTraffic(Peer* peer, const ClientMessage& message) {
  const QString type = message.type();
  const bool isHost = peer->role == Role::Host;
  if (const auto* m = message.as<ClientMessage::Accept>()) {
    const auto it = sessions_.find(m->session);
    if (!isHost || it == sessions_.end() || it->hostId != peer->id) return;
    Peer* viewer = online(Role::Viewer, it->viewerId);
    if (!viewer) {  // the host's own timeout ends the session
      removeSession(m->session);
      return;
    }
    const auto accepted = fitting(
        ServerMessage(ServerMessage::Accepted{m->session, peer->id, options_.iceServers}), peer, type);
    const auto ice =
        fitting(ServerMessage(ServerMessage::SessionIce{m->session, options_.iceServers}), peer, type);
    if (!accepted || !ice) return;
    it->accepted = true;
    write(viewer, *accepted);
    write(peer, *ice);
    return;
  }
  if (const auto* m = message.as<ClientMessage::Reject>()) {
    const auto it = sessions_.constFind(m->session);
    if (!isHost || it == sessions_.cend() || it->hostId != peer->id) return;
    const auto out = fitting(ServerMessage(ServerMessage::Rejected{m->session, m->reason}), peer, type);
    if (!out) return;
    write(online(Role::Viewer, it->viewerId), *out);
    removeSession(m->session);
    return;
  }

  const QString& sessionId = message.as<ClientMessage::Signal>()
                                 ? message.as<ClientMessage::Signal>()->session
                                 : message.as<ClientMessage::Bye>()->session;
  const auto it = sessions_.constFind(sessionId);
  if (it == sessions_.cend()) return;
  if (isHost ? it->hostId != peer->id : it->viewerId != peer->id) return;
  Peer* other = isHost ? online(Role::Viewer, it->viewerId) : online(Role::Host, it->hostId);

  if (const auto* m = message.as<ClientMessage::Signal>()) {
    if (!it->accepted || !other) return;
    deliver(other, ServerMessage(ServerMessage::Signal{m->session, m->payload, m->signature}), peer, type);
  } else {
    if (other) send(other, ServerMessage(ServerMessage::Bye{sessionId}));
    removeSession(QString(sessionId));
  }
}

void SignalRelay::watch(Peer* viewer, const QStringList& hosts) {
  if (hosts.size() > limits_.watchedHosts) {
    sendError(viewer, QStringLiteral("bad-request"), QStringLiteral("watch"));
    return;
  }
  QStringList watched;
  QSet<QString> seen;
  seen.reserve(hosts.size());
  for (const QString& id : hosts) {
    if (!seen.contains(id)) {
      seen.insert(id);
      watched.append(id);
    }
  }
  // Every answer is made first: a list with an id too long to answer changes nothing.
  QList<QByteArray> answers;
  answers.reserve(watched.size());
  for (const QString& id : std::as_const(watched)) {
    const auto out = fitting(presence(viewer, id), viewer, QStringLiteral("watch"));
    if (!out) return;
    answers.append(*out);
  }
  unwatch(viewer);
  viewer->watched = std::move(watched);
  for (qsizetype i = 0; i < viewer->watched.size(); ++i) {
    const QString& id = viewer->watched[i];
    watchers_[id].insert(viewer);
    viewer->shownOnline.insert(id, allows(id, viewer->id) && isOnline(Role::Host, id));
    write(viewer, answers[i]);
  }
}

void SignalRelay::unwatch(Peer* viewer) {
  for (const QString& id : std::as_const(viewer->watched)) {
    const auto it = watchers_.find(id);
    if (it == watchers_.end()) continue;
    it->remove(viewer);
    if (it->isEmpty()) watchers_.erase(it);
  }
  viewer->watched.clear();
  viewer->shownOnline.clear();
}

void SignalRelay::pairRequest(Peer* viewer, const QString& lookup, const QString& proof) {
  if (!isLookup(lookup)) {
    sendError(viewer, QStringLiteral("unknown-code"));
    return;
  }
  if (!pairAttempts_.admit(lookup, clock_.monotonic())) {
    sendError(viewer, QStringLiteral("rate-limited"), QStringLiteral("pair"));
    return;
  }
  Peer* host = online(Role::Host, lookups_.value(lookup));
  if (!host) {
    sendError(viewer, QStringLiteral("unknown-code"));
    return;
  }
  const QString id = newId();
  const auto out = fitting(ServerMessage(ServerMessage::PairRequest{id, viewer->id, viewer->pub, viewer->name,
                                                                    viewer->platform, proof}),
                           viewer, QStringLiteral("pair-request"));
  if (!out) return;
  // A new request from the same viewer means it gave up on the previous one.
  cancelRequestOf(viewer);
  requests_.insert(id, PairRequest{viewer, host});
  viewer->pendingRequest = id;
  write(host, *out);
}

void SignalRelay::retire(Peer* peer) {
  peer->retired = true;
  if (!peer->signedIn) return;
  peer->signedIn = false;

  if (peer->role == Role::Viewer) {
    unwatch(peer);
    cancelRequestOf(peer);
    endInvitationOf(peer);
    if (viewers_.value(peer->id) == peer) {
      viewers_.remove(peer->id);
      forgetDeadSessions(peer->id);
    }
    return;
  }

  dropRequestsTo(peer);
  for (auto it = invitations_.begin(); it != invitations_.end();) {
    if (it->host == peer) {
      it->inviter->invitation.clear();
      send(it->inviter, ServerMessage(ServerMessage::InviteEnd{it.key(), QStringLiteral("ended")}));
      it = invitations_.erase(it);
    } else {
      ++it;
    }
  }
  if (hosts_.value(peer->id) == peer) {
    hosts_.remove(peer->id);
    hostRecords_.offline(peer->id, clock_.wallMs());
    forgetLookup(peer->id);
    refreshPresence(peer->id);
    forgetDeadSessions(peer->id);
  }
}

void SignalRelay::cancelRequestOf(Peer* viewer) {
  if (viewer->pendingRequest.isEmpty()) return;
  const QString id = std::exchange(viewer->pendingRequest, QString());
  const PairRequest request = requests_.take(id);
  if (request.host) send(request.host, ServerMessage(ServerMessage::PairCancel{id}));
}

void SignalRelay::endInvitationOf(Peer* viewer) {
  if (viewer->invitation.isEmpty()) return;
  const QString id = std::exchange(viewer->invitation, QString());
  const Invitation invitation = invitations_.take(id);
  if (invitation.host)
    send(invitation.host, ServerMessage(ServerMessage::InviteEnd{id, QStringLiteral("ended")}));
}

void SignalRelay::forgetLookup(const QString& hostId) {
  lookups_.removeIf([&](decltype(lookups_)::iterator it) { return it.value() == hostId; });
}

void SignalRelay::dropRequestsTo(Peer* host) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->host == host) {
      it->viewer->pendingRequest.clear();
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
}

SignalRelay::Peer* SignalRelay::online(Role role, const QString& id) const {
  if (id.isEmpty()) return nullptr;
  return (role == Role::Host ? hosts_ : viewers_).value(id);
}

bool SignalRelay::isOnline(Role role, const QString& id) const {
  return online(role, id) != nullptr;
}

bool SignalRelay::allows(const QString& hostId, const QString& viewerId) const {
  return hostRecords_.allows(hostId, viewerId);
}

ServerMessage SignalRelay::presence(Peer* viewer, const QString& hostId) const {
  // Viewers the host does not allow learn nothing: to them it is offline.
  const bool allowed = allows(hostId, viewer->id);
  const bool isUp = allowed && isOnline(Role::Host, hostId);
  std::optional<double> lastSeen;
  if (allowed && !isUp) {
    if (const auto seen = hostRecords_.lastSeenMs(hostId)) lastSeen = double(*seen);
  }
  return ServerMessage(ServerMessage::Presence{hostId, isUp, lastSeen});
}

void SignalRelay::refreshPresence(const QString& hostId) {
  const auto watching = watchers_.constFind(hostId);
  if (watching == watchers_.cend()) return;
  const bool up = isOnline(Role::Host, hostId);
  for (Peer* viewer : *watching) {
    const bool visible = up && allows(hostId, viewer->id);
    const auto shown = viewer->shownOnline.constFind(hostId);
    if (shown != viewer->shownOnline.cend() && *shown == visible) continue;
    viewer->shownOnline.insert(hostId, visible);
    send(viewer, presence(viewer, hostId));
  }
}

void SignalRelay::addSession(const QString& id, Session session) {
  if (sessions_.contains(id)) removeSession(id);
  QStringList& mine = sessionsOfViewer_[session.viewerId];
  sessions_.insert(id, std::move(session));
  mine.append(id);
  // Sessions end with "bye"; these bound the ones that never get one.
  while (mine.size() > kMaxSessionsPerViewer) sessions_.remove(mine.takeFirst());
}

void SignalRelay::removeSession(const QString& id) {
  const auto it = sessions_.constFind(id);
  if (it == sessions_.cend()) return;
  const QString viewerId = it->viewerId;
  sessions_.erase(it);
  auto mine = sessionsOfViewer_.find(viewerId);
  if (mine == sessionsOfViewer_.end()) return;
  mine->removeAll(id);
  if (mine->isEmpty()) sessionsOfViewer_.erase(mine);
}

void SignalRelay::forgetDeadSessions(const QString& id) {
  // A session outlives a signaling blip of either side (the media runs on
  // without the relay) but not the loss of both.
  QStringList dead;
  for (auto it = sessions_.cbegin(); it != sessions_.cend(); ++it) {
    if ((it->viewerId == id || it->hostId == id) && !isOnline(Role::Viewer, it->viewerId) &&
        !isOnline(Role::Host, it->hostId)) {
      dead.append(it.key());
    }
  }
  for (const QString& session : dead) removeSession(session);
}

// --- writing

std::optional<QByteArray> SignalRelay::fitting(const ServerMessage& message, Peer* cause,
                                               const QString& about) {
  QByteArray text = message.encode();
  // A device closes its connection on a message over its limit.
  if (text.size() <= kMaxSignalingMessageBytes) return text;
  sendError(cause, QStringLiteral("bad-request"), about);
  return std::nullopt;
}

void SignalRelay::deliver(Peer* to, const ServerMessage& message, Peer* cause, const QString& about) {
  if (!to || to->retired) return;
  if (const auto out = fitting(message, cause, about)) write(to, *out);
}

void SignalRelay::send(Peer* peer, const ServerMessage& message) {
  const QByteArray text = message.encode();
  if (text.size() <= kMaxSignalingMessageBytes) write(peer, text);
}

void SignalRelay::sendError(Peer* peer, const QString& code, const QString& about) {
  QJsonObject object{{QStringLiteral("t"), QStringLiteral("error")}, {QStringLiteral("code"), code}};
  if (!about.isEmpty()) object.insert(QStringLiteral("about"), about);
  write(peer, json::compact(object));
}

void SignalRelay::write(Peer* peer, const QByteArray& text) {
  if (!peer || peer->retired || !peer->socket) return;
  peer->socket->sendTextMessage(QString::fromUtf8(text));
  if (peer->socket->bytesToWrite() > limits_.queuedBytes) {
    closings_.note([&] {
      return QStringLiteral("more than %1 bytes waiting to be written to a connection from %2")
          .arg(limits_.queuedBytes)
          .arg(peer->address);
    });
    dropLater(peer);
  }
}

void SignalRelay::log(const QString& line) const {
  if (options_.log) options_.log(line);
}

QString SignalRelay::newId() {
  if (const auto bytes = crypto::randomBytes(16)) return QString::fromLatin1(bytes->toHex());
  return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace qm
