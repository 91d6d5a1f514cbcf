#include "PairAttempts.h"

namespace qm {

PairAttempts::PairAttempts(Duration window, int perLookup, int total)
    : window_(window), perLookup_(perLookup), total_(total) {}

bool PairAttempts::admit(const QString& lookup, Duration now) {
  while (!order_.empty() && order_.front().first <= now - window_) {
    const auto count = counts_.find(order_.front().second);
    if (--*count == 0) counts_.erase(count);
    order_.pop_front();
  }
  const auto count = counts_.constFind(lookup);
  if ((count != counts_.cend() && *count >= perLookup_) || int(order_.size()) >= total_) return false;
  ++counts_[lookup];
  order_.emplace_back(now, lookup);
  return true;
}

}  // namespace qm
