// A host on a bare X desktop: no session bus, so no accessibility bus, no
// Secret Service, no screen saver or notifications. Sessions still run, one
// after another.
#include "E2eWorld.h"

#include <QTest>

namespace qm::e2e {
namespace {

using BareDesktop = E2eWorld;

TEST_F(BareDesktop, SessionsRunOneAfterAnother) {
  auto paint = startDesktopPeer({"paint", "200", "100", "800", "480"});
  ASSERT_TRUE(paint->waitLine("painted 0"));
  const QString hostID = connectPaired();
  ASSERT_EQ(phase(), "connected");
  viewer->send({{"cmd", "probe"}, {"points", QJsonArray{at({400, 220})}}});
  ASSERT_TRUE(waitColors({Qt::red}));
  for (int turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    // Long enough for the session's focus watcher to have looked for the
    // accessibility bus (it polls every 250 ms).
    QTest::qWait(1000);
    ASSERT_TRUE(clickAt({220, 400}));
    ASSERT_TRUE(paint->waitLine("painted " + QByteArray::number(turn)));
    EXPECT_TRUE(waitColors({turn == 1 ? Qt::green : Qt::blue}));
    viewer->send({{"cmd", "disconnect"}});
    ASSERT_TRUE(host->waitLatest("active", [](const QJsonObject& o) { return o.value("active").isNull(); }));
    ASSERT_TRUE(connect(hostID)) << phaseText().toStdString();
  }
  EXPECT_TRUE(host->running());
}

}  // namespace
}  // namespace qm::e2e
