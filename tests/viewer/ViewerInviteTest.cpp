// Invitations against a scripted host that seals and signs with real keys.
#include "ViewerServiceFixture.h"

#include "core/Base64.h"
#include "core/InviteBox.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Status = ViewerService::Invite::Status;
using Kind = Status::Kind;

// Every test starts with a service that is made and brought to ready, so startInvite() can send
// its request at once. The tests drive both ends: they call the service, read what it sent, and
// deliver the host's or the signaling service's messages by hand.
struct ViewerInvite : test::ViewerServiceFixture {
  void SetUp() override {
    make();
    ready();
  }

  // Starts an invitation and lets the host send its code; returns our ephemeral key.
  QString startReady(const QString& id = "inv-1") {
    // The key is read before frames() is called, because frames() empties the list of sent
    // messages. Callers need the key to build later messages for the same invitation, since codes,
    // questions and answers are all bound to it.
    viewer->startInvite(host);
    const QString eph = sentEphemeral();
    deliver(codeMessage(id, eph));
    frames();
    return eph;
  }
  // With no invitation this gives an ended status with a marker text, so a comparison fails with
  // readable output where reading the empty optional would not be allowed.
  Status status() const { return viewer->invite() ? viewer->invite()->status : Status::ended("<none>"); }
  // Compared as whole text, so the frame may hold nothing besides its type.
  static QString inviteEnd() { return "{\"t\":\"invite-end\"}"; }
};

// Follows one invitation through all its states: requesting, ready, finishing, added, and then
// removed by endInvite(). The wall clock is fixed first because the request carries the time and
// its signature covers it.
TEST_F(ViewerInvite, InvitationRunsFromCodeToAddedDevice) {
  time.setWallMs(1'700'000'000'000);
  viewer->startInvite(host);
  ASSERT_EQ(signaling->sent.size(), 1u);
  const auto* sent = signaling->sent[0].as<ClientMessage::Invite>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->host, host.id);
  EXPECT_EQ(sent->timestamp, 1'700'000'000'000);
  EXPECT_EQ(base64::decode(sent->ephemeral)->size(), 32);
  // The signature covers the host id, the key in its base64 form and the timestamp, so changing
  // one of them in the sent message would make this check fail.
  EXPECT_TRUE(verifyStatement(inviteStatement(host.id, sent->ephemeral, sent->timestamp), sent->signature,
                              viewer->identity()->publicKeyBase64()));
  EXPECT_EQ(status(), Status::requesting());
  // Copied now because `sent` points into the list of sent messages, which frames() empties on the
  // next line.
  const QString eph = sent->ephemeral;
  frames();

  // The expiry lies 180 000 ms, three minutes, after the wall time set above; the service must
  // hand on exactly this value as its expiry date.
  deliver(codeMessage("inv-1", eph, "WXYZ-0123-4567", 1'700'000'180'000));
  ASSERT_EQ(status(), Status::ready());
  EXPECT_EQ(viewer->invite()->id, "inv-1");
  EXPECT_EQ(viewer->invite()->code->display(), "WXYZ-0123-4567");
  EXPECT_EQ(viewer->invite()->expires->toMSecsSinceEpoch(), 1'700'000'180'000);
  // The host re-seals (a new code after its lookup was taken): replaced.
  deliver(codeMessage("inv-1", eph, "ABCD-EFGH-JKMN", 1'700'000'190'000));
  EXPECT_EQ(viewer->invite()->code->display(), "ABCD-EFGH-JKMN");

  deliver(ask("inv-1", eph, "dev-1", "Phone", "iOS"));
  ASSERT_TRUE(viewer->invite()->ask);
  EXPECT_EQ(*viewer->invite()->ask, (ViewerService::Invite::Ask{"dev-1", "Phone", "iOS"}));
  viewer->answerInvite(true);
  viewer->answerInvite(true);  // no question any more: nothing
  // The list was emptied before the code arrived, so a size of one shows that the code, its
  // replacement and the question sent nothing, and that two calls of answerInvite() gave one
  // answer.
  ASSERT_EQ(signaling->sent.size(), 1u);
  const auto* answer = signaling->sent[0].as<ClientMessage::InviteAnswer>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->invite, "inv-1");
  EXPECT_EQ(answer->deviceID, "dev-1");
  EXPECT_TRUE(answer->allow);
  // The signed statement holds the host id, the ephemeral key, the device id from the question and
  // the decision, which ties the answer to this invitation and this one device.
  EXPECT_TRUE(verifyStatement(inviteAnswerStatement(host.id, eph, u"dev-1", true), answer->signature,
                              viewer->identity()->publicKeyBase64()));
  EXPECT_EQ(status(), Status::finishing("Phone"));

  // The ending carries only the invitation id and a reason. The name in the added status therefore
  // has to come from the question answered before.
  deliver(ServerMessage::InviteEnd{"inv-1", "paired"});
  EXPECT_EQ(status(), Status::added("Phone"));
  frames();
  // The host has already ended this invitation, so endInvite() only clears it here. The frames()
  // call above drops the earlier answer, so that the last check sees just what this call sends.
  viewer->endInvite();
  EXPECT_FALSE(viewer->invite());
  EXPECT_TRUE(frames().isEmpty());
}

