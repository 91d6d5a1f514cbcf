// Sessions: a viewer's "connect" to a host, and what passes between the two
// until "bye".
#include "SignalRelay.h"

#include "SignalRelayDetail.h"
#include "core/ClientMessage.h"
#include "core/ServerMessage.h"

namespace qm {

void SignalRelay::openSession(Peer* viewer, const ClientMessage& message) {
  const QString type = message.type();
  const auto* m = message.as<ClientMessage::Connect>();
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

}  // namespace qm
