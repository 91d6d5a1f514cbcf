/*
 * Builds both ends of a session in one process: Host wraps a HostService, Viewer a ViewerService,
 * and both sign in to the fixture's relay through real signaling clients. The host service gets
 * its sessions from makeSession, which hands out a LoopbackHostSession that opens the channels and
 * makes the offer. Reports from its link and channel reach the main thread through postToMain and
 * are dropped once the session's guard object is gone. SetUp and addViewer wait until each side is
 * signed in before the test goes on.
 */
#include "LoopbackWorld.h"

#include "LoopbackLinks.h"
#include "TestPattern.h"
#include "core/MainThread.h"
#include "core/SignalingClient.h"
#include "core/SignalingClientPort.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace qm::test {
namespace {

// Few rounds keep the key derivation quick. Host and viewer both derive through fastKey, as the
// two sides have to use the same count to reach the same key.
constexpr int kKeyIterations = 16;
// The test picture's frame rate.
constexpr auto kVideoInterval = std::chrono::milliseconds(33);

QFuture<QByteArray> fastKey(const PairingCode& code) {
  return code.keyAsync(kKeyIterations);
}

class NullNotifier final : public Notifier {
 public:
  void notify(const QString&, const QString&) override {}
};

}  // namespace

// The host's side of a session over a real link: both channels, the offer,
// and the display list once "ctl" opens. `stall` leaves out the offer, as a
// host whose media never starts. With a video size, the test pattern goes
// out as the video, turned as the host says.
class LoopbackHostSession final : public HostSessionPort {
 public:
  LoopbackHostSession(HostSessionSetup setup, bool stall, Host& host)
      : setup_(std::move(setup)), stall_(stall), host_(host), guard_(new QObject) {}
  ~LoopbackHostSession() override { drop(); }

  void start(StartDone done) override {
    link_ = test::makeLoopbackLinkFactory()->make(setup_.iceServers, setup_.relayOnly, setup_.signal);
    if (!link_) return done(StartFailure{StartFailure::Kind::Other, "no link"});
    QPointer<QObject> guard = guard_.get();
    link_->setOnConnectionState([this, guard](PeerConnectionState state) {
      postToMain([this, guard, state] {
        if (guard && onState) onState(state);
      });
    });
    ctl_ = link_->createDataChannel("ctl", DataChannelInit{});
    mv_ = link_->createDataChannel("mv", DataChannelInit{false, 0});
    auto received = host_.received;
    // Held weakly, since the channel owns the callback below: a shared pointer in it would make
    // the channel keep itself alive.
    std::weak_ptr<DataChannel> ctl = ctl_;
    ctl_->setOnMessage([received, guard](const QByteArray& data, bool) {
      if (auto m = ControlMessage::decode(data)) {
        postToMain([received, guard, m = *m] {
          if (guard) received->append(m);
        });
      }
    });
    ctl_->setOnStateChange([ctl](DataChannel::State state) {
      auto channel = ctl.lock();
      if (channel && state == DataChannel::State::Open) {
        channel->send(
            *ControlMessage(ControlMessage::Displays{{DisplayDescriptor{7, "Loopback"}}, 7}).encode());
      }
    });
    // The track has to be on the link before the offer is made, or the offer would not describe
    // the video.
    if (host_.video) startVideo(*host_.video);
    if (!stall_) link_->makeOffer();
    done(std::nullopt);
  }
  void close(std::function<void()> done) override {
    drop();
    done();
  }
  void handleSignal(const SignalPayload& payload) override {
    if (link_) link_->handle(payload);
  }
  void captureWasBlocked() override {}

  bool send(const ControlMessage& message) { return ctl_ && ctl_->isOpen() && ctl_->send(*message.encode()); }

 private:
  void startVideo(QSize size) {
    std::shared_ptr<VideoFrameSink> sink = link_->addVideoTrack();
    if (!sink) return;
    // The timer is a child of guard_, so resetting the guard in drop() also stops the frames,
    // before the link they go to is closed.
    auto* timer = new QTimer(guard_.get());
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, [this, sink, size] {
      sink->pushFrame(patternFrame(size.width(), size.height(), host_.turn.load()));
    });
    timer->start(kVideoInterval);
  }
  void drop() {
    // The guard goes first, so that calls already posted to the main thread find it gone and leave
    // the session alone. A second run finds only null pointers and does nothing, as when the
    // destructor follows close().
    guard_.reset();
    if (link_) link_->close();
    ctl_.reset();
    mv_.reset();
    link_.reset();
  }

  HostSessionSetup setup_;
  bool stall_;
  Host& host_;
  std::unique_ptr<QObject> guard_;
  std::shared_ptr<PeerLink> link_;
  std::shared_ptr<DataChannel> ctl_;
  std::shared_ptr<DataChannel> mv_;
};