// Each case spoils one thing in a valid code message. The outcome is the same for all of them: the
// invitation goes on waiting, takes no id, and logs one line that does not tell which check
// failed.
TEST_F(ViewerInvite, CodesThatFailACheckAreIgnored) {
  const DeviceIdentity stranger = DeviceIdentity::generate();
  using Code = ServerMessage::InviteCode;
  struct Case {
    const char* what;
    // Spoils a valid code message for the invitation with ephemeral key `eph`.
    std::function<void(ViewerInvite&, Code&, const QString& eph)> spoil;
    // Signed again after the change, so that only the changed content is wrong.
    bool resign = false;
  } cases[] = {
      {"from another device", [](ViewerInvite&, Code& m, const QString&) { m.from = "someone"; }},
      {"signed by another key",
       [&](ViewerInvite& t, Code& m, const QString& eph) {
         // A real signature over the right statement, but by a stranger's key. Only checking it
         // against the invited host's key can tell it from a valid one.
         m.signature = signStatement(stranger, inviteCodeStatement(t.viewer->identity()->deviceID(), eph,
                                                                   m.ephemeral, m.box, m.expires));
       }},
      {"expiry not the one signed", [](ViewerInvite&, Code& m, const QString&) { m.expires += 1; }},
      {"31-byte key",
       [](ViewerInvite&, Code& m, const QString&) {
         m.ephemeral = base64::encode(base64::decode(m.ephemeral)->left(31));
       },
       true},
      {"all-zero key",
       [](ViewerInvite&, Code& m, const QString&) { m.ephemeral = base64::encode(QByteArray(32, '\0')); },
       true},
      {"27-byte box",
       [](ViewerInvite&, Code& m, const QString&) {
         m.box = base64::encode(base64::decode(m.box)->left(27));
       },
       true},
      {"box with a flipped bit",
       [](ViewerInvite&, Code& m, const QString&) {
         // XOR with 1 flips the lowest bit of the byte at index 20. Length and base64 stay valid
         // and the message is signed again, so the change has to be found when the box is opened.
         QByteArray box = *base64::decode(m.box);
         box[20] = char(box[20] ^ 1);
         m.box = base64::encode(box);
       },
       true},
      {"box sealed for other ids",
       [](ViewerInvite& t, Code& m, const QString& eph) {
         // The box is sealed in the regular way with a new host key, and that key's public half
         // goes into the message. Without this swap the box would fail for its key, and the ids
         // would not be put to the test.
         const EphemeralKey hostEph = *EphemeralKey::generate();
         m.ephemeral = hostEph.publicKeyBase64;
         m.box = *sealInvite(*PairingCode::fromTyped(u"ABCD-EFGH-JKMN"), hostEph.privateKey, eph,
                             t.viewer->identity()->deviceID(), t.host.id);
       },
       true},
  };
  // No cleanup is needed between cases: an ignored code leaves the invitation requesting, and the
  // next startInvite() replaces it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    viewer->startInvite(host);
    const QString eph = sentEphemeral();
    Code message = codeMessage("i", eph);
    c.spoil(*this, message, eph);
    if (c.resign) message = resign(message, eph);
    // The sink is created after the invitation has started, so it collects only what delivering
    // the spoiled message logs.
    log::TestSink sink;
    deliver(message);
    EXPECT_EQ(status(), Status::requesting());
    // The id comes from an accepted code. If a refused message could set it, later questions and
    // endings would be matched against a wrong invitation.
    EXPECT_FALSE(viewer->invite()->id);
    EXPECT_EQ(sink.lines(log::Category::Viewer), std::vector<QString>{"ignored an invite code"});
  }

  // Valid codes that come once the invitation is no longer waiting for one.
  const QString eph = startReady("inv-1");
  deliver(ask("inv-1", eph, "dev", "Phone"));
  viewer->answerInvite(true);
  log::TestSink sink;
  // Id, key and signature are all right here, so the state alone decides. The code is ignored once
  // while finishing and once after the device was added, which makes the count of two below.
  deliver(codeMessage("inv-1", eph));
  EXPECT_EQ(status(), Status::finishing("Phone"));
  deliver(ServerMessage::InviteEnd{"inv-1", "paired"});
  deliver(codeMessage("inv-1", eph));
  EXPECT_EQ(status(), Status::added("Phone"));
  EXPECT_EQ(sink.count(log::Category::Viewer, "ignored an invite code"), 2);
}

