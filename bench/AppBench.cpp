// The main road through the application's windows: two desktops, each in a
// sandbox of its own with the program running in it (tests/e2e/app: the
// host's and the viewer's screens both 1920x1080), paired through their
// windows and driven with real X input; every time is read off the viewer's
// screen. Prints one figure per line:
//   connect_to_first_frame_ms        a click on "Connect" until the session window shows the host's
//                                    picture, median of 5 (after a first connection, not counted,
//                                    that tells where the window shows it)
//   connect_stage_<a>_to_<b>_ms      the same connections stage by stage (medians), marked as the
//                                    keys' stages below; the road: taken (the click sent) → clicked
//                                    (the viewer's window took it) → requested (connect request sent)
//                                    → accepted (the host accepted) → ice_servers (the relay gave the
//                                    host the ICE servers) → media (the host's media start ran) →
//                                    session (its session started) → offer (sent) → offered (the
//                                    viewer took it) → answered (its answer sent) → answer (the host
//                                    took it) → checking (the host's ICE checks began) → ice (its ICE
//                                    connected) → dtls (its link connected) → encoding (the first
//                                    encode began) → encoded (the key frame) → received … flushed (as
//                                    the keys') → seen; beside it: clicked → shown (the session window
//                                    shown), accepted → viewer_accepted, offered → track (the viewer's
//                                    video track), answered → viewer_ice, media → captured (the
//                                    host's capture started), answered → encoder (made), dtls →
//                                    repeated (the host pushed its last picture again), answer →
//                                    send_ready (its encoder exists: the last picture is handed over)
//   connect_key_frame_kb             the size of the first frame (median)
//   input_to_photon_median_ms        a key pressed in the session window until the pixels it changes
//   input_to_photon_p95_ms           on the host's screen change in the session window (40 keys)
//   input_stage_<a>_to_<b>_ms        the same keys stage by stage (medians over the keys whose both
//                                    stages were marked), each stage's time marked by
//                                    the programs themselves (QUILLOMERE_STAGE_TRACE) on the system's
//                                    monotonic clock, as the benchmark's own times:
//                                      taken    the viewer's X server took the key (XTEST, then a sync)
//                                      window   the key event reached the session window
//                                      sent     its input message went to the data channel
//                                      host     the host's session handled the message
//                                      injected the host's X server took the key
//                                      read     the host's capture began reading the changed screen
//                                      captured the picture was read and converted to I420
//                                      encoding its encode began; encoded: it ended
//                                      received the viewer's stack took the frame's first packet
//                                      complete it took its last packet
//                                      decoding the viewer's decoder began on it
//                                      decoded  the viewer's decoder handed the frame on
//                                      converted the picture was scaled and converted for the window
//                                      painted  the session window drew it into its backing store
//                                      flushed  the backing store was sent to the window
//                                      seen     the benchmark's pixel sample saw it: the X server
//                                               drew it, and the sample came (see input_poll_span_ms)
//   input_encoded_kb                 the size of the frame that carried the change (median)
//   input_poll_span_ms               what the pixel polling adds: the span between the sample that saw
//                                    the change and the one before (median); the change came between
//   stream_1080p_painted_frames_per_second
//                                    how often the session window's picture changes while the host's
//                                    screen changes at 60 Hz (5 s)
//   stream_1080p_host_cpu_percent    CPU of the host's program meanwhile (10 s after 4 s of warm-up),
//                                    in percent of one core
//   stream_1080p_viewer_cpu_percent  the same for the viewer's program
//   host_max_rss_mb                  peak resident memory of each program over the whole run
//   viewer_max_rss_mb
// A figure that could not be measured is printed as "-"; why goes to stderr.
#include "AppRoad.h"
#include "Measure.h"
#include "core/StageTrace.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using namespace qm::e2e;
using qm::bench::percentile;
using qm::bench::printFigure;
using qm::bench::processCpuSeconds;
using qm::bench::processMaxRssMb;
namespace stageTrace = qm::stageTrace;

constexpr QSize kScreen{1920, 1080};
constexpr int kConnects = 5;
constexpr int kKeys = 40;
constexpr int kWaitMs = 30000;
// How much earlier than the stage before a program's mark may come and still
// count: the programs take their times a little apart.
constexpr qint64 kMarkSlackUs = 3000;

