#pragma once

#include "core/Clock.h"

#include <QHash>
#include <QString>

#include <deque>
#include <utility>

namespace qm {

// The pairing requests of the last window, counted per lookup: a lookup
// gets `perKey` within the window, and all lookups together `total`, so
// guessing one code and sweeping many are both slow. Each request costs
// constant time however many lookups are tracked: requests leave in the
// order they came, as they age out of the window.
class PairAttempts {
 public:
  PairAttempts(Duration window, int perKey, int total);

  // Records a request for `key` at `now` and returns true, or returns false
  // (recording nothing) when the key, or all of them together, had their
  // share within the window.
  bool admit(const QString& key, Duration now);
  // Requests within the window, over all keys.
  int size() const { return int(order_.size()); }

 private:
  void forgetOldest();

  Duration window_;
  int perKey_;
  int total_;
  std::deque<std::pair<Duration, QString>> order_;  // oldest first
  QHash<QString, int> counts_;
};

}  // namespace qm
