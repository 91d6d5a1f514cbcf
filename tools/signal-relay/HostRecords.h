#pragma once

#include "DeviceKey.h"

#include <QHash>

#include <list>
#include <optional>
#include <vector>

namespace qm {

// What the relay keeps of a host beyond its connections: its latest allow
// list, and while it is offline, when it was last seen. Identities cost
// nothing to make, so the records of hosts that are offline are bounded,
// in number and in allowed ids all together; past either bound the host
// offline longest is forgotten, and then looks like a host never seen:
// offline, with no time, to everyone (as to a viewer it does not allow).
class HostRecords {
 public:
  // Viewer ids in order, no two alike.
  using Viewers = std::vector<DeviceKey>;

  HostRecords(int maxOffline, qsizetype maxOfflineAllowed);

  bool allows(const DeviceKey& host, const DeviceKey& viewer) const;
  // The host's latest allow list; empty for a host not on record. Valid
  // until the records next change.
  const Viewers& allowed(const DeviceKey& host) const;
  std::optional<qint64> lastSeenMs(const DeviceKey& host) const;

  // The host signed in: its record is kept for as long as it stays.
  void online(const DeviceKey& host);
  // The allow list of a host that is online.
  void setAllowed(const DeviceKey& host, Viewers viewers);
  // The host left at `wallMs`; the oldest records of hosts offline go if
  // the bounds are passed.
  void offline(const DeviceKey& host, qint64 wallMs);

  int offlineCount() const { return int(offlineOrder_.size()); }
  qsizetype offlineAllowedCount() const { return offlineAllowed_; }

 private:
  struct Record {
    Viewers allowed;
    std::optional<qint64> lastSeenMs;
    // Its place among the hosts offline, while it is offline.
    std::optional<std::list<DeviceKey>::iterator> offlineAt;
  };

  void leaveOfflineOrder(Record& record);

  int maxOffline_;
  qsizetype maxOfflineAllowed_;
  QHash<DeviceKey, Record> records_;
  std::list<DeviceKey> offlineOrder_;  // oldest first
  qsizetype offlineAllowed_ = 0;       // allowed ids in the records of hosts offline
};

}  // namespace qm
