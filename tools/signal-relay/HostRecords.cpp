/*
 * Keeps for each host its allowed viewers and when it was last seen, and bounds what hosts offline
 * may take up. Those hosts stand in two lists, oldest first, one for all and one for their
 * address, each with a running total of allowed ids. When a bound is passed the oldest records are
 * forgotten whole; hosts online are in neither list and are not pushed out.
 */
#include "HostRecords.h"

#include <algorithm>
#include <utility>

namespace qm {

HostRecords::HostRecords(Bounds all, Bounds perAddress) : all_(all), perAddress_(perAddress) {}

bool HostRecords::allows(const DeviceKey& host, const DeviceKey& viewer) const {
  const auto it = records_.constFind(host);
  // The binary search needs the viewers sorted by DeviceKey's order; setAllowed() stores them as
  // they are given.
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
  if (it != records_.end()) leaveOffline(*it);
}

void HostRecords::setAllowed(const DeviceKey& host, Viewers viewers) {
  Record& record = records_[host];
  // Before the viewers are replaced, as leaveOffline() subtracts their present number from the
  // totals.
  leaveOffline(record);
  record.allowed = std::move(viewers);
}

void HostRecords::offline(const DeviceKey& host, const QString& address, qint64 wallMs) {
  Record& record = records_[host];
  leaveOffline(record);
  record.lastSeenMs = wallMs;
  record.address = address;
  const auto ids = qsizetype(record.allowed.size());
  Offline& from = offlineFrom_[address];
  record.offlineAt = offline_.order.insert(offline_.order.end(), host);
  record.offlineFromAt = from.order.insert(from.order.end(), host);
  offline_.allowed += ids;
  from.allowed += ids;
  // The address's own first: what one address leaves pushes out its own.
  for (auto it = offlineFrom_.constFind(address); it != offlineFrom_.cend() && isPast(*it, perAddress_);
       it = offlineFrom_.constFind(address))
    forget(it->order.front());
  while (isPast(offline_, all_)) forget(offline_.order.front());
}

bool HostRecords::isPast(const Offline& offline, const Bounds& bounds) {
  // Reaching a bound is allowed, passing it is not. A host whose own viewers exceed it is
  // forgotten too, even as the last one left.
  return !offline.order.empty() &&
         (int(offline.order.size()) > bounds.hosts || offline.allowed > bounds.allowed);
}

// By value, since callers pass the front of a list whose node leaveOffline() erases.
void HostRecords::forget(DeviceKey host) {
  const auto it = records_.find(host);
  leaveOffline(*it);
  records_.erase(it);
}

void HostRecords::leaveOffline(Record& record) {
  if (!record.offlineAt) return;
  const auto ids = qsizetype(record.allowed.size());
  offline_.allowed -= ids;
  offline_.order.erase(*record.offlineAt);
  record.offlineAt.reset();
  const auto from = offlineFrom_.find(record.address);
  from->allowed -= ids;
  from->order.erase(record.offlineFromAt);
  if (from->order.empty()) offlineFrom_.erase(from);
}

}  // namespace qm
