#include "SignalRelay.h"

#include "core/Base64.h"
#include "core/ClientMessage.h"
#include "core/Crypto.h"
#include "core/DeviceIdentity.h"
#include "core/Json.h"
#include "core/PairingCode.h"
#include "core/ServerMessage.h"
#include "core/Statements.h"
#include "core/TextClip.h"
#include "core/Wire.h"

#include <QJsonObject>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

namespace qm {

namespace {

constexpr quint16 kPolicyViolation = 1008;
constexpr quint16 kGoingAway = 1001;
constexpr qsizetype kMaxTrackedLookups = 4096;

// A lookup is the first four characters of a pairing code.
bool isLookup(const QString& text) {
  static const QString alphabet = QString::fromLatin1(PairingCode::kAlphabet);
  if (text.size() != PairingCode::kLookupLength) return false;
  for (QChar c : text) {
    if (!alphabet.contains(c)) return false;
  }
  return true;
}

}  // namespace

struct SignalRelay::Peer {
  QWebSocket* socket = nullptr;
  QString nonce;
  bool signedIn = false;
  // Replaced, refused or gone: nothing it sends is acted on, nothing is sent to it.
  bool retired = false;
  Role role = Role::Viewer;
  QString id, pub, name, platform;
  // Viewer: the hosts it watches and the online state last reported for each.
  QStringList watched;
  QHash<QString, bool> shownOnline;
  // Viewer: its pairing request waiting for the host, and its current invitation.
  QString pendingRequest;
  QString invitation;
};

SignalRelay::SignalRelay(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::system()),
      server_(new QWebSocketServer(QStringLiteral("quillomere-signal"),
                                   options_.tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode,
                                   this)) {
  if (options_.tls) server_->setSslConfiguration(*options_.tls);
  connect(server_, &QWebSocketServer::newConnection, this, &SignalRelay::accept);
}

SignalRelay::~SignalRelay() {
  server_->close();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    QWebSocket* socket = it.key();
    socket->disconnect(this);
    if (socket->state() == QAbstractSocket::ConnectedState) {
      socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("service stopping"));
      socket->flush();
    }
    delete it.value();
    delete socket;
  }
}

bool SignalRelay::listen(const QHostAddress& address, quint16 port, QString* error) {
  if (!address.isLoopback() && !options_.tls) {
    if (error) *error = QStringLiteral("%1 is not a loopback address, and there is no TLS").arg(address.toString());
    return false;
  }
  if (!server_->listen(address, port)) {
    if (error) *error = server_->errorString();
    return false;
  }
  return true;
}

QUrl SignalRelay::url() const {
  QUrl url;
  url.setScheme(options_.tls ? QStringLiteral("wss") : QStringLiteral("ws"));
  url.setHost(server_->serverAddress().toString());
  url.setPort(server_->serverPort());
  url.setPath(QStringLiteral("/v1/ws"));
  return url;
}

quint16 SignalRelay::port() const {
  return server_->serverPort();
}

void SignalRelay::close() {
  server_->close();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    it.value()->retired = true;
    it.key()->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("service stopping"));
  }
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

void SignalRelay::accept() {
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    socket->setMaxAllowedIncomingMessageSize(quint64(kMaxSignalingMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(quint64(kMaxSignalingMessageBytes));
    auto* peer = new Peer;
    peer->socket = socket;
    peers_.insert(socket, peer);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, peer](const QString& text) { receive(peer, text.toUtf8()); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, peer](const QByteArray& bytes) { receive(peer, bytes); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { dropped(socket); });

    if (socket->requestUrl().path() != QLatin1String("/v1/ws")) {
      peer->retired = true;
      socket->close(QWebSocketProtocol::CloseCode(kPolicyViolation), QStringLiteral("unknown path"));
      continue;
    }
    const auto nonce = crypto::randomBytes(32);
    if (!nonce) {  // nothing to sign in with safely
      peer->retired = true;
      socket->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection, QStringLiteral("no randomness"));
      continue;
    }
    peer->nonce = base64::encode(*nonce);
    send(peer, ServerMessage(ServerMessage::Hello{peer->nonce}));
  }
}

void SignalRelay::dropped(QWebSocket* socket) {
  Peer* peer = peers_.take(socket);
  if (!peer) return;
  retire(peer);
  delete peer;
  socket->deleteLater();
}

