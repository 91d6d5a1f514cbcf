// Connecting to a host: the request, the wait for the signaling service,
// acceptance and negotiation, refusals, supervision and reconnection, against
// a scripted host on the fake signaling connection in virtual time.
#include "ViewerServiceFixture.h"

#include "core/Base64.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::FakeDataChannel;
using test::FakePeerLink;

// The phase carries its end text and is compared with it whole, so these have to match the
// service's wording to the letter.
const QString kLost = "The connection was lost.";
const QString kNoAnswer = "The computer did not answer.";
const QString kNotConnected = "Not connected to Quillomere. Check your internet connection.";

// Every test starts with signaling ready. frames() hands over what was sent since its last call,
// so a bare frames() just discards it; lastConnectSession() looks at the frames not yet taken,
// leaves them there, and is empty when they hold no connect.
struct ViewerConnection : test::ViewerServiceFixture {
  void SetUp() override {
    make();
    ready();
  }
  // Reports a link state as the link would, and lets it reach the service.
  void linkState(PeerConnectionState state) {
    link()->fireState(state);
    // fireState() leaves the report in the queue, so the service acts on it only at the drain; a
    // check made before that would still see the old phase.
    queue.drain();
  }
};

// The wall clock is set before connect(), so that the timestamp can be compared exactly. The
// signature is verified over the very session and timestamp that were sent, which shows that
// statement and message agree.
TEST_F(ViewerConnection, RequestIsSignedAndAcceptanceBuildsTheLink) {
  time.setWallMs(1'700'000'123'456);
  log::TestSink sink;
  viewer->connect(host, 3);
  ASSERT_EQ(signaling->sent.size(), 1u);
  const auto* c = signaling->sent[0].as<ClientMessage::Connect>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->host, host.id);
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                  .match(c->session)
                  .hasMatch())
      << c->session.toStdString();
  EXPECT_EQ(c->timestamp, 1'700'000'123'456);
  EXPECT_TRUE(DeviceIdentity::verify(c->signature, connectStatement(host.id, c->session, c->timestamp),
                                     viewer->identity()->publicKey()));
  EXPECT_EQ(*viewer->connection(), (ViewerService::Connection{c->session, host, Phase::requesting()}));

  const QList<IceServerConfig> ice = {{{"turn:127.0.0.1:3478"}, "u", "p"}, {{"stun:127.0.0.1"}, {}, {}}};
  accept(c->session, ice);
  EXPECT_EQ(phase(), Phase::negotiating());
  ASSERT_EQ(links.requests.size(), 1u);
  EXPECT_EQ(links.requests[0].iceServers, ice);
  EXPECT_FALSE(links.requests[0].relayOnly);
  // The link signals through this session's sender, which the service keeps alive.
  ASSERT_EQ(signaling->sessions(), std::vector<QString>{c->session});
  EXPECT_FALSE(links.signals_[0].expired());
  ASSERT_NE(viewer->viewerSession(), nullptr);
  EXPECT_EQ(sink.lines(log::Category::Viewer),
            (std::vector<QString>{"connect requested " + c->session, "accepted, negotiating"}));

  // A repeated acceptance, or one for another session, changes nothing.
  accept(c->session);
  accept("other");
  EXPECT_EQ(links.requests.size(), 1u);

  // The host's video, displays and stream reach the published state.
  QStringList clip;
  QObject::connect(viewer.get(), &ViewerService::clipboardUpdate, [&](const QString& t) { clip.append(t); });
  auto ctl = std::make_shared<FakeDataChannel>("ctl", DataChannel::State::Open);
  link()->announce(ctl);
  link()->fireVideoTrack();
  queue.drain();
  ctl->deliver(*ControlMessage(ControlMessage::Displays{{DisplayDescriptor{4, "Main"}}, 4}).encode());
  ctl->deliver(*ControlMessage(ControlMessage::Clipboard{"hi"}).encode());
  ctl->deliver(*ControlMessage(ControlMessage::CaptureBlocked{}).encode());
  queue.drain();
  EXPECT_NE(viewer->videoTrack(), nullptr);
  EXPECT_EQ(viewer->displays().size(), 1);
  EXPECT_EQ(viewer->currentDisplay(), 4u);
  EXPECT_EQ(clip, QStringList{"hi"});
  EXPECT_TRUE(viewer->captureBlocked());
}

