// Pairing by code between a host and a viewer in processes of their own, and
// what the key stores keep of it across restarts.
#include "E2eWorld.h"

namespace qm::e2e {
namespace {

using Pairing = E2eWorld;

QStringList ids(const QJsonArray& list) {
  QStringList out;
  for (const QJsonValue& v : list) out.append(v.toObject().value("id").toString());
  return out;
}

TEST_F(Pairing, ByCodeBothStoreEachOtherAndKeepItAcrossRestarts) {
  startHost();
  startViewer();
  ASSERT_TRUE(signedIn(host) && signedIn(viewer));
  const QString hostID = pair();
  ASSERT_EQ(hostID, host.id);

  // The host asked its approval hook, then stored the viewer as it signed in.
  const auto approval = host->waitEvent("approval");
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->value("name").toString(), "Laptop");
  EXPECT_EQ(approval->value("platform").toString(), "Linux");
  const auto viewers = host->waitLatest(
      "viewers", [](const QJsonObject& o) { return !o.value("viewers").toArray().isEmpty(); });
  ASSERT_TRUE(viewers);
  const QJsonObject stored = viewers->value("viewers").toArray().at(0).toObject();
  EXPECT_EQ(stored.value("id").toString(), viewer.id);
  EXPECT_EQ(stored.value("name").toString(), "Laptop");
  EXPECT_EQ(stored.value("platform").toString(), "Linux");
  EXPECT_TRUE(host->waitLatest("pairing", [](const QJsonObject& o) { return o.value("code").isNull(); }));
  // The viewer stored the host under its signed-in name and sees it online.
  const auto hosts = viewer->latest("hosts");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->value("hosts").toArray().at(0).toObject().value("name").toString(), "Studio");
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));

  // Both quit and start again on their own key stores: same identities, same
  // pairing, and the relay lets the viewer see the host again.
  const QString viewerID = viewer.id;
  ASSERT_TRUE(viewer->quit());
  ASSERT_TRUE(host->quit());
  startHost();
  startViewer();
  EXPECT_EQ(host.id, hostID);
  EXPECT_EQ(viewer.id, viewerID);
  const auto reread = host->waitEvent("viewers");
  ASSERT_TRUE(reread);
  EXPECT_EQ(ids(reread->value("viewers").toArray()), QStringList{viewerID});
  const auto rehosts = viewer->waitEvent("hosts");
  ASSERT_TRUE(rehosts);
  EXPECT_EQ(ids(rehosts->value("hosts").toArray()), QStringList{hostID});
  ASSERT_TRUE(signedIn(host) && signedIn(viewer));
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));
}

TEST_F(Pairing, RefusedAtTheHostOrWithAWrongCode) {
  startHost();
  startViewer();
  ASSERT_TRUE(signedIn(host) && signedIn(viewer));

  struct Case {
    const char* what;
    const char* policy;
    std::function<QString(const QString& code)> typed;
    const char* error;
    const char* text;
  };
  const std::vector<Case> cases{
      {"refused by the user", "deny", [](const QString& c) { return c; }, "rejected",
       "The computer did not accept this code."},
      // The right lookup with a wrong secret part: the proof fails at the host.
      {"wrong secret part", "allow", [](const QString& c) { return c.left(5) + "ZZZZ-ZZZZ"; }, "rejected",
       "The computer did not accept this code."},
      {"a code nobody shows", "allow", [](const QString&) { return QStringLiteral("ZZZZ-ZZZZ-ZZZZ"); },
       "unknownCode", "No computer is showing this code. It may have expired."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host->send({{"cmd", "policy"}, {"approve", c.policy}});
    host->send({{"cmd", "openPairing"}});
    const auto opened =
        host->waitEvent("pairing", [](const QJsonObject& o) { return o.value("code").isString(); });
    ASSERT_TRUE(opened);
    viewer->send({{"cmd", "pair"}, {"code", c.typed(opened->value("code").toString())}});
    const auto failed = viewer->waitEvent("pairFailed", {}, kPairingMs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->value("error").toString(), c.error);
    EXPECT_EQ(failed->value("text").toString(), c.text);
    host->send({{"cmd", "closePairing"}});
  }
  // Nothing was stored on either side.
  host->send({{"cmd", "state"}});
  const auto state = host->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->value("viewers").toArray().isEmpty());
  EXPECT_TRUE(viewer->latest("hosts")->value("hosts").toArray().isEmpty());
  EXPECT_FALSE(viewer->latest("paired"));
}

// The user types the code again while the first request still waits at the
// host; the host's user refuses the second request. The relay drops the
// first request, so the refusal is the only answer, and the viewer reports
// it rather than waiting for an answer that never comes.
TEST_F(Pairing, ARefusalAfterTheCodeWasTypedAgainIsReported) {
  startHost();
  startViewer();
  ASSERT_TRUE(signedIn(host) && signedIn(viewer));
  host->send({{"cmd", "policy"}, {"approve", "ask"}});
  host->send({{"cmd", "openPairing"}});
  const auto opened =
      host->waitEvent("pairing", [](const QJsonObject& o) { return o.value("code").isString(); });
  ASSERT_TRUE(opened);
  const QJsonValue code = opened->value("code");

  viewer->send({{"cmd", "pair"}, {"code", code}});
  ASSERT_TRUE(host->waitEvent("approval", {}, kPairingMs));
  viewer->send({{"cmd", "pair"}, {"code", code}});
  const auto replaced = viewer->waitEvent("pairFailed");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->value("error").toString(), "timedOut");
  // The host asks about the second request (the first one's question closed).
  ASSERT_TRUE(host->waitEvent("approval", {}, kPairingMs));
  host->send({{"cmd", "decide"}, {"allow", false}});

  const auto refused = viewer->waitEvent("pairFailed", {}, kPairingMs);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("error").toString(), "rejected");
  EXPECT_FALSE(viewer->latest("paired"));
}

}  // namespace
}  // namespace qm::e2e
