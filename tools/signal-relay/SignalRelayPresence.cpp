// Presence: which viewers a host allows, and what its watchers are shown.
#include "SignalRelay.h"

#include "SignalRelayDetail.h"
#include "core/ServerMessage.h"

#include <QSet>

#include <algorithm>
#include <iterator>

namespace qm {

namespace {

// The keys of ids of the device id's form (the relay checked them), in
// order, each once.
HostRecords::Viewers keysOf(const QStringList& ids) {
  HostRecords::Viewers keys;
  keys.reserve(size_t(ids.size()));
  for (const QString& id : ids) {
    if (const auto key = DeviceKey::of(id)) keys.push_back(*key);
  }
  // unique() drops only neighbouring equals, so the sort comes first: c, a, c becomes a, c, c and
  // then a, c. allow() also needs this order to compare two lists.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  keys.shrink_to_fit();
  return keys;
}

}  // namespace

void SignalRelay::allow(Peer* host, const QStringList& viewers) {
  if (viewers.size() > limits_.allowedViewers) {
    sendError(host, QStringLiteral("bad-request"), QStringLiteral("allow"));
    return;
  }
  HostRecords::Viewers now = keysOf(viewers);
  // Counts the keys left once repeats are gone, while the limit above is on the list as sent.
  // Success already books the new count, so no refusal may follow it.
  if (!countListed(host, qsizetype(now.size()))) {
    sendError(host, QStringLiteral("rate-limited"), QStringLiteral("allow"));
    return;
  }
  // Only a viewer added or dropped sees the host differently.
  const HostRecords::Viewers& before = hostRecords_.allowed(host->key);
  // Worked out before setAllowed(), since before may refer to the stored list itself. With a, b
  // before and a, c now, changed is b, c and a is left alone.
  HostRecords::Viewers changed;
  std::set_symmetric_difference(before.begin(), before.end(), now.begin(), now.end(),
                                std::back_inserter(changed));
  // Stored first, because refreshPresence() asks the records who is allowed.
  hostRecords_.setAllowed(host->key, std::move(now));
  refreshPresence(host->key, changed);
}

void SignalRelay::watch(Peer* viewer, const QStringList& hosts) {
  if (hosts.size() > limits_.watchedHosts) {
    sendError(viewer, QStringLiteral("bad-request"), QStringLiteral("watch"));
    return;
  }
  // Answered in the order given, each host once. Every answer is made
  // first: a list with an id too long to answer changes nothing.
  std::vector<Peer::Watched> watched;
  watched.reserve(size_t(hosts.size()));
  QSet<DeviceKey> seen;
  seen.reserve(hosts.size());
  QList<QByteArray> answers;
  answers.reserve(hosts.size());
  for (const QString& id : hosts) {
    const auto key = DeviceKey::of(id);
    if (!key || seen.contains(*key)) continue;
    seen.insert(*key);
    const ServerMessage answer = presence(viewer, *key);
    const auto out = fitting(answer, viewer, QStringLiteral("watch"));
    if (!out) return;
    answers.append(*out);
    // Remembers what this answer says, so that refreshPresence() later sends only a change from
    // it.
    watched.push_back({*key, answer.as<ServerMessage::Presence>()->online});
  }
  if (!countListed(viewer, qsizetype(watched.size()))) {
    sendError(viewer, QStringLiteral("rate-limited"), QStringLiteral("watch"));
    return;
  }
  // refreshPresence() finds a host here by binary search, so the list is kept in key order, while
  // the answers keep the order asked for.
  std::sort(watched.begin(), watched.end(),
            [](const Peer::Watched& a, const Peer::Watched& b) { return a.host < b.host; });
  watched.shrink_to_fit();
  viewer->watched = std::move(watched);
  for (const QByteArray& answer : std::as_const(answers)) write(viewer, answer);
}

void SignalRelay::unwatch(Peer* viewer) {
  // Swapping with an empty vector gives up the storage too, which clear() would not.
  std::vector<Peer::Watched>().swap(viewer->watched);
  countListed(viewer, 0);
}

// ids is the peer's new total, not an increase: going from 10 to 4 makes more -6, which is never
// refused, while going from 4 to 10 needs room for 6 both overall and in the address's share. With
// always set neither limit is applied. A refusal changes nothing.
bool SignalRelay::countListed(Peer* peer, qsizetype ids, bool always) {
  const auto from = listedFrom_.find(peer->address);
  const qsizetype ofAddress = from == listedFrom_.end() ? 0 : *from;
  const qsizetype more = ids - peer->listed;
  if (more > 0 && !always &&
      (listedIds_ + more > limits_.listedIds || ofAddress + more > limits_.addressShare(limits_.listedIds)))
    return false;
  listedIds_ += more;
  if (ofAddress + more > 0) {
    listedFrom_[peer->address] = ofAddress + more;
  } else if (from != listedFrom_.end()) {
    // An address whose count falls to zero loses its entry, so the table does not grow with
    // addresses that list nothing.
    listedFrom_.erase(from);
  }
  peer->listed = ids;
  return true;
}

bool SignalRelay::allows(const Peer* host, const Peer* viewer) const {
  return hostRecords_.allows(host->key, viewer->key);
}

ServerMessage SignalRelay::presence(Peer* viewer, const DeviceKey& host) const {
  // Viewers the host does not allow learn nothing: to them it is offline.
  const bool allowed = hostRecords_.allows(host, viewer->key);
  const bool isUp = allowed && online(Role::Host, host);
  std::optional<double> lastSeen;
  // A last-seen time goes only to an allowed viewer of a host that is down; without one, the
  // answer does not show whether the viewer is not allowed or no time is known.
  if (allowed && !isUp) {
    if (const auto seen = hostRecords_.lastSeenMs(host)) lastSeen = double(*seen);
  }
  return ServerMessage(ServerMessage::Presence{host.toString(), isUp, lastSeen});
}

// viewers are only candidates: one is sent something if it is online, watches the host and was
// last shown another state. The caller changes the records or the online state first, as both are
// read here.
void SignalRelay::refreshPresence(const DeviceKey& host, const HostRecords::Viewers& viewers) {
  const bool up = online(Role::Host, host) != nullptr;
  for (const DeviceKey& key : viewers) {
    Peer* viewer = online(Role::Viewer, key);
    if (!viewer) continue;
    const auto shown = std::lower_bound(viewer->watched.begin(), viewer->watched.end(), host);
    // lower_bound() gives the first host not below the one sought, which may be a different host.
    if (shown == viewer->watched.end() || shown->host != host) continue;
    const bool visible = up && hostRecords_.allows(host, key);
    if (shown->shownOnline == visible) continue;
    shown->shownOnline = visible;
    send(viewer, presence(viewer, host));
  }
}

}  // namespace qm
