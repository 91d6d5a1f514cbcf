#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace qm {

// The sessions the relay routes: the viewer and host each joins, and whether
// the host accepted it. Sessions end with "bye" or when both devices have
// gone; the bounds are for the ones that never get there. A viewer keeps its
// latest `perViewer`, a host its latest `perHost` (one it accepted outlasting
// those still waiting for an answer, so that other viewers' requests do not
// end a session in progress), and past `total` in all a new one is refused.
// Each session is listed under both its devices, so what a device's leaving
// costs depends on its own sessions alone.
class SessionTable {
 public:
  struct Session {
    QString viewerId;
    QString hostId;
    bool accepted = false;
  };

  SessionTable(int perViewer, int perHost, int total);

  bool contains(const QString& id) const { return sessions_.contains(id); }
  const Session* find(const QString& id) const;
  void accept(const QString& id);
  // Adds a session under an id not in use; false, adding nothing, when that
  // would pass `total`.
  bool add(const QString& id, Session session);
  void remove(const QString& id);
  // The ids of this viewer's or this host's sessions, oldest first.
  QStringList ofViewer(const QString& viewerId) const { return byViewer_.value(viewerId); }
  QStringList ofHost(const QString& hostId) const { return byHost_.value(hostId); }
  int size() const { return int(sessions_.size()); }

 private:
  static void unlist(QHash<QString, QStringList>& index, const QString& device, const QString& id);

  int perViewer_;
  int perHost_;
  int total_;
  QHash<QString, Session> sessions_;
  QHash<QString, QStringList> byViewer_;  // oldest first
  QHash<QString, QStringList> byHost_;    // oldest first
};

}  // namespace qm
