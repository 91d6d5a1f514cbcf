// The relay as a whole: starting and stopping, signing in, what a message is
// routed to, and writing to a connection.
#include "SignalRelay.h"

#include "HttpRefusal.h"
#include "RelayIds.h"
#include "RelaySocket.h"
#include "SignalRelayDetail.h"
#include "core/Base64.h"
#include "core/ClientMessage.h"
#include "core/Crypto.h"
#include "core/Json.h"
#include "core/ServerMessage.h"
#include "core/Statements.h"
#include "core/TextClip.h"
#include "core/Wire.h"

#include <QJsonObject>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

namespace qm {

using namespace relay_detail;

// The initializers depend on the order of the members in the class: limits_ refers into options_,
// and the logs, records and shares below read limits_, clock_ and scheduler_. The bounds for all
// clients are cut to one address's share here: with the default limits, 65536 sessions * 256
// connections per address / 8128 served gives 2064 sessions for one address.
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
      hostRecords_(
          {limits_.offlineHosts, limits_.offlineAllowed},
          {int(limits_.addressShare(limits_.offlineHosts)), limits_.addressShare(limits_.offlineAllowed)}),
      pairAttempts_(kPairWindow, options_.pairRequestsPerWindow, limits_.pairAttempts),
      pairSharesOf_(kPairWindow, limits_.pairAttemptsPerIdentity, limits_.pairSenders, false),
      pairSharesFrom_(kPairWindow, limits_.pairAttemptsPerAddress, limits_.pairSenders),
      sessions_(kMaxSessionsPerViewer, kMaxSessionsPerHost, limits_.sessions,
                int(limits_.addressShare(limits_.sessions))) {
  // The sign-in deadline covers the upgrade too.
  server_->setHandshakeTimeout(-1);
  listener_->onIncoming = [this](int descriptor, const QHostAddress& from) { incoming(descriptor, from); };
  listener_->onError = [this](const QString& error) {
    refusals_.note([&] { return QStringLiteral("cannot accept: ") + error; });
  };
  connect(server_, &QWebSocketServer::newConnection, this, &SignalRelay::upgraded);
  // One timer serves all connections, so silence is counted in rounds. At 20 s a round and three
  // silent rounds, a connection is dropped between 60 and 80 s after its last sign of life,
  // depending on where between two rounds that fell.
  pingTimer_ = scheduler_.every(limits_.pingInterval, limits_.pingInterval, [this] { pingSilent(); });
}

// Tears down directly instead of through gone() and retire(): no device is told that another went
// offline, and nothing is left for a later turn of the event loop.
SignalRelay::~SignalRelay() {
  listener_->close();
  server_->disconnect(this);
  for (HttpRefusal* refusal : std::as_const(refusing_)) delete refusal;
  refusing_.clear();
  // The peers go first, and with them every handler of their sockets.
  QList<QWebSocket*> sockets;
  for (Peer* peer : std::as_const(peers_)) {
    // Noted before the peer is deleted, since the pointer to the socket is kept in the peer.
    if (peer->socket) sockets.append(peer->socket);
    delete peer;
  }
  peers_.clear();
  for (QWebSocket* socket : std::as_const(sockets)) {
    if (socket->state() == QAbstractSocket::ConnectedState) {
      socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("service stopping"));
      // The socket is deleted right after this, so the close frame has to be pushed out now; no
      // event loop will write it later.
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
  // Has to match the path upgraded() checks: a connection that asks for another is closed as soon
  // as it is upgraded.
  url.setPath(QStringLiteral("/v1/ws"));
  return url;
}

quint16 SignalRelay::port() const {
  return listener_->port();
}

void SignalRelay::close() {
  listener_->close();
  // Goes over a copy, because a refusal that is done takes itself out of refusing_.
  for (HttpRefusal* refusal : refusing_.values()) refusal->abort();
  const QList<Peer*> all = peers_.values();
  // All are marked before the first is closed: write() skips retired peers, so none is sent news
  // of the others' going while it waits for its own close.
  for (Peer* peer : all) peer->retired = true;
  for (Peer* peer : all) closePeer(peer, kGoingAway, QStringLiteral("service stopping"));
}

int SignalRelay::connectionCount() const {
  return int(peers_.size());
}

// Counts devices, not connections: a replaced connection has left its place to the newer one,
// while one that is being closed still counts until gone() retires it.
int SignalRelay::signedInCount() const {
  return int(hosts_.size() + viewers_.size());
}

bool SignalRelay::awaitsPong(DeviceIdentity::Role role, const QString& id) const {
  const Peer* peer = online(role == DeviceIdentity::Role::Host ? Role::Host : Role::Viewer, id);
  // Not being heard is not enough: each round clears that flag, also for a connection that had
  // just spoken and so was not pinged. Only a silent round above zero means a ping went out.
  return peer && peer->silentRounds > 0 && !peer->heard;
}

bool SignalRelay::isHeld(DeviceIdentity::Role role, const QString& id) const {
  const Peer* peer = online(role == DeviceIdentity::Role::Host ? Role::Host : Role::Viewer, id);
  return peer && peer->tcp && RelaySocket::of(peer->tcp).held();
}

// --- messages

void SignalRelay::receive(Peer* peer, const QByteArray& bytes) {
  // Set before anything is checked, so even a message that is then dropped as malformed counts as
  // a sign of life.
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
    // The connection stays open and may still send its "auth", but its sign-in deadline runs on.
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
    // The error has to be sent first: closePeer() marks the peer retired, and write() sends
    // nothing to a retired one.
    closePeer(peer, kPolicyViolation, QStringLiteral("auth failed"));
    return;
  }

  peer->role = *role == DeviceIdentity::Role::Host ? Role::Host : Role::Viewer;
  peer->id = DeviceIdentity::deviceID(*key);
  peer->key = *DeviceKey::of(peer->id);
  peer->pub = auth->publicKey;
  peer->name = clipToUTF16(auth->name, kDeviceNameLimit);
  peer->platform = clipToUTF16(auth->platform, kDeviceNameLimit);
  peer->nonce.clear();
  peer->signedIn = true;
  leaveStrangers(peer);

  auto& registry = peer->role == Role::Host ? hosts_ : viewers_;
  Peer* older = registry.value(peer->key);
  // The newer connection takes the entry before the older is retired. retire() takes a device
  // offline only if the entry is still its own; in the other order the device's sessions could end
  // and its viewers would see it go offline.
  registry.insert(peer->key, peer);
  if (older) {
    retire(older);
    closePeer(older, kReplacedCloseCode, QStringLiteral("replaced by a newer connection"));
  }
  send(peer, ServerMessage(ServerMessage::Ready{peer->id}));
  if (peer->role == Role::Host) {
    hostRecords_.online(peer->key);
    // Its allow list, kept from before, is this connection's now.
    countListed(peer, qsizetype(hostRecords_.allowed(peer->key).size()), true);
    refreshPresence(peer->key, hostRecords_.allowed(peer->key));
  }
}

void SignalRelay::route(Peer* peer, const ClientMessage& message) {
  if (message.as<ClientMessage::Auth>()) return;  // signed in already
  // Checked once here for every handler below, before any of them changes something.
  if (!relay_ids::idsAreSound(message)) {
    sendError(peer, QStringLiteral("bad-request"), message.type());
    return;
  }
  // Taken out before the split by role, since viewers and hosts share this handler.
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
    allow(host, m->viewers);
  } else if (message.as<ClientMessage::PairOpen>() || message.as<ClientMessage::PairClose>() ||
             message.as<ClientMessage::PairAccept>() || message.as<ClientMessage::PairReject>()) {
    routeHostPairing(host, message);
  } else {
    // Whatever is left ends up here, including messages meant for viewers, such as a "watch" sent
    // by a host.
    routeHostInvitation(host, message);
  }
}

