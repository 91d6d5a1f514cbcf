// The peer link over loopback: two links in one process, the host sending
// 1920x1080 synthetic screen content at 30 frames a second, the viewer
// decoding it and echoing pings on "ctl".
//
//   build/bench/qm_bench_rtc_link                 every codec, both playout modes
//   build/bench/qm_bench_rtc_link --codec VP8 --playout default --seconds 20
//
// Prints one figure per line, "<codec> <playout> <name> <value>":
//   offer_to_connected_ms   makeOffer() until the host's connection is connected
//   first_frame_ms          makeOffer() until the viewer's first decoded frame
//   latency_median_ms       capture to decoded frame, over the measured seconds
//   latency_p95_ms
//   fps_received            decoded frames per second at the viewer
//   ctl_rtt_median_ms       a small message on "ctl" and its echo
//   cpu_percent             CPU time of the whole process (both links, capture
//                           drawing, encoder and decoder) per second of video,
//                           as a percentage of one core
// "immediate" renders each frame as soon as it is decoded (the factory's
// default), "default" keeps the stack's own playout smoothing. The playout
// mode is process-wide, so each combination runs in a process of its own.
#include "Measure.h"
#include "core/MainThread.h"
#include "platform/webrtc/RtcFactory.h"
#include "platform/webrtc/RtcPeerLink.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace qm::bench;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kBlock = 32, kBits = 16;  // the frame number, drawn as 16 black or white blocks

// Payloads of one side go to the other link's handle() on the main thread.
class Relay final : public qm::SignalSender {
 public:
  std::weak_ptr<qm::PeerLink> peer;
  void send(const qm::SignalPayload& payload) override {
    std::weak_ptr<qm::PeerLink> to = peer;
    qm::postToMain([to, payload] {
      if (auto link = to.lock()) link->handle(payload);
    });
  }
};

// Capture times by frame number.
std::array<std::atomic<int64_t>, 1 << kBits> g_captured;

// A desktop: grey background, rows of "text", a window that moves 8 pixels a
// frame, and the frame number in the top-left corner.
class Desktop {
 public:
  Desktop() : base_(qm::I420Frame::allocate(kWidth, kHeight)) {
    std::mt19937 random(7);
    std::fill(base_->y.begin(), base_->y.end(), 60);
    for (int row = 80; row + 12 < kHeight; row += 22)
      for (int x = 40; x < kWidth - 40; ++x)
        if ((random() & 7) < 3)
          for (int y = row; y < row + 12; ++y) base_->y[size_t(y) * kWidth + x] = 200;
    std::fill(base_->u.begin(), base_->u.end(), 128);
    std::fill(base_->v.begin(), base_->v.end(), 128);
  }

  std::shared_ptr<qm::I420Frame> frame(int n) const {
    auto f = std::make_shared<qm::I420Frame>(*base_);
    const int wx = 100 + (n * 8) % (kWidth - 800), wy = 300;
    for (int y = wy; y < wy + 500; ++y) std::fill_n(f->y.begin() + y * kWidth + wx, 600, 235);
    for (int bit = 0; bit < kBits; ++bit) {
      const uint8_t value = (n >> bit) & 1 ? 235 : 16;
      for (int y = 0; y < kBlock; ++y) std::fill_n(f->y.begin() + y * kWidth + bit * kBlock, kBlock, value);
    }
    return f;
  }

 private:
  std::shared_ptr<qm::I420Frame> base_;
};

class LatencySink final : public qm::VideoFrameSink {
 public:
  void pushFrame(std::shared_ptr<const qm::I420Frame> f) override {
    const int64_t now = nowUs();
    if (!first) first = now;
    int n = 0;
    for (int bit = 0; bit < kBits; ++bit)
      if (f->dataY()[size_t(kBlock / 2) * f->strideY + bit * kBlock + kBlock / 2] > 128) n |= 1 << bit;
    ++frames;
    if (!measuring) return;
    const int64_t captured = g_captured[n].load();
    std::lock_guard lock(mutex);
    ++measured;
    if (captured > 0) latencies.push_back(double(now - captured) / 1000.0);
  }
  std::atomic<int64_t> first{0};
  std::atomic<int> frames{0};
  std::atomic<bool> measuring{false};
  std::mutex mutex;
  std::vector<double> latencies;
  int measured = 0;
};

