// Invitations: a paired device adds another device, deciding in place of the
// user at this computer.
#include "HostServiceHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::HostHarness;
using test::ScriptedViewer;
using M = ServerMessage;
using C = ClientMessage;

// The usual course is invite(), which opens a code for the inviter, then newDeviceRequests(),
// which makes the host ask the inviter, then an answer from the inviter. The inviter calls itself
// "Laptop" but is stored as "Stored Laptop", so a test can see which name the host uses.
class HostInvitation : public ::testing::Test {
 protected:
  void SetUp() override {
    inviter.name = "Laptop";
    h = std::make_unique<HostHarness>(std::vector<PairedViewer>{inviter.entry("Stored Laptop")});
  }
  // Each call gives the inviter a fresh ephemeral key, and inviteAnswer() signs with the latest
  // one. An answer therefore fits only the invitation made last.
  void invite(const QString& id = "inv-1") { h->receive(inviter.invite(id, h->hostID(), h->time.wallMs())); }
  // The new device's request; waits until the host asked the inviter.
  void newDeviceRequests(const QString& request = "r1") {
    // Questions and refusals are counted together, since either one ends the wait; the count from
    // before keeps earlier messages from ending it too soon.
    const size_t before = h->net().all<C::InviteAsk>().size() + h->net().all<C::PairReject>().size();
    h->receive(newcomer.pairRequest(request, h->svc().pairing()->code));
    // The proof is checked with a key derived in the background, so the reply comes later. Waiting
    // does not move the virtual clock, so a test's seconds still count from the request.
    ASSERT_TRUE(h->until(
        [&] { return h->net().all<C::InviteAsk>().size() + h->net().all<C::PairReject>().size() > before; }));
  }

  ScriptedViewer inviter;
  ScriptedViewer newcomer;
  std::unique_ptr<HostHarness> h;
};

TEST_F(HostInvitation, AnAcceptedInviteSendsTheSealedSignedCode) {
  invite();
  EXPECT_EQ(h->net().types(), (QStringList{"pair-open", "invite-code"}));
  const auto& pairing = *h->svc().pairing();
  ASSERT_TRUE(pairing.invite);
  EXPECT_EQ(*pairing.invite,
            (HostService::InviteOrigin{"inv-1", inviter.id(), "Stored Laptop", inviter.eph.publicKeyBase64}));
  const auto code = *h->net().last<C::InviteCode>();
  EXPECT_EQ(code.invite, "inv-1");
  EXPECT_EQ(code.expires, h->time.wallMs() + 180'000);
  EXPECT_EQ(code.expires, pairing.expires.toMSecsSinceEpoch());
  // The box opens with the private half of the inviter's ephemeral key, the host's ephemeral key
  // from the message and both device ids.
  const auto opened = openInvite(code.box, inviter.eph.privateKey, code.ephemeral, h->hostID(), inviter.id());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pairing.code);
  // The signature is by the host's lasting identity and covers both ephemeral keys, the box and
  // the expiry, so none of them can be changed on the way.
  EXPECT_TRUE(verifyStatement(
      inviteCodeStatement(inviter.id(), inviter.eph.publicKeyBase64, code.ephemeral, code.box, code.expires),
      code.signature, h->svc().identity()->publicKeyBase64()));
  EXPECT_EQ(h->svc().lastEvent(), "Stored Laptop is adding a device");
}