// Sends signals one at a time into one negotiating session. An offer or answer gets through only
// when its signature was made with the stored host key over the same session, kind and text; a
// missing signature, the other kind, a changed text or a stranger's key each stop it. Candidates
// and byes pass without a signature.
TEST_F(ViewerConnection, OnlyOffersAndAnswersSignedByTheStoredHostKeyReachTheLink) {
  const QString session = connectAndAccept();
  const DeviceIdentity stranger = DeviceIdentity::generate();
  const QString sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
  const SignalPayload candidate =
      SignalPayload::Candidate{"candidate:1 1 udp 1 192.0.2.1 9 typ host", 0, "0"};
  struct Case {
    ServerMessage message;
    bool reaches;
  } cases[] = {
      {signedOffer(session, sdp), true},
      {ServerMessage::Signal{session, SignalPayload::Answer{sdp},
                             signStatement(hostIdentity, sdpStatement(session, SdpType::Answer, sdp))},
       true},
      {ServerMessage::Signal{session, SignalPayload::Offer{sdp}, std::nullopt}, false},
      {signedOffer(session, sdp, SdpType::Answer), false},  // signed as the other kind
      {ServerMessage::Signal{session, SignalPayload::Offer{sdp + "a=x\r\n"},
                             signStatement(hostIdentity, sdpStatement(session, SdpType::Offer, sdp))},
       false},  // signed over another text
      {ServerMessage::Signal{session, SignalPayload::Offer{sdp},
                             signStatement(stranger, sdpStatement(session, SdpType::Offer, sdp))},
       false},
      {signedOffer("other", sdp), false},
      {ServerMessage::Signal{session, candidate, std::nullopt}, true},  // candidates are unsigned
      {ServerMessage::Signal{session, SignalPayload::Bye{}, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    link()->handled.clear();
    deliver(c.message);
    // The index comes from the address of c, which works because the loop takes the cases by
    // reference and not as copies.
    EXPECT_EQ(link()->handled.size(), c.reaches ? 1u : 0u) << "case " << (&c - cases);
  }
}

TEST_F(ViewerConnection, RefusalsEndTheConnectionWithTheirTextAfterABye) {
  // The message is a function since the session's id is known only after connect(); it is called
  // first with a foreign id, then with the real one. An unknown reason, "whatever", gets the same
  // text as "rejected".
  struct Case {
    std::function<ServerMessage(const QString&)> message;
    QString text;
  } cases[] = {
      {[](const QString& s) {
         return ServerMessage::Rejected{s, "not-paired"};
       },
       "The computer no longer recognizes this device. Pair again."},
      {[](const QString& s) {
         return ServerMessage::Rejected{s, "clock"};
       },
       "The clock on this device is wrong. Turn on setting the date and time automatically, then try again."},
      {[](const QString& s) {
         return ServerMessage::Rejected{s, "rejected"};
       },
       "The computer declined the connection."},
      {[](const QString& s) {
         return ServerMessage::Rejected{s, "whatever"};
       },
       "The computer declined the connection."},
      {[](const QString& s) { return ServerMessage::Offline{s}; }, "The computer is offline."},
  };
  for (const Case& c : cases) {
    viewer->connect(host, 3);
    const QString session = lastConnectSession();
    frames();
    deliver(c.message("another-session"));
    EXPECT_EQ(phase(), Phase::requesting());
    deliver(c.message(session));
    EXPECT_EQ(phase(), Phase::ended(c.text));
    EXPECT_EQ(frames(), QStringList{bye(session)});
    // A second answer for the ended session neither re-ends it nor sends anything.
    deliver(ServerMessage::Offline{session});
    EXPECT_EQ(phase(), Phase::ended(c.text));
    EXPECT_TRUE(frames().isEmpty());
    // The deadline was cancelled with the session.
    time.advance(30);
    EXPECT_TRUE(frames().isEmpty());
  }
}

// A link that cannot be made ends the connection for good, unlike one that was lost. The minute at
// the end outlasts the 1 s pause before a reconnection, so a second try would show up as a connect
// frame.
TEST_F(ViewerConnection, NoPeerConnectionEndsWithoutASecondTry) {
  links.refuse = true;
  log::TestSink sink;
  const QString session = connectAndAccept();
  EXPECT_EQ(phase(), Phase::ended("Could not start the connection. Try again."));
  EXPECT_EQ(sink.lines(log::Category::Rtc), std::vector<QString>{"RTCPeerConnection could not be created"});
  EXPECT_EQ(frames(), (QStringList{"connect " + session, bye(session)}));
  EXPECT_EQ(links.requests.size(), 1u);
  EXPECT_EQ(viewer->viewerSession(), nullptr);
  time.advance(60);
  EXPECT_TRUE(frames().isEmpty());
}

// A request made while signaling is not ready has an empty session id and sends nothing. In the
// first case signaling never comes back, and the request ends at 20 s; in the second it is back
// after 10 s, and the request goes out then with a new id; in the third the user leaves while
// waiting, and nothing is sent later.
TEST_F(ViewerConnection, RequestWaitsForTheSignalingService) {
  struct Case {
    double readyAfter;  // < 0: never
    bool disconnectFirst;
  } cases[] = {{-1, false}, {10, false}, {-1, true}};
  for (const Case& c : cases) {
    viewer->disconnect();
    signaling->setState(State::connecting());
    frames();
    viewer->connect(host, 2);
    EXPECT_EQ(*viewer->connection(), (ViewerService::Connection{QString(), host, Phase::requesting()}));
    EXPECT_TRUE(frames().isEmpty());
    if (c.disconnectFirst) {
      viewer->disconnect();
      EXPECT_FALSE(viewer->connection());
      time.advance(30);
      EXPECT_TRUE(frames().isEmpty());  // no "bye": there was no session
      EXPECT_FALSE(viewer->connection());
      signaling->setState(State::ready("v"));
      EXPECT_EQ(lastConnectSession(), "");
      continue;
    }
    if (c.readyAfter < 0) {
      time.advance(19.9);
      EXPECT_EQ(phase(), Phase::requesting());
      time.advance(0.1);
      EXPECT_EQ(phase(), Phase::ended(kNotConnected));
      signaling->setState(State::ready("v"));
      EXPECT_EQ(lastConnectSession(), "");  // the ended request does not come back
      continue;
    }
    time.advance(c.readyAfter);
    signaling->setState(State::ready("v"));
    const QString session = lastConnectSession();
    EXPECT_FALSE(session.isEmpty());
    EXPECT_EQ(viewer->connection()->session, session);
    // The request is now 30 s old, 10 s of waiting and 20 s since it was sent. It has not ended
    // with the text for a missing connection, so the limit on the wait was lifted when signaling
    // came back.
    time.advance(20);
    EXPECT_EQ(phase(), Phase::requesting());
    // The retries given are kept: three failures end it (2 → 1 → 0 → ended).
  }
}

// The old session has to be closed completely: its bye goes out ahead of the new connect, its link
// is closed once, and the track, displays and capture notice it had published are taken back.
TEST_F(ViewerConnection, ANewConnectionLeavesTheOldOneFirst) {
  const QString first = connectAndAccept();
  linkState(PeerConnectionState::Connected);
  auto ctl = std::make_shared<FakeDataChannel>("ctl", DataChannel::State::Open);
  link()->announce(ctl);
  link()->fireVideoTrack();
  queue.drain();
  ctl->deliver(*ControlMessage(ControlMessage::CaptureBlocked{}).encode());
  ctl->deliver(*ControlMessage(ControlMessage::Displays{{DisplayDescriptor{1, "A"}}, 1}).encode());
  queue.drain();
  ASSERT_TRUE(viewer->captureBlocked());
  FakePeerLink* old = link();
  frames();

  viewer->connect(host, 3);
  const QString second = lastConnectSession();
  EXPECT_NE(second, first);
  EXPECT_EQ(frames(), (QStringList{bye(first), "connect " + second}));
  EXPECT_EQ(old->closes, 1);
  EXPECT_EQ(viewer->videoTrack(), nullptr);
  EXPECT_TRUE(viewer->displays().isEmpty());
  EXPECT_FALSE(viewer->currentDisplay());
  EXPECT_FALSE(viewer->captureBlocked());

  // A late report of the old session does not reach the new connection.
  ctl->deliver(*ControlMessage(ControlMessage::CaptureBlocked{}).encode());
  old->fireState(PeerConnectionState::Failed);
  queue.drain();
  EXPECT_FALSE(viewer->captureBlocked());
  EXPECT_EQ(phase(), Phase::requesting());
  EXPECT_TRUE(frames().isEmpty());
}

TEST_F(ViewerConnection, ReportsQueuedBeforeATeardownAreDropped) {
  const QString session = connectAndAccept();
  auto ctl = std::make_shared<FakeDataChannel>("ctl", DataChannel::State::Open);
  link()->announce(ctl);
  queue.drain();
  QStringList clip;
  QObject::connect(viewer.get(), &ViewerService::clipboardUpdate, [&](const QString& t) { clip.append(t); });
  // Decoded on the WebRTC thread, not yet on the main thread, when the host says bye.
  ctl->deliver(*ControlMessage(ControlMessage::CaptureBlocked{}).encode());
  ctl->deliver(*ControlMessage(ControlMessage::Clipboard{"old"}).encode());
  ctl->deliver(*ControlMessage(ControlMessage::Displays{{DisplayDescriptor{1, "A"}}, 1}).encode());
  link()->fireState(PeerConnectionState::Failed);
  // The bye must come before the drain. It ends the session at once, so the four reports waiting
  // in the queue (three messages and the failed state) then run against a session that is gone;
  // drained first, they would count as those of a live one.
  deliver(ServerMessage::Bye{session});
  queue.drain();
  EXPECT_EQ(phase(), Phase::ended("The computer ended the session."));
  EXPECT_FALSE(viewer->captureBlocked());
  EXPECT_TRUE(viewer->displays().isEmpty());
  EXPECT_TRUE(clip.isEmpty());
  // The failed state did not start a reconnection.
  time.advance(5);
  // Five seconds would cover the 1 s pause before a reconnection, yet the first connect is still
  // the only frame: no second request, and no bye back to a host that has said its own.
  EXPECT_EQ(frames(), QStringList{"connect " + session});
}

// The reconnection ladder: how a failure of each kind ends or reconnects,
// by the retries left, with the frames sent.
TEST_F(ViewerConnection, FailuresReconnectWhileRetriesRemain) {
  enum class Kind { FailedNegotiating, FailedConnected, Interrupted, Deadline, DeadlineNegotiating };
  // Each failure takes one retry. From 3, the log says 2 left and a new request follows the pause;
  // from 1, it says 0 left and one more request still goes out; from 0, the connection ends.
  // FailedConnected is given 0, gets 3 on reaching connected, and so has 2 left.
  struct Case {
    Kind kind;
    int retries;
    int leftAfter;  // -1: ends
    QString text;
  } cases[] = {
      {Kind::FailedNegotiating, 3, 2, kLost},
      {Kind::FailedNegotiating, 1, 0, kLost},
      {Kind::FailedNegotiating, 0, -1, kLost},
      {Kind::Deadline, 3, 2, kNoAnswer},
      {Kind::Deadline, 0, -1, kNoAnswer},
      {Kind::DeadlineNegotiating, 1, 0, kNoAnswer},
      {Kind::DeadlineNegotiating, 0, -1, kNoAnswer},
      // Reaching connected restores three retries, whatever was given.
      {Kind::FailedConnected, 0, 2, kLost},
      {Kind::Interrupted, 0, 2, kLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    viewer->disconnect();
    frames();
    viewer->connect(host, c.retries);
    const QString session = lastConnectSession();
    log::TestSink sink;
    switch (c.kind) {
      case Kind::FailedNegotiating:
        accept(session);
        linkState(PeerConnectionState::Failed);
        break;
      case Kind::FailedConnected:
        accept(session);
        linkState(PeerConnectionState::Connected);
        linkState(PeerConnectionState::Failed);
        break;
      case Kind::Interrupted:
        accept(session);
        linkState(PeerConnectionState::Connected);
        linkState(PeerConnectionState::Disconnected);
        EXPECT_TRUE(viewer->linkInterrupted());
        EXPECT_FALSE(viewer->canSendInput());
        // An interrupted link has 4 s to recover before it counts as lost: at 3.999 s the phase is
        // still connected, and the last millisecond brings on the reconnection.
        time.advance(3.999);
        EXPECT_EQ(phase(), Phase::connected());
        time.advance(0.001);
        break;
      case Kind::Deadline:
        time.advance(24.999);
        EXPECT_EQ(phase(), Phase::requesting());
        time.advance(0.001);
        break;
      case Kind::DeadlineNegotiating:
        accept(session);
        // Acceptance does not lift the 25 s deadline. A link that is still negotiating by then
        // fails with the same text as a host that never answered.
        time.advance(25);
        break;
    }
    EXPECT_EQ(frames(), (QStringList{"connect " + session, bye(session)}));
    EXPECT_EQ(viewer->viewerSession(), nullptr);
    if (c.leftAfter < 0) {
      EXPECT_EQ(phase(), Phase::ended(c.text));
      time.advance(5);
      EXPECT_TRUE(frames().isEmpty());
      continue;
    }
    EXPECT_EQ(phase(), Phase::requesting());
    EXPECT_EQ(viewer->connection()->session, session);  // still the old one while pausing
    EXPECT_EQ(
        sink.count(log::Category::Viewer, QString("link lost, reconnecting (%1 left)").arg(c.leftAfter)), 1);
    time.advance(0.999);
    EXPECT_TRUE(frames().isEmpty());
    time.advance(0.001);
    const QString next = lastConnectSession();
    EXPECT_NE(next, session);
    // The connection keeps the old session's id through the pause, and the new request leaves that
    // session once more, which is why a second bye for it comes ahead of the connect.
    EXPECT_EQ(frames(), (QStringList{bye(session), "connect " + next}));
    EXPECT_EQ(viewer->connection()->session, next);
  }
}

// No link ever connects here, so nothing restores the retries and they run down 2, 1, 0. Each turn
// of 26 s ends with a new request just sent; the fourth request finds no retry left, and its
// deadline ends the connection 103 s after the start (three times 26, then 25).
TEST_F(ViewerConnection, ThreeReconnectionsInARowThenTheEnd) {
  log::TestSink sink;
  viewer->connect(host, ViewerService::kUserRetries);
  QStringList sessions{lastConnectSession()};
  for (int i = 0; i < 3; ++i) {
    time.advance(26);  // deadline, then the pause
    sessions.append(lastConnectSession());
  }
  time.advance(25);
  EXPECT_EQ(phase(), Phase::ended(kNoAnswer));
  // removeDuplicates() returns how many entries it took out, so 0 means that all four session ids
  // differ.
  EXPECT_EQ(sessions.removeDuplicates(), 0);
  EXPECT_EQ(sink.count(log::Category::Viewer, "link lost, reconnecting (2 left)"), 1);
  EXPECT_EQ(sink.count(log::Category::Viewer, "link lost, reconnecting (1 left)"), 1);
  EXPECT_EQ(sink.count(log::Category::Viewer, "link lost, reconnecting (0 left)"), 1);
  QStringList expected{"connect " + sessions[0]};
  // A session that is followed by another gets two byes, one at its deadline and one when the next
  // request starts; the last gets one. That makes 11 frames: the first connect, three times three,
  // and the closing bye.
  for (int i = 1; i < 4; ++i)
    expected << bye(sessions[i - 1]) << bye(sessions[i - 1]) << "connect " + sessions[i];
  expected << bye(sessions[3]);
  EXPECT_EQ(frames(), expected);
  time.advance(60);
  EXPECT_TRUE(frames().isEmpty());
}

// The link comes back after 3.9 s, just inside the 4 s it is given. The 10 s that follow would let
// a timer left over from either of the two reports run out, and the session would be lost.
TEST_F(ViewerConnection, ABriefInterruptionKeepsTheSession) {
  const QString session = connectAndAccept();
  linkState(PeerConnectionState::Connected);
  frames();
  linkState(PeerConnectionState::Disconnected);
  linkState(PeerConnectionState::Disconnected);  // a second report changes nothing
  time.advance(3.9);
  linkState(PeerConnectionState::Connected);
  EXPECT_FALSE(viewer->linkInterrupted());
  EXPECT_TRUE(viewer->canSendInput());
  time.advance(10);
  EXPECT_EQ(phase(), Phase::connected());
  EXPECT_EQ(viewer->connection()->session, session);
  EXPECT_TRUE(frames().isEmpty());
  // Disconnected while still negotiating is not an interruption.
  viewer->connect(host, 3);
  accept(lastConnectSession());
  linkState(PeerConnectionState::Disconnected);
  EXPECT_FALSE(viewer->linkInterrupted());
}

// Leaving during the pause removes the connection altogether, while the host's bye keeps it in the
// ended phase with a text to show. Both have to call off or prevent the reconnection.
TEST_F(ViewerConnection, NothingReconnectsOnceTheUserOrTheHostHasEndedIt) {
  // The user leaves during the pause.
  QString session = connectAndAccept();
  linkState(PeerConnectionState::Failed);
  viewer->disconnect();
  frames();
  time.advance(5);
  EXPECT_TRUE(frames().isEmpty());
  EXPECT_FALSE(viewer->connection());

  // The host ends it; a failure the link reports afterwards does nothing.
  session = connectAndAccept();
  linkState(PeerConnectionState::Connected);
  FakePeerLink* old = link();
  frames();
  deliver(ServerMessage::Bye{"other"});
  EXPECT_EQ(phase(), Phase::connected());
  deliver(ServerMessage::Bye{session});
  EXPECT_EQ(phase(), Phase::ended("The computer ended the session."));
  EXPECT_TRUE(frames().isEmpty());  // no "bye" back
  old->fireState(PeerConnectionState::Failed);
  queue.drain();
  // Long enough for the 4 s of an interruption, the 1 s pause and the 25 s deadline together, so
  // whatever the late failure might have started would be seen.
  time.advance(30);
  EXPECT_EQ(phase(), Phase::ended("The computer ended the session."));
  EXPECT_TRUE(frames().isEmpty());
}

// During the pause the published connection still carries the old session's id, so comparing ids
// alone would let these replies through; the service must also know that it has left that session.
// The reconnection then has to follow on time, as if nothing had arrived.
TEST_F(ViewerConnection, RepliesForASessionLeftForAReconnectionAreIgnored) {
  const QString session = connectAndAccept();
  linkState(PeerConnectionState::Failed);
  // Answers that were on their way for the session just left.
  accept(session);
  deliver(ServerMessage::Bye{session});
  deliver(ServerMessage::Rejected{session, "not-paired"});
  EXPECT_EQ(phase(), Phase::requesting());
  EXPECT_EQ(links.requests.size(), 1u);
  frames();
  time.advance(1);
  const QString next = lastConnectSession();
  EXPECT_EQ(frames(), (QStringList{bye(session), "connect " + next}));
}

TEST_F(ViewerConnection, DesktopActionsGoAsTheHostTakesThemOnlyWhileInputMaySend) {
  using DA = DesktopAction;
  // One key combination as four input messages, the first key held around the second: keys(59,
  // 124) is 59 down, 124 down, 124 up, 59 up. The order matters, as the lists are compared whole.
  auto keys = [](quint16 mod, quint16 key) {
    QList<QByteArray> out;
    for (auto [code, down] : {std::pair{mod, true}, {key, true}, {key, false}, {mod, false}}) {
      out.append(*ControlMessage(ControlMessage::Input{InputEvent::Key{code, down}}).encode());
    }
    return out;
  };
  auto action = [](DA a) { return QList<QByteArray>{*ControlMessage(ControlMessage::Desktop{a}).encode()}; };
  const QList<DA> all{DA::previous, DA::overview, DA::next};
  const struct {
    const char* name;
    // No list and an empty list are different things: without a list every action is offered and
    // sent as keys, with an empty one nothing is offered or sent.
    std::optional<QList<DA>> listed;  // what the host's display list says
    QList<DA> offered;
    QList<QByteArray> sent;  // for next, previous, overview
  } cases[] = {
      // A host that says nothing takes the key combinations.
      {"a host that says nothing", std::nullopt, all, keys(59, 124) + keys(59, 123) + keys(59, 126)},
      {"a host that takes two",
       QList<DA>{DA::previous, DA::next},
       {DA::previous, DA::next},
       action(DA::next) + action(DA::previous)},
      {"a host that takes none", QList<DA>{}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    ready();
    connectAndAccept();
    auto ctl = std::make_shared<FakeDataChannel>("ctl", DataChannel::State::Open);
    link()->announce(ctl);
    queue.drain();
    EXPECT_EQ(viewer->desktopActions(), all) << "before the host has said anything";
    ctl->deliver(
        *ControlMessage(ControlMessage::Displays{{DisplayDescriptor{7, "Main"}}, 7, c.listed}).encode());
    queue.drain();
    EXPECT_EQ(viewer->desktopActions(), c.offered);
    viewer->nextDesktop();  // negotiating: nothing
    EXPECT_TRUE(ctl->sent.isEmpty());

    linkState(PeerConnectionState::Connected);
    viewer->nextDesktop();
    viewer->previousDesktop();
    viewer->missionControl();
    // All three actions were asked for. One the host did not list is dropped without a message:
    // with previous and next listed, missionControl() adds nothing and two messages are left.
    EXPECT_EQ(ctl->sent, c.sent);
    ctl->sent.clear();
    linkState(PeerConnectionState::Disconnected);
    viewer->nextDesktop();
    EXPECT_TRUE(ctl->sent.isEmpty());

    // What one host said is not taken for the next.
    viewer->disconnect();
    EXPECT_EQ(viewer->desktopActions(), all);
  }
}

// This device stops trusting a host it forgets: a connection with it that
// has not ended ends at once, whatever stage it is at, and never comes back.
TEST_F(ViewerConnection, ForgettingTheHostEndsItsConnection) {
  const QString kForgotten = "The computer was forgotten.";
  const QString noWatch = QString::fromUtf8(ClientMessage(ClientMessage::Watch{{}}).encode());
  enum class Stage { waitingForServer, requesting, negotiating, connected, reconnectPause };
  for (Stage stage : {Stage::waitingForServer, Stage::requesting, Stage::negotiating, Stage::connected,
                      Stage::reconnectPause}) {
    SCOPED_TRACE(int(stage));
    make();
    ready();
    QString session;
    // The factory's list can still hold links of earlier stages, so the length before this stage
    // tells whether link() is one of its own.
    const size_t linksBefore = links.requests.size();
    if (stage == Stage::waitingForServer) {
      signaling->setState(State::connecting());
      viewer->connect(host, 3);
    } else if (stage == Stage::requesting) {
      viewer->connect(host, 3);
      session = lastConnectSession();
    } else {
      session = connectAndAccept();
      if (stage != Stage::negotiating) linkState(PeerConnectionState::Connected);
      if (stage == Stage::reconnectPause) {
        linkState(PeerConnectionState::Failed);
        session.clear();  // its "bye" went out with the failure
      }
    }
    frames();
    viewer->forget(host.id);
    EXPECT_EQ(phase(), Phase::ended(kForgotten));
    QStringList expected;
    // A bye is due only for a session still open. While waiting for the server there is no session
    // yet, and in the pause it has been left already, so in those two stages the empty watch list
    // is the only frame.
    if (!session.isEmpty()) expected << bye(session);
    expected << noWatch;
    EXPECT_EQ(frames(), expected);
    if (links.requests.size() > linksBefore) {
      // One close in all, for the pause too: the failure had already ended that session, and
      // forgetting must not close its link again.
      EXPECT_EQ(link()->closes, 1);
    }
    EXPECT_EQ(viewer->viewerSession(), nullptr);

    // Nothing brings it back: not the pause's end, not signaling returning.
    time.advance(30);
    signaling->setState(State::ready("v"));
    frames();
    time.advance(30);
    EXPECT_EQ(phase(), Phase::ended(kForgotten));
    EXPECT_FALSE(frames().join(' ').contains("connect"));
  }
}

// Forgetting touches the connection only when it is with that host and has not ended. The other
// host goes first and nothing changes; the connected one goes after its own bye, and the text of
// that end stays.
TEST_F(ViewerConnection, ForgettingAnotherHostOrAfterTheEndLeavesTheConnection) {
  const DeviceIdentity otherIdentity = DeviceIdentity::generate();
  const PairedHost other = test::makeHost(otherIdentity, "Office");
  make({host, other});
  ready();
  const QString session = connectAndAccept();
  linkState(PeerConnectionState::Connected);
  viewer->forget(other.id);
  EXPECT_EQ(phase(), Phase::connected());
  EXPECT_NE(viewer->viewerSession(), nullptr);

  deliver(ServerMessage::Bye{session});
  frames();
  viewer->forget(host.id);
  EXPECT_EQ(phase(), Phase::ended("The computer ended the session."));
  EXPECT_EQ(frames(), QStringList{QString::fromUtf8(ClientMessage(ClientMessage::Watch{{}}).encode())});
}

}  // namespace
}  // namespace qm