int runOne(const QString& codec, bool immediate, int seconds) {
  qm::RtcFactoryOptions factoryOptions;
  factoryOptions.immediatePlayout = immediate;
  qm::configurePeerConnectionFactory(factoryOptions);
  const std::string label = codec.toStdString() + (immediate ? " immediate " : " default ");
  auto print = [&](const char* name, double value) {
    std::printf("%s%s %.1f\n", label.c_str(), name, value);
  };

  auto hostRelay = std::make_shared<Relay>(), viewerRelay = std::make_shared<Relay>();
  qm::RtcPeerLinkOptions hostOptions;
  hostOptions.loopbackOnly = true;
  hostOptions.onlyVideoCodec = codec;
  qm::RtcPeerLinkOptions viewerOptions;
  viewerOptions.loopbackOnly = true;
  auto config = qm::makeRTCConfiguration({}, false);
  auto host = qm::RtcPeerLink::create(config, hostRelay, hostOptions);
  auto viewer = qm::RtcPeerLink::create(config, viewerRelay, viewerOptions);
  if (!host || !viewer) return 1;
  hostRelay->peer = viewer;
  viewerRelay->peer = host;

  std::atomic<int64_t> connectedAt{0};
  host->setOnConnectionState([&](qm::PeerConnectionState s) {
    if (s == qm::PeerConnectionState::Connected && !connectedAt) connectedAt = nowUs();
  });
  auto sink = std::make_shared<LatencySink>();
  std::mutex channelMutex;
  std::shared_ptr<qm::RemoteVideoTrack> remoteTrack;
  viewer->setOnRemoteVideoTrack([&, sink](std::shared_ptr<qm::RemoteVideoTrack> track) {
    track->setSink(sink);
    std::lock_guard lock(channelMutex);
    remoteTrack = std::move(track);
  });
  std::vector<std::shared_ptr<qm::DataChannel>> viewerChannels;
  viewer->setOnDataChannel([&](std::shared_ptr<qm::DataChannel> channel) {
    std::weak_ptr<qm::DataChannel> weak = channel;
    channel->setOnMessage([weak](const QByteArray& data, bool) {
      if (auto c = weak.lock()) c->send(data);  // echo
    });
    std::lock_guard lock(channelMutex);
    viewerChannels.push_back(std::move(channel));
  });

  auto ctl = host->createDataChannel(QStringLiteral("ctl"), {});
  auto mv = host->createDataChannel(QStringLiteral("mv"), qm::DataChannelInit{false, 0});
  std::mutex rttMutex;
  std::vector<double> rtts;
  ctl->setOnMessage([&](const QByteArray& data, bool) {
    const double rtt = double(nowUs() - data.toLongLong()) / 1000.0;
    std::lock_guard lock(rttMutex);
    rtts.push_back(rtt);
  });
  auto video = host->addVideoTrack();
  if (!video) return 1;
  host->setVideoSendLimits(25'000'000, 60);
  host->setBitrateBounds(1'000'000, 8'000'000, 25'000'000);

  std::atomic<bool> stop{false};
  std::thread capture([&] {
    Desktop desktop;
    auto next = SteadyClock::now();
    for (int n = 0; !stop; ++n) {
      auto f = desktop.frame(n);
      f->timestampUs = nowUs();
      g_captured[n & ((1 << kBits) - 1)] = f->timestampUs;
      video->pushFrame(std::move(f));
      std::this_thread::sleep_until(next += std::chrono::microseconds(33333));
    }
  });

  const int64_t offeredAt = nowUs();
  host->makeOffer();
  const bool up = pumpUntil([&] { return connectedAt && sink->first && ctl->isOpen(); }, 15000);
  if (up) {
    print("offer_to_connected_ms", double(connectedAt - offeredAt) / 1000.0);
    print("first_frame_ms", double(sink->first - offeredAt) / 1000.0);
    pump(2000);  // let the bandwidth estimate settle

    const double cpuStart = cpuSeconds();
    const int64_t start = nowUs();
    sink->measuring = true;
    for (int i = 0; i < seconds * 10; ++i) {
      ctl->send(QByteArray::number(qlonglong(nowUs())));
      pump(100);
    }
    sink->measuring = false;
    const double elapsed = double(nowUs() - start) / 1e6;
    const double cpu = cpuSeconds() - cpuStart;
    {
      std::lock_guard lock(sink->mutex);
      print("latency_median_ms", percentile(sink->latencies, 0.5));
      print("latency_p95_ms", percentile(sink->latencies, 0.95));
      print("fps_received", double(sink->measured) / elapsed);
    }
    {
      std::lock_guard lock(rttMutex);
      print("ctl_rtt_median_ms", percentile(rtts, 0.5));
    }
    print("cpu_percent", cpu / elapsed * 100);
  } else {
    std::printf("%sfailed 1\n", label.c_str());
  }
  std::fflush(stdout);

  stop = true;
  capture.join();
  host->close();
  viewer->close();
  {
    std::lock_guard lock(channelMutex);
    viewerChannels.clear();
    remoteTrack.reset();
  }
  ctl.reset();
  mv.reset();
  video.reset();
  host.reset();
  viewer.reset();
  pump(100);
  qm::shutdownPeerConnectionFactory();
  return up ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments();
  auto option = [&](const QString& name, const QString& fallback) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : fallback;
  };
  const int seconds = option(QStringLiteral("--seconds"), QStringLiteral("10")).toInt();
  const QString codec = option(QStringLiteral("--codec"), {});
  const QString playout = option(QStringLiteral("--playout"), {});
  if (!codec.isEmpty() && !playout.isEmpty()) return runOne(codec, playout != u"default", seconds);

  int failures = 0;
  for (const char* c : {"H264", "VP8", "VP9", "AV1"}) {
    if (!codec.isEmpty() && codec != QLatin1String(c)) continue;
    for (const char* mode : {"immediate", "default"}) {
      if (!playout.isEmpty() && playout != QLatin1String(mode)) continue;
      QProcess child;
      child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      child.start(app.applicationFilePath(),
                  {QStringLiteral("--codec"), QLatin1String(c), QStringLiteral("--playout"),
                   QLatin1String(mode), QStringLiteral("--seconds"), QString::number(seconds)});
      child.waitForFinished(seconds * 1000 + 60000);
      std::fputs(child.readAllStandardOutput().constData(), stdout);
      std::fflush(stdout);
      failures += child.exitCode() != 0 || child.exitStatus() != QProcess::NormalExit;
    }
  }
  return failures ? 1 : 0;
}
