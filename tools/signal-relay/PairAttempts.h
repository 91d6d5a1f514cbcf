#pragma once

#include "core/Clock.h"

#include <QHash>
#include <QString>

#include <deque>
#include <utility>

namespace qm {

// The pairing requests of the last window, counted per key (a lookup, an
// address): a key gets `perKey` within the window, and all keys together
// `total`, so guessing one code and sweeping many are both slow. Each request
// costs constant time however many keys are tracked: requests leave in the
// order they came, as they age out of the window.
class PairAttempts {
 public:
  // What a request past `total` meets: a refusal, or room made by forgetting
  // the oldest request (for shares of the senders, where a full record must
  // not refuse everyone; it then counts some senders short, never over).
  enum class WhenFull { refuse, forgetOldest };

  PairAttempts(Duration window, int perKey, int total, WhenFull whenFull = WhenFull::refuse);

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
  WhenFull whenFull_;
  std::deque<std::pair<Duration, QString>> order_;  // oldest first
  QHash<QString, int> counts_;
};

}  // namespace qm
