// The host service end to end: its real signaling client against the relay on
// 127.0.0.1, and scripted viewers on signaling clients of their own, with real
// keys, signatures, proofs and sealed codes. The service's timers run on
// virtual time (its wall clock starts at the real time, so timestamps agree);
// the socket traffic takes real loopback time.
#include "HostServiceHarness.h"
#include "SignalRelay.h"
#include "core/SignalingClientPort.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::HostHarness;
using test::ScriptedViewer;
using M = ServerMessage;
using C = ClientMessage;
using Role = DeviceIdentity::Role;

// Limit in real milliseconds for ready() and next(): a message that never comes ends the wait and
// fails the caller's assertion instead of hanging the test.
constexpr int kWaitMs = 5000;

// Sees what reaches the service, so a test can wait for it.
class TappedSignaling final : public SignalingPort {
 public:
  explicit TappedSignaling(std::unique_ptr<SignalingPort> inner) : inner_(std::move(inner)) {
    // The inner port reports to these two lambdas for the life of this object. They look up
    // onState and onMessage when a call comes in, so the service may set its hooks after
    // construction, and a call before that is dropped. Because they capture this, the object must
    // stay at its address, which is why it is handed on inside a unique_ptr.
    inner_->onState = [this](const State& s) {
      if (onState) onState(s);
    };
    inner_->onMessage = [this](const ServerMessage& m) {
      // Noted before the message is passed on, so the count is already right for whatever the
      // service does inside onMessage.
      received.push_back(QString(m.type()));
      if (onMessage) onMessage(m);
    };
  }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  void send(const ClientMessage& m) override { inner_->send(m); }
  State state() const override { return inner_->state(); }
  QString deviceName() const override { return inner_->deviceName(); }
  SessionChannel openSession(const QString& s) override { return inner_->openSession(s); }

  // Message types in order of arrival. Nothing clears the list, so a wait has to compare with an
  // earlier count, as openCode() does.
  QStringList received;

 private:
  std::unique_ptr<SignalingPort> inner_;
};

// A scripted viewer on the relay: its own client and an inbox.
class RelayViewer {
 public:
  // Keeps a reference to the device, which must outlive this viewer. The name and platform are
  // handed to the client here, so a test that wants another name sets it before building the
  // viewer.
  RelayViewer(const QUrl& url, ScriptedViewer& device) : device(device) {
    client =
        std::make_unique<SignalingClient>(url, device.identity, Role::Viewer, device.name, device.platform);
    // Set before start(), so no message can arrive without an inbox to go to.
    client->onMessage = [this](const ServerMessage& m) { inbox.push_back(m); };
    client->start();
  }
  bool ready() {
    // The client and the relay live in this process and need the event loop; qWaitFor keeps it
    // running while it polls.
    return QTest::qWaitFor([&] { return client->state().isReady(); }, kWaitMs);
  }
  // The first message of this type, taken out of the inbox.
  template <class T, class Pump>
  std::optional<T> next(Pump pump) {
    std::optional<T> found;
    (void)QTest::qWaitFor(
        [&] {
          // Runs on each poll, because the host's side waits on virtual time that does not move by
          // itself while this viewer waits on real sockets.
          pump();
          for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            // Messages of other types stay where they are, so a later call can still fetch them: a
            // "bye" that comes in before the expected "accepted" is not lost. The match is copied
            // out first, since erase() ends the life of what m points to.
            if (auto* m = it->as<T>()) {
              found = *m;
              inbox.erase(it);
              return true;
            }
          }
          return false;
        },
        kWaitMs);
    return found;
  }
  void send(const ClientMessage& m) { client->send(m); }

  ScriptedViewer& device;
  std::unique_ptr<SignalingClient> client;
  std::deque<ServerMessage> inbox;
};

class HostOnRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one. The relay has to listen before makeHost(), whose
    // client asks it for its url.
    ASSERT_TRUE(relay.listen(QHostAddress::LocalHost, 0));
    makeHost({});
  }
  void makeHost(std::vector<PairedViewer> paired) {
    // The false leaves building the service to build() below, so that the clock and the signaling
    // factory are in place before the service exists.
    h = std::make_unique<HostHarness>(std::move(paired), false);
    h->time.setWallMs(QDateTime::currentMSecsSinceEpoch());
    h->makeSignaling = [this](const DeviceIdentity& identity) -> std::unique_ptr<SignalingPort> {
      auto client =
          std::make_unique<SignalingClient>(relay.url(), identity, Role::Host, "Host Computer", "Linux");
      auto tapped =
          std::make_unique<TappedSignaling>(std::make_unique<SignalingClientPort>(std::move(client)));
      // Only a view: ownership leaves with the return value. It is good as long as the service
      // keeps this port, and a further call of the factory replaces it.
      tap = tapped.get();
      return tapped;
    };
    h->build();
    h->svc().startSignaling();
    ASSERT_TRUE(h->until([&] { return h->svc().signaling().isReady(); }));
  }
  auto pump() {
    // Advancing by 0 seconds gives the host its turn without letting codes, timestamps or replay
    // windows age during a wait.
    return [this] { h->time.advance(0.0); };
  }
  // Opens a code and waits until the relay knows its lookup.
  PairingCode openCode() {
    // The wait needs one more "pair-opened" than before. With a second code the count is already
    // 1, so a plain check for its presence would return before the relay knows the new lookup, and
    // a viewer's request on its own socket could overtake it.
    const int before = tap->received.count("pair-opened");
    h->svc().openPairing();
    EXPECT_TRUE(h->until([&] { return tap->received.count("pair-opened") > before; }));
    return h->svc().pairing()->code;
  }
  void requestPairing(RelayViewer& v, const PairingCode& code, std::optional<QString> proof = std::nullopt) {
    // Only the lookup and a proof travel, not the code itself. Passing a proof replaces the right
    // one, which is how a test plays a viewer that guessed wrong.
    v.send(C::PairRequest{code.lookup(), proof.value_or(v.device.pairProof(code))});
  }
  // Pairs a device by code, the user allowing it.
  void pair(RelayViewer& v) {
    const PairingCode code = openCode();
    // Prompts pile up in approvals over a test, so the wait is for one more than before. This lets
    // pair() be called for several devices in turn.
    const size_t asked = h->approvals.size();
    requestPairing(v, code);
    ASSERT_TRUE(h->until([&] { return h->approvals.size() > asked; }));
    h->approvals.back().second(true);
    const auto accepted = v.next<M::PairAccepted>(pump());
    ASSERT_TRUE(accepted);
    // The viewer checks the host in return: the proof must fit the code, the host's public key and
    // the name that makeHost() gave the client.
    EXPECT_TRUE(v.device.acceptProofHolds(accepted->proof, code, h->svc().identity()->publicKeyBase64(),
                                          "Host Computer"));
  }
  // The offset goes into both the field and the signed statement, so a shifted message still has a
  // valid signature and only its time can be the ground for a refusal.
  C::Connect connectMessage(const ScriptedViewer& d, const QString& session, qint64 offsetMs = 0) {
    const qint64 ts = h->time.wallMs() + offsetMs;
    return C::Connect{h->hostID(), session, ts,
                      signStatement(d.identity, connectStatement(h->hostID(), session, ts))};
  }

  // Declared before h and so destroyed after it: the host's client goes away while the relay it is
  // connected to still exists.
  SignalRelay relay;
  std::unique_ptr<HostHarness> h;
  TappedSignaling* tap = nullptr;
  ScriptedViewer phone;
};

TEST_F(HostOnRelay, AViewerPairsByCodeAndIsAcceptedForASignedConnect) {
  RelayViewer v(relay.url(), phone);
  ASSERT_TRUE(v.ready());
  pair(v);
  ASSERT_EQ(h->svc().viewers().size(), 1);
  EXPECT_EQ(h->svc().viewers()[0].id, phone.id());
  EXPECT_EQ(h->svc().viewers()[0].name, "Phone");
  EXPECT_EQ(h->svc().viewers()[0].platform, "iOS");
  // Nobody closed the code here: a successful pairing uses it up.
  EXPECT_FALSE(h->svc().pairing());

  v.send(connectMessage(phone, "session-1"));
  const auto accepted = v.next<M::Accepted>(pump());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->session, "session-1");
  EXPECT_EQ(accepted->from, h->hostID());
  ASSERT_TRUE(h->svc().active());
  EXPECT_EQ(h->svc().active()->name, "Phone");
  // "session-ice" followed and started the media side.
  ASSERT_TRUE(h->until([&] { return h->session("session-1") != nullptr; }));

  // The session ends from this side: the viewer hears "bye".
  h->svc().endSession(true);
  EXPECT_TRUE(v.next<M::Bye>(pump()));
}

