// The viewer's session window end to end: the signal relay, a host (the
// end-to-end host agent, tests/e2e/support) whose 1920x1080 screen is a
// private Xvfb where a program animates every frame and turns its colours on
// each key or click, and a viewer in a process of its own, on an X server of
// its own, showing that screen in the real session window. Prints one figure
// per line:
//   window_1to1_viewer_cpu_percent      CPU of the viewer's process while the window shows the changing
//                                       screen pixel for pixel (window 1920x1080), in percent of one core
//   window_1to1_frames_per_second       pictures drawn in the window meanwhile
//   window_1to1_frame_to_paint_median_ms  a decoded frame until its picture is drawn in the window and
//   window_1to1_frame_to_paint_p95_ms     handed to the X server (conversion, the hop to the GUI thread,
//                                       the paint and its flush)
//   window_scaled_viewer_cpu_percent    the same with the window at 1280x720, the picture scaled
//   window_scaled_frames_per_second
//   window_scaled_frame_to_paint_median_ms
//   window_scaled_frame_to_paint_p95_ms
//   window_input_to_photon_median_ms    a key pressed on the viewer's X server into the session window
//   window_input_to_photon_p95_ms       until the window has drawn the host's picture with the colours
//                                       that key turned (40 presses)
//   window_input_missed                 presses whose change was not drawn within 3 s
// A figure that could not be measured is printed as "-". Without a DISPLAY it
// runs itself again inside tests/support/sandbox.sh --wm; the viewer runs in
// a nested sandbox with its own X server and window manager.
#include "AgentProcess.h"
#include "Measure.h"
#include "core/Settings.h"
#include "core/SignalingClient.h"
#include "core/SignalingClientPort.h"
#include "platform/webrtc/WebRtc.h"
#include "viewer/ViewerService.h"
#include "viewer/ui/RemoteScreenView.h"
#include "viewer/ui/SessionWindowController.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "host/XvfbScreen.h"

namespace {

using namespace qm::bench;
using qm::e2e::AgentProcess;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kPresses = 40;

void say(const QByteArray& text) {
  std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QByteArray figure(double value) {
  return value < 0 ? QByteArray("-") : QByteArray::number(value, 'f', 1);
}

// ---- the viewer process

// Which of the painting program's colours (red, green, blue, white) the top
// left quadrant of a picture shows, from a few points (the moving stripes
// cover some at any time); -1 when unclear.
int quadrantColor(const QImage& picture) {
  if (picture.isNull()) return -1;
  static const QRgb kColors[] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xffffffff};
  int votes[4] = {};
  for (int i = 0; i < 12; ++i) {
    const QRgb p = picture.pixel(picture.width() * (2 + i * 4) / 100, picture.height() / 4);
    for (int c = 0; c < 4; ++c) {
      if (std::abs(qRed(p) - qRed(kColors[c])) < 60 && std::abs(qGreen(p) - qGreen(kColors[c])) < 60 &&
          std::abs(qBlue(p) - qBlue(kColors[c])) < 60)
        ++votes[c];
    }
  }
  const int best = int(std::max_element(votes, votes + 4) - votes);
  return votes[best] >= 7 ? best : -1;
}

class ViewerSide {
 public:
  explicit ViewerSide(QString codeFile) : codeFile_(std::move(codeFile)) {}