// A question counts only if its id is that of the accepted code and its signature covers what it
// says. The newest accepted question replaces the one before, and an answer uses it up.
TEST_F(ViewerInvite, QuestionsAreCheckedAndAnsweredOnce) {
  viewer->startInvite(host);
  QString eph = sentEphemeral();
  log::TestSink sink;
  deliver(ask("inv-1", eph, "dev", "Phone"));  // before the code: no id yet
  EXPECT_FALSE(viewer->invite()->ask);
  deliver(codeMessage("inv-1", eph));
  deliver(ask("inv-2", eph, "dev", "Phone"));  // another invitation
  auto forged = ask("inv-1", eph, "dev", "Phone");
  forged.name = "Trusted Laptop";  // not what the host signed
  deliver(forged);
  EXPECT_FALSE(viewer->invite()->ask);
  // One line each for the question before the code, the one for inv-2 and the one with the changed
  // name.
  EXPECT_EQ(sink.count(log::Category::Viewer, "ignored an invite question"), 3);

  deliver(ask("inv-1", eph, "dev-a", "First"));
  deliver(ask("inv-1", eph, "dev-b", QString(80, 'n'), QString(70, 'p')));  // replaces the first
  ASSERT_TRUE(viewer->invite()->ask);
  // Name and platform are each cut to 64 characters: 80 become 64, and 70 become 64.
  EXPECT_EQ(*viewer->invite()->ask,
            (ViewerService::Invite::Ask{"dev-b", QString(64, 'n'), QString(64, 'p')}));
  frames();
  // The answer goes to the question on show. The signature check below names dev-b, so the
  // replaced question of dev-a gets no answer.
  viewer->answerInvite(false);
  ASSERT_EQ(signaling->sent.size(), 1u);
  const auto* answer = signaling->sent[0].as<ClientMessage::InviteAnswer>();
  EXPECT_FALSE(answer->allow);
  EXPECT_TRUE(verifyStatement(inviteAnswerStatement(host.id, eph, u"dev-b", false), answer->signature,
                              viewer->identity()->publicKeyBase64()));
  // Refused: the code is on show again and stays valid.
  EXPECT_EQ(status(), Status::ready());
  EXPECT_FALSE(viewer->invite()->ask);
  EXPECT_TRUE(viewer->invite()->code);
}

TEST_F(ViewerInvite, TheHostsEndingByStatusAndReason) {
  // The closed text also serves for "ended", for "replaced", and for "paired" when no device had
  // been allowed.
  const QString expired = "This code has expired.", refused = "The computer refused the request.",
                closed = "The computer closed the invite.";
  // Each row gives the state before, the ending and the state after. While requesting, no id is
  // known yet and an ending with the id "anything" applies; once the code has set inv-1, an ending
  // for inv-2 changes nothing. "paired" leads to added only from finishing, where a device was
  // allowed.
  struct Case {
    Kind before;
    const char* id;  // of the ending
    const char* reason;
    std::optional<Status> after;  // none: unchanged
  } cases[] = {
      {Kind::finishing, "inv-1", "paired", Status::added("Phone")},
      {Kind::ready, "inv-1", "paired", Status::ended(closed)},
      {Kind::ready, "inv-1", "ended", Status::ended(closed)},
      {Kind::finishing, "inv-1", "expired", Status::ended(expired)},
      {Kind::ready, "inv-1", "refused", Status::ended(refused)},
      {Kind::requesting, "anything", "refused", Status::ended(refused)},
      {Kind::requesting, "anything", "replaced", Status::ended(closed)},
      {Kind::ready, "inv-2", "expired", std::nullopt},
      {Kind::finishing, "inv-2", "paired", std::nullopt},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the pointer difference gives the row's index in the table.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    viewer->endInvite();
    viewer->startInvite(host);
    const QString eph = sentEphemeral();
    // Each state is reached by real messages: ready needs the code, and finishing also needs a
    // question that was answered with yes.
    if (c.before != Kind::requesting) deliver(codeMessage("inv-1", eph));
    if (c.before == Kind::finishing) {
      deliver(ask("inv-1", eph, "dev", "Phone"));
      viewer->answerInvite(true);
    }
    const Status before = status();
    deliver(ServerMessage::InviteEnd{c.id, c.reason});
    EXPECT_EQ(status(), c.after.value_or(before));
    // Once it is over nothing changes it.
    deliver(ServerMessage::InviteEnd{c.id, "expired"});
    // In the inv-2 rows the invitation is still running. There the second ending is ignored for
    // its id, as the first one was.
    EXPECT_EQ(status(), c.after.value_or(before));
  }
}

