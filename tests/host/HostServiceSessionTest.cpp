// The host service driving real host sessions through its session seam (the
// production factory), over fakes of the platform and the peer link.
#include "HostServiceHarness.h"
#include "host/SessionHarness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::HostHarness;
using test::ScriptedViewer;
using M = ServerMessage;

class HostServiceWithSession : public ::testing::Test {
 protected:
  void SetUp() override {
    HostSessionEnv env;
    env.links = &links;
    env.displays = h.displayPort;
    env.capture = backend;
    env.input = &input;
    env.clipboard = &clipboard;
    env.windows = &windows;
    env.clock = &time;
    env.scheduler = &time;
    env.sleeper = &sleeper;
    env.captureQueue = [q = queue] { return q; };
    links.videoSink = std::make_shared<test::RecordingSink>();
    h.sessionFactory = makeHostSessionFactory(env);
    h.build();
  }
  void TearDown() override {
    h.service.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return HostSession::liveCount() == 0; }, 5000));
    EXPECT_TRUE(HostSession::drain(std::chrono::milliseconds(5000))) << "a session's thread outlives its test";
  }
  // Runs both sides' posted work and background steps.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      h.run();
      test::settle(*queue, {});
    }
  }
  // Settles until `done` holds, at most 5 seconds.
  bool until(const std::function<bool()>& done) {
    return QTest::qWaitFor(
        [&] {
          settle();
          return done();
        },
        5000);
  }
  void connect(const QString& session) {
    h.receive(phone.connect(h.hostID(), session, h.time.wallMs()));
    h.receive(M::SessionIce{session, {}});
  }

  ScriptedViewer phone;
  HostHarness h{{phone.entry("Phone")}, false};
  test::VirtualTime time;
  std::shared_ptr<test::TestWorkQueue> queue = std::make_shared<test::TestWorkQueue>(time);
  std::shared_ptr<test::FakeCaptureBackend> backend =
      std::make_shared<test::FakeCaptureBackend>(h.displayPort);
  test::FakeInputSink input;
  test::FakeClipboard clipboard;
  test::FakeWindows windows;
  test::RecordingSleeper sleeper;
  test::FakeLinkFactory links;
};

TEST_F(HostServiceWithSession, StartsReportsAndTearsDownARealSession) {
  connect("s1");
  ASSERT_TRUE(until([&] { return !backend->attempts().empty(); }));
  auto link = links.last;
  const auto events = link->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "offer"), 1);
  EXPECT_EQ(backend->attempts(), std::vector<DisplayId>{1}) << "the display the service chose";

  // A signed answer from the viewer reaches the session's link.
  const QString sdp = QStringLiteral("v=0 answer");
  const QString sig = signStatement(phone.identity, sdpStatement(u"s1", SdpType::Answer, sdp));
  h.receive(M::Signal{"s1", SignalPayload::Answer{sdp}, sig});
  ASSERT_EQ(link->handled.size(), 1u);

  // The session's reports reach the service on the main thread.
  link->report(PeerConnectionState::Connected);
  EXPECT_TRUE(until([&] { return h.svc().active() && h.svc().active()->connected; }));
  backend->last()->emitStop(StreamStop::Kind::permissionDenied, "denied");
  EXPECT_TRUE(until([&] { return h.svc().captureBlocked(); }));

  // Ending the session tears the real one down through the chain.
  h.svc().endSession(true);
  EXPECT_EQ(h.svc().closingCount(), 1);
  EXPECT_TRUE(until([&] { return h.svc().closingCount() == 0; }));
  const auto after = link->events();
  EXPECT_EQ(std::count(after.begin(), after.end(), "close"), 1);
  EXPECT_TRUE(backend->last()->stopped);
  EXPECT_TRUE(QTest::qWaitFor([] { return HostSession::liveCount() == 0; }, 5000));

  // The next session starts after it.
  connect("s2");
  EXPECT_TRUE(until([&] { return backend->attempts().size() == 2; }));
  EXPECT_NE(links.last, link);
}

TEST_F(HostServiceWithSession, AStartWithoutPermissionLeavesTheSessionWaitingForIt) {
  backend->setAccess(false);
  backend->failStarts(1);
  connect("s1");
  EXPECT_TRUE(until([&] { return h.svc().captureBlocked(); }));
  ASSERT_TRUE(h.svc().active());
  // The session polls for the permission and captures again once it is back.
  backend->setAccess(true);
  for (int i = 0; i < 40; ++i) {
    time.advance(std::chrono::milliseconds(100));
    settle();
  }
  EXPECT_TRUE(until([&] { return !h.svc().captureBlocked(); }));
  EXPECT_EQ(backend->attempts(), (std::vector<DisplayId>{1, 1}));
  EXPECT_FALSE(backend->last()->stopped);
}

}  // namespace
}  // namespace qm
