/*
 * Keeps sessions by id, indexed by viewer and by host and counted by address, within a bound for
 * each and for the total. add() refuses a session or makes room by removing one of the same viewer
 * or host; remove() updates the indexes and the count together. Ids are appended to their lists,
 * so the first is the oldest.
 */
#include "SessionTable.h"

#include <algorithm>

namespace qm {

SessionTable::SessionTable(int perViewer, int perHost, int total, int perAddress)
    : perViewer_(perViewer), perHost_(perHost), total_(total), perAddress_(perAddress) {}

const SessionTable::Session* SessionTable::find(const QString& id) const {
  const auto it = sessions_.constFind(id);
  return it == sessions_.cend() ? nullptr : &*it;
}

void SessionTable::accept(const QString& id) {
  const auto it = sessions_.find(id);
  if (it != sessions_.end()) it->accepted = true;
}

// The id must be new to the table: insert() would replace a session of that id, while the lists
// and the address count gained a second entry.
bool SessionTable::add(const QString& id, Session session) {
  const QString viewerId = session.viewerId;
  const QString hostId = session.hostId;
  const qsizetype ofViewer = byViewer_.value(viewerId).size();
  // A device at its bound gives up one of its own for the new one: only one
  // given up by the same address leaves its count as it was.
  const auto out = pushedOut(byViewer_.value(viewerId), byHost_.value(hostId));
  // When a session is to be pushed out the total does not grow, so a full table can still take the
  // new one.
  if (!out && size() >= total_) return false;
  // With perAddress_ 3 and three sessions from this address, a fourth needs the one pushed out to
  // be from there too: 3 + 1 - 1.
  if ((!out || sessions_.value(*out).address != session.address) &&
      fromAddress_.value(session.address) >= perAddress_)
    return false;
  ++fromAddress_[session.address];
  sessions_.insert(id, std::move(session));
  byViewer_[viewerId].append(id);
  byHost_[hostId].append(id);
  if (ofViewer + 1 > perViewer_) remove(QString(byViewer_.value(viewerId).first()));
  // Looked up afresh, since the removal for the viewer may already have freed a place at this
  // host.
  const QStringList held = byHost_.value(hostId);
  if (held.size() > perHost_) remove(*pushedOut({}, held));
  return true;
}

// The viewer's bound is decided first. For a host, the oldest session not yet accepted goes before
// any accepted one: of accepted, waiting, waiting, the second.
std::optional<QString> SessionTable::pushedOut(const QStringList& ofViewer, const QStringList& ofHost) const {
  if (ofViewer.size() >= perViewer_) return ofViewer.first();
  if (ofHost.size() < perHost_) return std::nullopt;
  const auto waiting = std::find_if(ofHost.begin(), ofHost.end(),
                                    [&](const QString& s) { return !sessions_.value(s).accepted; });
  return waiting != ofHost.end() ? *waiting : ofHost.first();
}

void SessionTable::remove(const QString& id) {
  const auto it = sessions_.constFind(id);
  if (it == sessions_.cend()) return;
  // Copied before the erase, as its address and device ids are still needed below.
  const Session session = *it;
  sessions_.erase(it);
  const auto from = fromAddress_.find(session.address);
  if (--*from == 0) fromAddress_.erase(from);
  unlist(byViewer_, session.viewerId, id);
  unlist(byHost_, session.hostId, id);
}

void SessionTable::unlist(QHash<QString, QStringList>& index, const QString& device, const QString& id) {
  const auto it = index.find(device);
  if (it == index.end()) return;
  it->removeOne(id);
  // Devices without sessions leave the index, so it does not grow with every device ever seen.
  if (it->isEmpty()) index.erase(it);
}

}  // namespace qm
