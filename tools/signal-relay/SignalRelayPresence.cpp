// Presence: which viewers a host allows, and what its watchers are shown.
#include "SignalRelay.h"

#include "SignalRelayDetail.h"
#include "core/ServerMessage.h"

#include <QSet>

namespace qm {

void SignalRelay::allow(Peer* host, const QStringList& viewers) {
  QSet<QString> now(viewers.begin(), viewers.end());
  // Only a viewer added or dropped sees the host differently.
  QSet<QString> changed = hostRecords_.allowed(host->id);
  for (const QString& id : std::as_const(now)) {
    if (!changed.remove(id)) changed.insert(id);
  }
  hostRecords_.setAllowed(host->id, std::move(now));
  refreshPresence(host->id, changed);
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
    watchers_[id].insert(viewer->id, viewer);
    viewer->shownOnline.insert(id, allows(id, viewer->id) && isOnline(Role::Host, id));
    write(viewer, answers[i]);
  }
}

void SignalRelay::unwatch(Peer* viewer) {
  for (const QString& id : std::as_const(viewer->watched)) {
    const auto it = watchers_.find(id);
    if (it == watchers_.end()) continue;
    if (it->value(viewer->id) == viewer) it->remove(viewer->id);
    if (it->isEmpty()) watchers_.erase(it);
  }
  viewer->watched.clear();
  viewer->shownOnline.clear();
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

void SignalRelay::refreshPresence(const QString& hostId, const QSet<QString>& viewers) {
  const auto watching = watchers_.constFind(hostId);
  if (watching == watchers_.cend()) return;
  // Whichever is shorter is walked: the host's own list or its watchers.
  QList<Peer*> concerned;
  if (viewers.size() < watching->size()) {
    for (const QString& id : viewers) {
      if (Peer* viewer = watching->value(id)) concerned.append(viewer);
    }
  } else {
    for (Peer* viewer : *watching) {
      if (viewers.contains(viewer->id)) concerned.append(viewer);
    }
  }
  const bool up = isOnline(Role::Host, hostId);
  for (Peer* viewer : std::as_const(concerned)) {
    const bool visible = up && allows(hostId, viewer->id);
    const auto shown = viewer->shownOnline.constFind(hostId);
    if (shown != viewer->shownOnline.cend() && *shown == visible) continue;
    viewer->shownOnline.insert(hostId, visible);
    send(viewer, presence(viewer, hostId));
  }
}

}  // namespace qm