// The parts share one host, and approvals counts across them. The denied request makes it 1, the
// wrong proofs and the requests for a closed code never reach the user, and the withdrawn request
// makes it 2.
TEST_F(HostOnRelay, PairingEndings) {
  RelayViewer v(relay.url(), phone);
  ASSERT_TRUE(v.ready());

  // Denied.
  PairingCode code = openCode();
  requestPairing(v, code);
  ASSERT_TRUE(h->until([&] { return h->approvals.size() == 1; }));
  h->approvals.back().second(false);
  EXPECT_TRUE(v.next<M::PairRejected>(pump()));
  EXPECT_TRUE(h->svc().viewers().isEmpty());

  // Three wrong proofs close the code.
  for (int i = 0; i < 3; ++i) {
    // The code from the denial is still open, and the denial did not count as a wrong proof, so it
    // takes three here. The proofs have 32 bytes, filled with 0, 1 and 2, and fail by their value
    // rather than their form.
    requestPairing(v, code, base64::encode(QByteArray(32, char(i))));
    ASSERT_TRUE(v.next<M::PairRejected>(pump())) << i;
  }
  EXPECT_FALSE(h->svc().pairing());
  EXPECT_EQ(h->svc().pairingNotice(), "Pairing stopped after three wrong codes.");
  requestPairing(v, code);
  auto error = v.next<M::Error>(pump());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "unknown-code");

  // Expired.
  code = openCode();
  h->time.advance(180.0);
  EXPECT_EQ(h->svc().pairingNotice(), "This code has expired.");
  // The host's "pair-close" and the viewer's request travel on different
  // sockets: wait until the relay has let the code go.
  ASSERT_TRUE(h->until([&] { return !relay.knowsLookup(code.lookup()); }));
  requestPairing(v, code);
  error = v.next<M::Error>(pump());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "unknown-code");

  // Withdrawn by the requester while the user is asked.
  code = openCode();
  requestPairing(v, code);
  ASSERT_TRUE(h->until([&] { return h->approvals.size() == 2; }));
  // Nobody answers the prompt. The requester's connection going away is enough for the host to
  // close it, which the cancelled count shows.
  v.client->stop();
  ASSERT_TRUE(h->until([&] { return h->cancelled == 1; }));
  // The withdrawn request leaves the code open, so it is closed by hand before the service can
  // count as idle.
  h->svc().closePairing(QStringLiteral("closed"));
  EXPECT_FALSE(h->svc().isPairingBusy());
}