// The host's pattern: below the tray's strip, so its icon stays in sight.
const QRect kPattern(0, 40, kScreen.width(), kScreen.height() - 40);

QStringList peerArguments(const QRect& r, bool animate) {
  QStringList args{"paint", QString::number(r.x()), QString::number(r.y()), QString::number(r.width()),
                   QString::number(r.height())};
  if (animate) args << "animate";
  return args;
}

class Bench {
 public:
  int run() {
    if (!check(road_.start())) return 1;
    host().setAppEnvironment("QUILLOMERE_STAGE_TRACE", traceDir_.filePath("host"));
    viewer().setAppEnvironment("QUILLOMERE_STAGE_TRACE", traceDir_.filePath("viewer"));
    if (!check(road_.launchHost()) || !check(road_.launchViewer()) || !check(road_.pair())) return 1;
    host().screenshot(QStringLiteral("bench-app-host"));
    auto pattern = host().startPeer(peerArguments(kPattern, false));
    if (!pattern->waitLine("painted 0", kWaitMs)) return stop("the pattern did not show on the host");

    measureConnects();
    measureInputToPhoton();
    pattern.reset();
    measureStream();

    printFigure("host_max_rss_mb", processMaxRssMb(host().appPid()));
    printFigure("viewer_max_rss_mb", processMaxRssMb(viewer().appPid()));
    check(road_.quit(viewer()));
    check(road_.quit(host()));
    return 0;
  }

 private:
  UserDesk& host() { return *road_.host; }
  UserDesk& viewer() { return *road_.viewer; }

  bool check(const Step& step) {
    if (!step) std::cerr << step.message() << '\n';
    return bool(step);
  }

  int stop(const char* why) {
    std::cerr << "benchmark stopped: " << why << '\n';
    road_.report(std::cerr, QStringLiteral("bench-failure"));
    return 1;
  }

  // The pattern's quadrant centres as the session window shows them, and
  // their colours while nothing turned them.
  std::vector<QPoint> probes() const {
    const QPoint q(kPattern.width() / 4, kPattern.height() / 4);
    const QPoint tl = kPattern.topLeft() + q;
    return {road_.onViewer(view_, tl), road_.onViewer(view_, tl + QPoint(2 * q.x(), 0)),
            road_.onViewer(view_, tl + 2 * q), road_.onViewer(view_, tl + QPoint(0, 2 * q.y()))};
  }
  static std::vector<QColor> patternColors() { return {Qt::red, Qt::green, Qt::blue, Qt::white}; }

  // The host's tray icon shows that nobody controls the computer.
  bool hostIdle() { return host().waitColors({idleProbe_}, {idleColor_}, kWaitMs, nullptr, 8).has_value(); }

  void measureConnects() {
    std::vector<double> ms;
    std::vector<UserDesk::Seen> connects;
    // Where the host's tray icon shows whether a session runs, before any.
    if (const auto icon = host().trayIcon()) {
      idleProbe_ = QPoint(icon->x() + 3, icon->center().y());
      idleColor_ = QColor(host().colors({idleProbe_}).value(0));
    }
    // The first connection places the session window.
    if (!check(road_.connect(&view_)) || !viewer().waitColors(probes(), patternColors(), kWaitMs)) {
      std::cerr << "no picture in the session window\n";
      view_ = {};
    }
    for (int i = 0; i < kConnects && !view_.isEmpty(); ++i) {
      if (!check(road_.disconnect()) || !hostIdle()) break;
      const auto button = viewer().find({enabled(node("push button", "Connect"))});
      if (!button) break;
      const auto seen = viewer().clickUntil(centre(*button), probes(), patternColors(), kWaitMs);
      if (!seen) break;
      ms.push_back(double(seen->seenUs - seen->sentUs) / 1000.0);
      connects.push_back(*seen);
    }
    printFigure("connect_to_first_frame_ms",
                ms.size() == kConnects ? std::optional(percentile(ms, 0.5)) : std::nullopt);
    printConnectStages(connects);
  }

