#pragma once

// A HostService with every port faked, in virtual time, and a scripted
// viewer that builds its requests from the core types with real keys,
// signatures and proofs.

#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/InviteBox.h"
#include "core/KeyVault.h"
#include "core/Log.h"
#include "core/SecretStore.h"
#include "core/Statements.h"
#include "host/HostService.h"
#include "host/VirtualDisplayManager.h"

#include "FakeDisplayPort.h"
#include "FakePowerPort.h"
#include "support/FakeSignaling.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <memory>
#include <vector>

namespace qm::test {

// Fast key derivation for tests; every side of a test uses the same count.
inline constexpr int kTestKeyIterations = 16;

inline std::function<QFuture<QByteArray>(const PairingCode&)> fastKeys() {
  return [](const PairingCode& code) { return code.keyAsync(kTestKeyIterations); };
}

class FakeNotifier final : public Notifier {
 public:
  void notify(const QString& title, const QString& body) override { posted.push_back({title, body}); }
  std::vector<std::pair<QString, QString>> posted;
};

// A host session that does nothing until the test says so. `log` is shared
// by every session of a test, so the order of calls across sessions shows.
class FakeHostSession final : public HostSessionPort {
 public:
  struct Log {
    std::vector<QString> events;  // "create S", "start S", "close S", "closed S"
  };

  FakeHostSession(QString id, std::shared_ptr<Log> log, HostSessionSetup setup)
      : id(std::move(id)), log(std::move(log)), setup(std::move(setup)) {
    this->log->events.push_back("create " + this->id);
  }
  ~FakeHostSession() override {
    if (alive) *alive = nullptr;
  }

  void start(StartDone done) override {
    log->events.push_back("start " + id);
    startDone = std::move(done);
  }
  void close(std::function<void()> done) override {
    log->events.push_back("close " + id);
    closeDone = std::move(done);
  }
  void handleSignal(const SignalPayload& payload) override { handled.push_back(payload); }
  void captureWasBlocked() override { ++blockedCalls; }

  void completeStart(std::optional<StartFailure> failure = std::nullopt) {
    auto done = std::move(startDone);
    startDone = nullptr;
    if (done) done(failure);
  }
  bool completeClose() {
    if (!closeDone) return false;
    log->events.push_back("closed " + id);
    auto done = std::move(closeDone);
    closeDone = nullptr;
    done();
    return true;
  }
  void report(PeerConnectionState state) {
    if (onState) onState(state);
  }

  QString id;
  std::shared_ptr<Log> log;
  HostSessionSetup setup;
  StartDone startDone;
  std::function<void()> closeDone;
  std::vector<SignalPayload> handled;
  int blockedCalls = 0;
  FakeHostSession** alive = nullptr;
};

// A device on the other side: its own identity, name and platform.
struct ScriptedViewer {
  DeviceIdentity identity = DeviceIdentity::generate();
  QString name = "Phone";
  QString platform = "iOS";

  QString id() const { return identity.deviceID(); }
  QString pub() const { return identity.publicKeyBase64(); }

  PairedViewer entry(const QString& storedName = {}) const {
    PairedViewer v;
    v.id = id();
    v.publicKey = pub();
    v.name = storedName.isEmpty() ? name : storedName;
    v.platform = platform;
    v.pairedAt = ReferenceDate::fromUnixMs(1'600'000'000'000);
    return v;
  }

  // What a pairing request for the code proves it with.
  QString pairProof(const PairingCode& code) const {
    return pairingProof(code.key(kTestKeyIterations), pairRequestProofFields(pub(), name, platform)).value();
  }
  // A pairing request for the code, as the signaling service passes it on.
  ServerMessage pairRequest(const QString& request, const PairingCode& code) const {
    return pairRequestWithProof(request, pairProof(code));
  }
  ServerMessage pairRequestWithProof(const QString& request, const QString& proof) const {
    return ServerMessage::PairRequest{request, id(), pub(), name, platform, proof};
  }
  // Whether the host's "pair-accept" proves the code back.
  bool acceptProofHolds(const QString& proof, const PairingCode& code, const QString& hostPub,
                        const QString& hostName) const {
    return checkPairingProof(code.key(kTestKeyIterations), pairAcceptProofFields(hostPub, pub(), hostName),
                             proof);
  }

  ServerMessage connect(const QString& hostID, const QString& session, qint64 ts) const {
    const QString sig = signStatement(identity, connectStatement(hostID, session, ts));
    return ServerMessage::Connect{session, id(), pub(), name, ts, sig};
  }

  // An invitation with a fresh ephemeral key, kept in `eph`.
  ServerMessage invite(const QString& inviteID, const QString& hostID, qint64 ts) {
    eph = EphemeralKey::generate().value();
    const QString sig = signStatement(identity, inviteStatement(hostID, eph.publicKeyBase64, ts));
    return ServerMessage::Invite{inviteID, id(), pub(), name, eph.publicKeyBase64, ts, sig};
  }
  ServerMessage inviteAnswer(const QString& inviteID, const QString& hostID, const QString& deviceID,
                             bool allow, std::optional<bool> signedAs = std::nullopt) const {
    const QString sig = signStatement(
        identity, inviteAnswerStatement(hostID, eph.publicKeyBase64, deviceID, signedAs.value_or(allow)));
    return ServerMessage::InviteAnswer{inviteID, deviceID, allow, sig};
  }

