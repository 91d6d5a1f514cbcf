// The link over a line that is not loopback: the host and the viewer (the
// end-to-end agents, tests/e2e/support) each in a network namespace of its
// own, joined by an emulated line (tests/e2e/LineNetwork.h); the signal
// relay beside the line, reached from both; the host's screen a private Xvfb
// at 1920x1080. It needs the rights to make network namespaces and TUN
// devices (root), and says so when it lacks them.
//
//   build/bench/qm_bench_line [--runs N] [--line fast|slow|lossy|long] [--check]
//                             [--presses N] [--tunings all|sctp]
//                             [--typing] [--typing-seconds N] [--before-agent PATH]
//
// The lines, both directions alike (the delay is one way):
//   fast   100 Mbit/s,  1 ms, no loss,     a queue of 30 ms at the rate
//   slow    20 Mbit/s, 20 ms, 0.5 % loss, a queue of 30 ms at the rate
//   lossy   20 Mbit/s, 20 ms, 2 % loss,   a queue of 30 ms at the rate
//   long    20 Mbit/s, 280 ms and up to 40 ms of jitter, 0.5 % loss, a queue
//           of 30 ms at the rate (a satellite's 600 ms round trip, 40 ms
//           either way); only with --line long
//   uplink  the host's way 2 Mbit/s with a queue of 200 ms at that rate,
//           the viewer's 20 Mbit/s, 20 ms, no loss; only with --line uplink
//
// First each line is checked on the real clock, UDP from one namespace to
// the other: at 40 % of the rate the one-way delay (median, less the time a
// packet takes at the rate) and the loss; at 150 % of the rate the rate that
// comes out and the wait in the full queue (medians). Printed as
//   line_check <line> delay_ms|loss_percent|rate_mbit|queue_ms <value>
// The benchmark stops when a line is not as set; with --check it stops after
// the check.
//
// Then, per run, per line and per tuning of the stack — the pacer's burst
// (burst=20ms, the product's, or burst=off; the host's), the playout delay
// (playout=zero, the product's, or playout=smoothed, the stack's own; the
// viewer's) and the data channels' SCTP timers (sctp=interactive, the
// product's, or sctp=stack, the stack's own; both's) — one session, printed
// as "run<N> <line> <burst> <playout> <sctp> <figure> <value>", and at the
// end the median over the runs as "median <line> <burst> <playout> <sctp>
// <figure> <value>". All tunings by default; with --tunings sctp the
// product's with either timers; with --before-agent the product's with this
// build's agents ("agent=this") and with the agent program at PATH, an
// older build ("agent=before"; one built before the SCTP timers could be
// chosen runs the stack's own), so that a change is measured against the
// code before it in the same runs.
//   input_to_photon_p50_ms   a key or click sent by the viewer until the
//   input_to_photon_p95_ms   pixels it changed are decoded there (--presses,
//                            40 by default, on a still screen)
//   fps_shown                frames decoded at the viewer per second while
//                            the whole screen changes at 60 Hz (10 s, after
//                            4 s of warm-up)
//   freezes_over_200ms       frames in those 10 s that came more than 200 ms
//                            after the one before
//   key_frames_asked         key frames the viewer asked for (picture loss
//                            and full intra requests), from the first press
//                            to the end of the 10 s
//   sent_mb                  what the host put on the line meanwhile (IP
//                            packets, MB)
//   line_dropped_packets     of those, dropped at the tail of the queue
//   rtt_ms                   the link's round trip at the end
// Last, as "all <line> <burst> <playout> <figure> <value>": input to photon
// over the presses of all runs together (presses, and p50, p95 and p99 in
// ms), and freezes_over_200ms, key_frames_asked and line_dropped_packets
// summed over the runs. Each run takes the tunings in another order.
// Where the presses waited: as "stages <line> <tuning> p50 <stage> <ms>, …"
// the median of each stage over all presses, as "waits_over_150ms <line>
// <tuning> <stage> <n>, …" how many presses waited over 150 ms in each
// stage, and as "slowest <line> <tuning> <ms> (run <N>): <stage> <ms>, …"
// the slowest presses (the worst 1 %, at least five), each stage timed
// from the one before (bench/
// PressStages.h): host (the host's session took the message), injected (its
// X server took the key or button), read and captured (the host's capture),
// encoding and encoded, received and complete (the frame's first and last
// packet at the viewer), decoding and decoded, seen (the viewer's probe saw
// the change in the decoded frame); "-" for a stage not marked.
// Every session also gives what both sides' data channels sent, from the line
// each SCTP association logs as it ends (SctpPacketCounter):
//   viewer_sctp_messages         messages the viewer sent (the host: host_…)
//   viewer_sctp_sent_again       DATA chunks it sent more than once
//   viewer_sctp_received_twice   of those, the ones the host said came twice
//   load_1min                    the load average as the session began
// (an agent built before the associations logged them gives "-"), and at the
// end, as "all", those summed over the runs and the chunks sent again per
// message ("viewer_sent_again_per_message").
//
// The long and uplink lines (every line with --typing) run a typing session
// instead: the host's clipboard (256 KB of text, held by a program of its
// desktop from before the session) asked for by the viewer once "ctl" is
// open and again after --typing-seconds (120) of typing into the paint
// window, a key down, its up 60 to 120 ms later and the next key 100 to
// 250 ms after that:
//   clipboard_first_ms           the viewer's request until the whole text
//   clipboard_after_typing_ms    came to the viewer, at the start and after
//                                the typing
//   keys_typed                   keys sent
//   viewer_sent_again_per_message, host_…   chunks sent again per message
// with the SCTP counts above, line_dropped_packets and rtt_ms. Its tunings
// are the product's SCTP timers ("sctp=interactive"), the stack's
// ("sctp=stack") and the product's against a host with the stack's
// ("sctp=interactive host=stack": a peer that delays its acknowledgements by
// up to 200 ms); with --before-agent, also the older agent's against either
// host ("… agent=before").
// A figure that could not be measured is "-". The load average is printed at
// the start and the end. Without a DISPLAY it runs itself again inside
// tests/support/sandbox.sh --wm.
#include "AgentProcess.h"
#include "InputToPhoton.h"
#include "LineNetwork.h"
#include "Measure.h"
#include "PressStages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

