// A host session end to end on a private X server: a program on the desktop
// animates every frame (qm_desktop_peer paint ... animate) and turns its
// colours on each click; a viewer in a process of its own, joined over a
// peer link on the loopback interface, clicks and waits until it has decoded
// the picture with the colours turned.
//
//   build/bench/qm_bench_host_session [--clicks N]
//
// Prints one figure per line:
//   session_click_to_picture_median_ms   the viewer sends a click on "ctl" until it has
//   session_click_to_picture_p95_ms      decoded the change the click made (1920x1080)
//   session_frames_per_second            decoded at the viewer meanwhile
//   session_missed_clicks                clicks whose change was not decoded within 3 s
//   session_host_cpu_ms_per_second       CPU time of the host process (capture, encoding,
//                                        the session) per second while it streams
// Without a DISPLAY it runs itself again inside tests/support/sandbox.sh --xvfb.
#include "Measure.h"
#include "core/ControlMessage.h"
#include "core/Log.h"
#include "host/HostSession.h"
#include "platform/webrtc/WebRtc.h"
#include "platform/x11/X11DisplayBackend.h"
#include "platform/x11/X11HostDesktop.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

namespace {

using namespace qm::bench;
constexpr int kWidth = 1920, kHeight = 1080;

// Signaling between the two processes: one payload per line, as JSON.
QByteArray line(const qm::SignalPayload& payload) {
  return "sig " + QJsonDocument(payload.toJson()).toJson(QJsonDocument::Compact) + "\n";
}
std::optional<qm::SignalPayload> payloadOf(const QByteArray& line) {
  if (!line.startsWith("sig ")) return std::nullopt;
  return qm::SignalPayload::fromJson(QJsonDocument::fromJson(line.mid(4)).object());
}

// ---- the viewer process

// Writes each payload to stdout.
class StdoutSignal final : public qm::SignalSender {
 public:
  void send(const qm::SignalPayload& payload) override {
    const QByteArray out = line(payload);
    std::lock_guard lock(mutex_);
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

void say(const QByteArray& text) {
  std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Which of the painted colours the top-left quadrant shows, from a few
// points (the moving stripes cover some of them at any time).
class QuadrantSink final : public qm::VideoFrameSink {
 public:
  void pushFrame(std::shared_ptr<const qm::I420Frame> f) override {
    ++frames;
    if (f->width != kWidth || f->height != kHeight) return;
    // Luma of red, green, blue and white, the quadrant's colours by turn.
    static const int kLuma[] = {82, 145, 41, 235};
    int votes[4] = {};
    for (int i = 0; i < 12; ++i) {
      const int x = 40 + i * 67, y = 270;
      const int luma = f->dataY()[size_t(y) * f->strideY + x];
      for (int c = 0; c < 4; ++c)
        if (std::abs(luma - kLuma[c]) <= 18) ++votes[c];
    }
    const int best = int(std::max_element(votes, votes + 4) - votes);
    if (votes[best] < 7) return;
    if (best != shown.load()) {
      shownAt = nowUs();
      shown = best;
    }
  }
  std::atomic<int> shown{-1};
  std::atomic<int64_t> shownAt{0};
  std::atomic<int> frames{0};
};

int runViewer(int clicks) {
  auto links = qm::makeWebRtcLinkFactory(true);
  auto signal = std::make_shared<StdoutSignal>();
  auto link = links->make({}, false, signal);
  auto sink = std::make_shared<QuadrantSink>();
  std::mutex mutex;
  std::shared_ptr<qm::DataChannel> ctl;
  std::shared_ptr<qm::RemoteVideoTrack> track;
  link->setOnDataChannel([&](std::shared_ptr<qm::DataChannel> channel) {
    std::lock_guard lock(mutex);
    if (channel->label() == "ctl") ctl = channel;
  });
  link->setOnRemoteVideoTrack([&](std::shared_ptr<qm::RemoteVideoTrack> t) {
    t->setSink(sink);
    std::lock_guard lock(mutex);
    track = t;
  });
  // Payloads from the host on stdin.
  QByteArray buffer;
  QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      notifier.setEnabled(false);
      return;
    }
    buffer.append(chunk, int(n));
    for (qsizetype nl; (nl = buffer.indexOf('\n')) >= 0;) {
      if (auto p = payloadOf(buffer.left(nl))) link->handle(*p);
      buffer.remove(0, nl + 1);
    }
  });
  auto control = [&] {
    std::lock_guard lock(mutex);
    return ctl && ctl->isOpen() ? ctl : nullptr;
  };
  if (!pumpUntil([&] { return control() && sink->shown >= 0; }, 20000)) {
    say("error no picture");
    return 1;
  }
  pump(2000);  // past the start

