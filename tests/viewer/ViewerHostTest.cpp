// The viewer service against the real host service, both signed in to the
// signal relay on 127.0.0.1: pairing by code, connecting over real peer links
// on the loopback interface (and reconnecting), and an invitation among three
// devices. Only the host's screen is left out: its session is a small one
// that opens the two channels and offers, like the real one.
#include "viewer/ViewerService.h"

#include "LoopbackLinks.h"
#include "SignalRelay.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Settings.h"
#include "core/SignalingClient.h"
#include "core/SignalingClientPort.h"
#include "host/FakePowerPort.h"
#include "host/HostService.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace qm {
namespace {

using Phase = ViewerService::ConnectionPhase;
using InviteStatus = ViewerService::Invite::Status;

constexpr int kKeyIterations = 16;

using test::waitUntil;

QFuture<QByteArray> fastKey(const PairingCode& code) {
  return code.keyAsync(kKeyIterations);
}

class NullNotifier final : public Notifier {
 public:
  void notify(const QString&, const QString&) override {}
};

// The host's side of a session over a real link: both channels, the offer,
// and the display list once "ctl" opens. `stall` leaves out the offer, as a
// host whose media never starts.
class LoopbackHostSession final : public HostSessionPort {
 public:
  LoopbackHostSession(HostSessionSetup setup, bool stall, std::shared_ptr<QList<ControlMessage>> received)
      : setup_(std::move(setup)), stall_(stall), received_(std::move(received)), guard_(new QObject) {}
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
    auto received = received_;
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

 private:
  void drop() {
    guard_.reset();
    if (link_) link_->close();
    ctl_.reset();
    mv_.reset();
    link_.reset();
  }

  HostSessionSetup setup_;
  bool stall_;
  std::shared_ptr<QList<ControlMessage>> received_;
  std::unique_ptr<QObject> guard_;
  std::shared_ptr<PeerLink> link_;
  std::shared_ptr<DataChannel> ctl_;
  std::shared_ptr<DataChannel> mv_;
};

struct Host {
  explicit Host(const QUrl& url) : settings(dir.filePath("host.conf")) {
    HostService::Deps deps;
    deps.settings = &settings;
    deps.power = &power;
    deps.notifier = &notifier;
    deps.deriveKey = fastKey;
    deps.identitySleep = [](Duration) {};
    deps.makeSignaling = [url](const DeviceIdentity& identity) {
      return std::make_unique<SignalingClientPort>(std::make_unique<SignalingClient>(
          url, identity, DeviceIdentity::Role::Host, QStringLiteral("Studio"), QStringLiteral("Linux")));
    };
    deps.makeSession = [this](const HostSessionSetup& setup) -> std::shared_ptr<HostSessionPort> {
      ++sessionsMade;
      return std::make_unique<LoopbackHostSession>(setup, stallNext-- > 0, received);
    };
    service = std::make_unique<HostService>(store, deps);
    service->approvePairing = [this](const HostService::PairApproval& approval,
                                     HostService::Decision decide) {
      asked.append(approval.name);
      decide(allow);
    };
    service->client().start();
  }

  QTemporaryDir dir;
  Settings settings;
  MemoryStore store;
  test::FakePowerPort power;
  NullNotifier notifier;
  std::unique_ptr<HostService> service;
  bool allow = true;
  QStringList asked;
  int stallNext = 0;
  int sessionsMade = 0;
  std::shared_ptr<QList<ControlMessage>> received = std::make_shared<QList<ControlMessage>>();
};

struct Viewer {
  Viewer(const QUrl& url, const QString& name, Scheduler* scheduler = nullptr)
      : links(test::makeLoopbackLinkFactory()) {
    ViewerService::Deps deps;
    deps.scheduler = scheduler;
    deps.peerLinks = links.get();
    deps.deriveKey = fastKey;
    deps.identitySleep = [](Duration) {};
    deps.makeSignaling = [url](const DeviceIdentity& identity, const QString& deviceName,
                               const QString& platform) {
      return std::make_unique<SignalingClientPort>(std::make_unique<SignalingClient>(
          url, identity, DeviceIdentity::Role::Viewer, deviceName, platform));
    };
    service = std::make_unique<ViewerService>("Linux", name, store, deps);
    service->client().start();
  }
  // Pairs by code and waits for the outcome.
  std::optional<ViewerService::PairResult> pair(const QString& code) {
    std::optional<ViewerService::PairResult> result;
    service->pair(code, std::nullopt, [&](const ViewerService::PairResult& r) { result = r; });
    waitUntil([&] { return result.has_value(); });
    return result;
  }