void SignalRelay::routeViewer(Peer* viewer, const ClientMessage& message) {
  if (const auto* m = message.as<ClientMessage::Watch>()) {
    watch(viewer, m->hosts);
  } else if (const auto* m = message.as<ClientMessage::PairRequest>()) {
    pairRequest(viewer, m->lookup, m->proof);
  } else if (message.as<ClientMessage::Connect>()) {
    openSession(viewer, message);
  } else {
    routeViewerInvitation(viewer, message);
  }
}

void SignalRelay::retire(Peer* peer) {
  peer->retired = true;
  // A replaced connection comes here twice, from signIn() and later from gone(); the second time
  // there is nothing left to end. The test is on signedIn because closePeer() sets retired long
  // before this work is done.
  if (!peer->signedIn) return;
  peer->signedIn = false;

  if (peer->role == Role::Viewer) {
    unwatch(peer);
    cancelRequestOf(peer);
    endInvitationOf(peer);
    if (viewers_.value(peer->key) == peer) {
      viewers_.remove(peer->key);
      forgetDeadSessions(Role::Viewer, peer->id);
    }
    return;
  }

  dropRequestsTo(peer);
  endInvitationsTo(peer);
  // Gives back what its allow list counted. On a replacement this comes before signIn() counts the
  // same list for the newer connection, so it is not counted twice.
  countListed(peer, 0);
  if (hosts_.value(peer->key) == peer) {
    // From here online() no longer finds the host, which the steps below rely on: they deal with a
    // device that is already offline.
    hosts_.remove(peer->key);
    // Taken before its record may go: those it allowed saw it online.
    const HostRecords::Viewers allowed = hostRecords_.allowed(peer->key);
    hostRecords_.offline(peer->key, peer->address, clock_.wallMs());
    forgetLookup(peer->id);
    refreshPresence(peer->key, allowed);
    forgetDeadSessions(Role::Host, peer->id);
  }
}