TEST_F(HostInvitation, TheInviterAllowsTheNewDevice) {
  invite();
  // An empty name makes the host put its own words in place, which then have to match in the
  // question, its signature and the notification.
  newcomer.name = "";
  newDeviceRequests();
  const auto ask = *h->net().last<C::InviteAsk>();
  EXPECT_EQ(ask.invite, "inv-1");
  EXPECT_EQ(ask.deviceID, newcomer.id());
  EXPECT_EQ(ask.name, "Unknown device");
  EXPECT_TRUE(verifyStatement(
      inviteAskStatement(inviter.eph.publicKeyBase64, newcomer.id(), u"Unknown device", newcomer.platform),
      ask.signature, h->svc().identity()->publicKeyBase64()));
  EXPECT_TRUE(h->approvals.empty());  // nobody at this computer is asked

  h->net().clear();
  h->receive(inviter.inviteAnswer("inv-1", h->hostID(), newcomer.id(), true));
  // The list of allowed viewers, already with the new device, goes out before the device hears
  // that it was accepted. A successful pairing also uses up the code and ends the invitation.
  EXPECT_EQ(h->net().types(), (QStringList{"allow", "pair-accept", "pair-close", "invite-end"}));
  EXPECT_EQ(h->net().last<C::InviteEnd>()->reason, "paired");
  EXPECT_EQ(h->net().last<C::Allow>()->viewers, (QStringList{inviter.id(), newcomer.id()}));
  ASSERT_EQ(h->notifier.posted.size(), 1u);
  EXPECT_EQ(h->notifier.posted[0].second,
            "Unknown device can now control this computer. Allowed on Stored Laptop.");
}

TEST_F(HostInvitation, ADenialRefusesOnlyThatDevice) {
  invite();
  newDeviceRequests();
  h->net().clear();
  h->receive(inviter.inviteAnswer("inv-1", h->hostID(), newcomer.id(), false));
  // Neither pair-close nor invite-end is sent: the code stays open for another device, and the
  // inviter remains the one viewer.
  EXPECT_EQ(h->net().types(), QStringList{"pair-reject"});
  EXPECT_TRUE(h->svc().pairing());
  EXPECT_EQ(h->svc().viewers().size(), 1);
}

TEST_F(HostInvitation, WithoutAnAnswerTheNewDeviceIsRefusedAfter85Seconds) {
  invite();
  newDeviceRequests();
  h->net().clear();
  // One second short of the limit nothing may be sent. The code itself lives 180 s, so it is still
  // open after the refusal at 85 s.
  h->run(84);
  EXPECT_TRUE(h->net().sent.empty());
  h->run(1);
  EXPECT_EQ(h->net().types(), QStringList{"pair-reject"});
  EXPECT_TRUE(h->svc().pairing());
}

TEST_F(HostInvitation, TheCodeExpiresWithItsOwnReason) {
  invite();
  h->net().clear();
  h->run(180);
  EXPECT_EQ(h->net().types(), (QStringList{"pair-close", "invite-end"}));
  EXPECT_EQ(h->net().last<C::InviteEnd>()->reason, "expired");
}

