// The host session's set-up, media, capture events and teardown, against
// fakes with virtual time.
#include "host/SessionHarness.h"

namespace qm {
namespace {

using test::kinds;
using test::only;
using Failure = HostSessionPort::StartFailure;
using Limits = test::FakePeerLink::Limits;

// Adds nothing to the shared fixture. The separate type gives these tests their own suite name,
// apart from the teardown suite further down.
class HostSessionSetUp : public test::SessionTest {};

TEST_F(HostSessionSetUp, ChannelsVideoBitratesAndOfferComeBeforeTheFirstCapture) {
  struct Case {
    bool relayOnly;
    int refusals;  // of the factory, before it makes a link
    Limits limits;
    // The last bound equals the row's maximum bitrate and the middle one is capped by it:
    // 8'000'000 fits under 25'000'000, but becomes 6'000'000 where relayOnly lowers the maximum to
    // 6'000'000.
    std::array<qint64, 3> bounds;
  };
  const Case cases[] = {
      {false, 0, {25'000'000, 60}, {1'000'000, 8'000'000, 25'000'000}},
      {true, 0, {6'000'000, 60}, {1'000'000, 6'000'000, 6'000'000}},
      // The fallback keeps the bitrate chosen for the mode asked for.
      {true, 1, {6'000'000, 60}, {1'000'000, 6'000'000, 6'000'000}},
      {false, 1, {25'000'000, 60}, {1'000'000, 8'000'000, 25'000'000}},
  };
  const QList<IceServerConfig> ice{{{QStringLiteral("turn:relay.test:3478")}, QStringLiteral("u"), {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "relayOnly " << c.relayOnly << ", refusals " << c.refusals);
    links.calls.clear();
    // With one refusal the first call to the factory yields no link and the second does, hence the
    // 1 + refusals calls expected below.
    links.refusals = c.refusals;
    log.clear();
    backend = std::make_shared<test::FakeCaptureBackend>(port);
    make(2, c.relayOnly, ice);

    ASSERT_EQ(links.calls.size(), size_t(1 + c.refusals));
    EXPECT_EQ(links.calls[0].iceServers, ice);
    EXPECT_EQ(links.calls[0].relayOnly, c.relayOnly);
    // The second try swaps in the fallback servers and drops relayOnly even when it was asked for.
    // The bitrate does not follow: the third row is still held to 6'000'000 after its link was
    // made without relayOnly.
    if (c.refusals) {
      EXPECT_EQ(log.count(log::Category::Rtc, "RTCPeerConnection could not be created"), 1);
      EXPECT_EQ(links.calls[1].iceServers, env().fallbackIceServers);
      EXPECT_FALSE(links.calls[1].relayOnly);
    }
    EXPECT_EQ(session->maxBitrate(), c.limits.maxBitrate);
    // Ordered with no retransmit limit makes ctl reliable. On mv a lost message is not sent again
    // and a late one holds up none behind it, so the two channels cannot trade their traffic.
    EXPECT_TRUE(ctl->init.ordered);
    EXPECT_EQ(ctl->init.maxRetransmits, std::nullopt);
    EXPECT_FALSE(mv->init.ordered);
    EXPECT_EQ(mv->init.maxRetransmits, 0);

    ASSERT_EQ(start(), std::nullopt);
    // The list is compared whole, so an extra or reordered step fails too. Limits and bounds have
    // to be in place before the offer is made.
    EXPECT_EQ(link->events(),
              (std::vector<std::string>{"channel ctl", "channel mv", "video", "limits", "bounds", "offer"}));
    EXPECT_EQ(link->limits, std::vector<Limits>{c.limits});
    EXPECT_EQ(link->bounds, c.bounds);
    EXPECT_EQ(backend->attempts(), std::vector<DisplayId>{2});
    EXPECT_EQ(session->sharedDisplay(), 2u);
    EXPECT_EQ(session->inputDisplay(), 2u);

    // Frames of the capture reach the video track.
    backend->last()->emitFrame(77);
    EXPECT_EQ(frames->count(), 1u);
    closeSession();
    session.reset();
    // The frame count is checked as exactly 1 in each row, so the next row needs a sink that has
    // seen nothing yet.
    frames = std::make_shared<test::RecordingSink>();
    links.videoSink = frames;
  }
}

TEST_F(HostSessionSetUp, WithoutVideoTheStartFailsBeforeTheOfferAndAnyCapture) {
  make(1);
  // Set after make() because the video is added by start(). The two channels exist by then, which
  // is why they still show up in the events below.
  link->refuseVideo = true;
  const auto failure = start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Failure::Kind::Other);
  EXPECT_EQ(failure->description, "transceiver");
  EXPECT_EQ(link->events(), (std::vector<std::string>{"channel ctl", "channel mv", "video"}));
  EXPECT_TRUE(backend->attempts().empty());
}

TEST_F(HostSessionSetUp, ACaptureThatFailsFallsBackToTheMainDisplayOnlyWhereThatHelps) {
  struct Case {
    const char* name;
    DisplayId asked;
    // How many starts in a row fail. Asked for display 2, a value of 1 fails display 2 and lets
    // display 1 succeed, while 2 fails both.
    int failingStarts;
    bool access;
    std::optional<Failure::Kind> failure;
    // A failed fallback leaves the asked display in place: in the second row the last attempt was
    // display 1, yet display 2 is still reported as shared.
    DisplayId shared;  // and input, afterwards
    std::vector<DisplayId> attempts;
    int fallbackLines;
  };
  const Case cases[] = {
      {"another display fails", 2, 1, true, std::nullopt, 1, {2, 1}, 1},
      {"the fallback fails too", 2, 2, true, Failure::Kind::Other, 2, {2, 1}, 1},
      {"the main display itself", 1, 1, true, Failure::Kind::Other, 1, {1}, 0},
      {"no permission", 2, 1, false, Failure::Kind::PermissionDenied, 2, {2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    backend = std::make_shared<test::FakeCaptureBackend>(port);
    backend->failStarts(c.failingStarts);
    backend->setAccess(c.access);
    make(c.asked);
    const auto failure = start();
    EXPECT_EQ(failure ? std::optional(failure->kind) : std::nullopt, c.failure);
    EXPECT_EQ(backend->attempts(), c.attempts);
    EXPECT_EQ(session->sharedDisplay(), c.shared);
    EXPECT_EQ(session->inputDisplay(), c.shared);
    // The line announces the attempt and not its success, so it is expected once even where the
    // fallback fails as well. Without permission there is no second attempt and no line.
    EXPECT_EQ(linesContaining("falling back"), c.fallbackLines);
    if (c.fallbackLines) {
      EXPECT_EQ(hostLines(QStringLiteral("display %1 could not be captured (stream could not start), falling "
                                         "back to the main display 1")
                              .arg(c.asked)),
                1);
    }
    closeSession();
    session.reset();
  }
}

TEST_F(HostSessionSetUp, AStartThatMeetsAClosedCapturerSaysSo) {
  make(1);
  // Closing before the start gives a failure kind of its own, so the owner can tell an ended
  // session from a capture that really failed.
  ASSERT_TRUE(closeAndWait());
  const auto failure = start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, Failure::Kind::CaptureClosed);
}

TEST_F(HostSessionSetUp, EveryConnectionStateReachesTheOwnerAfterHeldInputIsReleasedWhenItEnds) {
  started();
  openChannels();
  using S = PeerConnectionState;
  for (S s : {S::New, S::Connecting, S::Connected, S::Disconnected, S::Failed, S::Closed}) {
    // Pressed anew in each round, because an earlier ending state has already released it. The
    // injector records the key under its own number, so 56 here comes back as 42 in the release.
    send(ControlMessage::Input{InputEvent::Key{56, true}});  // shift held
    // Drops the record of the press, so that what is noted at the state report can only be a
    // release.
    input.take();
    link->report(s);
    settle();
  }
  EXPECT_EQ(states,
            (std::vector<S>{S::New, S::Connecting, S::Connected, S::Disconnected, S::Failed, S::Closed}));
  ASSERT_EQ(held.size(), 6u);
  // New, Connecting and Connected leave the key down. From Disconnected on, the release must
  // already be recorded when the owner hears of the state.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(held[i].isEmpty()) << i;
  for (int i = 3; i < 6; ++i) EXPECT_EQ(held[i], QStringList{"key 42 up"}) << i;
}

TEST_F(HostSessionSetUp, AConnectedLinkGetsTheLastPictureAgainAtOnce) {
  started();
  backend->last()->emitFrame(77);
  settle();
  ASSERT_EQ(frames->count(), 1u);
  link->report(PeerConnectionState::Connecting);
  settle();
  EXPECT_EQ(frames->count(), 1u);
  link->report(PeerConnectionState::Connected);
  settle();
  ASSERT_EQ(frames->count(), 2u) << "the encoder starts now and must not wait for the screen to change";
  // The capture emitted nothing after the first frame, so a second frame with the value 77 can
  // only be the stored picture sent again.
  EXPECT_EQ(frames->frames()[1]->dataY()[0], 77);
}

TEST_F(HostSessionSetUp, TheAnswerHandsTheEncoderTheLastPictureBeforeTheLinkConnects) {
  started();
  backend->last()->emitFrame(78);
  settle();
  ASSERT_EQ(frames->count(), 1u);
  // No connection state is reported in this test, so the repeat below is owed to this report
  // alone.
  link->reportVideoSendReady();
  settle();
  ASSERT_EQ(frames->count(), 2u) << "the encoder is set up while the link connects";
  EXPECT_EQ(frames->frames()[1]->dataY()[0], 78);
}

TEST_F(HostSessionSetUp, SignalsGoToTheLink) {
  started();
  // There is no settle() before the check: the signal must reach the link within this call.
  session->handleSignal(SignalPayload::Answer{QStringLiteral("v=0")});
  ASSERT_EQ(link->handled.size(), 1u);
  EXPECT_EQ(link->handled[0], SignalPayload(SignalPayload::Answer{QStringLiteral("v=0")}));
}

class HostSessionTeardown : public test::SessionTest {};

TEST_F(HostSessionTeardown, TimersAndInputFirstThenLinkThenCaptureThenTheHighResolutionDesktop) {
  windows.add(7, QRectF(100, 50, 800, 600));  // moved onto the desktop and back
  started(1);
  openChannels();
  send(ControlMessage::Retina{1512, 982});
  // The high-resolution desktop is made in steps that wait on virtual time, so the session needs
  // this second before it has one.
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(session->hiDpiDisplay());
  // Kept as a copy, since the session no longer names the desktop once it is closed.
  const DisplayId retina = *session->hiDpiDisplay();
  send(ControlMessage::Input{InputEvent::Key{55, true}});  // command held
  input.take();
  ctl->take();
  mv->take();
  // Taken after the session has run for a while, so the comparison at the end shows whether
  // requests went on after the close.
  const int statsBefore = link->statsRequests;

  // What had happened when the link closed, and when the desktop went.
  QStringList inputAtLinkClose;
  std::vector<std::string> captureAtLinkClose;
  bool retinaAliveAtLinkClose = false;
  // The order can't be read from the end state, so the hooks copy the other fakes' records at the
  // moment of interest. This one runs on the link's events and keeps what was true at its close.
  link->shared = [&](const std::string& e) {
    if (e != "link close") return;
    inputAtLinkClose = input.take();
    captureAtLinkClose = backend->events();
    const auto live = port->liveVirtual();
    retinaAliveAtLinkClose = std::count(live.begin(), live.end(), retina) == 1;
  };
  std::vector<std::string> captureAtRetinaRemoval;
  // The wait of kAfterRemove belongs to the removal of the desktop, so the capture events copied
  // here show whether the capture had stopped by then.
  sleeper.onSleep = [&](Duration d) {
    if (d == HiDpiDesktop::kAfterRemove) captureAtRetinaRemoval = backend->events();
  };
  bool finished = false;
  session->close([&] { finished = true; });
  // The session counts as closed as soon as close() returns, while its callback comes later, after
  // the slow steps.
  EXPECT_TRUE(session->isClosed());
  EXPECT_FALSE(finished);  // the rest runs off the main thread
  ASSERT_TRUE(settleUntil([&] { return finished; }));

  EXPECT_EQ(inputAtLinkClose, QStringList{"key 125 up"});
  EXPECT_TRUE(std::find(captureAtLinkClose.begin(), captureAtLinkClose.end(),
                        "stop " + std::to_string(retina)) == captureAtLinkClose.end())
      << "capture stopped before the link closed";
  EXPECT_TRUE(retinaAliveAtLinkClose);
  ASSERT_FALSE(captureAtRetinaRemoval.empty());
  // The stop must be the last capture event, which also rules out a restart between the stop and
  // the removal.
  EXPECT_EQ(captureAtRetinaRemoval.back(), "stop " + std::to_string(retina)) << "capture still ran";
  EXPECT_TRUE(port->liveVirtual().empty());
  EXPECT_FALSE(session->hiDpiDisplay());

  // Nothing ticks any more.
  input.put(QPointF(100, 100));
  advance(std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_TRUE(mv->take().empty());
  EXPECT_TRUE(ctl->take().empty());
  EXPECT_EQ(link->statsRequests, statsBefore);
}

TEST_F(HostSessionTeardown, AnInputAlreadyOnItsWayIsNotInjectedOnceTheTeardownBegan) {
  started();
  openChannels();
  ctl->deliver(ControlMessage::Input{InputEvent::MoveTo{0.5, 0.5}});  // posted, not yet handled
  mv->deliver(ControlMessage::Input{InputEvent::Key{0, true}});
  // There is no settle() after the two deliveries, so both are still queued when the close begins.
  ASSERT_TRUE(closeAndWait());
  EXPECT_TRUE(input.take().isEmpty());
}

TEST_F(HostSessionTeardown, NoCallbackReachesASessionThatIsGone) {
  started();
  openChannels();
  std::weak_ptr<HostSession> weak = session;
  closeSession();
  // These copies keep the link and the channel alive past the session, so the test can go on
  // reporting through them.
  auto keepLink = link;
  auto keepCtl = ctl;
  // Reports already on their way to the main thread when the session goes...
  keepLink->report(PeerConnectionState::Disconnected);
  keepCtl->deliver(ControlMessage::Input{InputEvent::Key{0, true}});
  session.reset();
  // The last reference may be held by work off the main thread, so the end of the session is
  // waited for, up to 5 seconds of real time.
  ASSERT_TRUE(QTest::qWaitFor([] { return HostSession::liveCount() == 0; }, 5000));
  // ... and later ones find nothing.
  keepLink->report(PeerConnectionState::Closed);
  keepCtl->setState(DataChannel::State::Open);
  keepCtl->deliver(ControlMessage::Input{InputEvent::Key{0, true}});
  settle();
  // Covers both reports: the Disconnected that was queued before the reset and the Closed sent
  // after it.
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(input.take().isEmpty());
}

}  // namespace
}  // namespace qm