void SignalRelay::receive(Peer* peer, const QByteArray& bytes) {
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
  const bool valid =
      role && key && key->size() == crypto::kEd25519KeySize &&
      verifyStatement(authStatement(peer->nonce, auth->role), auth->signature, auth->publicKey);
  if (!valid) {
    sendError(peer, QStringLiteral("auth-failed"));
    peer->retired = true;
    peer->socket->close(QWebSocketProtocol::CloseCode(kPolicyViolation), QStringLiteral("auth failed"));
    return;
  }

  peer->role = *role == DeviceIdentity::Role::Host ? Role::Host : Role::Viewer;
  peer->id = DeviceIdentity::deviceID(*key);
  peer->pub = auth->publicKey;
  peer->name = clipToUTF16(auth->name, kDeviceNameLimit);
  peer->platform = clipToUTF16(auth->platform, kDeviceNameLimit);
  peer->nonce.clear();
  peer->signedIn = true;

  auto& registry = peer->role == Role::Host ? hosts_ : viewers_;
  Peer* older = registry.value(peer->id);
  registry.insert(peer->id, peer);
  if (older) {
    retire(older);
    older->socket->close(QWebSocketProtocol::CloseCode(kReplacedCloseCode),
                         QStringLiteral("replaced by a newer connection"));
  }
  send(peer, ServerMessage(ServerMessage::Ready{peer->id}));
  if (peer->role == Role::Host) refreshPresence(peer->id);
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
  if (const auto* m = message.as<ClientMessage::Allow>()) {
    hostRecords_[host->id].allowed = QSet<QString>(m->viewers.begin(), m->viewers.end());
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
  } else if (const auto* m = message.as<ClientMessage::PairAccept>()) {
    if (Peer* viewer = takeRequestTo(host, m->request))
      send(viewer, ServerMessage(ServerMessage::PairAccepted{host->id, host->pub, host->name, m->proof}));
  } else if (const auto* m = message.as<ClientMessage::PairReject>()) {
    if (Peer* viewer = takeRequestTo(host, m->request))
      send(viewer, ServerMessage(ServerMessage::PairRejected{host->id}));
  } else if (const auto* m = message.as<ClientMessage::InviteCode>()) {
    const auto it = invitations_.constFind(m->invite);
    if (it == invitations_.cend() || it->host != host) return;
    send(it->inviter, ServerMessage(ServerMessage::InviteCode{m->invite, host->id, m->ephemeral, m->box,
                                                              m->expires, m->signature}));
  } else if (const auto* m = message.as<ClientMessage::InviteAsk>()) {
    const auto it = invitations_.constFind(m->invite);
    if (it == invitations_.cend() || it->host != host) return;
    send(it->inviter, ServerMessage(ServerMessage::InviteAsk{m->invite, host->id, m->deviceID, m->name,
                                                             m->platform, m->signature}));
  } else if (const auto* m = message.as<ClientMessage::InviteEnd>()) {
    if (!m->invite) return;
    const auto it = invitations_.constFind(*m->invite);
    if (it == invitations_.cend() || it->host != host) return;
    Peer* inviter = it->inviter;
    invitations_.erase(it);
    inviter->invitation.clear();
    send(inviter,
         ServerMessage(ServerMessage::InviteEnd{*m->invite, m->reason.value_or(QStringLiteral("ended"))}));
  }
}

void SignalRelay::routeViewer(Peer* viewer, const ClientMessage& message) {
  if (const auto* m = message.as<ClientMessage::Watch>()) {
    viewer->watched.clear();
    viewer->shownOnline.clear();
    for (const QString& id : m->hosts) {
      if (!viewer->watched.contains(id)) viewer->watched.append(id);
    }
    for (const QString& id : viewer->watched) sendPresence(viewer, id);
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
      send(viewer, ServerMessage(ServerMessage::Offline{m->session}));
      return;
    }
    addSession(m->session, Session{viewer->id, host->id, false});
    send(host, ServerMessage(ServerMessage::Connect{m->session, viewer->id, viewer->pub, viewer->name,
                                                    m->timestamp, m->signature}));
  } else if (const auto* m = message.as<ClientMessage::Invite>()) {
    // One current invitation per inviter: a new one replaces the old.
    if (!viewer->invitation.isEmpty()) invitations_.remove(std::exchange(viewer->invitation, QString()));
    Peer* host = online(Role::Host, m->host);
    if (!host || !allows(host->id, viewer->id)) {
      send(viewer, ServerMessage(ServerMessage::InviteFailed{m->host, QStringLiteral("offline")}));
      return;
    }
    const QString id = newId();
    invitations_.insert(id, Invitation{viewer, host});
    viewer->invitation = id;
    send(host, ServerMessage(ServerMessage::Invite{id, viewer->id, viewer->pub, viewer->name, m->ephemeral,
                                                   m->timestamp, m->signature}));
  } else if (const auto* m = message.as<ClientMessage::InviteAnswer>()) {
    const auto it = invitations_.constFind(m->invite);
    if (it == invitations_.cend() || it->inviter != viewer) return;
    send(it->host,
         ServerMessage(ServerMessage::InviteAnswer{m->invite, m->deviceID, m->allow, m->signature}));
  } else if (message.as<ClientMessage::InviteEnd>()) {
    // The inviter names no invitation: it ends its current one.
    endInvitationOf(viewer);
  }
}

