/*
 * Makes packets between two descriptors behave as if they crossed a slow, lossy line. LineModel is
 * arithmetic alone: from a size and a time it gives an arrival time or nothing. TunLine's thread
 * sleeps until input or the earliest arrival, has each packet it reads judged by that direction's
 * model, and writes the admitted ones to the far side when due. One mutex guards both directions,
 * so set() and counts() can be called while the thread runs.
 */
#include "EmulatedLine.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace qm::e2e {

namespace {

constexpr int64_t kFullPacket = 1500;

int64_t monotonicUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

}  // namespace

LineModel::LineModel(const LineSettings& settings) : settings_(settings), random_(settings.seed) {
  // The bytes that pass in queueMs at the rate: 20 Mbit/s for 30 ms gives 20e6 / 8 * 30 / 1000 =
  // 75,000. Without the floor, a very shallow queue would refuse full-size packets even on an idle
  // line.
  if (settings.rateBitsPerSecond > 0 && settings.queueMs > 0)
    queueBytes_ = std::max(kFullPacket,
                           int64_t(std::llround(settings.rateBitsPerSecond / 8 * settings.queueMs / 1000)));
}

double LineModel::uniform() {
  // splitmix64: the same draws for the same seed wherever it runs.
  uint64_t z = (random_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return double(z >> 11) * 0x1.0p-53;
}

std::optional<int64_t> LineModel::admit(size_t bytes, int64_t nowUs) {
  ++counts_.packets;
  counts_.bytes += int64_t(bytes);
  if (settings_.lossFraction > 0 && uniform() < settings_.lossFraction) {
    ++counts_.lost;
    return std::nullopt;
  }
  double leavesUs = double(nowUs);
  if (settings_.rateBitsPerSecond > 0) {
    const double startUs = std::max(double(nowUs), busyUntilUs_);
    // What the bottleneck still holds, the packet on the wire included.
    const double heldBytes = (startUs - double(nowUs)) * settings_.rateBitsPerSecond / 8e6;
    // With 75 packets of 1000 bytes admitted at time 0 and 20 Mbit/s, busyUntilUs_ is 30,000. At
    // 15,000 the queue still holds 37,500 bytes, so 37 more fit under 75,000. A dropped packet
    // takes no time on the line.
    if (queueBytes_ > 0 && heldBytes + double(bytes) > double(queueBytes_)) {
      ++counts_.dropped;
      return std::nullopt;
    }
    busyUntilUs_ = startUs + double(bytes) * 8e6 / settings_.rateBitsPerSecond;
    leavesUs = busyUntilUs_;
  }
  double arrivesUs = leavesUs + settings_.delayMs * 1000;
  if (settings_.jitterMs > 0) arrivesUs += uniform() * settings_.jitterMs * 1000;
  // A small jitter after a large one would let a packet overtake; it arrives together with the one
  // before instead.
  const int64_t arrival = std::max(int64_t(std::llround(arrivesUs)), lastArrivalUs_);
  lastArrivalUs_ = arrival;
  ++counts_.delivered;
  return arrival;
}

TunLine::TunLine(int fdA, int fdB) : fdA_(fdA), fdB_(fdB), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (int fd : {fdA_, fdB_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  directions_[0].from = directions_[1].to = fdA_;
  directions_[0].to = directions_[1].from = fdB_;
  // Started last, since run() uses the descriptors and directions_ at once.
  thread_ = std::thread([this] { run(); });
}

TunLine::~TunLine() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
  // The thread must have ended before its descriptors are closed; packets still on their way are
  // discarded.
  thread_.join();
  for (int fd : {fdA_, fdB_, wake_}) close(fd);
}

void TunLine::set(const LineSettings& aToB, const LineSettings& bToA) {
  std::lock_guard lock(mutex_);
  // The whole model is replaced, so its backlog and random draws start afresh too. Packets already
  // in onTheWay stay ahead of new ones, whatever the new delay.
  directions_[0].model = LineModel(aToB);
  directions_[1].model = LineModel(bToA);
}

LineCounts TunLine::counts(bool aToB) const {
  std::lock_guard lock(mutex_);
  return directions_[aToB ? 0 : 1].model.counts();
}

void TunLine::run() {
  // Wake-ups as close to a packet's time as the kernel can make them, and
  // (where allowed) ahead of the busy machine's other threads: a line does
  // not slow down when the computers at its ends are busy.
  prctl(PR_SET_TIMERSLACK, 1UL);
  const sched_param realTime{sched_get_priority_min(SCHED_FIFO)};
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
  pollfd fds[3] = {{fdA_, POLLIN, 0}, {fdB_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int64_t next = -1;
    {
      std::lock_guard lock(mutex_);
      for (const Direction& d : directions_)
        if (!d.onTheWay.empty() && (next < 0 || d.onTheWay.front().arrivalUs < next))
          next = d.onTheWay.front().arrivalUs;
    }
    timespec timeout{};
    if (next >= 0) {
      const int64_t waitUs = std::max<int64_t>(0, next - monotonicUs());
      timeout.tv_sec = waitUs / 1'000'000;
      timeout.tv_nsec = (waitUs % 1'000'000) * 1000;
    }
    // An interrupted ppoll() may leave these as they were; cleared, they read as nothing ready.
    for (pollfd& p : fds) p.revents = 0;
    const int ready = ppoll(fds, 3, next >= 0 ? &timeout : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) return;
    if (fds[2].revents) return;
    std::lock_guard lock(mutex_);
    const int64_t now = monotonicUs();
    if (fds[0].revents & POLLIN) readAll(directions_[0], now);
    if (fds[1].revents & POLLIN) readAll(directions_[1], now);
    // The clock is read again, so that packets that came due during the reading go out in this
    // round.
    for (Direction& d : directions_) deliverDue(d, monotonicUs());
  }
}

void TunLine::readAll(Direction& d, int64_t nowUs) {
  // A bounded batch, so that packets due meanwhile are not held up.
  uint8_t buffer[65536];
  // What is left after 256 packets makes the next ppoll() return at once.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = read(d.from, buffer, sizeof buffer);
    if (n <= 0) return;
    if (const auto arrival = d.model.admit(size_t(n), nowUs))
      d.onTheWay.push_back({*arrival, std::vector<uint8_t>(buffer, buffer + n)});
  }
}

void TunLine::deliverDue(Direction& d, int64_t nowUs) {
  while (!d.onTheWay.empty() && d.onTheWay.front().arrivalUs <= nowUs) {
    const Packet& p = d.onTheWay.front();
    // A write that fails is not tried again: the packet is taken off the queue and no longer
    // counts as delivered.
    if (write(d.to, p.data.data(), p.data.size()) != ssize_t(p.data.size())) d.model.undeliverable();
    d.onTheWay.pop_front();
  }
}

}  // namespace qm::e2e