// Each case must be refused with the same reason and leave the open pairing untouched. The clock
// never advances here, so `now` stays the host's time throughout.
TEST_F(HostInvitation, RefusedInvitesChangeNothing) {
  ScriptedViewer stranger;
  ServerMessage replay;
  invite("inv-open");  // replaced below by the invitation whose key is replayed
  const qint64 now = h->time.wallMs();

  struct Case {
    const char* what;
    std::function<ServerMessage()> make;
  };
  // Changes one field of a good invitation without signing it again. `change` is copied because
  // the case is built only when the loop calls it.
  auto tampered = [&](std::function<void(M::Invite&)> change) {
    return [this, change, now] {
      M::Invite m = *inviter.invite("inv-x", h->hostID(), now).as<M::Invite>();
      change(m);
      return ServerMessage(m);
    };
  };
  // Signs over the very key it sends, so the signature holds and only the key can be the cause of
  // refusal.
  auto ephOf = [&](QByteArray raw, qint64 ts) {
    return [this, raw, ts] {
      const QString eph = base64::encode(raw);
      const QString sig = signStatement(inviter.identity, inviteStatement(h->hostID(), eph, ts));
      return ServerMessage(M::Invite{"inv-x", inviter.id(), inviter.pub(), "n", eph, ts, sig});
    };
  };
  const std::vector<Case> cases{
      {"not paired", [&] { return stranger.invite("inv-x", h->hostID(), now); }},
      {"another key", tampered([&](M::Invite& m) { m.publicKey = stranger.pub(); })},
      {"key not base64", tampered([&](M::Invite& m) { m.publicKey += "!"; })},
      {"31-byte eph", ephOf(QByteArray(31, 9), now)},
      {"33-byte eph", ephOf(QByteArray(33, 9), now)},
      {"low-order eph", ephOf(QByteArray(32, 0), now)},
      {"120 s early", tampered([&](M::Invite& m) { m.timestamp = now - 120'000; })},
      {"clock 120 s off, signed", [&] { return inviter.invite("inv-x", h->hostID(), now + 120'000); }},
      {"bad signature", tampered([&](M::Invite& m) {
         m.signature = stranger.invite("i", h->hostID(), now).as<M::Invite>()->signature;
       })},
      {"replayed eph", [&] { return replay; }},
  };
  // Filled only now, after the table was built; its case holds a reference and reads the value
  // when it runs.
  replay = inviter.invite("inv-y", h->hostID(), now);
  h->receive(replay);  // accepted: replaces "inv-open"
  // A copy to compare with after each case.
  const auto current = h->svc().pairing();
  ASSERT_TRUE(current && current->invite->id == "inv-y");

  // Installed after the accepted invitations, so the count below covers the cases alone.
  log::TestSink logs;
  for (const auto& c : cases) {
    h->net().clear();
    h->receive(c.make());
    EXPECT_EQ(h->net().types(), QStringList{"invite-end"}) << c.what;
    EXPECT_EQ(h->net().last<C::InviteEnd>()->reason, "refused") << c.what;
    EXPECT_EQ(h->svc().pairing(), current) << c.what;
  }
  EXPECT_EQ(logs.count(log::Category::Host, "refused an invite request"), int(cases.size()));

  // 119.999 s off with a valid signature passes.
  h->net().clear();
  // The limit is exclusive: 120'000 ms off is refused above even with a good signature, 119'999 ms
  // is accepted.
  h->receive(inviter.invite("inv-z", h->hostID(), now - 119'999));
  EXPECT_EQ(h->svc().pairing()->invite->id, "inv-z");
}

// An invitation stamped just under 120 s ahead stays within the clock limit until just under 240 s
// after it was accepted, so the key has to be remembered that long.
TEST_F(HostInvitation, AnEphemeralKeyIsRefusedFor240SecondsAfterItsAcceptance) {
  const M::Invite first = *inviter.invite("inv-1", h->hostID(), h->time.wallMs()).as<M::Invite>();
  h->receive(first);
  h->run(239);
  // Same key, but a new id, time and signature, so the remembered key is the only ground for
  // refusal.
  auto again = [&] {
    M::Invite m = first;
    m.invite = "inv-2";
    m.timestamp = h->time.wallMs();
    m.signature = signStatement(inviter.identity, inviteStatement(h->hostID(), m.ephemeral, m.timestamp));
    return m;
  };
  h->net().clear();
  h->receive(again());
  EXPECT_EQ(h->net().types(), QStringList{"invite-end"});
  h->run(1);
  h->net().clear();
  h->receive(again());
  // The first code ran out at 180 s, so no earlier invitation has to be ended first.
  EXPECT_EQ(h->net().types(), (QStringList{"pair-open", "invite-code"}));
}

TEST_F(HostInvitation, TheUsersOwnOpenCodeHasPriorityUntilItExpires) {
  log::TestSink logs;
  h->svc().openPairing();
  h->run(170);
  // Made at 170 s, with 10 s of the user's code left, so that it is still fresh when it is sent
  // again.
  const M::Invite m = *inviter.invite("inv-1", h->hostID(), h->time.wallMs()).as<M::Invite>();
  h->net().clear();
  h->receive(m);
  EXPECT_EQ(h->net().types(), QStringList{"invite-end"});
  EXPECT_EQ(logs.count(log::Category::Host, "refused an invite: a code is open here"), 1);
  EXPECT_FALSE(h->svc().pairing()->invite);
  h->run(10);
  h->receive(m);  // the same request: its key was not remembered
  EXPECT_EQ(h->svc().pairing()->invite->id, "inv-1");
}

TEST_F(HostInvitation, ASecondInviterReplacesTheFirst) {
  ScriptedViewer second;
  // Replaces the harness from SetUp, which knows only one paired viewer.
  h = std::make_unique<HostHarness>(std::vector<PairedViewer>{inviter.entry(), second.entry()});
  invite("inv-1");
  newDeviceRequests();
  h->net().clear();
  h->receive(second.invite("inv-2", h->hostID(), h->time.wallMs()));
  // The old invitation is wound up first, including the device still waiting for its answer; only
  // then does the new code open.
  EXPECT_EQ(h->net().types(), (QStringList{"invite-end", "pair-reject", "pair-open", "invite-code"}));
  EXPECT_EQ(h->net().all<C::InviteEnd>()[0].invite, "inv-1");
  EXPECT_EQ(h->net().all<C::InviteEnd>()[0].reason, "replaced");
  EXPECT_EQ(h->net().last<C::InviteCode>()->invite, "inv-2");
}

TEST_F(HostInvitation, AnswersThatDoNotFitTheQuestionAreIgnored) {
  ScriptedViewer other;
  invite();
  newDeviceRequests();
  log::TestSink logs;
  // Each answer is wrong in one respect. The signed statement does not contain the invitation's
  // id, so the first case has a good signature and fails on the id alone. The third says allow
  // over a signature for deny.
  const std::vector<std::pair<const char*, ServerMessage>> cases{
      {"other invitation", inviter.inviteAnswer("inv-2", h->hostID(), newcomer.id(), true)},
      {"other device", inviter.inviteAnswer("inv-1", h->hostID(), other.id(), true)},
      {"signed as deny", inviter.inviteAnswer("inv-1", h->hostID(), newcomer.id(), true, false)},
      {"signed for another host", inviter.inviteAnswer("inv-1", other.id(), newcomer.id(), true)},
  };
  h->net().clear();
  for (const auto& [what, m] : cases) h->receive(m);
  EXPECT_TRUE(h->net().sent.empty());
  EXPECT_EQ(logs.count(log::Category::Host, "ignored an invite answer"), int(cases.size()));
  // The right answer still counts.
  h->receive(inviter.inviteAnswer("inv-1", h->hostID(), newcomer.id(), true));
  EXPECT_TRUE(h->net().last<C::PairAccept>());
}

TEST_F(HostInvitation, AnEarlierQuestionsTimerEndsALaterQuestionToTheSameDevice) {
  invite();
  newDeviceRequests("r1");
  h->run(60);
  newDeviceRequests("r2");
  h->net().clear();
  h->run(25);  // 85 s after the first question
  EXPECT_EQ(h->net().types(), QStringList{"pair-reject"});
  // The second question is only 25 s old here; the refusal names its request, not the first one.
  EXPECT_EQ(h->net().last<C::PairReject>()->request, "r2");
}

TEST_F(HostInvitation, InviteEndFromTheServiceClosesOnlyItsOwnInvitation) {
  invite();
  h->net().clear();
  h->receive(M::InviteEnd{"other", "ended"});
  EXPECT_TRUE(h->net().sent.empty());
  h->receive(M::InviteEnd{"inv-1", "ended"});
  // The service ended the invitation itself, so no invite-end is sent back to it.
  EXPECT_EQ(h->net().types(), QStringList{"pair-close"});
  EXPECT_FALSE(h->svc().pairing());
}

}  // namespace
}  // namespace qm
