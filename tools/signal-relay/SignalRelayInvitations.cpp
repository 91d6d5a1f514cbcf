// Invitations: a paired viewer asks a host to let a further device pair, and
// the two talk through the relay until it ends.
#include "SignalRelay.h"

#include "SignalRelayDetail.h"
#include "core/ClientMessage.h"
#include "core/ServerMessage.h"

namespace qm {

// An open invitation is kept in three places: invitations_ by its id, the viewer's invitation and
// the host's invitationsTo. Whatever ends one has to clear all three.
void SignalRelay::routeViewerInvitation(Peer* viewer, const ClientMessage& message) {
  const QString type = message.type();
  if (const auto* m = message.as<ClientMessage::Invite>()) {
    Peer* host = online(Role::Host, m->host);
    const QString id = newId();
    std::optional<QByteArray> out;
    if (host && allows(host, viewer)) {
      out = fitting(ServerMessage(ServerMessage::Invite{id, viewer->id, viewer->pub, viewer->name,
                                                        m->ephemeral, m->timestamp, m->signature}),
                    viewer, type);
      // Leaves before anything is changed, so an invite that cannot be passed on keeps the
      // viewer's current invitation as it was.
      if (!out) return;
    }
    // One current invitation per inviter: a new one replaces the old.
    if (!viewer->invitation.isEmpty()) {
      // Reached for an unreachable host too: an invite that fails as "offline" still ends the
      // previous invitation.
      const QString old = std::exchange(viewer->invitation, QString());
      if (Peer* to = invitations_.take(old).host) to->invitationsTo.remove(old);
    }
    // A host that is not online and one that does not allow this viewer get the same answer, so
    // the viewer cannot tell them apart.
    if (!out) {
      deliver(viewer, ServerMessage(ServerMessage::InviteFailed{m->host, QStringLiteral("offline")}), viewer,
              type);
      return;
    }
    // The entry holds plain Peer pointers, which later messages follow without looking the peer up
    // again, so it must be removed before either peer is destroyed.
    invitations_.insert(id, Invitation{viewer, host});
    host->invitationsTo.insert(id);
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

// Each message names its invitation and is acted on only if this host is the one invited;
// otherwise it is dropped without an answer. A code or an ask leaves the invitation open, an end
// closes it.
void SignalRelay::routeHostInvitation(Peer* host, const ClientMessage& message) {
  const QString type = message.type();
  if (const auto* m = message.as<ClientMessage::InviteCode>()) {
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
    // A host can have several invitations open, so unlike a viewer it has to say which one ends.
    if (!m->invite) return;
    const auto it = invitations_.constFind(*m->invite);
    if (it == invitations_.cend() || it->host != host) return;
    const auto out = fitting(
        ServerMessage(ServerMessage::InviteEnd{*m->invite, m->reason.value_or(QStringLiteral("ended"))}),
        host, type);
    if (!out) return;
    // Copied out first, as erasing the entry leaves the iterator invalid.
    Peer* inviter = it->inviter;
    host->invitationsTo.remove(*m->invite);
    invitations_.erase(it);
    inviter->invitation.clear();
    write(inviter, *out);
  }
}

void SignalRelay::endInvitationOf(Peer* viewer) {
  if (viewer->invitation.isEmpty()) return;
  const QString id = std::exchange(viewer->invitation, QString());
  // For an id not in the table take() returns a default-constructed entry, hence the checks of
  // host below.
  const Invitation invitation = invitations_.take(id);
  if (invitation.host) invitation.host->invitationsTo.remove(id);
  if (invitation.host)
    send(invitation.host, ServerMessage(ServerMessage::InviteEnd{id, QStringLiteral("ended")}));
}

void SignalRelay::endInvitationsTo(Peer* host) {
  // The set is emptied before the loop, which runs over the old contents, so nothing called inside
  // can change what is being walked.
  for (const QString& id : std::exchange(host->invitationsTo, {})) {
    const Invitation invitation = invitations_.take(id);
    if (!invitation.inviter) continue;
    invitation.inviter->invitation.clear();
    send(invitation.inviter, ServerMessage(ServerMessage::InviteEnd{id, QStringLiteral("ended")}));
  }
}

}  // namespace qm
