// The main road end to end: the signal relay, a host and a viewer, each a
// process of its own (the end-to-end test agents, tests/e2e/support), over
// loopback; the host's screen is a private Xvfb at 1920x1080. Prints one figure
// per line:
//   pairing_key_ms                   one pairing-key derivation (600,000 PBKDF2 iterations), best of 3
//   pairing_by_code_ms               the viewer enters the code until it has stored the host (the host
//                                    derives the key, the user allows at once, the viewer derives it)
//   host_idle_rss_after_1_session_mb    the host's resident memory once the first of ten sessions (each
//   host_idle_rss_after_10_sessions_mb  streaming a 1920x1080 screen that changes at 60 Hz for 3 s)
//                                       ended, and once the tenth ended
//   host_session_rss_growth_mb          the second minus the first
//   connect_to_first_frame_ms        connect request until the first decoded frame, median of 5;
//                                    its stages, each a median of the same 5:
//   connect_signaling_ms               request until the host's acceptance reached the viewer
//   connect_ice_ms                     until the host's ICE connected (offer, answer, candidates, checks)
//   connect_dtls_srtp_ms               until the host's connection was connected (DTLS, SRTP keys)
//   connect_first_key_frame_ms         until the host's encoder put out the first (key) frame
//   connect_first_decode_ms            until the viewer decoded it (sending, decoding)
//   input_to_photon_median_ms        a key or click sent by the viewer until the pixels it changed
//   input_to_photon_p95_ms           are decoded at the viewer (40 times, keys and clicks alternating)
//   stream_1080p_frames_per_second   frames decoded at the viewer while the whole 1920x1080 screen
//                                    changes at 60 Hz (10 s, after 4 s of warm-up)
//   stream_1080p_kbps                the link's bitrate meanwhile (last sample)
//   stream_1080p_host_cpu_percent    CPU of the host's process meanwhile, in percent of one core
//   stream_1080p_viewer_cpu_percent  the same for the viewer's process
//   stream_1080p_host_rss_mb         the host's resident memory at the end of it
//   region_<n>fps_pictures_per_second  a 1280x720 window in the middle of the 1920x1080 screen
//   region_<n>fps_encodes_per_second   plays a video at n = 24 and 30 pictures a second (its
//   region_<n>fps_frames_per_second    stripes move every picture; 10 s, after 4 s of warm-up):
//   region_<n>fps_host_cpu_percent     the pictures the host's capture read, the frames its
//                                      encoder coded (both from its stage marks), the frames
//                                      decoded at the viewer, and the host's CPU, per second
//   host_max_rss_mb                  peak resident memory of each process over the whole run
//   viewer_max_rss_mb
//   relay_max_rss_mb
// A figure that could not be measured is printed as "-". Without a DISPLAY it
// runs itself again inside tests/support/sandbox.sh --wm.
//
// Options: --host-agent PATH runs the host with another build's agent (the
// viewer stays this build's); --region-video measures only the video in a
// region (after pairing and one connection).
#include "AgentProcess.h"
#include "InputToPhoton.h"
#include "Measure.h"
#include "core/PairingCode.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

namespace {

using qm::bench::agentEventMs;
using qm::e2e::AgentProcess;

constexpr int kWidth = 1920, kHeight = 1080;

void print(const char* name, std::optional<double> value) {
  if (value)
    std::printf("%s %.1f\n", name, *value);
  else
    std::printf("%s -\n", name);
  std::fflush(stdout);
}

std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, size_t(std::max(0.0, p * double(values.size()) - 1e-9)));
  return values[i];
}

// A memory figure of /proc/PID/status ("VmHWM": the peak, "VmRSS": now), in MB.
std::optional<double> statusMb(qint64 pid, const char* field) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const auto m = QRegularExpression(QStringLiteral(R"(%1:\s+(\d+) kB)").arg(QLatin1String(field)))
                     .match(QString::fromLatin1(f.readAll()));
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toDouble() / 1024.0;
}

