#include "PairShares.h"

#include <algorithm>

namespace qm {

PairShares::PairShares(Duration window, int share, int maxSenders, bool countNewcomers)
    : window_(window),
      interval_(window / std::max(1, share)),
      maxSenders_(maxSenders),
      countNewcomers_(countNewcomers) {}

bool PairShares::admit(const QString& sender, Duration now) {
  while (!order_.empty() && order_.begin()->first <= now) {
    senders_.remove(order_.begin()->second);
    order_.erase(order_.begin());
  }
  const auto kept = senders_.find(sender);
  if (kept == senders_.end() && senders() >= maxSenders_) return !countNewcomers_;
  // Each attempt puts off the time its share is whole again by one
  // interval; the share is spent while that lies more than a window less
  // one interval ahead.
  const Duration whole = kept == senders_.end() ? now : (*kept)->first;
  if (whole - now > window_ - interval_) return false;
  const auto at = order_.emplace(whole + interval_, sender);
  if (kept == senders_.end()) {
    senders_.insert(sender, at);
  } else {
    order_.erase(*kept);
    *kept = at;
  }
  return true;
}

}  // namespace qm
