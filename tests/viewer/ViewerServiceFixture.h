#pragma once

// A viewer service on a fake signaling connection, fake peer links, a
// hand-drained main queue and virtual time, with one paired host whose
// identity the test holds (to sign what that host would send).

#include "ViewerFakes.h"
#include "core/ClientMessage.h"
#include "core/InviteBox.h"
#include "core/KeyVault.h"
#include "core/Log.h"
#include "core/PairedList.h"
#include "core/SecretStore.h"
#include "core/Statements.h"
#include "support/VirtualTime.h"
#include "viewer/ViewerService.h"

#include <QCoreApplication>
#include <QFuture>

#include <gtest/gtest.h>

#include <memory>

namespace qm {
inline void PrintTo(const ViewerService::ConnectionPhase& phase, std::ostream* os) {
  static const char* kNames[] = {"ended", "requesting", "negotiating", "connected"};
  *os << kNames[int(phase.kind)];
  if (!phase.text.isEmpty()) *os << "(" << phase.text.toStdString() << ")";
}
inline void PrintTo(const ViewerService::Invite::Status& status, std::ostream* os) {
  static const char* kNames[] = {"finishing", "added", "ended", "requesting", "ready"};
  *os << kNames[int(status.kind)];
  if (!status.text.isEmpty()) *os << "(" << status.text.toStdString() << ")";
}
}  // namespace qm

namespace qm::test {

// Pairing keys with a tiny work factor, the same on both sides of a test.
inline constexpr int kTestKeyIterations = 2;

inline PairedHost makeHost(const DeviceIdentity& identity, const QString& name) {
  return PairedHost{identity.deviceID(), identity.publicKeyBase64(), name,
                    ReferenceDate::fromUnixMs(1'600'000'000'000)};
}

// Runs queued Qt events (the key derivation's completion).
inline void processEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

class ViewerServiceFixture : public ::testing::Test {
 public:
  using Phase = ViewerService::ConnectionPhase;
  using State = SignalingPort::State;

  ViewerServiceFixture() : hostIdentity(DeviceIdentity::generate()) {
    host = makeHost(hostIdentity, "Studio");
  }

  // Stores the given hosts as paired, then builds the service (over `vault`
  // when a test made one, with the list as its store holds it).
  void make(const QList<PairedHost>& pairedHosts) {
    if (!vault) {
      PairedList<PairedHost> list(store);
      for (const PairedHost& h : pairedHosts) list.upsert(h);
    }
    ViewerService::Deps deps;
    deps.keyStore = vault.get();
    deps.forgotten = forgotten;
    deps.clock = &time;
    deps.scheduler = &time;
    deps.peerLinks = &links;
    deps.post = queue.post();
    deps.deriveKey = [this](const PairingCode& code) {
      ++derivations;
      return QtFuture::makeReadyFuture(code.key(kTestKeyIterations));
    };
    deps.makeSignaling = [this](const DeviceIdentity& identity, const QString& name,
                                const QString& platform) {
      auto s = std::make_unique<FakeSignaling>();
      s->name = name;
      signaling = s.get();
      madeWith = {identity.deviceID(), name, platform};
      return s;
    };
    SecretStore& keys = vault ? vault->items() : static_cast<SecretStore&>(store);
    viewer = std::make_unique<ViewerService>("Linux", deviceName, keys, deps);
  }
  void make() { make({host}); }

  // Signed in; the frames sent on the way are forgotten.
  void ready() {
    signaling->setState(State::ready(viewer->identity()->deviceID()));
    signaling->sent.clear();
  }

