#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// The sessions the relay routes: the viewer and host each joins, and whether
// the host accepted it. Sessions end with "bye" or when both devices have
// gone; the bounds are for the ones that never get there. A viewer keeps its
// latest `perViewer`, a host its latest `perHost` (one it accepted outlasting
// those still waiting for an answer, so that other viewers' requests do not
// end a session in progress), and past `total` in all, or past `perAddress`
// asked for from the viewer's address, a new one is refused. Each session
// is listed under both its devices, so what a device's leaving costs
// depends on its own sessions alone.
class SessionTable {
 public:
  struct Session {
    QString viewerId;
    QString hostId;
    QString address;  // the viewer's, as it asked
    bool accepted = false;
  };

  SessionTable(int perViewer, int perHost, int total, int perAddress);

  bool contains(const QString& id) const { return sessions_.contains(id); }
  const Session* find(const QString& id) const;
  void accept(const QString& id);
  // Adds a session under an id not in use; false, adding nothing, when that
  // would pass `total` or `perAddress`.
  bool add(const QString& id, Session session);
  void remove(const QString& id);
  // The ids of this viewer's or this host's sessions, oldest first.
  QStringList ofViewer(const QString& viewerId) const { return byViewer_.value(viewerId); }
  QStringList ofHost(const QString& hostId) const { return byHost_.value(hostId); }
  int size() const { return int(sessions_.size()); }

 private:
  static void unlist(QHash<QString, QStringList>& index, const QString& device, const QString& id);
  // The session the new one of this viewer and host would push out, if any.
  std::optional<QString> pushedOut(const QStringList& ofViewer, const QStringList& ofHost) const;

  int perViewer_;
  int perHost_;
  int total_;
  int perAddress_;
  QHash<QString, Session> sessions_;
  QHash<QString, int> fromAddress_;
  QHash<QString, QStringList> byViewer_;  // oldest first
  QHash<QString, QStringList> byHost_;    // oldest first
};

}  // namespace qm