namespace {

using qm::bench::agentEventMs;
using qm::bench::nowUs;
using qm::e2e::AgentProcess;
using qm::e2e::LineNetwork;
using qm::e2e::LineSettings;

constexpr int kWidth = 1920, kHeight = 1080;

struct Line {
  const char* name;
  double mbit;
  double delayMs;
  double lossPercent;
  double queueMs;
  double jitterMs = 0;
  // A typing session (typingSession()) instead of presses and a changing
  // screen; measured only when asked for by name.
  bool typing = false;
  double viewerToHostMbit = 0;  // where the viewer's way is faster than `mbit`, the host's

  // The host's way (from side A, which the check measures), and the
  // viewer's.
  LineSettings settings(uint64_t seed) const {
    return {mbit * 1e6, delayMs, jitterMs, lossPercent / 100, queueMs, seed};
  }
  LineSettings viewerSettings(uint64_t seed) const {
    LineSettings s = settings(seed);
    if (viewerToHostMbit > 0) s.rateBitsPerSecond = viewerToHostMbit * 1e6;
    return s;
  }
};

const Line kLines[] = {
    {"fast", 100, 1, 0, 30},
    {"slow", 20, 20, 0.5, 30},
    {"lossy", 20, 20, 2, 30},
    // A satellite's round trip: 600 ms, 40 ms either way.
    {"long", 20, 280, 0.5, 30, 40, true},
    // A slow uplink at the host, its queue as deep as uplinks often are; no
    // loss, so that a chunk received twice was sent again for nothing.
    {"uplink", 2, 20, 0, 200, 0, true, 20},
};

struct Tuning {
  const char* burst;    // QUILLOMERE_RTC_PACER_BURST_MS
  const char* playout;  // QUILLOMERE_RTC_PLAYOUT
  const char* sctp;     // QUILLOMERE_RTC_SCTP_TIMERS
  const char* label;
  bool before = false;             // both agents are the --before-agent program
  const char* hostSctp = nullptr;  // the host's SCTP timers, where not `sctp`

  const char* sctpOf(const QString& role) const {
    return hostSctp && role == QLatin1String("host") ? hostSctp : sctp;
  }
};

// The product's first; the product's with the stack's SCTP timers second.
const Tuning kTunings[] = {
    {"20", "immediate", "interactive", "burst=20ms playout=zero sctp=interactive"},
    {"20", "immediate", "stack", "burst=20ms playout=zero sctp=stack"},
    {"0", "immediate", "interactive", "burst=off playout=zero sctp=interactive"},
    {"20", "smoothed", "interactive", "burst=20ms playout=smoothed sctp=interactive"},
    {"0", "smoothed", "interactive", "burst=off playout=smoothed sctp=interactive"},
};

// The product's tuning with this build's agents and with an older build's.
const Tuning kAgentTunings[] = {
    {"20", "immediate", "interactive", "burst=20ms playout=zero sctp=interactive agent=this"},
    {"20", "immediate", "interactive", "burst=20ms playout=zero sctp=interactive agent=before", true},
};

// The typing line's: the product's timers, the stack's, and the product's
// against a host that delays its acknowledgements as the stack does (by up
// to 200 ms); with --before-agent, also the older build's against both hosts.
const Tuning kTypingTunings[] = {
    {"20", "immediate", "interactive", "sctp=interactive"},
    {"20", "immediate", "stack", "sctp=stack"},
    {"20", "immediate", "interactive", "sctp=interactive host=stack", false, "stack"},
};
const Tuning kTypingBeforeTunings[] = {
    {"20", "immediate", "interactive", "sctp=interactive agent=before", true},
    {"20", "immediate", "interactive", "sctp=interactive host=stack agent=before", true, "stack"},
};

// What both agents' data channels sent, from the line their SCTP
// association logs as it ends.
const char* const kSctpFigures[] = {"viewer_sctp_messages",       "viewer_sctp_sent_again",
                                    "viewer_sctp_received_twice", "host_sctp_messages",
                                    "host_sctp_sent_again",       "host_sctp_received_twice"};

// Each session's own figures; the SCTP counts and the load follow them
// (figuresOf()).
const char* const kFigures[] = {"input_to_photon_p50_ms",
                                "input_to_photon_p95_ms",
                                "fps_shown",
                                "freezes_over_200ms",
                                "key_frames_asked",
                                "sent_mb",
                                "line_dropped_packets",
                                "rtt_ms"};

const char* const kTypingFigures[] = {"clipboard_first_ms",
                                      "clipboard_after_typing_ms",
                                      "keys_typed",
                                      "viewer_sent_again_per_message",
                                      "host_sent_again_per_message",
                                      "line_dropped_packets",
                                      "rtt_ms"};

// A share (below one) to three places, anything else to one.
void printValue(std::optional<double> value) {
  if (value)
    std::printf(*value != 0 && std::abs(*value) < 1 ? "%.3f\n" : "%.1f\n", *value);
  else
    std::printf("-\n");
  std::fflush(stdout);
}

std::optional<double> percentileOf(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  return qm::bench::percentile(std::move(values), p);
}

// The load average over the last minute, as /proc/loadavg has it.
std::optional<double> loadOneMinute() {
  QFile f(QStringLiteral("/proc/loadavg"));
  bool ok = false;
  const double load = f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble(&ok) : 0;
  return ok ? std::optional<double>(load) : std::nullopt;
}

void printLoad(const char* when) {
  QFile f(QStringLiteral("/proc/loadavg"));
  const QByteArray load = f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("-");
  std::printf("load_average_%s %s\n", when, load.constData());
  std::fflush(stdout);
}

// ---- the line's own check

constexpr int kCheckPayload = 1200;
constexpr int kIpUdpHeader = 28;
constexpr quint16 kCheckPort = 47000;

struct Arrival {
  int64_t sentUs;
  int64_t arrivedUs;
};

// Sends UDP from side A to side B over the line and takes what arrives.
class LineProbe {
 public:
  explicit LineProbe(LineNetwork& net) {
    receiver_ = net.inside(LineNetwork::Side::B, [] {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(kCheckPort);
      inet_pton(AF_INET, LineNetwork::kAddressB, &at.sin_addr);
      if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return -1;
      const timeval wait{0, 100'000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const int buffer = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      return fd;
    });
    sender_ = net.inside(LineNetwork::Side::A, [] {
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kCheckPort);
      inet_pton(AF_INET, LineNetwork::kAddressB, &to.sin_addr);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return -1;
      return fd;
    });
    if (ok()) reader_ = std::thread([this] { read(); });
  }
  ~LineProbe() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (int fd : {receiver_, sender_})
      if (fd >= 0) close(fd);
  }
  bool ok() const { return receiver_ >= 0 && sender_ >= 0; }