  MemoryStore store;
  std::unique_ptr<PeerLinkFactory> links;
  std::unique_ptr<ViewerService> service;
};

class ViewerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    host = std::make_unique<Host>(relay.url());
    ASSERT_TRUE(waitUntil([&] { return host->service->signaling().isReady(); }));
  }
  void TearDown() override {
    viewers.clear();
    host.reset();
    relay.close();
    QCoreApplication::processEvents();
  }
  Viewer& addViewer(const QString& name, Scheduler* scheduler = nullptr) {
    viewers.push_back(std::make_unique<Viewer>(relay.url(), name, scheduler));
    Viewer& v = *viewers.back();
    EXPECT_TRUE(waitUntil([&] { return v.service->signaling().isReady(); }));
    return v;
  }
  // Opens a code at the host and pairs `viewer` with it.
  PairedHost pairWithHost(Viewer& viewer) {
    host->service->openPairing();
    EXPECT_TRUE(waitUntil([&] { return host->service->pairing().has_value(); }));
    const QString code = host->service->pairing()->code.display();
    auto result = viewer.pair(code);
    EXPECT_TRUE(result && std::holds_alternative<PairedHost>(*result));
    return result && std::holds_alternative<PairedHost>(*result) ? std::get<PairedHost>(*result)
                                                                 : PairedHost{};
  }

  SignalRelay relay;
  std::unique_ptr<Host> host;
  std::vector<std::unique_ptr<Viewer>> viewers;
};

TEST_F(ViewerHost, PairingByCodeStoresEachOtherAndShowsTheHostOnline) {
  Viewer& viewer = addViewer("Laptop");
  const PairedHost paired = pairWithHost(viewer);
  EXPECT_EQ(paired.id, host->service->identity().deviceID());
  EXPECT_EQ(paired.publicKey, host->service->identity().publicKeyBase64());
  EXPECT_EQ(paired.name, "Studio");
  EXPECT_EQ(host->asked, QStringList{"Laptop"});
  ASSERT_EQ(host->service->viewers().size(), 1);
  EXPECT_EQ(host->service->viewers()[0].id, viewer.service->identity().deviceID());
  EXPECT_EQ(host->service->viewers()[0].platform, "Linux");
  EXPECT_EQ(viewer.service->hosts(), QList<PairedHost>{paired});
  EXPECT_TRUE(
      waitUntil([&] { return viewer.service->status(paired.id) == ViewerService::HostStatus::online; }));

  // Refused at the host: the viewer hears so.
  Viewer& other = addViewer("Stranger");
  host->allow = false;
  host->service->openPairing();
  ASSERT_TRUE(waitUntil([&] { return host->service->pairing().has_value(); }));
  auto refused = other.pair(host->service->pairing()->code.display());
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<ViewerService::PairingError>(*refused), ViewerService::PairingError::rejected);
  // A code nobody shows.
  auto unknown = other.pair("ZZZZ-ZZZZ-ZZZZ");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<ViewerService::PairingError>(*unknown), ViewerService::PairingError::unknownCode);
}