  int run() {
    links_ = qm::makeWebRtcLinkFactory(true);
    qm::ViewerService::Deps deps;
    deps.peerLinks = links_.get();
    deps.makeSignaling = [address = qm::SignalingAddress::resolve(qm::Settings())](
                             const qm::DeviceIdentity& identity, const QString& name, const QString& platform) {
      return qm::makeSignalingPort(address, identity, qm::DeviceIdentity::Role::Viewer, name, platform);
    };
    viewer_ = std::make_unique<qm::ViewerService>("Linux", "Laptop", store_, deps);
    viewer_->startSignaling();
    if (!pumpUntil([&] { return viewer_->signaling().isReady(); }, 20000)) return fail("no signaling");
    say("ready");

    const auto code = readCode(codeFile_, 30000);
    if (!code) return fail("no code");
    std::optional<qm::ViewerService::PairResult> paired;
    viewer_->pair(QString::fromUtf8(*code), std::nullopt, [&](const auto& r) { paired = r; });
    if (!pumpUntil([&] { return paired.has_value(); }, 60000) ||
        !std::holds_alternative<qm::PairedHost>(*paired))
      return fail("pairing");
    const qm::PairedHost host = std::get<qm::PairedHost>(*paired);
    if (!pumpUntil([&] { return viewer_->status(host.id) == qm::ViewerService::HostStatus::online; }, 20000))
      return fail("host offline");

    QTemporaryDir dir;
    qm::Settings settings(dir.filePath("viewer.conf"));
    viewer_->connect(host, qm::ViewerService::kUserRetries);
    auto* session = new qm::SessionWindowController(*viewer_, host, settings);
    window_ = session->window();
    screen_ = session->screenView();
    window_->setWindowState(Qt::WindowNoState);
    window_->resize(kWidth, kHeight);
    session->show();
    QObject::connect(screen_, &qm::RemoteScreenView::framePainted, screen_, [this](qint64 decodedUs) {
      ++painted_;
      const int color = quadrantColor(screen_->shownPicture());
      // After the paint has been flushed: the event loop's next turn.
      QTimer::singleShot(0, screen_, [this, decodedUs, color] {
        latencies_.push_back(double(nowUs() - decodedUs) / 1000.0);
        if (color != shown_) {
          shown_ = color;
          shownAt_ = nowUs();
        }
      });
    });
    if (!pumpUntil(
            [&] {
              return viewer_->connection() &&
                     viewer_->connection()->phase.is(qm::ViewerService::ConnectionPhase::Kind::connected) &&
                     shown_ >= 0;
            },
            30000))
      return fail("no picture");

    measureInput();
    measureStream("window_1to1");
    window_->resize(1280, 720);
    measureStream("window_scaled");

    session->close();
    delete session;
    pumpUntil([] { return false; }, 500);
    viewer_.reset();
    links_.reset();
    qm::shutdownWebRtc();
    say("done");
    return 0;
  }

 private:
  int fail(const char* what) {
    say(QByteArray("error ") + what);
    return 1;
  }

  // The pairing code, from the file the run writes it to (the sandbox gives
  // the viewer no standard input).
  static std::optional<QByteArray> readCode(const QString& path, int ms) {
    QByteArray code;
    pumpUntil(
        [&] {
          QFile f(path);
          if (f.open(QIODevice::ReadOnly)) code = f.readAll().trimmed();
          return !code.isEmpty();
        },
        ms);
    if (code.isEmpty()) return std::nullopt;
    return code;
  }

  void measureStream(const QByteArray& name) {
    pump(3000);  // warm-up: the new size, the encoder's ramp
    latencies_.clear();
    const int paintedBefore = painted_;
    const double cpuBefore = cpuSeconds();
    const int64_t started = nowUs();
    pump(10000);
    const double seconds = double(nowUs() - started) / 1e6;
    say("fig " + name + "_viewer_cpu_percent " + figure((cpuSeconds() - cpuBefore) / seconds * 100));
    say("fig " + name + "_frames_per_second " + figure((painted_ - paintedBefore) / seconds));
    say("fig " + name + "_frame_to_paint_median_ms " + figure(percentile(latencies_, 0.5)));
    say("fig " + name + "_frame_to_paint_p95_ms " + figure(percentile(latencies_, 0.95)));
  }

  void measureInput() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    const qreal dpr = window_->devicePixelRatioF();
    // Into the window's lower half (the probe reads the top-left quadrant),
    // then one click to give the host's painting program the keyboard.
    const QPoint inside = window_->mapToGlobal(QPoint(window_->width() / 4, window_->height() * 3 / 4)) * dpr;
    XTestFakeMotionEvent(dpy, -1, inside.x(), inside.y(), CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    pump(1000);
    constexpr unsigned kKeycodeA = 38;
    std::vector<double> ms;
    int missed = 0;
    for (int i = 0; i < kPresses; ++i) {
      const int before = shown_;
      const int64_t sent = nowUs();
      XTestFakeKeyEvent(dpy, kKeycodeA, True, CurrentTime);
      XTestFakeKeyEvent(dpy, kKeycodeA, False, CurrentTime);
      XFlush(dpy);
      if (before >= 0 && pumpUntil([&] { return shown_ == (before + 1) % 4; }, 3000))
        ms.push_back(double(shownAt_ - sent) / 1000.0);
      else
        ++missed;
      // Out of step with the frame clock.
      pump(100 + 7 * (i % 11));
    }
    XCloseDisplay(dpy);
    say("fig window_input_to_photon_median_ms " + figure(percentile(ms, 0.5)));
    say("fig window_input_to_photon_p95_ms " + figure(percentile(ms, 0.95)));
    say("fig window_input_missed " + QByteArray::number(missed));
  }

  const QString codeFile_;
  qm::MemoryStore store_;
  std::unique_ptr<qm::PeerLinkFactory> links_;
  std::unique_ptr<qm::ViewerService> viewer_;
  QWidget* window_ = nullptr;
  qm::RemoteScreenView* screen_ = nullptr;
  int painted_ = 0;
  std::vector<double> latencies_;
  int shown_ = -1;
  int64_t shownAt_ = 0;
};

// ---- the host side and the run

class Bench {
 public:
  explicit Bench(QString self) : self_(std::move(self)) {}

