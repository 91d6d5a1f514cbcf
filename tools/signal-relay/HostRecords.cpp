#include "HostRecords.h"

#include <utility>

namespace qm {

HostRecords::HostRecords(int maxOffline, qsizetype maxOfflineAllowed)
    : maxOffline_(maxOffline), maxOfflineAllowed_(maxOfflineAllowed) {}

bool HostRecords::allows(const QString& host, const QString& viewer) const {
  const auto it = records_.constFind(host);
  return it != records_.cend() && it->allowed.contains(viewer);
}

QSet<QString> HostRecords::allowed(const QString& host) const {
  const auto it = records_.constFind(host);
  return it != records_.cend() ? it->allowed : QSet<QString>();
}

std::optional<qint64> HostRecords::lastSeenMs(const QString& host) const {
  const auto it = records_.constFind(host);
  return it != records_.cend() ? it->lastSeenMs : std::nullopt;
}

void HostRecords::online(const QString& host) {
  const auto it = records_.find(host);
  if (it != records_.end()) leaveOfflineOrder(*it);
}

void HostRecords::setAllowed(const QString& host, QSet<QString> viewers) {
  Record& record = records_[host];
  leaveOfflineOrder(record);
  record.allowed = std::move(viewers);
}

void HostRecords::offline(const QString& host, qint64 wallMs) {
  Record& record = records_[host];
  leaveOfflineOrder(record);
  record.lastSeenMs = wallMs;
  record.offlineAt = offlineOrder_.insert(offlineOrder_.end(), host);
  offlineAllowed_ += record.allowed.size();
  while (!offlineOrder_.empty() &&
         (int(offlineOrder_.size()) > maxOffline_ || offlineAllowed_ > maxOfflineAllowed_)) {
    const auto oldest = records_.find(offlineOrder_.front());
    offlineAllowed_ -= oldest->allowed.size();
    offlineOrder_.pop_front();
    records_.erase(oldest);
  }
}

void HostRecords::leaveOfflineOrder(Record& record) {
  if (!record.offlineAt) return;
  offlineAllowed_ -= record.allowed.size();
  offlineOrder_.erase(*record.offlineAt);
  record.offlineAt.reset();
}

}  // namespace qm
