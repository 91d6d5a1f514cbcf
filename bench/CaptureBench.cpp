// Screen capture on a private X server. Prints one figure per line:
//   capture_1080p_i420_median_ms   reading a 1920x1080 monitor and converting it to I420, per frame
//   capture_1080p_i420_p95_ms      the same, 95th percentile
//   capture_30fps_cpu_percent      CPU time of the capture thread, in percent of one core, while it
//                                  captures at 30 frames a second a screen that changes all the time
//   capture_30fps_frames_per_second frames delivered meanwhile
// Without a DISPLAY it runs itself again inside tests/support/sandbox.sh --xvfb.
#include "Measure.h"
#include "core/WorkQueue.h"
#include "platform/x11/X11CaptureBackend.h"
#include "platform/x11/X11DisplayBackend.h"
#include "platform/x11/X11Grabber.h"
#include "platform/x11/XConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <unistd.h>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Window paintedWindow(Display* dpy, QRect r) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x336699;
  Window w =
      XCreateWindow(dpy, DefaultRootWindow(dpy), r.x(), r.y(), unsigned(r.width()), unsigned(r.height()), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy, w);
  XSync(dpy, False);
  return w;
}

void recolor(Display* dpy, Window w, unsigned long rgb) {
  XSetWindowBackground(dpy, w, rgb);
  XClearWindow(dpy, w);
  XFlush(dpy);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qm::bench::runWithDisplay(QM_SANDBOX, "--xvfb", argc, argv)) return 1;
  QCoreApplication app(argc, argv);
  qm::test::XvfbScreen screen;
  if (!screen.ok() || !screen.setOutputMode(1920, 1080)) {
    std::fprintf(stderr, "no X server to measure on\n");
    return 1;
  }
  Display* dpy = screen.dpy();
  Window busy = paintedWindow(dpy, QRect(200, 150, 1200, 700));

  // Per frame: read and convert, as a stream does for each new picture.
  {
    auto conn = qm::x11::XConnection::open();
    QString why;
    auto grabber = qm::x11::X11Grabber::create(*conn, QSize(1920, 1080), &why);
    if (!grabber) {
      std::fprintf(stderr, "%s\n", qPrintable(why));
      return 1;
    }
    auto frame = qm::I420Frame::allocate(1920, 1080);
    std::vector<double> ms;
    for (int i = 0; i < 220; ++i) {
      recolor(dpy, busy, (i & 1) ? 0x336699 : 0x996633);
      XSync(dpy, False);
      const auto t0 = std::chrono::steady_clock::now();
      if (!grabber->capture(QRect(0, 0, 1920, 1080), nullptr, *frame)) {
        std::fprintf(stderr, "grab failed\n");
        return 1;
      }
      const auto t1 = std::chrono::steady_clock::now();
      if (i >= 20) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // after warm-up
    }
    std::sort(ms.begin(), ms.end());
    std::printf("capture_1080p_i420_median_ms %.3f\n", ms[ms.size() / 2]);
    std::printf("capture_1080p_i420_p95_ms %.3f\n", ms[ms.size() * 95 / 100]);
  }

  // CPU at 30 frames a second while the screen keeps changing.
  {
    auto backend = qm::x11::X11CaptureBackend::open();
    auto displays = qm::x11::X11DisplayBackend::open();
    if (!backend || !displays) return 1;
    auto queue = qm::WorkQueue::create("bench.capture");
    std::atomic<int> frames{0};
    std::unique_ptr<qm::CaptureStream> stream;
    double cpu0 = 0, cpu1 = 0;
    qm::StreamConfig config;
    config.display = displays->mainDisplay();
    config.width = 1920;
    config.height = 1080;
    config.maxFrameRate = 30;
    queue->sync([&] {
      qm::StreamCallbacks callbacks;
      callbacks.frame = [&](std::shared_ptr<qm::I420Frame>) { ++frames; };
      stream = backend->start(config, callbacks);
      cpu0 = threadCpuSeconds();
    });
    int n = 0;
    QTimer painter;
    painter.setTimerType(Qt::PreciseTimer);
    QObject::connect(&painter, &QTimer::timeout,
                     [&] { recolor(dpy, busy, (++n & 1) ? 0x336699 : 0x996633); });
    painter.start(5);
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(5000, &app, &QCoreApplication::quit);
    app.exec();
    const double seconds = wall.elapsed() / 1000.0;
    queue->sync([&] {
      cpu1 = threadCpuSeconds();
      stream->stop();
      stream.reset();
    });
    std::printf("capture_30fps_cpu_percent %.1f\n", (cpu1 - cpu0) / seconds * 100);
    std::printf("capture_30fps_frames_per_second %.1f\n", frames.load() / seconds);
  }
  return 0;
}