  int run() {
    if (!root_.isValid() || !screen_.ok() || !screen_.setOutputMode(kWidth, kHeight)) {
      std::fprintf(stderr, "no X server or temporary folder to measure with\n");
      return 1;
    }
    relay_ = std::make_unique<AgentProcess>("relay", QStringLiteral(QM_SIGNAL_RELAY_PROGRAM),
                                            QStringList{"--listen", "127.0.0.1:0"},
                                            QProcessEnvironment::systemEnvironment());
    const auto listening = relay_->waitLine("listening on ", 10000);
    if (!listening) return fail("relay");
    url_ = QString::fromUtf8(listening->mid(13)).trimmed();

    host_ = std::make_unique<AgentProcess>("host", QStringLiteral(QM_E2E_AGENT),
                                           QStringList{"--role", "host", "--name", "Studio"},
                                           environment("host"));
    if (!host_->waitEvent("started", {}, 20000) ||
        !host_->waitLatest("signaling", [](const QJsonObject& o) { return o.value("state") == "ready"; }))
      return fail("host");
    painter_ = std::make_unique<AgentProcess>(
        "painter", QStringLiteral(QM_DESKTOP_PEER),
        QStringList{"paint", "0", "0", QString::number(kWidth), QString::number(kHeight), "animate"},
        QProcessEnvironment::systemEnvironment());
    if (!painter_->waitLine("ready", 10000)) return fail("painter");

    // The viewer: its own sandbox, X server and window manager.
    const QString codeFile = root_.filePath("code");
    viewer_ = std::make_unique<AgentProcess>("viewer", QStringLiteral(QM_SANDBOX),
                                             QStringList{"--wm", "--", self_, "--viewer", codeFile},
                                             environment("viewer"));
    if (!viewer_->waitLine("ready", 30000)) return fail("viewer");
    host_->send({{"cmd", "policy"}, {"approve", "allow"}});
    host_->send({{"cmd", "openPairing"}});
    const auto opened =
        host_->waitEvent("pairing", [](const QJsonObject& o) { return o.value("code").isString(); });
    if (!opened) return fail("pairing code");
    QFile code(codeFile + ".part");
    if (!code.open(QIODevice::WriteOnly) || code.write(opened->value("code").toString().toUtf8()) < 0)
      return fail("code file");
    code.close();
    QFile::rename(codeFile + ".part", codeFile);

    // Figures as they come; the viewer ends with "done" or "error".
    for (;;) {
      const auto line = viewer_->waitLine("", 120000);
      if (!line) return fail("the viewer's figures");
      if (line->startsWith("fig ")) std::printf("%s\n", line->mid(4).constData());
      std::fflush(stdout);
      if (line->startsWith("done")) break;
      if (line->startsWith("error")) return fail(line->constData());
    }
    viewer_->quit(15000);
    host_->quit();
    painter_->quit(3000);
    relay_->terminate();
    relay_->waitFinished(3000);
    return 0;
  }

 private:
  QProcessEnvironment environment(const QString& role) {
    return qm::e2e::deviceEnvironment(root_.filePath(role), url_);
  }

  int fail(const char* what) {
    std::fprintf(stderr, "benchmark stopped: %s failed\n", what);
    for (AgentProcess* p : {relay_.get(), host_.get(), viewer_.get(), painter_.get()}) {
      if (!p) continue;
      std::fprintf(stderr, "---- %s\n", qPrintable(p->label()));
      for (const QByteArray& line : p->lines()) std::fprintf(stderr, "%s\n", line.constData());
      std::fprintf(stderr, "%s\n", p->errorOutput().constData());
    }
    return 1;
  }

  QString self_;
  QTemporaryDir root_;
  qm::test::XvfbScreen screen_;
  QString url_;
  std::unique_ptr<AgentProcess> relay_;
  std::unique_ptr<AgentProcess> host_;
  std::unique_ptr<AgentProcess> painter_;
  std::unique_ptr<AgentProcess> viewer_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool viewer = argc > 1 && QByteArray(argv[1]) == "--viewer";
  if (!viewer && !qm::bench::runWithDisplay(QM_SANDBOX, "--wm", argc, argv)) return 1;
  if (viewer) {
    QApplication app(argc, argv);
    return ViewerSide(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString()).run();
  }
  QCoreApplication app(argc, argv);
  return Bench(QCoreApplication::applicationFilePath()).run();
}
