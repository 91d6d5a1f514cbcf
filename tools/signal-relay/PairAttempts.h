#pragma once

#include "core/Clock.h"

#include <QHash>
#include <QString>

#include <deque>
#include <utility>

namespace qm {

// The pairing requests of the last window, counted per lookup: a lookup gets
// `perLookup` within the window, and all lookups together `total`, so
// guessing one code and sweeping many are both slow. Each request costs
// constant time however many lookups are tracked: requests leave in the
// order they came, as they age out of the window.
class PairAttempts {
 public:
  PairAttempts(Duration window, int perLookup, int total);

  // Records a request for `lookup` at `now` and returns true, or returns
  // false (recording nothing) when the lookup, or all of them together, had
  // their share within the window.
  bool admit(const QString& lookup, Duration now);
  // Requests within the window, over all lookups.
  int size() const { return int(order_.size()); }

 private:
  Duration window_;
  int perLookup_;
  int total_;
  std::deque<std::pair<Duration, QString>> order_;  // oldest first
  QHash<QString, int> counts_;
};

}  // namespace qm