void SignalRelay::routeSessionTraffic(Peer* peer, const ClientMessage& message) {
  const bool isHost = peer->role == Role::Host;
  if (const auto* m = message.as<ClientMessage::Accept>()) {
    const auto it = sessions_.find(m->session);
    if (!isHost || it == sessions_.end() || it->hostId != peer->id) return;
    Peer* viewer = online(Role::Viewer, it->viewerId);
    if (!viewer) {  // the host's own timeout ends the session
      removeSession(m->session);
      return;
    }
    it->accepted = true;
    send(viewer, ServerMessage(ServerMessage::Accepted{m->session, peer->id, options_.iceServers}));
    send(peer, ServerMessage(ServerMessage::SessionIce{m->session, options_.iceServers}));
    return;
  }
  if (const auto* m = message.as<ClientMessage::Reject>()) {
    const auto it = sessions_.constFind(m->session);
    if (!isHost || it == sessions_.cend() || it->hostId != peer->id) return;
    if (Peer* viewer = online(Role::Viewer, it->viewerId)) {
      send(viewer, ServerMessage(ServerMessage::Rejected{m->session, m->reason}));
    }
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
    send(other, ServerMessage(ServerMessage::Signal{m->session, m->payload, m->signature}));
  } else {
    if (other) send(other, ServerMessage(ServerMessage::Bye{sessionId}));
    removeSession(QString(sessionId));
  }
}

void SignalRelay::pairRequest(Peer* viewer, const QString& lookup, const QString& proof) {
  if (!isLookup(lookup)) {
    sendError(viewer, QStringLiteral("unknown-code"));
    return;
  }
  const Duration now = clock_.monotonic();
  if (pairAttempts_.size() > kMaxTrackedLookups) {
    for (auto it = pairAttempts_.begin(); it != pairAttempts_.end();) {
      it = it->empty() || it->back() <= now - kPairWindow ? pairAttempts_.erase(it) : std::next(it);
    }
  }
  auto& attempts = pairAttempts_[lookup];
  while (!attempts.empty() && attempts.front() <= now - kPairWindow) attempts.pop_front();
  if (int(attempts.size()) >= options_.pairRequestsPerWindow) {
    sendError(viewer, QStringLiteral("rate-limited"), QStringLiteral("pair"));
    return;
  }
  attempts.push_back(now);

  Peer* host = online(Role::Host, lookups_.value(lookup));
  if (!host) {
    sendError(viewer, QStringLiteral("unknown-code"));
    return;
  }
  // A new request from the same viewer means it gave up on the previous one.
  cancelRequestOf(viewer);
  const QString id = newId();
  requests_.insert(id, PairRequest{viewer, host});
  viewer->pendingRequest = id;
  send(host, ServerMessage(ServerMessage::PairRequest{id, viewer->id, viewer->pub, viewer->name,
                                                      viewer->platform, proof}));
}

void SignalRelay::retire(Peer* peer) {
  peer->retired = true;
  if (!peer->signedIn) return;
  peer->signedIn = false;

  if (peer->role == Role::Viewer) {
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
    hostRecords_[peer->id].lastSeenMs = clock_.wallMs();
    forgetLookup(peer->id);
    refreshPresence(peer->id);
    forgetDeadSessions(peer->id);
  }
}

SignalRelay::Peer* SignalRelay::takeRequestTo(Peer* host, const QString& requestId) {
  const auto it = requests_.constFind(requestId);
  if (it == requests_.cend() || it->host != host) return nullptr;
  Peer* viewer = it->viewer;
  requests_.erase(it);
  viewer->pendingRequest.clear();
  return viewer;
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
  const auto it = hostRecords_.constFind(hostId);
  return it != hostRecords_.cend() && it->allowed.contains(viewerId);
}

void SignalRelay::sendPresence(Peer* viewer, const QString& hostId) {
  // Viewers the host does not allow learn nothing: to them it is offline.
  const bool allowed = allows(hostId, viewer->id);
  const bool isUp = allowed && isOnline(Role::Host, hostId);
  std::optional<double> lastSeen;
  if (allowed && !isUp) {
    if (const auto seen = hostRecords_.value(hostId).lastSeenMs) lastSeen = double(*seen);
  }
  viewer->shownOnline.insert(hostId, isUp);
  send(viewer, ServerMessage(ServerMessage::Presence{hostId, isUp, lastSeen}));
}

void SignalRelay::refreshPresence(const QString& hostId) {
  const bool up = isOnline(Role::Host, hostId);
  for (Peer* viewer : std::as_const(viewers_)) {
    if (!viewer->watched.contains(hostId)) continue;
    const bool visible = up && allows(hostId, viewer->id);
    const auto shown = viewer->shownOnline.constFind(hostId);
    if (shown == viewer->shownOnline.cend() || *shown != visible) sendPresence(viewer, hostId);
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

void SignalRelay::send(Peer* peer, const ServerMessage& message) {
  if (!peer || peer->retired) return;
  peer->socket->sendTextMessage(QString::fromUtf8(message.encode()));
}

void SignalRelay::sendJson(Peer* peer, const QJsonObject& object) {
  peer->socket->sendTextMessage(QString::fromUtf8(json::compact(object)));
}

void SignalRelay::sendError(Peer* peer, const QString& code, const QString& about) {
  QJsonObject object{{QStringLiteral("t"), QStringLiteral("error")}, {QStringLiteral("code"), code}};
  if (!about.isEmpty()) object.insert(QStringLiteral("about"), about);
  sendJson(peer, object);
}

QString SignalRelay::newId() {
  if (const auto bytes = crypto::randomBytes(16)) return QString::fromLatin1(bytes->toHex());
  return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace qm