  // The stage marks of both programs so far, in time order.
  struct Mark {
    qint64 us;
    QByteArray stage;
    qint64 id;
    const char* program;
  };
  std::vector<Mark> marks() const {
    std::vector<Mark> out;
    for (const char* name : {"host", "viewer"}) {
      QFile f(traceDir_.filePath(QString::fromLatin1(name)));
      if (!f.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() >= 3) out.push_back({parts[1].toLongLong(), parts[0], parts[2].toLongLong(), name});
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const Mark& a, const Mark& b) { return a.us < b.us; });
    return out;
  }

  // A stage of a road: the mark (of that program only, when named) that
  // ends it. A stage with `from` is a branch: timed from that earlier stage
  // of the table (0: the sending), the road goes on from the stage before it.
  struct Stage {
    stageTrace::Stage mark;
    const char* name;
    const char* program = nullptr;
    int from = -1;
  };

  // Each run's stages, from its sending to its sight: a stage's time is its
  // mark's first after the stage before, else the first since the run
  // before was seen; never after this run was seen. Prints
  // <prefix>_<a>_to_<b>_ms, medians over the runs whose both stages were
  // marked; `marked` sees each run's marks of the stages.
  void printStages(const char* prefix, const std::vector<UserDesk::Seen>& runs, const std::vector<Stage>& stages,
                   const std::function<void(const Stage&, const Mark&)>& marked = {}) {
    const std::vector<Mark> all = marks();
    const size_t n = stages.size();
    // Per step (sending → the first stage, …, the last → seen), the times of all runs.
    std::vector<std::vector<double>> steps(n + 1);
    qint64 windowStart = 0;  // where the run before was seen
    size_t complete = 0;
    for (const UserDesk::Seen& k : runs) {
      // A program's mark can come late (its thread was not run at once) or
      // a hair before the time another program took for the stage before.
      auto first = [&](const Stage& s, qint64 from) -> const Mark* {
        for (const Mark& m : all)
          if (m.us >= from && m.us <= k.seenUs && m.stage == s.mark.name &&
              (!s.program || std::string_view(m.program) == s.program))
            return &m;
        return nullptr;
      };
      std::vector<std::optional<qint64>> at{k.sentUs};
      qint64 last = k.sentUs;
      for (const Stage& s : stages) {
        const qint64 after = s.from >= 0 ? at[size_t(s.from)].value_or(last) : last;
        const Mark* m = first(s, after);
        if (!m) m = first(s, std::max(windowStart, after - kMarkSlackUs));
        at.push_back(m ? std::optional(m->us) : std::nullopt);
        if (!m) continue;
        if (s.from < 0) last = std::max(last, m->us);
        if (marked) marked(s, *m);
      }
      at.push_back(k.seenUs);
      complete += std::all_of(at.begin(), at.end(), [](const auto& t) { return t.has_value(); });
      // Each stage from the one it is timed from: the chain's stage before,
      // or its branch point.
      size_t previous = 0;
      for (size_t i = 1; i <= n + 1; ++i) {
        const bool branch = i <= n && stages[i - 1].from >= 0;
        const size_t from = branch ? size_t(stages[i - 1].from) : previous;
        if (at[from] && at[i]) steps[i - 1].push_back(double(*at[i] - *at[from]) / 1000.0);
        if (!branch) previous = i;
      }
      windowStart = k.seenUs;
    }
    size_t previous = 0;
    for (size_t i = 1; i <= n + 1; ++i) {
      const bool branch = i <= n && stages[i - 1].from >= 0;
      const size_t from = branch ? size_t(stages[i - 1].from) : previous;
      const std::string name = std::string(prefix) + "_" + (from ? stages[from - 1].name : "taken") + "_to_" +
                               (i <= n ? stages[i - 1].name : "seen") + "_ms";
      printFigure(name.c_str(), steps[i - 1].empty() ? std::nullopt
                                                     : std::optional(percentile(steps[i - 1], 0.5)));
      if (!branch) previous = i;
    }
    if (complete != runs.size())
      std::cerr << runs.size() - complete << " of " << prefix << " without every stage marked\n";
  }

  // A connection's stages, in the order they come; the branches run beside
  // the road. The two programs mark some stages alike (the peer link's).
  void printConnectStages(const std::vector<UserDesk::Seen>& connects) {
    // Indices into this table, plus one (0 is the click's sending).
    enum { kClicked = 1, kRequested = 2, kAccepted = 4, kMedia = 7, kOffer = 9, kAnswered = 12, kDtls = 18 };
    static const std::vector<Stage> stages = {
        {stageTrace::kConnectClicked, "clicked", "viewer"},  // 1  the viewer's window took the click
        {stageTrace::kConnectSent, "requested", "viewer"},   // 2  its connect request went to the relay
        {stageTrace::kSessionWindowShown, "shown", "viewer",
         kClicked},                                         // 3  the session window was made and shown
        {stageTrace::kHostAcceptSent, "accepted", "host"},  // 4  the host checked it and accepted
        {stageTrace::kViewerAccepted, "viewer_accepted", "viewer", kAccepted},  // 5  the viewer heard of it
        {stageTrace::kHostSessionIce, "ice_servers", "host"},  // 6  the relay gave the host the ICE servers
        {stageTrace::kHostMediaStart, "media", "host"},        // 7  the host's media start ran
        {stageTrace::kHostSessionStart, "session", "host"},    // 8  its session was made and started
        {stageTrace::kOfferSent, "offer", "host"},             // 9  its offer went out
        {stageTrace::kOfferReceived, "offered", "viewer"},     // 10 the viewer took it
        {stageTrace::kViewerVideoTrack, "track", "viewer",
         kOffer + 1},                                     // 11 the viewer's video track showed up
        {stageTrace::kAnswerSent, "answered", "viewer"},  // 12 the viewer's answer went out
        {stageTrace::kAnswerReceived, "answer", "host"},  // 13 the host took it
        {stageTrace::kIceChecking, "checking", "host"},   // 14 the host's ICE checks began
        {stageTrace::kIceConnected, "ice", "host"},       // 15 the host's ICE connected
        {stageTrace::kIceConnected, "viewer_ice", "viewer", kAnswered},  // 16 the viewer's ICE connected
        {stageTrace::kHostCaptureStarted, "captured", "host", kMedia},   // 17 the host's capture ran
        {stageTrace::kLinkConnected, "dtls", "host"},  // 18 the host's link connected (DTLS done)
        {stageTrace::kHostEncoderCreated, "encoder", "host", kAnswered},  // 19 the host's encoder was made
        {stageTrace::kHostFrameRepeated, "repeated", "host",
         kDtls},                                                // 20 the host pushed its last picture again
        {stageTrace::kHostEncodeStart, "encoding", "host"},     // 21 the first encode began
        {stageTrace::kHostFrameEncoded, "encoded", "host"},     // 22 and ended (the key frame)
        {stageTrace::kFrameFirstPacket, "received", "viewer"},  // 23 the viewer took its first packet
        {stageTrace::kFrameLastPacket, "complete", "viewer"},   // 24 and its last
        {stageTrace::kFrameDecodeStart, "decoding", "viewer"},
        {stageTrace::kFrameDecoded, "decoded", "viewer"},
        {stageTrace::kFrameConverted, "converted", "viewer"},
        {stageTrace::kFramePainted, "painted", "viewer"},
        {stageTrace::kFrameFlushed, "flushed", "viewer"},
        {stageTrace::kHostVideoSendReady, "send_ready", "host", kAnswered + 1},  // the host's encoder exists
    };
    std::vector<double> keyKb;
    printStages("connect_stage", connects, stages, [&](const Stage& s, const Mark& m) {
      if (s.mark == stageTrace::kHostFrameEncoded) keyKb.push_back(double(m.id) / 1000.0);
    });
    printFigure("connect_key_frame_kb", keyKb.empty() ? std::nullopt : std::optional(percentile(keyKb, 0.5)));
  }

  void measureInputToPhoton() {
    std::vector<double> ms;
    std::vector<UserDesk::Seen> seen;
    if (!view_.isEmpty()) {
      // One click on the pattern (away from the probe in its top-left
      // quadrant) gives it the host's keyboard; not measured.
      const QPoint below = kPattern.topLeft() + QPoint(kPattern.width() / 4, kPattern.height() * 3 / 4);
      const std::vector<QPoint> probe{probes().front()};
      const QPoint into = road_.onViewer(view_, below);
      viewer().clickUntil(into, probe, {}, kWaitMs);
      for (int i = 0; i < kKeys; ++i) {
        if (const auto key = viewer().keysUntil(QStringLiteral("a"), into, probe, {}, kWaitMs)) {
          ms.push_back(double(key->seenUs - key->sentUs) / 1000.0);
          seen.push_back(*key);
        }
        // Out of step with the frame clock.
        QTest::qWait(60 + int(QRandomGenerator::global()->bounded(90)));
      }
    }
    const bool all = ms.size() == kKeys;
    printFigure("input_to_photon_median_ms", all ? std::optional(percentile(ms, 0.5)) : std::nullopt);
    printFigure("input_to_photon_p95_ms", all ? std::optional(percentile(ms, 0.95)) : std::nullopt);
    static const std::vector<Stage> stages = {
        {stageTrace::kKeyEvent, "window"},           {stageTrace::kInputSent, "sent"},
        {stageTrace::kHostInputReceived, "host"},    {stageTrace::kHostKeyInjected, "injected"},
        {stageTrace::kHostScreenRead, "read"},       {stageTrace::kHostFrameCaptured, "captured"},
        {stageTrace::kHostEncodeStart, "encoding"},  {stageTrace::kHostFrameEncoded, "encoded"},
        {stageTrace::kFrameFirstPacket, "received"}, {stageTrace::kFrameLastPacket, "complete"},
        {stageTrace::kFrameDecodeStart, "decoding"}, {stageTrace::kFrameDecoded, "decoded"},
        {stageTrace::kFrameConverted, "converted"},  {stageTrace::kFramePainted, "painted"},
        {stageTrace::kFrameFlushed, "flushed"},
    };
    std::vector<double> encodedKb;
    printStages("input_stage", seen, stages, [&](const Stage& s, const Mark& m) {
      if (s.mark == stageTrace::kHostFrameEncoded) encodedKb.push_back(double(m.id) / 1000.0);
    });
    std::vector<double> poll;
    for (const UserDesk::Seen& k : seen)
      if (k.priorUs) poll.push_back(double(k.seenUs - k.priorUs) / 1000.0);
    printFigure("input_encoded_kb", encodedKb.empty() ? std::nullopt : std::optional(percentile(encodedKb, 0.5)));
    printFigure("input_poll_span_ms", poll.empty() ? std::nullopt : std::optional(percentile(poll, 0.5)));
  }

  void measureStream() {
    std::optional<double> fps, hostCpu, viewerCpu;
    auto busy = view_.isEmpty() ? nullptr : host().startPeer(peerArguments(kPattern, true));
    if (busy && busy->waitLine("painted 0", kWaitMs)) {
      QTest::qWait(4000);
      const auto host0 = processCpuSeconds(host().appPid()), viewer0 = processCpuSeconds(viewer().appPid());
      QElapsedTimer timer;
      timer.start();
      QTest::qWait(10000);
      const auto host1 = processCpuSeconds(host().appPid()), viewer1 = processCpuSeconds(viewer().appPid());
      const double seconds = double(timer.nsecsElapsed()) / 1e9;
      if (host0 && host1) hostCpu = (*host1 - *host0) / seconds * 100;
      if (viewer0 && viewer1) viewerCpu = (*viewer1 - *viewer0) / seconds * 100;
      // A strip across the picture changes with every frame the host sends.
      const QPoint left = road_.onViewer(view_, kPattern.center() - QPoint(64, 0));
      const QPoint right = road_.onViewer(view_, kPattern.center() + QPoint(64, 0));
      constexpr int kSpanMs = 5000;
      if (const auto changes = viewer().countChanges(QRect(left, QSize(right.x() - left.x(), 1)), kSpanMs))
        fps = *changes * 1000.0 / kSpanMs;
    }
    printFigure("stream_1080p_painted_frames_per_second", fps);
    printFigure("stream_1080p_host_cpu_percent", hostCpu);
    printFigure("stream_1080p_viewer_cpu_percent", viewerCpu);
  }

  QTemporaryDir traceDir_;
  AppRoad road_{kScreen, kScreen};
  QRect view_;
  QPoint idleProbe_;
  QColor idleColor_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return Bench().run();
}
