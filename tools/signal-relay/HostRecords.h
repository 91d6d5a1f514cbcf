#pragma once

#include "DeviceKey.h"

#include <QHash>
#include <QString>

#include <list>
#include <optional>
#include <vector>

namespace qm {

// What the relay keeps of a host beyond its connections: its latest allow
// list, and while it is offline, when it was last seen. Identities cost
// nothing to make, so the records of hosts that are offline are bounded,
// in number and in allowed ids all together, and for the hosts that left
// from one address (each bound's share of it); past either bound of an
// address the host of that address offline longest is forgotten, past
// either bound for all the host offline longest. A host forgotten looks
// like a host never seen: offline, with no time, to everyone (as to a viewer
// it does not allow).
class HostRecords {
 public:
  // Viewer ids in order, no two alike.
  using Viewers = std::vector<DeviceKey>;

  struct Bounds {
    int hosts = 0;
    qsizetype allowed = 0;
  };
  HostRecords(Bounds all, Bounds perAddress);

  bool allows(const DeviceKey& host, const DeviceKey& viewer) const;
  // The host's latest allow list; empty for a host not on record. Valid
  // until the records next change.
  const Viewers& allowed(const DeviceKey& host) const;
  std::optional<qint64> lastSeenMs(const DeviceKey& host) const;

  // The host signed in: its record is kept for as long as it stays.
  void online(const DeviceKey& host);
  // The allow list of a host that is online.
  void setAllowed(const DeviceKey& host, Viewers viewers);
  // The host left `address` at `wallMs`; the oldest records of hosts
  // offline go if the bounds are passed.
  void offline(const DeviceKey& host, const QString& address, qint64 wallMs);

  int offlineCount() const { return int(offline_.order.size()); }
  qsizetype offlineAllowedCount() const { return offline_.allowed; }

 private:
  // Hosts offline, oldest first, and the ids they allow.
  struct Offline {
    std::list<DeviceKey> order;
    qsizetype allowed = 0;
  };
  struct Record {
    Viewers allowed;
    std::optional<qint64> lastSeenMs;
    // While it is offline: the address it left, and its place among all
    // hosts offline and among those of that address.
    QString address;
    std::optional<std::list<DeviceKey>::iterator> offlineAt;
    std::list<DeviceKey>::iterator offlineFromAt;
  };

  void leaveOffline(Record& record);
  static bool isPast(const Offline& offline, const Bounds& bounds);
  void forget(DeviceKey host);

  Bounds all_;
  Bounds perAddress_;
  QHash<DeviceKey, Record> records_;
  Offline offline_;
  QHash<QString, Offline> offlineFrom_;
};

}  // namespace qm