  // Sends `count` packets at `bitsPerSecond` (IP packets), never more than
  // 2 ms of them at once after a late wake-up; returns what arrived of them
  // within `settleMs` after.
  std::vector<Arrival> send(int count, double bitsPerSecond, int settleMs) {
    {
      std::lock_guard lock(mutex_);
      arrivals_.clear();
    }
    const double perPacketUs = (kCheckPayload + kIpUdpHeader) * 8 / bitsPerSecond * 1e6;
    std::thread([&] {
      aheadOfTheMachine();
      char payload[kCheckPayload] = {};
      double next = double(nowUs());
      for (int sent = 0; sent < count;) {
        const double now = double(nowUs());
        next = std::max(next, now - 2000);
        for (; sent < count && next <= now; ++sent, next += perPacketUs) {
          const int64_t stamp = nowUs();
          std::memcpy(payload, &stamp, sizeof stamp);
          (void)::send(sender_, payload, sizeof payload, 0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(std::clamp(next - now, 50.0, 1000.0))));
      }
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  // The check's threads, like the line's, run ahead of the machine's other
  // threads where allowed: what they measure is the line.
  static void aheadOfTheMachine() {
    const sched_param realTime{sched_get_priority_min(SCHED_FIFO)};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
  }

  void read() {
    aheadOfTheMachine();
    char buffer[2048];
    while (!stop_) {
      const ssize_t n = recv(receiver_, buffer, sizeof buffer, 0);
      if (n < ssize_t(sizeof(int64_t))) continue;
      Arrival a{0, nowUs()};
      std::memcpy(&a.sentUs, buffer, sizeof a.sentUs);
      std::lock_guard lock(mutex_);
      arrivals_.push_back(a);
    }
  }

  int receiver_ = -1, sender_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread reader_;
};

// Checks that `line` delays, loses and limits as set; prints what it found.
bool checkLine(LineNetwork& net, const Line& line) {
  LineProbe probe(net);
  if (!probe.ok()) {
    std::fprintf(stderr, "line check: no sockets in the namespaces\n");
    return false;
  }
  const double rate = line.mbit * 1e6;
  const double packetUs = (kCheckPayload + kIpUdpHeader) * 8 / rate * 1e6;
  auto report = [&](const char* figure, double value) {
    std::printf("line_check %s %s %.2f\n", line.name, figure, value);
    std::fflush(stdout);
  };

  // Delay and loss, the queue empty.
  constexpr int kSlow = 4000;
  net.line().set(line.settings(11), line.viewerSettings(12));
  const int settleMs = int(line.delayMs + line.jitterMs + line.queueMs) + 300;
  const auto calm = probe.send(kSlow, rate * 0.4, settleMs);
  std::vector<double> delays;
  for (const Arrival& a : calm) delays.push_back(double(a.arrivedUs - a.sentUs) / 1000 - packetUs / 1000);
  const double delay = qm::bench::percentile(delays, 0.5);
  const auto counts = net.line().counts(true);
  const double loss = 100.0 * double(kSlow - int(calm.size())) / kSlow;
  report("delay_ms", delay);
  report("loss_percent", loss);

  // Rate and queue, more offered than the line takes.
  net.line().set(line.settings(13), line.viewerSettings(14));
  const int fast = int(1e6 / packetUs * 1.5);  // one second at 150 %
  auto busy = probe.send(fast, rate * 1.5, settleMs);
  std::sort(busy.begin(), busy.end(),
            [](const Arrival& a, const Arrival& b) { return a.arrivedUs < b.arrivedUs; });
  double outRate = 0, queueMs = 0;
  if (busy.size() > 200) {
    // From the 100th arrival on, the queue is full: what arrives in 50 ms is
    // the line's rate, and a packet's wait is the queue's depth. Medians, as
    // a late wake-up of the sender or the reader only takes away or adds.
    std::vector<double> windows;
    constexpr int64_t kWindowUs = 50'000;
    for (size_t i = 100, count = 0; i < busy.size(); ++i) {
      if (busy[i].arrivedUs - busy[100].arrivedUs >= int64_t(windows.size() + 1) * kWindowUs) {
        windows.push_back(double(count) * (kCheckPayload + kIpUdpHeader) * 8 / (double(kWindowUs) / 1e6));
        count = 0;
      }
      ++count;
    }
    outRate = qm::bench::percentile(windows, 0.5);
    std::vector<double> waits;
    for (size_t i = 100; i < busy.size(); ++i)
      waits.push_back(double(busy[i].arrivedUs - busy[i].sentUs) / 1000 - line.delayMs - packetUs / 1000);
    queueMs = qm::bench::percentile(waits, 0.5);
  }
  const auto busyCounts = net.line().counts(true);
  report("rate_mbit", outRate / 1e6);
  report("queue_ms", queueMs);

  // Generous bounds: the machine is shared, and a late wake-up only adds, as
  // does the jitter (up to its bound; packets keep their order, so a packet
  // close behind another waits for it).
  // What went missing, the line lost at random (nothing else did), about as
  // often as set: within four standard deviations of a count this small.
  const double expectedLost = kSlow * line.lossPercent / 100;
  const int64_t missing = kSlow - int64_t(calm.size());
  const bool ok = delay >= line.delayMs - 0.2 && delay <= line.delayMs + line.jitterMs + 5 &&
                  missing == counts.lost && counts.dropped == 0 &&
                  std::abs(double(missing) - expectedLost) <= 4 * std::sqrt(expectedLost) + 1 &&
                  outRate >= rate * 0.9 && outRate <= rate * 1.1 && busyCounts.dropped > 0 &&
                  queueMs >= line.queueMs * 0.8 && queueMs <= line.queueMs + line.jitterMs + 10;
  if (!ok)
    std::fprintf(stderr,
                 "line check: the %s line is not as set (see line_check figures; of %d packets %lld "
                 "arrived, the line had %lld, lost %lld, dropped %lld)\n",
                 line.name, kSlow, static_cast<long long>(calm.size()),
                 static_cast<long long>(counts.packets), static_cast<long long>(counts.lost),
                 static_cast<long long>(counts.dropped));
  return ok;
}

// ---- sessions over the line

class Bench {
 public:
  int run(int runs, const QString& onlyLine, bool checkOnly, int pressCount, bool typing, int typingSeconds,
          bool sctpOnly, const QString& beforeAgent) {
    presses_ = pressCount;
    typingEverywhere_ = typing;
    typingMs_ = qint64(typingSeconds) * 1000;
    beforeAgent_ = beforeAgent;
    if (!root_.isValid() || !screen_.ok() || !screen_.setOutputMode(kWidth, kHeight)) {
      std::fprintf(stderr, "no X server or temporary folder to measure with\n");
      return 1;
    }
    if (!net_.unavailable().isEmpty()) {
      std::fprintf(stderr,
                   "qm_bench_line cannot run here: %s\n"
                   "It makes two network namespaces with TUN devices, which takes root (or CAP_SYS_ADMIN "
                   "and CAP_NET_ADMIN).\n",
                   qPrintable(net_.unavailable()));
      return 2;
    }
    printLoad("start");
    std::vector<const Line*> lines;
    for (const Line& l : kLines)
      if (onlyLine.isEmpty() ? !l.typing : onlyLine == QLatin1String(l.name)) lines.push_back(&l);
    for (const Line* l : lines)
      if (!checkLine(net_, *l)) return 1;
    if (checkOnly) return 0;

    relay_ = qm::e2e::launchRelay(QStringLiteral(QM_SIGNAL_RELAY_PROGRAM), 0);
    const auto address = qm::e2e::relayListening(*relay_, 10000);
    if (!address || !net_.bridgeLoopbackPort(address->port)) return fail("the relay");
    url_ = address->url.toString();
    if (!pair()) return fail("pairing");

    // By line and tuning: each figure's value per run, and every press's time.
    std::map<std::string, std::map<std::string, std::map<std::string, std::vector<double>>>> figures;
    std::map<std::string, std::map<std::string, std::vector<double>>> presses;
    std::map<std::string, std::map<std::string, std::vector<TracedPress>>> traced;
    for (int run = 1; run <= runs; ++run) {
      for (const Line* line : lines) {
        const std::vector<Tuning> tunings = tuningsFor(*line, sctpOnly);
        const int tuningCount = int(tunings.size());
        // Each run starts with another tuning: a load that changes slowly
        // favours none of them.
        for (int t = 0; t < tuningCount; ++t) {
          const Tuning& tuning = tunings[size_t((t + run - 1) % tuningCount)];
          net_.line().set(line->settings(uint64_t(run) * 100 + 1),
                          line->viewerSettings(uint64_t(run) * 100 + 2));
          const Session measured = typed(*line) ? typingSession(tuning) : session(tuning);
          auto& pooled = presses[line->name][tuning.label];
          pooled.insert(pooled.end(), measured.presses.begin(), measured.presses.end());
          for (TracedPress p : measured.traced) {
            p.run = run;
            traced[line->name][tuning.label].push_back(std::move(p));
          }
          for (const char* name : figuresOf(*line)) {
            const auto it = measured.figures.find(name);
            const std::optional<double> value =
                it != measured.figures.end() ? it->second : std::optional<double>();
            if (value) figures[line->name][tuning.label][name].push_back(*value);
            std::printf("run%d %s %s %s ", run, line->name, tuning.label, name);
            printValue(value);
          }
        }
      }
    }
    for (const Line* line : lines)
      for (const Tuning& tuning : tuningsFor(*line, sctpOnly))
        for (const char* name : figuresOf(*line)) {
          std::printf("median %s %s %s ", line->name, tuning.label, name);
          printValue(percentileOf(figures[line->name][tuning.label][name], 0.5));
        }
    // The presses of all runs together, and the counts summed over the runs.
    for (const Line* line : lines) {
      for (const Tuning& tuning : tuningsFor(*line, sctpOnly)) {
        const auto& pooled = presses[line->name][tuning.label];
        const auto& runFigures = figures[line->name][tuning.label];
        auto all = [&](const char* name, std::optional<double> value) {
          std::printf("all %s %s %s ", line->name, tuning.label, name);
          printValue(value);
        };
        auto sum = [&](const char* name) -> std::optional<double> {
          const auto it = runFigures.find(name);
          if (it == runFigures.end()) return std::nullopt;
          double total = 0;
          for (double v : it->second) total += v;
          return total;
        };
        if (!typed(*line)) {
          all("presses", double(pooled.size()));
          all("input_to_photon_p50_ms", percentileOf(pooled, 0.5));
          all("input_to_photon_p95_ms", percentileOf(pooled, 0.95));
          all("input_to_photon_p99_ms", percentileOf(pooled, 0.99));
          for (const char* name : {"freezes_over_200ms", "key_frames_asked"}) all(name, sum(name));
        }
        all("line_dropped_packets", sum("line_dropped_packets"));
        for (const char* name : kSctpFigures) all(name, sum(name));
        for (const char* side : {"viewer", "host"}) {
          const auto messages = sum((std::string(side) + "_sctp_messages").c_str());
          const auto again = sum((std::string(side) + "_sctp_sent_again").c_str());
          all((std::string(side) + "_sent_again_per_message").c_str(),
              messages && again && *messages > 0 ? std::optional<double>(*again / *messages) : std::nullopt);
        }
      }
    }
    for (const Line* line : lines)
      for (const Tuning& tuning : tuningsFor(*line, sctpOnly))
        printWaits(line->name, tuning.label, traced[line->name][tuning.label]);
    printLoad("end");
    relay_->terminate();
    relay_->waitFinished(3000);
    return 0;
  }

 private:
  // Whether `line` runs typing sessions: the long line, or any with --typing.
  bool typed(const Line& line) const { return line.typing || typingEverywhere_; }

  // The tunings measured on `line`, the product's first.
  std::vector<Tuning> tuningsFor(const Line& line, bool sctpOnly) const {
    if (typed(line)) {
      std::vector<Tuning> tunings(std::begin(kTypingTunings), std::end(kTypingTunings));
      if (!beforeAgent_.isEmpty())
        tunings.insert(tunings.end(), std::begin(kTypingBeforeTunings), std::end(kTypingBeforeTunings));
      return tunings;
    }
    if (!beforeAgent_.isEmpty()) return {std::begin(kAgentTunings), std::end(kAgentTunings)};
    return {std::begin(kTunings), sctpOnly ? std::begin(kTunings) + 2 : std::end(kTunings)};
  }
  std::vector<const char*> figuresOf(const Line& line) const {
    std::vector<const char*> names;
    if (typed(line))
      names.assign(std::begin(kTypingFigures), std::end(kTypingFigures));
    else
      names.assign(std::begin(kFigures), std::end(kFigures));
    names.insert(names.end(), std::begin(kSctpFigures), std::end(kSctpFigures));
    names.push_back("load_1min");
    return names;
  }

  // A press with its stages (stagesOf()), and the run it came in.
  struct TracedPress {
    double ms;
    std::vector<std::optional<double>> stages;
    int run = 0;
  };

  // The median of each stage over all presses, and the slowest presses'
  // stages: the worst 1 %, at least five.
  static constexpr double kLongWaitMs = 150;

  static void printWaits(const char* line, const char* tuning, std::vector<TracedPress> presses) {
    if (presses.empty()) return;
    std::vector<std::optional<double>> medians;
    for (size_t i = 0; i < presses.front().stages.size(); ++i) {
      std::vector<double> values;
      for (const TracedPress& p : presses)
        if (p.stages[i]) values.push_back(*p.stages[i]);
      medians.push_back(percentileOf(values, 0.5));
    }
    std::printf("stages %s %s p50 %s\n", line, tuning, qm::bench::describeStages(medians).c_str());
    // How many presses waited long in each stage: a wait that comes now and
    // then shows there whatever the load does to the percentiles.
    std::vector<std::optional<double>> longWaits(medians.size(), 0.0);
    for (const TracedPress& p : presses)
      for (size_t i = 0; i < p.stages.size() && i < longWaits.size(); ++i)
        if (p.stages[i] && *p.stages[i] > kLongWaitMs) *longWaits[i] += 1;
    std::printf("waits_over_%.0fms %s %s %s\n", kLongWaitMs, line, tuning,
                qm::bench::describeStages(longWaits).c_str());
    std::sort(presses.begin(), presses.end(), [](const TracedPress& a, const TracedPress& b) { return a.ms > b.ms; });
    const size_t slowest = std::min(presses.size(), std::max<size_t>(5, (presses.size() + 99) / 100));
    for (size_t i = 0; i < slowest; ++i)
      std::printf("slowest %s %s %.1f (run %d): %s\n", line, tuning, presses[i].ms, presses[i].run,
                  qm::bench::describeStages(presses[i].stages).c_str());
    std::fflush(stdout);
  }

  int fail(const char* what) {
    std::fprintf(stderr, "benchmark stopped: %s failed\n", what);
    dump();
    return 1;
  }
  void dump() {
    for (AgentProcess* p : {relay_.get(), host_.get(), viewer_.get()}) {
      if (!p) continue;
      std::fprintf(stderr, "---- %s\n", qPrintable(p->label()));
      const auto lines = p->lines();
      for (qsizetype i = std::max<qsizetype>(0, lines.size() - 40); i < lines.size(); ++i)
        std::fprintf(stderr, "%s\n", lines[i].constData());
      std::fprintf(stderr, "%s\n", p->errorOutput().right(4000).constData());
    }
  }

  std::unique_ptr<AgentProcess> startDevice(LineNetwork::Side side, const QString& role, const QString& name,
                                            const Tuning& tuning) {
    QProcessEnvironment env = qm::e2e::deviceEnvironment(root_.filePath(role), url_);
    env.insert("QUILLOMERE_RTC_PACER_BURST_MS", QString::fromLatin1(tuning.burst));
    env.insert("QUILLOMERE_RTC_PLAYOUT", QString::fromLatin1(tuning.playout));
    env.insert("QUILLOMERE_RTC_SCTP_TIMERS", QString::fromLatin1(tuning.sctpOf(role)));
    if (!tracePrefix_.isEmpty()) env.insert("QUILLOMERE_STAGE_TRACE", tracePrefix_ + role);
    const QStringList command =
        net_.prefix(side) +
        QStringList{tuning.before ? beforeAgent_ : QStringLiteral(QM_E2E_AGENT), "--role", role, "--name", name,
                    "--network"};
    auto p = std::make_unique<AgentProcess>(role, command.first(), command.mid(1), env);
    if (!p->waitEvent("started", {}, 30000)) return nullptr;
    if (!p->waitLatest("signaling", [](const QJsonObject& o) { return o.value("state") == "ready"; }))
      return nullptr;
    return p;
  }

  // Both devices; once paired, until the viewer sees the host online.
  bool startBoth(const Tuning& tuning, bool paired = true) {
    host_ = startDevice(LineNetwork::Side::A, "host", "Studio", tuning);
    viewer_ = host_ ? startDevice(LineNetwork::Side::B, "viewer", "Laptop", tuning) : nullptr;
    if (!viewer_) return false;
    return !paired || viewer_->waitLatest("hosts", [](const QJsonObject& o) {
      for (const QJsonValue& h : o.value("hosts").toArray())
        if (h.toObject().value("status") == "online") return true;
      return false;
    });
  }

  void stopBoth() {
    if (viewer_) viewer_->quit();
    if (host_) host_->quit();
    viewer_.reset();
    host_.reset();
  }

  bool pair() {
    if (!startBoth(kTunings[0], false)) return false;
    host_->send({{"cmd", "openPairing"}});
    const auto opened =
        host_->waitEvent("pairing", [](const QJsonObject& o) { return o.value("code").isString(); });
    if (!opened) return false;
    viewer_->send({{"cmd", "pair"}, {"code", opened->value("code")}});
    const auto paired = viewer_->waitEvent("paired", {}, 120000);
    if (!paired) return false;
    hostID_ = paired->value("host").toString();
    stopBoth();
    return true;
  }

  std::unique_ptr<AgentProcess> desktopPeer(const QStringList& args) {
    auto peer = std::make_unique<AgentProcess>("desktop peer", QStringLiteral(QM_DESKTOP_PEER), args,
                                               QProcessEnvironment::systemEnvironment());
    if (!peer->waitLine("ready", 10000)) return nullptr;
    return peer;
  }

  std::optional<QJsonObject> viewerReport(const char* cmd) {
    viewer_->send({{"cmd", cmd}});
    return viewer_->waitEvent(cmd, {}, 5000);
  }

  // Whether the factory of `agent` (the host or the viewer: `role`) runs with
  // `tuning`, as its log says. An agent built before the SCTP timers could be
  // chosen names no timers: it runs the stack's own, which is what a before
  // agent is measured with.
  static bool tuned(AgentProcess& agent, const QString& role, const Tuning& tuning) {
    const QString expected =
        QStringLiteral("peer-connection factory tuned for a measurement: pacer burst %1 ms, playout %2")
            .arg(QLatin1String(tuning.burst), QLatin1String(tuning.playout));
    const QString logged = agent
                               .waitEvent(
                                   "log",
                                   [&](const QJsonObject& o) {
                                     return o.value("text").toString().startsWith(
                                         QLatin1String("peer-connection factory"));
                                   },
                                   10000)
                               .value_or(QJsonObject())
                               .value("text")
                               .toString();
    return logged == expected + QStringLiteral(", SCTP timers ") + QLatin1String(tuning.sctpOf(role)) ||
           (tuning.before && logged == expected);
  }

  struct Session {
    std::map<std::string, std::optional<double>> figures;
    std::vector<double> presses;  // input to photon of each press, ms
    std::vector<TracedPress> traced;
  };

  // Starts both agents with `tuning`, each session's stage marks in files of
  // its own, and connects them; false (both stopped) when that fails.
  bool connectBoth(const Tuning& tuning) {
    tracePrefix_ = root_.filePath(QStringLiteral("trace%1-").arg(++sessions_));
    const bool started = startBoth(tuning);
    tracePrefix_.clear();
    if (!started) {
      std::fprintf(stderr, "session (%s): the agents did not start\n", tuning.label);
      dump();
      stopBoth();
      return false;
    }
    viewer_->send({{"cmd", "connect"}, {"host", hostID_}});
    const bool up =
        viewer_->waitEvent("frame", {}, 60000) && viewer_->waitLatest("connection", [](const QJsonObject& o) {
          return o.value("connection").toObject().value("phase") == "connected";
        });
    if (!up || !tuned(*host_, QStringLiteral("host"), tuning) ||
        !tuned(*viewer_, QStringLiteral("viewer"), tuning)) {
      std::fprintf(stderr, "session (%s): no connection, or not the tuning asked for\n", tuning.label);
      dump();
      stopBoth();
      return false;
    }
    return true;
  }

  // Ends the connection, takes what both sides' SCTP associations logged as
  // they ended into `out`, and stops both agents.
  void disconnectBoth(std::map<std::string, std::optional<double>>& out) {
    viewer_->send({{"cmd", "disconnect"}});
    host_->waitLatest(
        "active", [](const QJsonObject& o) { return o.value("active").isNull(); }, 10000);
    takeSctpCounts(*viewer_, "viewer", out);
    takeSctpCounts(*host_, "host", out);
    stopBoth();
  }

  // The counts `agent`'s association logs as it ends (RtcSctpTransportFactory),
  // as "<side>_sctp_messages", "_sent_again" and "_received_twice"; nothing
  // from an agent built before it logged them.
  static void takeSctpCounts(AgentProcess& agent, const char* side,
                             std::map<std::string, std::optional<double>>& out) {
    static const QRegularExpression ended(QStringLiteral(
        "^SCTP association ended: (\\d+) messages sent in \\d+ DATA chunks, (\\d+) of them sent "
        "again; the peer received (\\d+) twice$"));
    const auto logged = agent.waitEvent(
        "log", [](const QJsonObject& o) { return ended.match(o.value("text").toString()).hasMatch(); },
        10000);
    if (!logged) return;
    const QRegularExpressionMatch m = ended.match(logged->value("text").toString());
    const std::string prefix = std::string(side) + "_sctp_";
    out[prefix + "messages"] = m.captured(1).toDouble();
    out[prefix + "sent_again"] = m.captured(2).toDouble();
    out[prefix + "received_twice"] = m.captured(3).toDouble();
  }

  Session session(const Tuning& tuning) {
    Session result;
    auto& out = result.figures;
    out["load_1min"] = loadOneMinute();
    if (!connectBoth(tuning)) return result;

    const QRect window(100, 100, 800, 600);
    std::optional<double> requests0, requests1;
    qm::e2e::LineCounts line0{}, line1{};
    {
      auto paint = desktopPeer({"paint", QString::number(window.x()), QString::number(window.y()),
                                QString::number(window.width()), QString::number(window.height())});
      if (paint) {
        if (const auto s = viewerReport("stats")) requests0 = s->value("keyFrameRequests").toDouble(0);
        line0 = net_.line().counts(true);
        const auto presses = qm::bench::inputToPhoton(*viewer_, window, QSize(kWidth, kHeight), presses_);
        const auto marks = qm::bench::readStageMarks(
            {root_.filePath(QStringLiteral("trace%1-host").arg(sessions_)),
             root_.filePath(QStringLiteral("trace%1-viewer").arg(sessions_))});
        double after = 0;
        for (const qm::bench::Press& p : presses) {
          result.presses.push_back(p.ms());
          result.traced.push_back({p.ms(), qm::bench::stagesOf(p, marks, after)});
          after = p.seenMs;
        }
        out["input_to_photon_p50_ms"] = percentileOf(result.presses, 0.5);
        out["input_to_photon_p95_ms"] = percentileOf(result.presses, 0.95);
      }
    }
    auto busy =
        desktopPeer({"paint", "0", "0", QString::number(kWidth), QString::number(kHeight), "animate"});
    if (busy) {
      QTest::qWait(4000);
      const auto frames0 = viewerReport("frames");
      QElapsedTimer timer;
      timer.start();
      QTest::qWait(10000);
      const auto frames1 = viewerReport("frames");
      const double seconds = double(timer.nsecsElapsed()) / 1e9;
      if (frames0 && frames1) {
        out["fps_shown"] =
            (frames1->value("count").toDouble() - frames0->value("count").toDouble()) / seconds;
        out["freezes_over_200ms"] =
            frames1->value("freezes").toDouble() - frames0->value("freezes").toDouble();
      }
      const auto stats = viewerReport("stats");
      line1 = net_.line().counts(true);
      if (stats) {
        requests1 = stats->value("keyFrameRequests").toDouble(0);
        if (stats->value("rttMs").isDouble()) out["rtt_ms"] = stats->value("rttMs").toDouble();
      }
      if (requests0 && requests1) out["key_frames_asked"] = *requests1 - *requests0;
      if (line0.packets > 0 || line1.packets > 0) {
        out["sent_mb"] = double(line1.bytes - line0.bytes) / 1e6;
        out["line_dropped_packets"] = double(line1.dropped - line0.dropped);
      }
    }
    disconnectBoth(out);
    return result;
  }

  // The host's clipboard, 256 KB of text, asked for by the viewer at the
  // start of the session and again after `typingMs_` of typing into the
  // paint window: a key down, its up 60 to 120 ms later, the next key 100 to
  // 250 ms after that. The time from the viewer's request to the text at the
  // viewer, and what both sides' data channels sent.
  Session typingSession(const Tuning& tuning) {
    Session result;
    auto& out = result.figures;
    out["load_1min"] = loadOneMinute();
    // Held by a program of the host's desktop from before the session, so
    // that the host sends it only when asked.
    const QString clipboardPath = root_.filePath(QStringLiteral("clipboard.txt"));
    QFile clipboardFile(clipboardPath);
    if (!clipboardFile.open(QIODevice::WriteOnly) ||
        clipboardFile.write(clipboardText()) != kClipboardBytes) {
      std::fprintf(stderr, "session (%s): no clipboard file\n", tuning.label);
      return result;
    }
    clipboardFile.close();
    AgentProcess owner(QStringLiteral("clipboard owner"), QStringLiteral(QM_DESKTOP_PEER),
                       {QStringLiteral("clip-file"), clipboardPath},
                       QProcessEnvironment::systemEnvironment());
    if (!owner.waitLine("owned", 10000)) {
      std::fprintf(stderr, "session (%s): the host's clipboard could not be set\n", tuning.label);
      return result;
    }
    if (!connectBoth(tuning)) return result;

    const QRect window(100, 100, 800, 600);
    const qm::e2e::LineCounts line0 = net_.line().counts(true);
    // Once "ctl" is open: the host's displays came over it.
    if (viewer_->waitEvent("displays", {}, 30000)) out["clipboard_first_ms"] = askForClipboard();
    if (auto paint = desktopPeer({"paint", QString::number(window.x()), QString::number(window.y()),
                                  QString::number(window.width()), QString::number(window.height())})) {
      namespace wire = qm::e2e::wire;
      // One click to give the window the keyboard.
      const double cx = (window.x() + window.width() / 4.0) / kWidth,
                   cy = (window.y() + window.height() * 0.75) / kHeight;
      qm::bench::sendFromViewer(*viewer_, wire::button("left", true, cx, cy));
      qm::bench::sendFromViewer(*viewer_, wire::button("left", false, cx, cy));
      auto* random = QRandomGenerator::global();
      QElapsedTimer typing;
      typing.start();
      int keys = 0;
      while (typing.elapsed() < typingMs_) {
        if (!qm::bench::sendFromViewer(*viewer_, wire::key(0, true))) break;
        QTest::qWait(60 + int(random->bounded(61)));
        if (!qm::bench::sendFromViewer(*viewer_, wire::key(0, false))) break;
        ++keys;
        viewer_->skip("frame");
        QTest::qWait(100 + int(random->bounded(151)));
      }
      out["keys_typed"] = double(keys);
      out["clipboard_after_typing_ms"] = askForClipboard();
    }
    if (const auto stats = viewerReport("stats"); stats && stats->value("rttMs").isDouble())
      out["rtt_ms"] = stats->value("rttMs").toDouble();
    out["line_dropped_packets"] = double(net_.line().counts(true).dropped - line0.dropped);
    disconnectBoth(out);
    for (const char* side : {"viewer", "host"}) {
      const auto messages = out[std::string(side) + "_sctp_messages"];
      const auto again = out[std::string(side) + "_sctp_sent_again"];
      if (messages && again && *messages > 0)
        out[std::string(side) + "_sent_again_per_message"] = *again / *messages;
    }
    return result;
  }

  // The most the host sends: a text whose message (with its 23 bytes of
  // wrapping, and nothing to escape) is as large as a data channel takes.
  static constexpr qint64 kClipboardBytes = 256 * 1024 - 64;
  static QByteArray clipboardText() {
    QByteArray text;
    for (int word = 0; text.size() < kClipboardBytes; ++word)
      text += QByteArray("word") + QByteArray::number(word) + ' ';
    text.truncate(kClipboardBytes);
    return text;
  }

  // The viewer asks for the host's clipboard; the time until the whole text
  // came, ms.
  std::optional<double> askForClipboard() {
    viewer_->skip("clipboard");
    const auto sent = qm::bench::sendFromViewer(*viewer_, qm::e2e::wire::requestClipboard());
    if (!sent) return std::nullopt;
    const auto got = viewer_->waitEvent(
        "clipboard",
        [](const QJsonObject& o) { return o.value("text").toString().size() == kClipboardBytes; }, 120000);
    if (!got) return std::nullopt;
    return agentEventMs(*got) - *sent;
  }

  QTemporaryDir root_;
  qm::test::XvfbScreen screen_;
  LineNetwork net_;
  QString url_;
  QString hostID_;
  QString tracePrefix_;  // the trace files of the agents started next
  int sessions_ = 0;
  int presses_ = 40;
  qint64 typingMs_ = 120000;       // --typing-seconds
  bool typingEverywhere_ = false;  // --typing
  QString beforeAgent_;  // --before-agent
  std::unique_ptr<AgentProcess> relay_;
  std::unique_ptr<AgentProcess> host_;
  std::unique_ptr<AgentProcess> viewer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!qm::bench::runWithDisplay(QM_SANDBOX, "--wm", argc, argv)) return 1;
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  auto option = [&](const QString& name, const QString& fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
  };
  const int runs = std::max(1, option(QStringLiteral("--runs"), QStringLiteral("3")).toInt());
  const int presses = std::max(1, option(QStringLiteral("--presses"), QStringLiteral("40")).toInt());
  const int typing = std::max(1, option(QStringLiteral("--typing-seconds"), QStringLiteral("120")).toInt());
  return Bench().run(runs, option(QStringLiteral("--line"), {}), args.contains(QStringLiteral("--check")),
                     presses, args.contains(QStringLiteral("--typing")), typing,
                     option(QStringLiteral("--tunings"), QStringLiteral("all")) == QLatin1String("sctp"),
                     option(QStringLiteral("--before-agent"), {}));
}