std::optional<double> maxRssMb(qint64 pid) {
  return statusMb(pid, "VmHWM");
}

// The agents stamp their reports with the system's monotonic clock.
double monotonicMs() {
  return double(qm::bench::nowUs()) / 1000.0;
}

struct Options {
  QString hostAgent = QStringLiteral(QM_E2E_AGENT);
  bool regionVideoOnly = false;
};

class Bench {
 public:
  explicit Bench(Options options) : options_(std::move(options)) {}

  int run() {
    if (!root_.isValid() || !screen_.ok() || !screen_.setOutputMode(kWidth, kHeight)) {
      std::fprintf(stderr, "no X server or temporary folder to measure with\n");
      return 1;
    }
    if (!startRelay() || !(host_ = startDevice("host", "Studio", options_.hostAgent)) ||
        !(viewer_ = startDevice("viewer", "Laptop")))
      return 1;
    if (!signedIn(*host_) || !signedIn(*viewer_)) return fail("sign-in");

    if (options_.regionVideoOnly) {
      if (!measurePairing()) return fail("pairing");
      if (!connectOnce()) return fail("connecting");
    } else {
      measurePairingKey();
      if (!measurePairing()) return fail("pairing");
      if (!measureSessions()) return fail("sessions");
      if (!measureConnects()) return fail("connecting");
      measureInputToPhoton();
      measureStream();
    }
    for (const int fps : {24, 30}) measureRegionVideo(fps);

    print("host_max_rss_mb", maxRssMb(host_->pid()));
    print("viewer_max_rss_mb", maxRssMb(viewer_->pid()));
    print("relay_max_rss_mb", maxRssMb(relay_->pid()));
    viewer_->quit();
    host_->quit();
    relay_->terminate();
    relay_->waitFinished(3000);
    return 0;
  }

 private:
  int fail(const char* what) {
    std::fprintf(stderr, "benchmark stopped: %s failed\n", what);
    for (AgentProcess* p : {relay_.get(), host_.get(), viewer_.get()}) {
      if (!p) continue;
      std::fprintf(stderr, "---- %s\n", qPrintable(p->label()));
      for (const QByteArray& line : p->lines()) std::fprintf(stderr, "%s\n", line.constData());
      std::fprintf(stderr, "%s\n", p->errorOutput().constData());
    }
    return 1;
  }

  bool startRelay() {
    relay_ = std::make_unique<AgentProcess>("relay", QStringLiteral(QM_SIGNAL_RELAY_PROGRAM),
                                            QStringList{"--listen", "127.0.0.1:0"},
                                            QProcessEnvironment::systemEnvironment());
    const auto line = relay_->waitLine("listening on ", 10000);
    if (!line) return false;
    url_ = QString::fromUtf8(line->mid(13)).trimmed();
    return true;
  }

  std::unique_ptr<AgentProcess> startDevice(const QString& role, const QString& name,
                                            const QString& program = QStringLiteral(QM_E2E_AGENT)) {
    QProcessEnvironment env = qm::e2e::deviceEnvironment(root_.filePath(role), url_);
    // The host marks its pictures' stages (read off in measureRegionVideo).
    if (role == "host") env.insert("QUILLOMERE_STAGE_TRACE", root_.filePath("host-stages"));
    auto p = std::make_unique<AgentProcess>(role, program, QStringList{"--role", role, "--name", name}, env);
    if (!p->waitEvent("started", {}, 20000)) return nullptr;
    return p;
  }

  static bool signedIn(AgentProcess& p) {
    return p.waitLatest("signaling", [](const QJsonObject& o) { return o.value("state") == "ready"; })
        .has_value();
  }

  std::unique_ptr<AgentProcess> desktopPeer(const QStringList& args) {
    auto peer = std::make_unique<AgentProcess>("desktop peer", QStringLiteral(QM_DESKTOP_PEER), args,
                                               QProcessEnvironment::systemEnvironment());
    if (!peer->waitLine("ready", 10000)) return nullptr;
    return peer;
  }