SignalRelay::Peer* SignalRelay::online(Role role, const QString& id) const {
  const auto key = DeviceKey::of(id);
  // A malformed id gives the same answer as a device that is offline.
  return key ? online(role, *key) : nullptr;
}

SignalRelay::Peer* SignalRelay::online(Role role, const DeviceKey& key) const {
  return (role == Role::Host ? hosts_ : viewers_).value(key);
}

bool SignalRelay::isOnline(Role role, const QString& id) const {
  return online(role, id) != nullptr;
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
  // A recipient that is missing or closing is passed over without a word to `cause`; only a
  // message that is too large earns it an error.
  if (!to || to->retired) return;
  if (const auto out = fitting(message, cause, about)) write(to, *out);
}

void SignalRelay::send(Peer* peer, const ServerMessage& message) {
  const QByteArray text = message.encode();
  // No other client caused this message, so one over the limit is dropped without an error to
  // anyone.
  if (text.size() <= kMaxSignalingMessageBytes) write(peer, text);
}

void SignalRelay::sendError(Peer* peer, const QString& code, const QString& about) {
  QJsonObject object{{QStringLiteral("t"), QStringLiteral("error")}, {QStringLiteral("code"), code}};
  if (!about.isEmpty()) object.insert(QStringLiteral("about"), about);
  write(peer, json::compact(object));
}

// Writing can run queueChanged() before it returns, and that may retire the peer. It is only
// dropped from the event loop, so callers may go on using the pointer, but later writes to it do
// nothing.
void SignalRelay::write(Peer* peer, const QByteArray& text) {
  if (!peer || peer->retired || !peer->socket) return;
  // What waits is bounded as the socket sees it written (queueChanged).
  peer->socket->sendTextMessage(QString::fromUtf8(text));
}

void SignalRelay::log(const QString& line) const {
  if (options_.log) options_.log(line);
}

QString SignalRelay::newId() {
  // 16 random bytes make 32 hexadecimal characters; the fallback, a UUID with its hyphens, makes
  // 36. Both are within the 64 characters an id may have.
  if (const auto bytes = crypto::randomBytes(16)) return QString::fromLatin1(bytes->toHex());
  return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace qm
