/*
 * Limits requests over a sliding window, using a queue in order of arrival and a tally per key
 * that change together.
 */
#include "PairAttempts.h"

namespace qm {

PairAttempts::PairAttempts(Duration window, int perKey, int total)
    : window_(window), perKey_(perKey), total_(total) {}

// Ageing out stops at the first request still within the window, so `now` must not go backwards
// between calls.
bool PairAttempts::admit(const QString& key, Duration now) {
  while (!order_.empty() && order_.front().first <= now - window_) forgetOldest();
  const auto count = counts_.constFind(key);
  if (count != counts_.cend() && *count >= perKey_) return false;
  if (int(order_.size()) >= total_) return false;
  ++counts_[key];
  order_.emplace_back(now, key);
  return true;
}

void PairAttempts::forgetOldest() {
  const auto count = counts_.find(order_.front().second);
  if (--*count == 0) counts_.erase(count);
  order_.pop_front();
}

}  // namespace qm