  void measurePairingKey() {
    const qm::PairingCode code = qm::PairingCode::random();
    std::optional<double> best;
    for (int run = 0; run < 3; ++run) {
      QElapsedTimer timer;
      timer.start();
      (void)code.key();
      const double ms = double(timer.nsecsElapsed()) / 1e6;
      best = best ? std::min(*best, ms) : ms;
    }
    print("pairing_key_ms", best);
  }

  bool measurePairing() {
    host_->send({{"cmd", "openPairing"}});
    const auto opened =
        host_->waitEvent("pairing", [](const QJsonObject& o) { return o.value("code").isString(); });
    if (!opened) return false;
    // The host derives its key in the background as soon as the code is
    // open: let it finish, as a person typing the code would.
    QTest::qWait(2000);
    const double entered = monotonicMs();
    viewer_->send({{"cmd", "pair"}, {"code", opened->value("code")}});
    const auto paired = viewer_->waitEvent("paired", {}, 30000);
    if (!paired) return false;
    hostID_ = paired->value("host").toString();
    print("pairing_by_code_ms", agentEventMs(*paired) - entered);
    return viewer_
        ->waitLatest("hosts",
                     [&](const QJsonObject& o) {
                       for (const QJsonValue& h : o.value("hosts").toArray())
                         if (h.toObject().value("status") == "online") return true;
                       return false;
                     })
        .has_value();
  }

  // The stages of one connection, as times from the request (ms).
  struct Stages {
    std::optional<double> accepted, ice, connected, encoded, decoded;
  };

  // The time of a log line of the host's that starts with `prefix`, reported
  // since the last skip.
  std::optional<double> hostLogMs(const QString& prefix) {
    const auto line = host_->waitEvent(
        "log", [&](const QJsonObject& o) { return o.value("text").toString().startsWith(prefix); }, 2000);
    return line ? std::optional<double>(agentEventMs(*line)) : std::nullopt;
  }

  // Connects; the time from the request to the first decoded frame.
  std::optional<double> connectOnce(Stages* stages = nullptr) {
    viewer_->skip("connection");
    viewer_->skip("frame");
    host_->skip("log");
    viewer_->send({{"cmd", "connect"}, {"host", hostID_}});
    const auto requested = viewer_->waitEvent("connection", [](const QJsonObject& o) {
      return o.value("connection").toObject().value("phase") == "requesting";
    });
    const auto frame = viewer_->waitEvent("frame", {}, 30000);
    const auto connected = viewer_->waitLatest("connection", [](const QJsonObject& o) {
      return o.value("connection").toObject().value("phase") == "connected";
    });
    const auto displays = viewer_->waitLatest(
        "displays", [](const QJsonObject& o) { return !o.value("displays").toArray().isEmpty(); });
    if (!requested || !frame || !connected || !displays) return std::nullopt;
    if (stages) {
      const double t0 = agentEventMs(*requested);
      auto since = [t0](std::optional<double> t) {
        return t ? std::optional<double>(*t - t0) : std::nullopt;
      };
      if (const auto accepted = viewer_->waitEvent(
              "log", [](const QJsonObject& o) { return o.value("text").toString().startsWith("accepted"); },
              2000))
        stages->accepted = agentEventMs(*accepted) - t0;
      // The stack's numbering: ICE 2 is connected, a connection 2 is connected.
      stages->ice = since(hostLogMs("ice connection state: 2"));
      stages->connected = since(hostLogMs("connection state: 2"));
      stages->encoded = since(hostLogMs("H.264 encoder: first frame"));
      stages->decoded = agentEventMs(*frame) - t0;
    }
    return agentEventMs(*frame) - agentEventMs(*requested);
  }

  bool disconnect() {
    viewer_->send({{"cmd", "disconnect"}});
    return host_->waitLatest("active", [](const QJsonObject& o) { return o.value("active").isNull(); })
        .has_value();
  }

