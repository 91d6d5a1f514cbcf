#include "HostRecords.h"

#include <algorithm>
#include <utility>

namespace qm {

HostRecords::HostRecords(int maxOffline, qsizetype maxOfflineAllowed)
    : maxOffline_(maxOffline), maxOfflineAllowed_(maxOfflineAllowed) {}

bool HostRecords::allows(const DeviceKey& host, const DeviceKey& viewer) const {
  const auto it = records_.constFind(host);
  return it != records_.cend() && std::binary_search(it->allowed.begin(), it->allowed.end(), viewer);
}

const HostRecords::Viewers& HostRecords::allowed(const DeviceKey& host) const {
  static const Viewers none;
  const auto it = records_.constFind(host);
  return it != records_.cend() ? it->allowed : none;
}

std::optional<qint64> HostRecords::lastSeenMs(const DeviceKey& host) const {
  const auto it = records_.constFind(host);
  return it != records_.cend() ? it->lastSeenMs : std::nullopt;
}

void HostRecords::online(const DeviceKey& host) {
  const auto it = records_.find(host);
  if (it != records_.end()) leaveOfflineOrder(*it);
}

void HostRecords::setAllowed(const DeviceKey& host, Viewers viewers) {
  Record& record = records_[host];
  leaveOfflineOrder(record);
  record.allowed = std::move(viewers);
}

void HostRecords::offline(const DeviceKey& host, qint64 wallMs) {
  Record& record = records_[host];
  leaveOfflineOrder(record);
  record.lastSeenMs = wallMs;
  record.offlineAt = offlineOrder_.insert(offlineOrder_.end(), host);
  offlineAllowed_ += qsizetype(record.allowed.size());
  while (!offlineOrder_.empty() &&
         (int(offlineOrder_.size()) > maxOffline_ || offlineAllowed_ > maxOfflineAllowed_)) {
    const auto oldest = records_.find(offlineOrder_.front());
    offlineAllowed_ -= qsizetype(oldest->allowed.size());
    offlineOrder_.pop_front();
    records_.erase(oldest);
  }
}

void HostRecords::leaveOfflineOrder(Record& record) {
  if (!record.offlineAt) return;
  offlineAllowed_ -= qsizetype(record.allowed.size());
  offlineOrder_.erase(*record.offlineAt);
  record.offlineAt.reset();
}

}  // namespace qm