  EphemeralKey eph;
};

// The service under test with its fakes.
class HostHarness {
 public:
  explicit HostHarness(std::vector<PairedViewer> paired = {}, bool build = true) {
    settings = std::make_unique<Settings>(dir.filePath("settings.conf"));
    if (!paired.empty()) {
      QJsonArray array;
      for (const auto& v : paired) array.append(*v.toJson());
      store.items[PairedViewer::kAccount] = QJsonDocument(array).toJson(QJsonDocument::Compact);
    }
    displayPort = std::make_shared<FakeDisplayPort>();
    displayPort->addDisplay(1, QRect(0, 0, 2560, 1440), "Monitor");
    displays = std::make_unique<VirtualDisplayManager>(displayPort, true);
    if (build) this->build();
  }
  // A close the test left pending holds its teardown, which holds the
  // session: that cycle is broken here, as a real session's close ends by
  // itself.
  ~HostHarness() {
    service.reset();
    for (FakeHostSession* session : sessions) {
      if (!session) continue;
      std::function<void()> pending = std::move(session->closeDone);
      session->closeDone = nullptr;  // before `pending` goes, which may destroy the session
    }
  }

  void build() {
    HostService::Deps deps;
    deps.clock = &time;
    deps.scheduler = &time;
    deps.settings = settings.get();
    deps.power = &power;
    deps.notifier = &notifier;
    deps.makeSignaling = [this](const DeviceIdentity& identity) -> std::unique_ptr<SignalingPort> {
      if (makeSignaling) return makeSignaling(identity);
      auto fake = std::make_unique<FakeSignaling>();
      fake->name = "Host Computer";
      signaling = fake.get();
      return fake;
    };
    deps.makeSession = [this](const HostSessionSetup& setup) -> std::shared_ptr<HostSessionPort> {
      if (refuseSessions) return nullptr;
      if (sessionFactory) return sessionFactory(setup);
      auto session = std::make_unique<FakeHostSession>(sessionIdFor(setup), sessionLog, setup);
      sessions.push_back(session.get());
      session->alive = &sessions.back();
      return session;
    };
    deps.displays = displays.get();
    deps.deriveKey = deriveKey ? deriveKey : fastKeys();
    deps.keyStore = vault.get();
    deps.forgotten = forgotten;
    SecretStore& keys = vault ? vault->items() : static_cast<SecretStore&>(store);
    service = std::make_unique<HostService>(keys, std::move(deps));
    approvals.clear();
    service->approvePairing = [this](const HostService::PairApproval& a, HostService::Decision decide) {
      approvals.push_back({a, std::move(decide)});
      if (autoDecide) {
        auto d = approvals.back().second;
        d(*autoDecide);
      }
    };
    service->cancelApproval = [this] { ++cancelled; };
  }

  // Builds the service over a key vault on `keys` (a store the test drives)
  // in place of the memory store.
  void buildOnVault(std::unique_ptr<SecretStore> keys) {
    KeyVault::Options options;
    options.attempts = 3;
    options.shortPause = options.longPause = 1ms;
    options.lockedPoll = 5ms;
    vault = std::make_unique<KeyVault>(std::move(keys), KeyVault::applicationAccounts(), options);
    build();
  }
  // As buildOnVault, and signed in: the signaling is started and made (the
  // identity is known). False when it was not made in time.
  bool signInOnVault(std::unique_ptr<SecretStore> keys) {
    buildOnVault(std::move(keys));
    service->startSignaling();
    return test::waitUntil([&] { return signaling != nullptr; });
  }

  HostService& svc() { return *service; }
  FakeSignaling& net() { return *signaling; }
  QString hostID() const { return service->identity()->deviceID(); }

  // Lets posted work and finished background tasks run, then `seconds` of
  // virtual time pass.
  void run(double seconds = 0) {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      time.advance(0.0);
    }
    time.advance(seconds);
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      time.advance(0.0);
    }
  }
  // Runs until `condition` holds (background key derivation), at most 5 s.
  template <class F>
  bool until(F condition) {
    return QTest::qWaitFor(
        [&] {
          time.advance(0.0);
          return condition();
        },
        5000);
  }

  void receive(const ServerMessage& m) { service->receive(m); }

  // The live session made for a session id, if any.
  FakeHostSession* session(const QString& id) {
    for (auto* s : sessions)
      if (s && s->id == id) return s;
    return nullptr;
  }

  VirtualTime time{1'700'000'000'000};
  QTemporaryDir dir;
  std::unique_ptr<Settings> settings;
  MemoryStore store;
  FakePowerPort power;
  FakeNotifier notifier;
  std::shared_ptr<FakeDisplayPort> displayPort;
  std::unique_ptr<VirtualDisplayManager> displays;
  std::function<QFuture<QByteArray>(const PairingCode&)> deriveKey;
  // Replaces the fake signaling connection (net() is then unavailable).
  std::function<std::unique_ptr<SignalingPort>(const DeviceIdentity&)> makeSignaling;
  std::shared_ptr<FakeHostSession::Log> sessionLog = std::make_shared<FakeHostSession::Log>();
  std::deque<FakeHostSession*> sessions;  // set to null when destroyed
  bool refuseSessions = false;
  // Makes the sessions instead of the fakes, when set before build().
  HostSessionFactory sessionFactory;
  std::vector<std::pair<HostService::PairApproval, HostService::Decision>> approvals;
  std::optional<bool> autoDecide;
  int cancelled = 0;
  FakeSignaling* signaling = nullptr;
  std::unique_ptr<KeyVault> vault;
  // The record of forgotten viewers the service keeps (none: no record).
  ForgottenDevices* forgotten = nullptr;
  std::unique_ptr<HostService> service;

 private:
  // The session id of a setup: the signal sender it was given belongs to one.
  QString sessionIdFor(const HostSessionSetup& setup) const {
    if (!signaling) return service->active() ? service->active()->session : QString();
    for (const auto& [id, sender] : signaling->senders)
      if (sender == setup.signal) return id;
    return {};
  }
};

}  // namespace qm::test