TEST_F(ViewerHost, ConnectsReconnectsAndEndsWithTheHost) {
  test::VirtualTime viewerTimers;  // the viewer's own deadlines, advanced by hand
  Viewer& viewer = addViewer("Laptop", &viewerTimers);
  const PairedHost paired = pairWithHost(viewer);
  ViewerService& v = *viewer.service;
  ASSERT_TRUE(waitUntil([&] { return v.status(paired.id) == ViewerService::HostStatus::online; }));

  // The host's first session never offers: the deadline gives up on it and
  // one second later a new session is asked for.
  host->stallNext = 1;
  v.connect(paired, ViewerService::kUserRetries);
  const QString first = v.connection()->session;
  ASSERT_TRUE(waitUntil([&] { return v.connection()->phase == Phase::negotiating(); }));
  ASSERT_TRUE(
      waitUntil([&] { return host->service->active() && host->service->active()->session == first; }));
  v.viewerSession()->send(ControlMessage::Viewport{1600, 1000});  // held until "ctl" opens

  viewerTimers.advance(ViewerService::kConnectDeadline);
  EXPECT_EQ(v.connection()->phase, Phase::requesting());
  // The host ends its side on the viewer's "bye".
  ASSERT_TRUE(waitUntil([&] { return !host->service->active(); }));
  viewerTimers.advance(ViewerService::kReconnectPause);
  const QString second = v.connection()->session;
  EXPECT_NE(second, first);

  ASSERT_TRUE(waitUntil([&] { return v.connection()->phase == Phase::connected(); }, 15000));
  EXPECT_TRUE(v.canSendInput());
  EXPECT_EQ(host->service->active()->session, second);
  ASSERT_TRUE(waitUntil([&] { return host->service->active()->connected; }));
  ASSERT_TRUE(waitUntil([&] { return !v.displays().isEmpty(); }));
  EXPECT_EQ(v.currentDisplay(), 7u);
  EXPECT_EQ(host->sessionsMade, 2);

  // Requests of the new session reach the host.
  v.viewerSession()->send(ControlMessage::Viewport{1280, 800});
  v.nextDesktop();
  ASSERT_TRUE(waitUntil([&] { return host->received->size() >= 5; }));
  EXPECT_EQ(host->received->at(0), ControlMessage(ControlMessage::Viewport{1280, 800}));
  EXPECT_FALSE(host->received->contains(ControlMessage(ControlMessage::Viewport{1600, 1000})));

  // "Disconnect" at the host.
  host->service->endSession(true);
  ASSERT_TRUE(waitUntil([&] { return v.connection()->phase == Phase::ended("The Mac ended the session."); }));
  EXPECT_EQ(v.viewerSession(), nullptr);
  viewerTimers.advance(60s);
  EXPECT_EQ(v.connection()->phase, Phase::ended("The Mac ended the session."));
  v.disconnect();
}

TEST_F(ViewerHost, InvitationAddsAThirdDeviceWithTheInvitersAnswer) {
  Viewer& inviter = addViewer("Laptop");
  Viewer& newcomer = addViewer("Tablet");
  const PairedHost paired = pairWithHost(inviter);
  ASSERT_TRUE(
      waitUntil([&] { return inviter.service->status(paired.id) == ViewerService::HostStatus::online; }));
  host->asked.clear();
  ViewerService& a = *inviter.service;

  auto waitReady = [&] {
    return waitUntil([&] { return a.invite() && a.invite()->status == InviteStatus::ready(); });
  };

  // First the inviter says no: only that request is refused.
  a.startInvite(paired);
  ASSERT_TRUE(waitReady());
  ASSERT_TRUE(host->service->pairing());
  EXPECT_EQ(*a.invite()->code, host->service->pairing()->code);
  std::optional<ViewerService::PairResult> result;
  newcomer.service->pair(a.invite()->code->display(), std::nullopt,
                         [&](const ViewerService::PairResult& r) { result = r; });
  ASSERT_TRUE(waitUntil([&] { return a.invite()->ask.has_value(); }));
  EXPECT_EQ(a.invite()->ask->name, "Tablet");
  EXPECT_EQ(a.invite()->ask->platform, "Linux");
  a.answerInvite(false);
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  EXPECT_EQ(std::get<ViewerService::PairingError>(*result), ViewerService::PairingError::rejected);
  EXPECT_EQ(a.invite()->status, InviteStatus::ready());

  // Then yes, with the same code still open.
  result.reset();
  newcomer.service->pair(a.invite()->code->display(), std::nullopt,
                         [&](const ViewerService::PairResult& r) { result = r; });
  ASSERT_TRUE(waitUntil([&] { return a.invite()->ask.has_value(); }));
  a.answerInvite(true);
  EXPECT_EQ(a.invite()->status, InviteStatus::finishing("Tablet"));
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(std::holds_alternative<PairedHost>(*result));
  EXPECT_EQ(std::get<PairedHost>(*result).id, paired.id);
  ASSERT_TRUE(waitUntil([&] { return a.invite()->status == InviteStatus::added("Tablet"); }));
  EXPECT_TRUE(host->asked.isEmpty());  // nobody was asked at the host
  EXPECT_EQ(host->service->viewers().size(), 2);
  EXPECT_FALSE(host->service->pairing());
  a.endInvite();
}

}  // namespace
}  // namespace qm