  // --- what the host (through the service) sends
  void deliver(const ServerMessage& m) { signaling->deliver(m); }
  // A host's acceptance of a pairing by `code`, with its identity and name.
  ServerMessage::PairAccepted acceptance(const QString& code, const DeviceIdentity& hostId,
                                         const QString& name) const {
    const QByteArray key = PairingCode::fromTyped(code)->key(kTestKeyIterations);
    const QString proof = *pairingProof(
        key, pairAcceptProofFields(hostId.publicKeyBase64(), viewer->identity()->publicKeyBase64(), name));
    return {hostId.deviceID(), hostId.publicKeyBase64(), name, proof};
  }
  void accept(const QString& session, QList<IceServerConfig> ice = {}) {
    deliver(ServerMessage::Accepted{session, host.id, std::move(ice)});
  }
  ServerMessage signedOffer(const QString& session, const QString& sdp, SdpType as = SdpType::Offer) const {
    return ServerMessage::Signal{session, SignalPayload::Offer{sdp},
                                 signStatement(hostIdentity, sdpStatement(session, as, sdp))};
  }

  // --- the host's side of an invitation (sealed and signed with real keys)
  // The host's "invite-code" for the invitation with our ephemeral key `eph`.
  ServerMessage::InviteCode codeMessage(const QString& id, const QString& eph,
                                        const QString& code = "ABCD-EFGH-JKMN",
                                        qint64 expires = 1'700'000'180'000) const {
    const EphemeralKey hostEph = *EphemeralKey::generate();
    const QString box = *sealInvite(*PairingCode::fromTyped(code), hostEph.privateKey, eph, host.id,
                                    viewer->identity()->deviceID());
    return resign({id, host.id, hostEph.publicKeyBase64, box, expires, {}}, eph);
  }
  ServerMessage::InviteCode resign(ServerMessage::InviteCode m, const QString& eph) const {
    m.signature = signStatement(hostIdentity, inviteCodeStatement(viewer->identity()->deviceID(), eph,
                                                                  m.ephemeral, m.box, m.expires));
    return m;
  }
  // The host passing on a new device's request.
  ServerMessage::InviteAsk ask(const QString& id, const QString& eph, const QString& device,
                               const QString& name, const QString& platform = "Linux") const {
    return {id,   host.id,  device,
            name, platform, signStatement(hostIdentity, inviteAskStatement(eph, device, name, platform))};
  }

  // --- what the viewer sent
  // The inviter's ephemeral key from the last "invite" sent.
  QString sentEphemeral() const {
    const auto invite = signaling->last<ClientMessage::Invite>();
    return invite ? invite->ephemeral : QString();
  }
  // The session id of the last "connect" sent, or "".
  QString lastConnectSession() const {
    const auto connect = signaling->last<ClientMessage::Connect>();
    return connect ? connect->session : QString();
  }
  static QString bye(const QString& session) {
    return QString::fromUtf8(ClientMessage(ClientMessage::Bye{session}).encode());
  }
  // Frames sent since the last call, "connect" abbreviated to "connect <session>".
  QStringList frames() {
    QStringList out;
    for (const ClientMessage& m : signaling->sent) {
      if (auto* c = m.as<ClientMessage::Connect>()) {
        out.append("connect " + c->session);
      } else {
        out.append(QString::fromUtf8(m.encode()));
      }
    }
    signaling->sent.clear();
    return out;
  }

  // Connects to `host`, lets the host accept and returns the session id.
  QString connectAndAccept(int retries = ViewerService::kUserRetries) {
    viewer->connect(host, retries);
    const QString session = lastConnectSession();
    accept(session);
    return session;
  }
  FakePeerLink* link() const { return links.last(); }
  Phase phase() const { return viewer->connection() ? viewer->connection()->phase : Phase::ended("<none>"); }

  VirtualTime time;
  MemoryStore store;
  ManualQueue queue;
  FakeLinkFactory links;
  FakeSignaling* signaling = nullptr;
  // A key store that a test drives, under `vault` (which must go first).
  std::unique_ptr<SecretStore> keyStore;
  std::unique_ptr<KeyVault> vault;
  // The record of forgotten hosts the service keeps (none: no record).
  ForgottenDevices* forgotten = nullptr;
  std::unique_ptr<ViewerService> viewer;
  DeviceIdentity hostIdentity;
  PairedHost host;
  QString deviceName = QStringLiteral("Test Viewer");
  struct {
    QString id, name, platform;
  } madeWith;
  int derivations = 0;
};

}  // namespace qm::test