TEST_F(HostOnRelay, ConnectionChecks) {
  ScriptedViewer tablet;
  tablet.name = "Tablet";
  RelayViewer v(relay.url(), phone);
  RelayViewer w(relay.url(), tablet);
  ASSERT_TRUE(v.ready() && w.ready());
  pair(v);
  pair(w);

  struct Case {
    const char* what;
    C::Connect message;
    const char* reason;
  };
  C::Connect badSig = connectMessage(phone, "s-bad");
  // The tablet signs the same host, session and time, since virtual time stands still between the
  // two calls. Only the signer is wrong, and being a paired device itself does not help it.
  badSig.signature = connectMessage(tablet, "s-bad").signature;
  // The order matters: the last case reuses the id accepted in the second. The timestamps are
  // taken here and the loop advances the clock by 0, so the offsets are exact when the host checks
  // them: 119 s passes, 120 s does not, in either direction. The replayed id has a fresh time and
  // a good signature and is refused for the id alone.
  const std::vector<Case> cases{
      {"bad signature", badSig, "not-paired"},
      {"119 s early", connectMessage(phone, "s-119", -119'000), nullptr},
      {"120 s early", connectMessage(phone, "s-120", -120'000), "clock"},
      {"120 s late", connectMessage(phone, "s+120", 120'000), "clock"},
      {"accepted again", connectMessage(phone, "s-2"), nullptr},
      {"replayed id", connectMessage(phone, "s-119"), "not-paired"},
  };
  for (const auto& c : cases) {
    v.send(c.message);
    if (c.reason) {
      const auto rejected = v.next<M::Rejected>(pump());
      ASSERT_TRUE(rejected) << c.what;
      EXPECT_EQ(rejected->session, c.message.session) << c.what;
      EXPECT_EQ(rejected->reason, c.reason) << c.what;
    } else {
      ASSERT_TRUE(v.next<M::Accepted>(pump())) << c.what;
    }
  }

  // One session at a time, also for the same viewer.
  auto bye = v.next<M::Bye>(pump());
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->session, "s-119");

  // A second viewer replaces the first, whose session gets "bye".
  w.send(connectMessage(tablet, "t-1"));
  ASSERT_TRUE(w.next<M::Accepted>(pump()));
  bye = v.next<M::Bye>(pump());
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->session, "s-2");
  EXPECT_EQ(h->svc().active()->name, "Tablet");

  // After the window a session id is new again.
  h->time.advance(240.0);
  v.send(connectMessage(phone, "s-2"));
  EXPECT_TRUE(v.next<M::Accepted>(pump()));
}

TEST_F(HostOnRelay, Invitations) {
  ScriptedViewer laptop, tablet, watch;
  laptop.name = "Laptop";
  tablet.name = "Tablet";
  watch.name = "Watch";
  RelayViewer inviter(relay.url(), laptop);
  RelayViewer second(relay.url(), watch);
  RelayViewer newcomer(relay.url(), tablet);
  ASSERT_TRUE(inviter.ready() && second.ready() && newcomer.ready());
  pair(inviter);
  pair(second);

  // Each invitation gets a new ephemeral key, kept in the device because it is needed twice more:
  // its private half opens the sealed code here, and its public half is part of the statement that
  // answer() signs. So answer() fits only the latest invitation of that viewer.
  auto invite = [&](RelayViewer& by) -> std::optional<PairingCode> {
    const qint64 ts = h->time.wallMs();
    by.device.eph = EphemeralKey::generate().value();
    by.send(C::Invite{
        h->hostID(), by.device.eph.publicKeyBase64, ts,
        signStatement(by.device.identity, inviteStatement(h->hostID(), by.device.eph.publicKeyBase64, ts))});
    const auto code = by.next<M::InviteCode>(pump());
    if (!code) return std::nullopt;
    return openInvite(code->box, by.device.eph.privateKey, code->ephemeral, h->hostID(), by.device.id());
  };
  auto answer = [&](RelayViewer& by, const QString& inviteID, const QString& device, bool allow) {
    by.send(C::InviteAnswer{
        inviteID, device, allow,
        signStatement(by.device.identity,
                      inviteAnswerStatement(h->hostID(), by.device.eph.publicKeyBase64, device, allow))});
  };

  // Denied, then allowed.
  std::optional<PairingCode> code = invite(inviter);
  ASSERT_TRUE(code);
  requestPairing(newcomer, *code);
  auto ask = inviter.next<M::InviteAsk>(pump());
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->deviceID, tablet.id());
  EXPECT_EQ(ask->name, "Tablet");
  answer(inviter, ask->invite, tablet.id(), false);
  EXPECT_TRUE(newcomer.next<M::PairRejected>(pump()));
  // The same code again: a denial by the inviter refuses one request but leaves the invitation
  // open.
  requestPairing(newcomer, *code);
  ask = inviter.next<M::InviteAsk>(pump());
  ASSERT_TRUE(ask);
  answer(inviter, ask->invite, tablet.id(), true);
  EXPECT_TRUE(newcomer.next<M::PairAccepted>(pump()));
  auto end = inviter.next<M::InviteEnd>(pump());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "paired");
  EXPECT_EQ(h->svc().viewers().size(), 3);
  EXPECT_TRUE(h->approvals.size() == 2);  // only the two plain pairings asked the user

  // Expired.
  ASSERT_TRUE(invite(inviter));
  h->time.advance(180.0);
  end = inviter.next<M::InviteEnd>(pump());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "expired");

  // Replaced by another inviter.
  ASSERT_TRUE(invite(inviter));
  ASSERT_TRUE(invite(second));
  end = inviter.next<M::InviteEnd>(pump());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, "replaced");
  EXPECT_EQ(h->svc().pairing()->invite->viewerID, watch.id());
}

}  // namespace
}  // namespace qm