  // The host's resident memory once a session has ended and its teardown
  // (which goes on after the host reports no active session) is over.
  std::optional<double> idleRssMb() {
    QTest::qWait(2000);
    return statusMb(host_->pid(), "VmRSS");
  }

  // Ten sessions one after the other, each streaming a changing screen for
  // a while: what a session leaves behind shows as growth.
  bool measureSessions() {
    auto busy =
        desktopPeer({"paint", "0", "0", QString::number(kWidth), QString::number(kHeight), "animate"});
    if (!busy) return false;
    std::optional<double> first, last;
    for (int i = 0; i < 10; ++i) {
      if (!connectOnce()) return false;
      QTest::qWait(3000);
      if (!disconnect()) return false;
      (i == 0 ? first : last) = idleRssMb();
    }
    print("host_idle_rss_after_1_session_mb", first);
    print("host_idle_rss_after_10_sessions_mb", last);
    print("host_session_rss_growth_mb", first && last ? std::optional<double>(*last - *first) : std::nullopt);
    return true;
  }

  bool measureConnects() {
    std::vector<double> ms;
    std::vector<Stages> stages;
    for (int i = 0; i < 5; ++i) {
      if (i > 0 && !disconnect()) break;
      viewer_->skip("log");
      Stages s;
      const auto t = connectOnce(&s);
      if (!t) return false;
      ms.push_back(*t);
      stages.push_back(s);
    }
    print("connect_to_first_frame_ms", percentile(ms, 0.5));
    // Each stage from the end of the one before.
    auto stage = [&](const char* name, std::optional<double> Stages::*from,
                     std::optional<double> Stages::*to) {
      std::vector<double> v;
      for (const Stages& s : stages) {
        const std::optional<double> a = from ? s.*from : std::optional<double>(0.0);
        if (a && s.*to) v.push_back(*(s.*to) - *a);
      }
      print(name, percentile(v, 0.5));
    };
    stage("connect_signaling_ms", nullptr, &Stages::accepted);
    stage("connect_ice_ms", &Stages::accepted, &Stages::ice);
    stage("connect_dtls_srtp_ms", &Stages::ice, &Stages::connected);
    stage("connect_first_key_frame_ms", &Stages::connected, &Stages::encoded);
    stage("connect_first_decode_ms", &Stages::encoded, &Stages::decoded);
    return true;
  }

  void measureInputToPhoton() {
    const QRect window(100, 100, 800, 600);
    auto paint = desktopPeer({"paint", QString::number(window.x()), QString::number(window.y()),
                              QString::number(window.width()), QString::number(window.height())});
    std::vector<double> ms;
    if (paint) ms = qm::bench::inputToPhotonMs(*viewer_, window, QSize(kWidth, kHeight));
    print("input_to_photon_median_ms", percentile(ms, 0.5));
    print("input_to_photon_p95_ms", percentile(ms, 0.95));
  }

  std::optional<qint64> framesDecoded() {
    viewer_->send({{"cmd", "frames"}});
    const auto f = viewer_->waitEvent("frames", {}, 5000);
    return f ? std::optional<qint64>(qint64(f->value("count").toDouble())) : std::nullopt;
  }

