#pragma once

#include "core/Clock.h"

#include <QHash>
#include <QString>

#include <map>

namespace qm {

// Each sender's share of pairing attempts (a sender: an identity, an
// address): `share` at once, then one more each window / share, so never
// more than `share` a window over time. A sender is kept until its share is
// whole again, and forgotten then, never before, however many senders come:
// at most `maxSenders` are kept at once, and past that a new sender is
// refused, or with `countNewcomers` false admitted and not counted (for
// identities, which cost nothing to make: such a sender has no more than a
// new identity would, and what it sends is still counted where it is bounded
// for good, by its address). An attempt costs time in the logarithm of the
// senders kept.
class PairShares {
 public:
  PairShares(Duration window, int share, int maxSenders, bool countNewcomers = true);

  // Counts an attempt of `sender` at `now` and returns true, or returns
  // false, counting nothing, when it has had its share for now.
  bool admit(const QString& sender, Duration now);
  // Senders kept now.
  int senders() const { return int(senders_.size()); }

 private:
  using Order = std::multimap<Duration, QString>;  // when each sender's share is whole again

  Duration window_;
  Duration interval_;  // between attempts, once a share is spent
  int maxSenders_;
  bool countNewcomers_;
  QHash<QString, Order::iterator> senders_;
  Order order_;
};

}  // namespace qm
