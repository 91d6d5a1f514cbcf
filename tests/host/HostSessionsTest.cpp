// Connection requests and the one session at a time: checks, acceptance,
// media start after earlier teardowns, the session's reports, "signal" and
// "bye", the teardown chain and the headless display.
#include "HostServiceHarness.h"

#include <gtest/gtest.h>

#include <random>

namespace qm {
namespace {

using test::FakeHostSession;
using test::HostHarness;
using test::ScriptedViewer;
using M = ServerMessage;
using C = ClientMessage;

// Runs the host service against a harness with two paired viewers and virtual time. A session
// comes about in two steps: a signed connect request is accepted, then SessionIce asks for its
// media, which is when a FakeHostSession is made. Closes finish only when a test says so, which
// lets the tests hold a teardown open.
class HostSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Differs from the name stored with the pairing below, so a test can tell which of the two the
    // service shows.
    phone.name = "Phone (sent)";
    h = std::make_unique<HostHarness>(
        std::vector<PairedViewer>{phone.entry("Phone"), tablet.entry("Tablet")});
  }
  // offsetMs moves the signed timestamp against the host's clock: -120'000 makes a request that
  // looks 120 s late.
  void connect(const ScriptedViewer& v, const QString& session, qint64 offsetMs = 0) {
    h->receive(v.connect(h->hostID(), session, h->time.wallMs() + offsetMs));
  }
  // Connects and starts media; returns the session's fake.
  FakeHostSession* connected(const ScriptedViewer& v, const QString& session) {
    // The result is null if no session was made, for example while an earlier teardown is still
    // open. Finish that one with closed() first.
    connect(v, session);
    h->receive(M::SessionIce{session, {}});
    h->run();
    return h->session(session);
  }
  // Lets the teardown of an ended session begin, then reports it finished.
  void closed(FakeHostSession* s) {
    // The service calls close() on the session only in this run. Without it completeClose() would
    // have no callback to complete.
    h->run();
    ASSERT_TRUE(s->completeClose());
    h->run();
  }
  // Empty when nothing was rejected, so a comparison with a reason fails instead of reading a
  // missing message.
  QString lastReject() {
    auto r = h->net().last<C::Reject>();
    return r ? r->reason : QString();
  }

  ScriptedViewer phone;
  ScriptedViewer tablet;
  std::unique_ptr<HostHarness> h;
};

TEST_F(HostSessions, AValidRequestIsAcceptedWithTheStoredName) {
  log::TestSink logs;
  connect(phone, "s1");
  EXPECT_EQ(h->net().types(), QStringList{"accept"});
  EXPECT_EQ(h->net().last<C::Accept>()->session, "s1");
  ASSERT_TRUE(h->svc().active());
  EXPECT_EQ(h->svc().active()->session, "s1");
  EXPECT_EQ(h->svc().active()->viewerID, phone.id());
  EXPECT_EQ(h->svc().active()->name, "Phone");
  // Acceptance alone does not count as connected, yet it already stamps the pairing's last
  // connection time and takes the hold on display sleep, as the next lines check.
  EXPECT_FALSE(h->svc().active()->connected);
  EXPECT_EQ(h->svc().active()->since.toMSecsSinceEpoch(), h->time.wallMs());
  EXPECT_EQ(h->svc().viewers().at(0).lastConnectedAt, ReferenceDate::fromUnixMs(h->time.wallMs()));
  EXPECT_EQ(h->power.holding(kPreventUserIdleDisplaySleep), 1);
  EXPECT_EQ(h->power.activity, QStringList{"Quillomere viewer connected"});
  EXPECT_TRUE(logs.entries().empty());
}

