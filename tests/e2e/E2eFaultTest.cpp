// Faults around a running session: the signal relay goes away and comes
// back, the host's process dies or quits as a session starts, a viewer is
// forgotten.
#include "E2eWorld.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::e2e {
namespace {

using Faults = E2eWorld;

TEST_F(Faults, TheRelayRestartsMidSession) {
  auto paint = startDesktopPeer({"paint", "200", "100", "800", "480"});
  ASSERT_TRUE(paint->waitLine("painted 0"));
  const QString hostID = connectPaired();
  ASSERT_EQ(phase(), "connected");
  viewer->send({{"cmd", "probe"}, {"points", QJsonArray{at({400, 220}), at({800, 220})}}});
  ASSERT_TRUE(waitColors({Qt::red, Qt::green}));

  killRelay();
  EXPECT_TRUE(signalingIs(host, "connecting"));
  EXPECT_TRUE(signalingIs(viewer, "connecting"));
  ASSERT_NO_FATAL_FAILURE(restartRelay());
  // Both sign in again, and the viewer sees the host again.
  EXPECT_TRUE(signalingIs(host, "ready"));
  EXPECT_TRUE(signalingIs(viewer, "ready"));
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));

  // The media path never went through the relay: the session goes on.
  EXPECT_EQ(phase(), "connected");
  ASSERT_TRUE(clickAt({220, 120}));
  EXPECT_TRUE(paint->waitLine("painted 1"));
  EXPECT_TRUE(waitColors({Qt::green, Qt::blue}));

  // The viewer leaves. Its "bye" cannot pass the new relay, which never knew
  // the session; the host ends it when the link fails (about 15 s).
  viewer->send({{"cmd", "disconnect"}});
  EXPECT_TRUE(host->waitLatest(
      "active", [](const QJsonObject& o) { return o.value("active").isNull(); }, 30000));
  // A new session is set up through the new relay.
  EXPECT_TRUE(connect(hostID)) << phaseText().toStdString();
}

TEST_F(Faults, TheHostsProcessDies) {
  const QString hostID = connectPaired();
  ASSERT_EQ(phase(), "connected");
  host->kill();
  // The link fails, the viewer tries again, and the relay says the host is
  // gone: the session ends with that, in bounded time.
  const auto ended = viewer->waitLatest(
      "connection",
      [](const QJsonObject& o) { return o.value("connection").toObject().value("phase") == "ended"; }, 40000);
  ASSERT_TRUE(ended) << phase().toStdString();
  EXPECT_EQ(phaseText(), "The computer is offline.");
  EXPECT_TRUE(hostIs(viewer, hostID, "offline"));
  // The viewer still answers and quits cleanly.
  viewer->send({{"cmd", "state"}});
  EXPECT_TRUE(viewer->waitEvent("state", {}, 5000));
  EXPECT_TRUE(viewer->quit(10000));
}

// The host quits while a session starts, at each point of the start: as its
// capture starts (its encoder being started ahead), once that encoder has
// started, and once the first picture is through. It ends well each time
// (under a sanitizer: without a report), and a new start finds it again.
// QM_E2E_QUIT_ROUNDS=N adds N quits at random points 0 to 500 ms after the
// request, for sanitizer runs.
TEST_F(Faults, TheHostQuitsCleanlyAtAnyPointOfASessionsStart) {
  startHost();
  startViewer();
  ASSERT_TRUE(signedIn(host) && signedIn(viewer));
  const QString hostID = pair();
  enum class QuitAt { CaptureStarted, StartedAhead, FirstPicture, Random };
  std::vector<QuitAt> rounds{QuitAt::CaptureStarted, QuitAt::StartedAhead, QuitAt::FirstPicture};
  rounds.resize(rounds.size() + size_t(std::max(0, qEnvironmentVariableIntValue("QM_E2E_QUIT_ROUNDS"))),
                QuitAt::Random);
  for (size_t round = 0; round < rounds.size(); ++round) {
    const QuitAt at = rounds[round];
    // Another point each run; a failure names it.
    const int randomMs = int(QRandomGenerator::global()->bounded(501));
    SCOPED_TRACE(testing::Message() << "round " << round << ", quit point " << int(at)
                                    << (at == QuitAt::Random ? ", " + std::to_string(randomMs) + " ms" : ""));
    ASSERT_TRUE(hostIs(viewer, hostID, "online"));
    host->skip("log");
    viewer->skip("frame");
    viewer->send({{"cmd", "connect"}, {"host", hostID}});
    switch (at) {
      case QuitAt::CaptureStarted:
        ASSERT_TRUE(host->waitEvent("log", [](const QJsonObject& o) {
          return o.value("text").toString().startsWith("capture started on display");
        }));
        break;
      case QuitAt::StartedAhead:
        ASSERT_TRUE(host->waitEvent("log", [](const QJsonObject& o) {
          return o.value("text").toString().startsWith("H.264 encoder started ahead at");
        }));
        break;
      case QuitAt::FirstPicture:
        ASSERT_TRUE(viewer->waitEvent("frame"));
        break;
      case QuitAt::Random:
        QTest::qWait(randomMs);
        break;
    }
    ASSERT_TRUE(host->quit()) << host->errorOutput().toStdString();
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_TRUE(signedIn(host));
    ASSERT_TRUE(viewer->waitLatest(
        "connection",
        [](const QJsonObject& o) { return o.value("connection").toObject().value("phase") == "ended"; },
        40000))
        << phase().toStdString();
  }
  EXPECT_TRUE(connect(hostID)) << phaseText().toStdString();
}

TEST_F(Faults, AForgottenViewerIsRefused) {
  const QString hostID = connectPaired();
  ASSERT_EQ(phase(), "connected");

  // Forgotten while connected: the session ends and the host is gone for it.
  host->send({{"cmd", "forget"}, {"viewer", viewer.id}});
  EXPECT_TRUE(viewer->waitLatest("connection", [](const QJsonObject& o) {
    return o.value("connection").toObject().value("phase") == "ended";
  }));
  EXPECT_EQ(phaseText(), "The computer ended the session.");
  EXPECT_TRUE(hostIs(viewer, hostID, "offline"));

  // Asking again is refused, and the host keeps it so across a restart.
  EXPECT_FALSE(connect(hostID));
  EXPECT_EQ(phaseText(), "The computer is offline.");
  ASSERT_TRUE(host->quit());
  startHost();
  const auto viewers = host->waitEvent("viewers");
  ASSERT_TRUE(viewers);
  EXPECT_TRUE(viewers->value("viewers").toArray().isEmpty());
  ASSERT_TRUE(signedIn(host));
  EXPECT_FALSE(connect(hostID));
  EXPECT_EQ(phaseText(), "The computer is offline.");
  host->send({{"cmd", "state"}});
  const auto state = host->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->value("active").isNull());
}

}  // namespace
}  // namespace qm::e2e