Host::Host(const QUrl& url)
    : settings(dir.filePath("host.conf")), notifier(std::make_unique<NullNotifier>()) {
  HostService::Deps deps;
  deps.settings = &settings;
  deps.power = &power;
  deps.notifier = notifier.get();
  deps.deriveKey = fastKey;
  deps.makeSignaling = [url](const DeviceIdentity& identity) {
    return std::make_unique<SignalingClientPort>(std::make_unique<SignalingClient>(
        url, identity, DeviceIdentity::Role::Host, QStringLiteral("Studio"), QStringLiteral("Linux")));
  };
  deps.makeSession = [this](const HostSessionSetup& setup) -> std::shared_ptr<HostSessionPort> {
    ++sessionsMade;
    // stallNext counts down with each session made: set to 2, it makes the next two sessions leave
    // out the offer, and the third offers again. Below zero it still means no stall.
    auto session = std::make_shared<LoopbackHostSession>(setup, stallNext-- > 0, *this);
    // Kept weakly, so the session lives only as long as its other owners hold it; sendToViewer()
    // returns false once it is gone.
    current = session;
    return session;
  };
  service = std::make_unique<HostService>(store, deps);
  service->approvePairing = [this](const HostService::PairApproval& approval, HostService::Decision decide) {
    asked.append(approval.name);
    decide(allow);
  };
  service->startSignaling();
}

Host::~Host() = default;

bool Host::sendToViewer(const ControlMessage& message) {
  auto session = current.lock();
  return session && session->send(message);
}

Viewer::Viewer(const QUrl& url, const QString& name, Scheduler* scheduler)
    : links(test::makeLoopbackLinkFactory()) {
  ViewerService::Deps deps;
  deps.scheduler = scheduler;
  deps.peerLinks = links.get();
  deps.deriveKey = fastKey;
  deps.makeSignaling = [url](const DeviceIdentity& identity, const QString& deviceName,
                             const QString& platform) {
    return std::make_unique<SignalingClientPort>(
        std::make_unique<SignalingClient>(url, identity, DeviceIdentity::Role::Viewer, deviceName, platform));
  };
  service = std::make_unique<ViewerService>("Linux", name, store, deps);
  service->startSignaling();
}

Viewer::~Viewer() = default;

std::optional<ViewerService::PairResult> Viewer::pair(const QString& code) {
  std::optional<ViewerService::PairResult> result;
  service->pair(code, std::nullopt, [&](const ViewerService::PairResult& r) { result = r; });
  waitUntil([&] { return result.has_value(); });
  return result;
}

void LoopbackWorld::SetUp() {
  // Port 0 lets the system pick a free port, so relay.url() is read only after the relay listens.
  ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
  host = std::make_unique<Host>(relay.url());
  ASSERT_TRUE(waitUntil([&] { return host->service->signaling().isReady(); }));
}

void LoopbackWorld::TearDown() {
  viewers.clear();
  host.reset();
  relay.close();
  QCoreApplication::processEvents();
}

Viewer& LoopbackWorld::addViewer(const QString& name, Scheduler* scheduler) {
  viewers.push_back(std::make_unique<Viewer>(relay.url(), name, scheduler));
  // The reference outlives later calls that make the vector grow, as the vector holds pointers and
  // the viewers themselves do not move.
  Viewer& v = *viewers.back();
  EXPECT_TRUE(waitUntil([&] { return v.service->signaling().isReady(); }));
  return v;
}

PairedHost LoopbackWorld::pairWithHost(Viewer& viewer) {
  host->service->openPairing();
  EXPECT_TRUE(waitUntil([&] { return host->service->pairing().has_value(); }));
  const QString code = host->service->pairing()->code.display();
  auto result = viewer.pair(code);
  EXPECT_TRUE(result && std::holds_alternative<PairedHost>(*result));
  // A failed pairing marks the test as failed but does not stop it; the caller then gets an empty
  // PairedHost.
  return result && std::holds_alternative<PairedHost>(*result) ? std::get<PairedHost>(*result) : PairedHost{};
}

}  // namespace qm::test