  say("measuring");
  const int framesBefore = sink->frames;
  const int64_t started = nowUs();
  std::vector<double> latencies;
  for (int i = 0; i < clicks; ++i) {
    const int expected = (sink->shown + 1) % 4;
    const int64_t sent = nowUs();
    for (bool down : {true, false})
      control()->send(*qm::ControlMessage(qm::ControlMessage::Input{
                                              qm::InputEvent::Button{qm::MouseButton::left, down, 0.25, 0.4}})
                           .encode());
    if (pumpUntil([&] { return sink->shown == expected; }, 3000))
      latencies.push_back(double(sink->shownAt - sent) / 1000.0);
    pump(150);
  }
  const double seconds = double(nowUs() - started) / 1e6;
  say("fig session_click_to_picture_median_ms " + QByteArray::number(percentile(latencies, 0.5), 'f', 1));
  say("fig session_click_to_picture_p95_ms " + QByteArray::number(percentile(latencies, 0.95), 'f', 1));
  say("fig session_frames_per_second " + QByteArray::number((sink->frames - framesBefore) / seconds, 'f', 1));
  say("fig session_missed_clicks " + QByteArray::number(clicks - int(latencies.size())));
  say("done");
  {
    std::lock_guard lock(mutex);
    if (track) track->setSink(nullptr);
    ctl.reset();
    track.reset();
  }
  link->close();
  link.reset();
  links.reset();
  qm::shutdownWebRtc();
  return 0;
}

// ---- the host process

int runHost(const char* self, int clicks) {
  qm::test::XvfbScreen screen;
  if (!screen.ok() || !screen.setOutputMode(kWidth, kHeight)) {
    std::fprintf(stderr, "no X server to measure on\n");
    return 1;
  }
  auto desktop = qm::x11::X11HostDesktop::open();
  if (!desktop) {
    std::fprintf(stderr, "the desktop cannot be opened\n");
    return 1;
  }
  QProcess painter;
  painter.setProgram(QStringLiteral(QM_DESKTOP_PEER));
  painter.setArguments({"paint", "0", "0", QString::number(kWidth), QString::number(kHeight), "animate"});
  painter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  painter.start();
  if (!pumpUntil([&] { return painter.canReadLine() && painter.readLine().startsWith("geom"); }, 10000)) {
    std::fprintf(stderr, "the painting program did not start\n");
    return 1;
  }

  QProcess viewer;
  viewer.setProgram(QString::fromLocal8Bit(self));
  viewer.setArguments({"--viewer", "--clicks", QString::number(clicks)});
  viewer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  viewer.start();

  auto links = qm::makeWebRtcLinkFactory(true);
  // Payloads for the viewer go to its stdin.
  class ToViewer final : public qm::SignalSender {
   public:
    explicit ToViewer(QProcess& p) : p_(p) {}
    void send(const qm::SignalPayload& payload) override {
      const QByteArray out = line(payload);
      QMetaObject::invokeMethod(
          &p_, [this, out] { p_.write(out); }, Qt::QueuedConnection);
    }

   private:
    QProcess& p_;
  };
  auto toViewer = std::make_shared<ToViewer>(viewer);
  qm::HostSessionEnv env = desktop->sessionEnv(*links);
  auto session = qm::HostSession::create(
      qm::HostSessionSetup{{}, false, toViewer, desktop->displays()->mainDisplay()}, env);
  bool started = false;
  session->start([&](const std::optional<qm::HostSessionPort::StartFailure>& f) {
    started = true;
    if (f) std::fprintf(stderr, "the session did not start: %s\n", qPrintable(f->description));
  });

  std::vector<QByteArray> figures;
  bool done = false;
  double cpuAtStart = 0, cpuAtEnd = 0;
  int64_t measuredFrom = 0, measuredTo = 0;
  QByteArray buffer;
  QObject::connect(&viewer, &QProcess::readyReadStandardOutput, [&] {
    buffer += viewer.readAllStandardOutput();
    for (qsizetype nl; (nl = buffer.indexOf('\n')) >= 0;) {
      const QByteArray l = buffer.left(nl);
      buffer.remove(0, nl + 1);
      if (auto p = payloadOf(l)) {
        session->handleSignal(*p);
      } else if (l == "measuring") {
        cpuAtStart = cpuSeconds();
        measuredFrom = nowUs();
      } else if (l.startsWith("fig ")) {
        figures.push_back(l.mid(4));
      } else if (l == "done") {
        cpuAtEnd = cpuSeconds();
        measuredTo = nowUs();
        done = true;
      } else if (l.startsWith("error")) {
        std::fprintf(stderr, "viewer: %s\n", l.constData());
        done = true;
      }
    }
  });
  pumpUntil([&] { return done || viewer.state() == QProcess::NotRunning; }, 30000 + clicks * 3500);

  bool closed = false;
  session->close([&] { closed = true; });
  pumpUntil([&] { return closed; }, 10000);
  session.reset();
  pumpUntil([] { return qm::HostSession::liveCount() == 0; }, 5000);
  viewer.closeWriteChannel();
  viewer.waitForFinished(10000);
  painter.closeWriteChannel();
  painter.waitForFinished(3000);
  env = {};
  links.reset();
  qm::shutdownWebRtc();

  if (!started || measuredTo <= measuredFrom) {
    std::fprintf(stderr, "nothing measured\n");
    return 1;
  }
  for (const QByteArray& f : figures) std::printf("%s\n", f.constData());
  const double seconds = double(measuredTo - measuredFrom) / 1e6;
  std::printf("session_host_cpu_ms_per_second %.0f\n", (cpuAtEnd - cpuAtStart) * 1000 / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool viewer = false;
  int clicks = 60;
  for (int i = 1; i < argc; ++i) {
    const QByteArray a = argv[i];
    if (a == "--viewer") viewer = true;
    if (a == "--clicks" && i + 1 < argc) clicks = std::max(1, atoi(argv[++i]));
  }
  if (!viewer && !qm::bench::runWithDisplay(QM_SANDBOX, "--xvfb", argc, argv)) return 1;
  QCoreApplication app(argc, argv);
  // The log goes to stderr; stdout carries the figures (and, from the
  // viewer, the signaling).
  return viewer ? runViewer(clicks) : runHost(argv[0], clicks);
}
