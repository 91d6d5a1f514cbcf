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
  if (!host || !allows(host, viewer)) {
    deliver(viewer, ServerMessage(ServerMessage::Offline{m->session}), viewer, type);
    return;
  }
  const auto out = fitting(ServerMessage(ServerMessage::Connect{m->session, viewer->id, viewer->pub,
                                                                viewer->name, m->timestamp, m->signature}),
                           viewer, type);
  if (!out) return;
  if (!sessions_.add(m->session, SessionTable::Session{viewer->id, host->id, viewer->address})) {
    sendError(viewer, QStringLiteral("rate-limited"), type);
    return;
  }
  write(host, *out);
}

void SignalRelay::routeSessionTraffic(Peer* peer, const ClientMessage& message) {
  const QString type = message.type();
  const bool isHost = peer->role == Role::Host;
  if (const auto* m = message.as<ClientMessage::Accept>()) {
    const SessionTable::Session* session = sessions_.find(m->session);
    if (!isHost || !session || session->hostId != peer->id) return;
    Peer* viewer = online(Role::Viewer, session->viewerId);
    if (!viewer) {  // the host's own timeout ends the session
      sessions_.remove(m->session);
      return;
    }
    const auto accepted = fitting(
        ServerMessage(ServerMessage::Accepted{m->session, peer->id, options_.iceServers}), peer, type);
    const auto ice =
        fitting(ServerMessage(ServerMessage::SessionIce{m->session, options_.iceServers}), peer, type);
    if (!accepted || !ice) return;
    sessions_.accept(m->session);
    write(viewer, *accepted);
    write(peer, *ice);
    return;
  }
  if (const auto* m = message.as<ClientMessage::Reject>()) {
    const SessionTable::Session* session = sessions_.find(m->session);
    if (!isHost || !session || session->hostId != peer->id) return;
    const auto out = fitting(ServerMessage(ServerMessage::Rejected{m->session, m->reason}), peer, type);
    if (!out) return;
    write(online(Role::Viewer, session->viewerId), *out);
    sessions_.remove(m->session);
    return;
  }

  const QString& sessionId = message.as<ClientMessage::Signal>()
                                 ? message.as<ClientMessage::Signal>()->session
                                 : message.as<ClientMessage::Bye>()->session;
  const SessionTable::Session* session = sessions_.find(sessionId);
  if (!session) return;
  if (isHost ? session->hostId != peer->id : session->viewerId != peer->id) return;
  Peer* other = isHost ? online(Role::Viewer, session->viewerId) : online(Role::Host, session->hostId);

  if (const auto* m = message.as<ClientMessage::Signal>()) {
    if (!session->accepted || !other) return;
    deliver(other, ServerMessage(ServerMessage::Signal{m->session, m->payload, m->signature}), peer, type);
  } else {
    if (other) send(other, ServerMessage(ServerMessage::Bye{sessionId}));
    sessions_.remove(QString(sessionId));
  }
}

void SignalRelay::forgetDeadSessions(Role role, const QString& id) {
  // A session outlives a signaling blip of either side (the media runs on
  // without the relay) but not the loss of both.
  const QStringList mine = role == Role::Viewer ? sessions_.ofViewer(id) : sessions_.ofHost(id);
  for (const QString& session : mine) {
    const SessionTable::Session* s = sessions_.find(session);
    if (!isOnline(Role::Viewer, s->viewerId) && !isOnline(Role::Host, s->hostId)) sessions_.remove(session);
  }
}

}  // namespace qm