  void measureStream() {
    auto busy =
        desktopPeer({"paint", "0", "0", QString::number(kWidth), QString::number(kHeight), "animate"});
    std::optional<double> fps, hostCpu, viewerCpu, kbps, hostRss;
    if (busy) {
      QTest::qWait(4000);
      const auto frames0 = framesDecoded();
      const auto host0 = qm::bench::processCpuSeconds(host_->pid()),
                 viewer0 = qm::bench::processCpuSeconds(viewer_->pid());
      QElapsedTimer timer;
      timer.start();
      QTest::qWait(10000);
      const auto frames1 = framesDecoded();
      const auto host1 = qm::bench::processCpuSeconds(host_->pid()),
                 viewer1 = qm::bench::processCpuSeconds(viewer_->pid());
      const double seconds = double(timer.nsecsElapsed()) / 1e9;
      if (frames0 && frames1) fps = double(*frames1 - *frames0) / seconds;
      if (host0 && host1) hostCpu = (*host1 - *host0) / seconds * 100;
      if (viewer0 && viewer1) viewerCpu = (*viewer1 - *viewer0) / seconds * 100;
      hostRss = statusMb(host_->pid(), "VmRSS");
      viewer_->send({{"cmd", "stats"}});
      if (const auto stats = viewer_->waitEvent("stats", {}, 5000); stats && stats->value("kbps").isDouble())
        kbps = stats->value("kbps").toDouble();
    }
    print("stream_1080p_frames_per_second", fps);
    print("stream_1080p_kbps", kbps);
    print("stream_1080p_host_cpu_percent", hostCpu);
    print("stream_1080p_viewer_cpu_percent", viewerCpu);
    print("stream_1080p_host_rss_mb", hostRss);
  }

  // The host's stage marks named `stage` between two times (ms on the
  // monotonic clock).
  int hostMarks(const char* stage, double fromMs, double toMs) {
    QFile f(root_.filePath("host-stages"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    int n = 0;
    const QByteArray name = QByteArray(stage) + ' ';
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (!line.startsWith(name)) continue;
      const double ms = line.split(' ').value(1).toDouble() / 1000.0;
      n += ms >= fromMs && ms < toMs ? 1 : 0;
    }
    return n;
  }

  // A window of 1280x720 in the middle of the screen plays a video at `fps`
  // (the session connected, the rest of the screen still).
  void measureRegionVideo(int fps) {
    const QString prefix = QStringLiteral("region_%1fps_").arg(fps);
    auto figure = [&](const char* name, std::optional<double> value) {
      print(qPrintable(prefix + QLatin1String(name)), value);
    };
    auto video = desktopPeer({"paint", "320", "180", "1280", "720", "animate", QString::number(fps)});
    std::optional<double> pictures, encodes, decoded, hostCpu;
    if (video) {
      QTest::qWait(4000);
      const auto frames0 = framesDecoded();
      const auto host0 = qm::bench::processCpuSeconds(host_->pid());
      const double from = monotonicMs();
      QTest::qWait(10000);
      const auto frames1 = framesDecoded();
      const auto host1 = qm::bench::processCpuSeconds(host_->pid());
      const double to = monotonicMs();
      const double seconds = (to - from) / 1000.0;
      pictures = hostMarks("host_frame_captured", from, to) / seconds;
      encodes = hostMarks("host_frame_encoded", from, to) / seconds;
      if (frames0 && frames1) decoded = double(*frames1 - *frames0) / seconds;
      if (host0 && host1) hostCpu = (*host1 - *host0) / seconds * 100;
    }
    figure("pictures_per_second", pictures);
    figure("encodes_per_second", encodes);
    figure("frames_per_second", decoded);
    figure("host_cpu_percent", hostCpu);
  }

  const Options options_;
  QTemporaryDir root_;
  qm::test::XvfbScreen screen_;
  QString url_;
  QString hostID_;
  std::unique_ptr<AgentProcess> relay_;
  std::unique_ptr<AgentProcess> host_;
  std::unique_ptr<AgentProcess> viewer_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!qm::bench::runWithDisplay(QM_SANDBOX, "--wm", argc, argv)) return 1;
  QCoreApplication app(argc, argv);
  Options options;
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == "--host-agent" && i + 1 < args.size()) {
      options.hostAgent = args[++i];
    } else if (args[i] == "--region-video") {
      options.regionVideoOnly = true;
    } else {
      std::fprintf(stderr, "usage: %s [--host-agent PATH] [--region-video]\n", argv[0]);
      return 2;
    }
  }
  return Bench(std::move(options)).run();
}