TEST_F(HostSessions, RefusalsSayNotPairedExceptForTheClockAfterAValidSignature) {
  log::TestSink logs;
  ScriptedViewer stranger;
  const qint64 now = h->time.wallMs();
  // Signs a valid request and changes it afterwards, so the signature no longer fits the contents.
  // Each row spoils one thing, except the one that also moves the clock.
  auto tampered = [&](std::function<void(M::Connect&)> change) {
    M::Connect m = *phone.connect(h->hostID(), "s", now).as<M::Connect>();
    change(m);
    return ServerMessage(m);
  };
  struct Case {
    const char* what;
    ServerMessage message;
    const char* reason;
  };
  // The row with both faults fixes the order of the checks: its timestamp is 500 s off, but the
  // reason is still not-paired, so the signature is judged before the clock. The two extreme
  // timestamps guard the arithmetic: the present minus the smallest qint64 does not fit into a
  // qint64.
  const std::vector<Case> cases{
      {"not paired", stranger.connect(h->hostID(), "s", now), "not-paired"},
      {"another key", tampered([&](M::Connect& m) { m.publicKey = stranger.pub(); }), "not-paired"},
      {"key not base64", tampered([&](M::Connect& m) { m.publicKey.chop(1); }), "not-paired"},
      {"bad signature", tampered([&](M::Connect& m) { m.session = "other"; }), "not-paired"},
      {"signed for another host", phone.connect(stranger.id(), "s", now), "not-paired"},
      {"bad signature and clock", tampered([&](M::Connect& m) { m.timestamp += 500'000; }), "not-paired"},
      {"120 s late", phone.connect(h->hostID(), "s", now - 120'000), "clock"},
      {"120 s early", phone.connect(h->hostID(), "s", now + 120'000), "clock"},
      {"far future", phone.connect(h->hostID(), "s", std::numeric_limits<qint64>::max()), "clock"},
      {"far past", phone.connect(h->hostID(), "s", std::numeric_limits<qint64>::min()), "clock"},
  };
  for (const auto& c : cases) {
    h->net().clear();
    h->receive(c.message);
    EXPECT_EQ(h->net().types(), QStringList{"reject"}) << c.what;
    EXPECT_EQ(lastReject(), c.reason) << c.what;
  }
  EXPECT_FALSE(h->svc().active());
  EXPECT_EQ(h->power.holding(kPreventUserIdleDisplaySleep), 0);
  // The two counts match whole lines: of the ten rows six are refused without a reason in the log
  // and four with the clock named.
  EXPECT_EQ(logs.count(log::Category::Host, "refused a connect request"), 6);
  EXPECT_EQ(logs.count(log::Category::Host, "refused a connect request: clock off"), 4);

  // Refused ids are not remembered; 119.999 s either way passes.
  connect(phone, "s", -119'999);
  EXPECT_EQ(h->net().types().last(), "accept");
  // Uses a new id because "s" was accepted just above and is now remembered. With the rows above
  // this pins the limit: 120'000 ms off is refused, 119'999 ms is accepted.
  connect(tablet, "t", 119'999);
  EXPECT_EQ(h->net().types().last(), "accept");
}

TEST_F(HostSessions, ASessionIdIsRefusedFor240SecondsAfterItsAcceptance) {
  connect(phone, "s1");
  h->svc().endSession(true);
  // Ending the session does not free its id. The time is split into 239 s and 1 s to hit the limit
  // from both sides. The length fits the clock check: a request stamped almost 120 s ahead passes
  // at once and would still pass almost 120 s after its stamp, so the same message stays
  // acceptable for nearly 240 s.
  h->run(239);
  h->net().clear();
  connect(phone, "s1");  // freshly signed, same id
  EXPECT_EQ(lastReject(), "not-paired");
  h->run(1);
  // The refused try one second earlier must not have started the period again, or this request
  // would be refused too.
  h->net().clear();
  connect(phone, "s1");
  EXPECT_EQ(h->net().types(), QStringList{"accept"});
}

TEST_F(HostSessions, ASecondViewerReplacesTheFirstAfterItsTeardown) {
  FakeHostSession* a = connected(phone, "a");
  ASSERT_TRUE(a);
  a->completeStart();
  a->report(PeerConnectionState::Connected);
  h->net().clear();
  connect(tablet, "b");
  // The first viewer is told before the second is accepted. Acceptance does not wait for the old
  // teardown, only the media does.
  EXPECT_EQ(h->net().types(), (QStringList{"bye", "accept"}));
  EXPECT_EQ(h->net().last<C::Bye>()->session, "a");
  EXPECT_EQ(h->svc().active()->name, "Tablet");

  h->receive(M::SessionIce{"b", {}});
  // Must not queue a second start: the event list below has a single "create b".
  h->receive(M::SessionIce{"b", {}});  // a repeat while the start waits
  h->run(5);
  EXPECT_FALSE(h->session("b"));  // waits for the first teardown
  EXPECT_EQ(h->svc().closingCount(), 1);
  ASSERT_TRUE(a->completeClose());
  h->run();
  ASSERT_TRUE(h->session("b"));
  // The whole list is compared: b may be created only after a's close has reported back, because
  // both would use the same desktop.
  EXPECT_EQ(h->sessionLog->events,
            (std::vector<QString>{"create a", "start a", "close a", "closed a", "create b", "start b"}));
  EXPECT_EQ(h->svc().closingCount(), 0);
  h->receive(M::SessionIce{"b", {}});  // media has started: ignored
  h->run();
  // The harness keeps each session it made, so a third entry would mean that the late SessionIce
  // had started media again.
  EXPECT_EQ(h->sessions.size(), 2u);
}

TEST_F(HostSessions, ASessionEndedBeforeItsMediaStartsNeverGetsOne) {
  FakeHostSession* a = connected(phone, "a");
  connect(tablet, "b");
  h->receive(M::SessionIce{"b", {}});  // waits for a's teardown
  h->run();
  // The start of b is already queued behind a's teardown at this point. When that teardown
  // finishes, the queued start has to notice that b is no longer current.
  h->svc().endSession(true);  // b ends while waiting
  a->completeClose();
  h->run();
  EXPECT_FALSE(h->session("b"));
  connect(phone, "c");
  h->svc().endSession(false);
  // The other order: c ended before its media was asked for, so this message names a session that
  // is over.
  h->receive(M::SessionIce{"c", {}});
  h->run();
  EXPECT_FALSE(h->session("c"));
}

TEST_F(HostSessions, SignalsArePassedOnOnlyWhenTheyMayBe) {
  connect(phone, "s1");
  const SignalPayload candidate = SignalPayload::Candidate{"candidate:1 1 udp 1 10.0.0.1 1 typ host", 0, "0"};
  // Signals are not stored for later. The candidate sent here must not turn up in the final list,
  // which holds it once, from the second sending.
  h->receive(M::Signal{"s1", candidate, std::nullopt});  // before the media start: lost
  h->receive(M::SessionIce{"s1", {}});
  h->run();
  FakeHostSession* s = h->session("s1");
  ASSERT_TRUE(s);

  const QString sdp = "v=0\r\n";
  // The signed statement covers the session id, the kind of description and the text itself, so a
  // signature made for an offer does not fit an answer with the same text.
  auto signedAs = [&](SdpType type, const ScriptedViewer& by) {
    return std::optional<QString>(signStatement(by.identity, sdpStatement(QString("s1"), type, sdp)));
  };
  const SignalPayload answer = SignalPayload::Answer{sdp};
  const SignalPayload offer = SignalPayload::Offer{sdp};
  // Each of the five messages has one thing wrong: no signature, one made for an offer, one by the
  // other viewer, an offer instead of an answer, and a foreign session id.
  h->receive(M::Signal{"s1", answer, std::nullopt});
  h->receive(M::Signal{"s1", answer, signedAs(SdpType::Offer, phone)});
  h->receive(M::Signal{"s1", answer, signedAs(SdpType::Answer, tablet)});
  h->receive(M::Signal{"s1", offer, signedAs(SdpType::Offer, phone)});  // the host is always the offerer
  h->receive(M::Signal{"other", candidate, std::nullopt});
  EXPECT_TRUE(s->handled.empty());

  h->receive(M::Signal{"s1", candidate, std::nullopt});
  h->receive(M::Signal{"s1", answer, signedAs(SdpType::Answer, phone)});
  // A bye as a signal payload is handed to the session like a candidate, without a signature. It
  // is a different message from M::Bye, which the service handles itself.
  h->receive(M::Signal{"s1", SignalPayload::Bye{}, std::nullopt});
  EXPECT_EQ(s->handled, (std::vector<SignalPayload>{candidate, answer, SignalPayload::Bye{}}));
  EXPECT_EQ(s->setup.displayID, 1u);
}

TEST_F(HostSessions, TheViewersByeEndsTheSessionWithoutAByeBack) {
  FakeHostSession* s = connected(phone, "s1");
  h->net().clear();
  // A bye for another id leaves the current session alone.
  h->receive(M::Bye{"other"});
  EXPECT_TRUE(h->svc().active());
  h->receive(M::Bye{"s1"});
  EXPECT_TRUE(h->net().sent.empty());
  EXPECT_FALSE(h->svc().active());
  EXPECT_EQ(h->power.holding(kPreventUserIdleDisplaySleep), 0);
  h->run();
  // closeDone holds the callback given to close(), so a set value shows that the teardown has
  // begun, though not that it has finished.
  EXPECT_TRUE(s->closeDone);
  h->svc().endSession(true);  // nothing current: nothing sent
  EXPECT_TRUE(h->net().sent.empty());
}

TEST_F(HostSessions, StartFailuresByKind) {
  using K = HostSessionPort::StartFailure::Kind;
  struct Case {
    K kind;
    bool sessionStays;
    bool logged;
  } const cases[] = {
      {K::CaptureClosed, true, false}, {K::PermissionDenied, true, true}, {K::Other, false, true}};
  for (const auto& c : cases) {
    // Builds a new harness for each row, since a failed start leaves the service in a state the
    // next row must not inherit.
    SetUp();
    log::TestSink logs;
    FakeHostSession* s = connected(phone, "s1");
    h->net().clear();
    s->completeStart(HostSessionPort::StartFailure{c.kind, "it broke"});
    // Only Other ends the session. Without permission it stays and is marked as blocked, and a
    // capture that is already closed is passed over without a log line.
    EXPECT_EQ(bool(h->svc().active()), c.sessionStays) << int(c.kind);
    EXPECT_EQ(logs.count(log::Category::Host, "could not start sharing: it broke"), c.logged ? 1 : 0);
    EXPECT_EQ(h->svc().captureBlocked(), c.kind == K::PermissionDenied);
    EXPECT_EQ(s->blockedCalls, c.kind == K::PermissionDenied ? 1 : 0);
    EXPECT_EQ(h->net().types(), c.sessionStays ? QStringList{} : QStringList{"bye"});
  }
}

TEST_F(HostSessions, TheSessionsReportsDriveThePublishedState) {
  FakeHostSession* s = connected(phone, "s1");
  s->completeStart();
  s->report(PeerConnectionState::Connecting);
  EXPECT_FALSE(h->svc().active()->connected);
  s->report(PeerConnectionState::Connected);
  // A lost connection may come back, so Disconnected must not end the session. Only Failed does,
  // further down.
  s->report(PeerConnectionState::Disconnected);
  EXPECT_TRUE(h->svc().active());
  s->report(PeerConnectionState::Connected);
  EXPECT_TRUE(h->svc().active()->connected);
  EXPECT_EQ(h->svc().lastEvent(), "Phone connected");
  const std::pair<QString, QString> note{"Phone connected", "This computer is being controlled remotely."};
  // One note for each time the link reaches Connected, so the reconnect posts a second one with
  // the same text.
  EXPECT_EQ(h->notifier.posted, (std::vector<std::pair<QString, QString>>{note, note}));

  s->onCaptureBlocked(true);
  EXPECT_TRUE(h->svc().captureBlocked());
  s->onCaptureBlocked(false);
  EXPECT_FALSE(h->svc().captureBlocked());
  // Left blocked on purpose: the check after Failed then shows that the end of a session clears
  // the flag.
  s->onCaptureBlocked(true);

  h->net().clear();
  s->report(PeerConnectionState::Failed);
  EXPECT_EQ(h->net().types(), QStringList{"bye"});
  EXPECT_FALSE(h->svc().captureBlocked());
  // The next session gets its media only after this teardown, so without this line connected()
  // would return null below.
  closed(s);

  log::TestSink logs;
  FakeHostSession* t = connected(phone, "s2");
  t->onCaptureFailed();
  EXPECT_FALSE(h->svc().active());
  EXPECT_EQ(logs.count(log::Category::Host, "capture could not be restarted, ending the session"), 1);
  // The fake still holds its callbacks after its session has ended. A late Connected must not
  // bring that session back.
  t->report(PeerConnectionState::Connected);  // a report of an old session: ignored
  EXPECT_FALSE(h->svc().active());
}

TEST_F(HostSessions, ASessionThatNeverConnectsEndsAfter45Seconds) {
  log::TestSink logs;
  connected(phone, "s1");
  h->net().clear();
  // Stops just short of the limit; the 0.1 s further down completes the 45 s.
  h->run(44.9);
  EXPECT_TRUE(h->svc().active());
  h->run(0.1);
  EXPECT_EQ(h->net().types(), QStringList{"bye"});
  EXPECT_EQ(logs.count(log::Category::Host, "session never connected, ending it"), 1);
  closed(h->session("s1"));

  FakeHostSession* s = connected(phone, "s2");
  h->run(44);
  // Arrives one second before the limit and has to call it off: after the next run 54 s have
  // passed and the session is still there.
  s->report(PeerConnectionState::Connected);
  h->run(10);
  EXPECT_TRUE(h->svc().active());
}

TEST_F(HostSessions, AHungTeardownIsLoggedAndTheNextSessionStillWaitsForIt) {
  // A close that hangs still uses the desktop (capture, displays, input): a
  // next session never starts beside it.
  log::TestSink logs;
  connected(phone, "a");  // its close reports back only when the test says
  connect(tablet, "b");
  h->receive(M::SessionIce{"b", {}});
  h->run(9.9);
  EXPECT_EQ(logs.count(log::Category::Host,
                       "a session teardown did not finish in 10 seconds, the next session waits for it"),
            0);
  h->run(0.1);
  EXPECT_EQ(logs.count(log::Category::Host,
                       "a session teardown did not finish in 10 seconds, the next session waits for it"),
            1);
  // 40 s in all, far beyond the logged limit. The limit only writes a line and does not let b
  // start, which waits until the close reports back.
  h->run(30);
  EXPECT_FALSE(h->session("b"));
  EXPECT_EQ(h->svc().closingCount(), 1);

  ASSERT_TRUE(h->session("a")->completeClose());
  h->run();
  EXPECT_TRUE(h->session("b"));
  EXPECT_EQ(h->svc().closingCount(), 0);
}

TEST_F(HostSessions, TheHeadlessDisplayIsMadeOnceAndRemovedWhenAMonitorIsBack) {
  log::TestSink logs;
  // Takes away the one monitor the harness starts with, so the service has to make a virtual
  // display before it can share anything.
  h->displayPort->removeDisplay(1);
  FakeHostSession* a = connected(phone, "a");
  ASSERT_EQ(h->displayPort->createdSpecs().size(), 1u);
  const auto spec = h->displayPort->createdSpecs()[0];
  EXPECT_EQ(spec.name, "Quillomere");
  EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(1920, 1080));
  EXPECT_FALSE(spec.hiDPI);
  // This list holds the virtual displays only: a real monitor added later does not change its
  // size.
  const DisplayId headless = h->displays->displays().at(0);
  EXPECT_EQ(a->setup.displayID, headless);

  h->svc().endSession(true);
  closed(a);
  FakeHostSession* b = connected(phone, "b");
  // The virtual display outlives the session that caused it, as long as no monitor appears. Making
  // a new one each time would show as a second created spec.
  EXPECT_EQ(b->setup.displayID, headless);  // reused
  EXPECT_EQ(h->displayPort->createdSpecs().size(), 1u);

  h->displayPort->addDisplay(7, QRect(0, 0, 1280, 800), "Monitor");  // during the session: stays
  h->run(3);
  EXPECT_EQ(h->displays->displays().size(), 1u);
  h->svc().endSession(true);
  h->run();
  // The end of the session is not enough, because its capture may use the display until the close
  // has reported back.
  EXPECT_EQ(h->displays->displays().size(), 1u);  // the teardown still runs
  closed(b);
  // The monitor has been there for a while, so the finished teardown is what triggers the removal,
  // with no further screen change.
  EXPECT_TRUE(h->displays->displays().empty());
  EXPECT_EQ(logs.count(log::Category::Host, "a monitor is connected, removing the headless virtual display"),
            1);
}

TEST_F(HostSessions, AScreenChangeRemovesTheHeadlessDisplayTwoSecondsAfterTheLastOne) {
  h->displayPort->removeDisplay(1);
  FakeHostSession* a = connected(phone, "a");
  h->svc().endSession(true);
  closed(a);
  EXPECT_EQ(h->displays->displays().size(), 1u);  // no monitor yet
  h->displayPort->addDisplay(7, QRect(0, 0, 1280, 800));
  h->run(1.5);
  h->displayPort->setMain(7);
  // A second change 1.5 s after the first starts the 2 s again. At the next check 3.4 s have
  // passed since the first change but 1.9 s since this one, so the display is still there; it goes
  // 0.1 s later.
  emit h->displayPort->displaysChanged();
  h->run(1.9);
  EXPECT_EQ(h->displays->displays().size(), 1u);
  h->run(0.1);
  EXPECT_TRUE(h->displays->displays().empty());
}

TEST_F(HostSessions, ASessionThatCannotBeMadeEnds) {
  // The factory now yields no session. The viewer gets a bye instead of being left with an
  // accepted session that has no media.
  h->refuseSessions = true;
  connect(phone, "s1");
  h->net().clear();
  h->receive(M::SessionIce{"s1", {}});
  h->run();
  EXPECT_EQ(h->net().types(), QStringList{"bye"});
  EXPECT_FALSE(h->svc().active());
}

// Sessions come and go in a random order of events; the invariants of the
// teardown chain hold after every step.
TEST(HostSessionChain, InvariantsHoldUnderRandomEvents) {
  // Fixed seeds make a failure repeatable, at least with the same standard library, since the
  // distributions may differ between libraries. SCOPED_TRACE names the seed.
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ScriptedViewer a, b;
    HostHarness h({a.entry(), b.entry()});
    int next = 0;
    std::vector<QString> ended;  // sessions with media, in the order they ended
    std::map<const FakeHostSession*, Duration> closingSince;

    for (int step = 0; step < 400; ++step) {
      // Noted before the event, so that a change of the current session afterwards shows which one
      // has ended.
      const QString before = h.svc().active() ? h.svc().active()->session : QString();
      FakeHostSession* live = before.isEmpty() ? nullptr : h.session(before);
      switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0:
        case 1:
          // The running number gives each request a new id, so none is refused as a repeat. A
          // request during a session replaces it, by the same viewer or the other one.
          h.receive((rng() % 2 ? a : b).connect(h.hostID(), "s" + QString::number(next++), h.time.wallMs()));
          break;
        case 2:
        case 3:
          if (!before.isEmpty()) h.receive(M::SessionIce{before, {}});
          break;
        case 4:
          // With no session current the id is empty, so this also tries a bye that matches
          // nothing.
          h.receive(M::Bye{before});
          break;
        case 5:
          h.svc().endSession(rng() % 2);
          break;
        case 6: {
          std::vector<FakeHostSession*> closing;
          for (auto* s : h.sessions)
            if (s && s->closeDone) closing.push_back(s);
          // Closes finish only through this event, so one may stay open for many steps while
          // further sessions come and go.
          if (!closing.empty()) closing[rng() % closing.size()]->completeClose();
          break;
        }
        case 7:
          // startDone is set only while a start waits for its answer, so the same start is not
          // completed twice.
          if (live && live->startDone) live->completeStart();
          break;
        case 8:
          // Fails in about one case of three, so that sessions both settle and break.
          if (live) live->report(rng() % 3 ? PeerConnectionState::Connected : PeerConnectionState::Failed);
          break;
        case 9:
          // Chosen in about 40 of the 400 steps with 1.5 s on average, so roughly 60 s pass per
          // seed. That is enough for the 10 s and 45 s limits to come into play.
          h.run(std::uniform_real_distribution<double>(0, 3)(rng));
          break;
      }
      h.run();
      const QString after = h.svc().active() ? h.svc().active()->session : QString();
      // Only sessions with media are noted. One that ends before its media starts has nothing to
      // close and would upset the comparison of the orders below.
      if (live && after != before) ended.push_back(before);

      // One close at a time, apart from those the watchdog gave up on (a
      // margin covers the time between a close's start and this check).
      int inClose = 0;
      for (auto* s : h.sessions) {
        if (!s || !s->closeDone) continue;
        // try_emplace keeps the first time at which a session was seen closing, so later steps
        // measure from there and do not reset it.
        const Duration since = closingSince.try_emplace(s, h.time.monotonic()).first->second;
        if (h.time.monotonic() - since < 6s) ++inClose;
      }
      ASSERT_LE(inClose, 1) << "step " << step;
      // The display-sleep assertion is held exactly while a session is current.
      ASSERT_EQ(h.power.holding(kPreventUserIdleDisplaySleep), h.svc().active() ? 1 : 0) << "step " << step;
      // Media exists only for the current session and for ended ones.
      for (auto* s : h.sessions) {
        if (!s) continue;
        // A session that is neither current nor noted as ended would be media started for a
        // request that is already over.
        const bool torn = std::count(ended.begin(), ended.end(), s->id) > 0;
        ASSERT_TRUE(s->id == after || torn) << s->id.toStdString() << " at step " << step;
      }
      ASSERT_GE(h.svc().closingCount(), 0);
      ASSERT_LE(h.svc().closingCount(), int(ended.size()));
    }
    // Closes ran in the order the sessions ended.
    std::vector<QString> closes;
    // The space in the prefix matters: it keeps out the "closed ..." entries, which mark the end
    // of a close. The prefix is 6 characters long, so mid(6) leaves the id.
    for (const auto& e : h.sessionLog->events)
      if (e.startsWith("close ")) closes.push_back(e.mid(6));
    // Closes may lag behind, as the last ones can still be waiting when the steps run out. This
    // check also keeps the range in the next line within ended.
    ASSERT_LE(closes.size(), ended.size());
    EXPECT_EQ(closes, std::vector<QString>(ended.begin(), ended.begin() + closes.size()));
    // Makes sure the run did exercise the chain: with hardly any closes the comparison above would
    // hold without showing much.
    EXPECT_GT(closes.size(), 10u);
  }
}

}  // namespace
}  // namespace qm
