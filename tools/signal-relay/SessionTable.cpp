#include "SessionTable.h"

#include <algorithm>

namespace qm {

SessionTable::SessionTable(int perViewer, int perHost, int total)
    : perViewer_(perViewer), perHost_(perHost), total_(total) {}

const SessionTable::Session* SessionTable::find(const QString& id) const {
  const auto it = sessions_.constFind(id);
  return it == sessions_.cend() ? nullptr : &*it;
}

void SessionTable::accept(const QString& id) {
  const auto it = sessions_.find(id);
  if (it != sessions_.end()) it->accepted = true;
}

bool SessionTable::add(const QString& id, Session session) {
  const QString viewerId = session.viewerId;
  const QString hostId = session.hostId;
  const qsizetype ofViewer = byViewer_.value(viewerId).size();
  const qsizetype ofHost = byHost_.value(hostId).size();
  // A device at its bound gives up one of its own for the new one.
  if (ofViewer < perViewer_ && ofHost < perHost_ && size() >= total_) return false;
  sessions_.insert(id, std::move(session));
  byViewer_[viewerId].append(id);
  byHost_[hostId].append(id);
  if (ofViewer + 1 > perViewer_) remove(QString(byViewer_.value(viewerId).first()));
  const QStringList held = byHost_.value(hostId);
  if (held.size() > perHost_) {
    const auto waiting = std::find_if(held.begin(), held.end(),
                                      [&](const QString& s) { return !sessions_.value(s).accepted; });
    remove(waiting != held.end() ? *waiting : held.first());
  }
  return true;
}

void SessionTable::remove(const QString& id) {
  const auto it = sessions_.constFind(id);
  if (it == sessions_.cend()) return;
  const Session session = *it;
  sessions_.erase(it);
  unlist(byViewer_, session.viewerId, id);
  unlist(byHost_, session.hostId, id);
}

void SessionTable::unlist(QHash<QString, QStringList>& index, const QString& device, const QString& id) {
  const auto it = index.find(device);
  if (it == index.end()) return;
  it->removeOne(id);
  if (it->isEmpty()) index.erase(it);
}

}  // namespace qm