// An unanswered invitation ends 15 seconds after its start. The starts are at 0 and 10: at 15 the
// first start's timer must do nothing, and at 25 the second one's ends the invitation.
TEST_F(ViewerInvite, OnlyTheLatestStartsTimerEndsAnUnansweredInvitation) {
  viewer->startInvite(host);
  time.advance(10);
  viewer->startInvite(host);
  // The frames also hold the two requests, so they are filtered for endings.
  EXPECT_EQ(frames().filter("invite-end"), QStringList{inviteEnd()});  // the first one ended
  time.advance(5);                                                     // the first start's timer
  EXPECT_EQ(status(), Status::requesting());
  EXPECT_TRUE(frames().isEmpty());
  time.advance(10);
  EXPECT_EQ(status(), Status::ended("The computer did not answer."));
  // A timeout also tells the host, so that it does not keep an invitation this device has given
  // up.
  EXPECT_EQ(frames(), QStringList{inviteEnd()});
  // An ended invitation is removed without a word.
  viewer->startInvite(host);
  EXPECT_EQ(frames().filter("invite-end"), QStringList{});
}

TEST_F(ViewerInvite, ServiceFailuresAndLostSignaling) {
  // Not signed in: ends at once, nothing sent.
  signaling->setState(State::connecting());
  viewer->startInvite(host);
  EXPECT_EQ(status(), Status::ended("Not connected to Quillomere. Check your internet connection."));
  EXPECT_TRUE(frames().isEmpty());
  ready();

  viewer->startInvite(host);
  // The failure names a host and no invitation, so a different host is the only sign that it
  // belongs to another request.
  deliver(ServerMessage::InviteFailed{"some-other-host", "offline"});  // an earlier invitation's
  EXPECT_EQ(status(), Status::requesting());
  deliver(ServerMessage::InviteFailed{host.id, "offline"});
  EXPECT_EQ(status(), Status::ended("The computer is offline."));

  viewer->startInvite(host);
  // "about" ties a general error to the invitation. In the pairing tests the same code without it,
  // or with "pair", ends a pairing.
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"invite"})");
  EXPECT_EQ(status(), Status::ended("Too many attempts. Wait a minute and try again."));

  // Neither applies once the code has arrived.
  startReady();
  deliver(ServerMessage::InviteFailed{});
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"invite"})");
  EXPECT_EQ(status(), Status::ready());

  // Unlike the two failures above, a lost connection ends an invitation even when its code is
  // already on show.
  signaling->setState(State::connecting());
  EXPECT_EQ(status(), Status::ended("The connection to Quillomere was lost."));
  EXPECT_FALSE(viewer->invite()->ask);
}

// The viewer's bare "invite-end" names no invitation, and while a new one
// waits for its code any ending applies. Endings that name an earlier
// invitation must still not end the new one.
TEST_F(ViewerInvite, EndingsOfAnEarlierInvitationLeaveTheNewOneAlone) {
  startReady("inv-1");
  viewer->startInvite(host);  // the first one is ended by this device
  // inv-1 was learned from its code before the invitation was replaced. The viewer has to remember
  // it, because the new invitation has no id yet and would otherwise take any ending.
  deliver(ServerMessage::InviteEnd{"inv-1", "expired"});
  EXPECT_EQ(status(), Status::requesting());

  // An earlier invitation whose code comes only after it was replaced.
  viewer->startInvite(host);
  // Both requests go to the same host, so the ephemeral key is what tells which request a code
  // belongs to.
  const QString earlier = sentEphemeral();
  viewer->startInvite(host);
  const QString current = sentEphemeral();
  deliver(codeMessage("inv-7", earlier));  // ignored, but now known as the earlier one's
  EXPECT_EQ(status(), Status::requesting());
  deliver(ServerMessage::InviteEnd{"inv-7", "replaced"});
  EXPECT_EQ(status(), Status::requesting());
  // The strays must not have harmed the waiting invitation: it still accepts its own code and
  // takes the id inv-8.
  deliver(codeMessage("inv-8", current));
  EXPECT_EQ(status(), Status::ready());
  EXPECT_EQ(viewer->invite()->id, "inv-8");
}

}  // namespace
}  // namespace qm
