#pragma once

// A line between two network interfaces of a test's own, for measurements
// over something other than loopback: a rate, a one-way delay with jitter,
// random loss and a drop-tail queue at the rate (the bottleneck's buffer).
// The kernels here have no queueing discipline that delays packets, so the
// line forwards them itself between two TUN devices.
//
// LineModel is one direction's rules in time given by the caller (tested on
// its own); TunLine runs two of them on the real clock between two devices.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm::e2e {

// One direction of a line.
struct LineSettings {
  double rateBitsPerSecond = 0;  // 0: no limit, and no queue
  double delayMs = 0;            // added to every packet after the bottleneck
  double jitterMs = 0;           // a further random delay of up to this; the order is kept
  double lossFraction = 0;       // lost at random before the queue
  double queueMs = 0;            // what the queue holds, as time at the rate; 0: no limit
  uint64_t seed = 1;             // of the loss and the jitter
};

// What a direction did to its packets so far.
struct LineCounts {
  int64_t packets = 0;    // handed in
  int64_t bytes = 0;      // handed in
  int64_t lost = 0;       // at random
  int64_t dropped = 0;    // at the tail of a full queue
  int64_t delivered = 0;  // handed on
};

// One direction in the caller's time (microseconds): every packet handed in
// is lost at random, dropped at the tail of a full queue, or leaves the
// bottleneck after those queued before it and arrives `delayMs` (plus
// jitter) later.
class LineModel {
 public:
  explicit LineModel(const LineSettings& settings);

  // When a packet of `bytes` handed in at `nowUs` arrives; none when the line
  // loses or drops it. Times handed in never go back.
  std::optional<int64_t> admit(size_t bytes, int64_t nowUs);
  // A packet admitted earlier did not arrive after all (the far side could
  // not take it).
  void undeliverable() { --counts_.delivered; }

  const LineSettings& settings() const { return settings_; }
  const LineCounts& counts() const { return counts_; }
  // The queue's depth in bytes (at least one full-size packet); 0 when unbounded.
  int64_t queueBytes() const { return queueBytes_; }

 private:
  double uniform();  // [0, 1)

  LineSettings settings_;
  int64_t queueBytes_ = 0;
  double busyUntilUs_ = 0;  // when the bottleneck has sent all it holds
  int64_t lastArrivalUs_ = 0;
  uint64_t random_;
  LineCounts counts_;
};

// Two TUN devices (their open descriptors, packets without a header) joined
// by a line: what one device's side sends arrives at the other's through a
// LineModel of that direction, on a thread of its own.
class TunLine {
 public:
  // Takes ownership of both descriptors.
  TunLine(int fdA, int fdB);
  ~TunLine();
  TunLine(const TunLine&) = delete;
  TunLine& operator=(const TunLine&) = delete;

  // New rules for each direction, from the next packet on; packets on their
  // way keep their times, and the counts start again.
  void set(const LineSettings& aToB, const LineSettings& bToA);
  LineCounts counts(bool aToB) const;

 private:
  struct Packet {
    int64_t arrivalUs;
    std::vector<uint8_t> data;
  };
  struct Direction {
    int from = -1;
    int to = -1;
    LineModel model{LineSettings{}};
    std::deque<Packet> onTheWay;
  };

  void run();
  void readAll(Direction& d, int64_t nowUs);
  void deliverDue(Direction& d, int64_t nowUs);

  int fdA_ = -1, fdB_ = -1;
  int wake_ = -1;  // an eventfd that ends the thread
  mutable std::mutex mutex_;
  Direction directions_[2];
  std::thread thread_;
};

}  // namespace qm::e2e
