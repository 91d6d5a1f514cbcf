// The two devices on different key stores: the host on the desktop's Secret
// Service (gnome-keyring, password "test"), the viewer (without a session
// bus) on its private files. The pairing lives in each store and survives a
// restart of both, and of a keyring locked meanwhile.
#include "E2eWorld.h"
#include "support/KeyringPrompt.h"
#include "support/Wait.h"

#include <QDir>

namespace qm::e2e {
namespace {

class KeyStores : public E2eWorld {
 protected:
  // Both devices started, signed in and paired; the host's id.
  QString startAndPair() {
    startHost();
    startViewer(noBus());
    EXPECT_TRUE(signedIn(host, 30000) && signedIn(viewer));
    const QString hostID = pair();
    EXPECT_EQ(hostID, host.id);
    return hostID;
  }
};

QStringList items(const QString& dataHome) {
  return QDir(dataHome + "/org.quillomere.Quillomere/secrets").entryList(QDir::Files, QDir::Name);
}

TEST_F(KeyStores, PairingPersistsInTheSecretServiceAndInFiles) {
  const QString hostID = startAndPair();
  ASSERT_FALSE(hostID.isEmpty());
  ASSERT_TRUE(host->waitLatest("viewers",
                               [](const QJsonObject& o) { return !o.value("viewers").toArray().isEmpty(); }));

  // The host keeps only the record of its choice in files; the viewer keeps
  // everything there (written by its key store's own thread, soon after).
  const QStringList viewerItems{"identity.v2.viewer", "keystore.backend", "paired.v2.hosts"};
  EXPECT_TRUE(test::waitUntil([&] { return items(dir("viewer", "data")) == viewerItems; }))
      << items(dir("viewer", "data")).join(' ').toStdString();
  EXPECT_EQ(items(dir("host", "data")), QStringList{"keystore.backend"});

  const QString viewerID = viewer.id;
  ASSERT_TRUE(viewer->quit());
  ASSERT_TRUE(host->quit());
  startHost();
  startViewer(noBus());
  EXPECT_EQ(host.id, hostID);
  EXPECT_EQ(viewer.id, viewerID);
  const auto viewers = host->waitEvent("viewers");
  ASSERT_TRUE(viewers);
  ASSERT_EQ(viewers->value("viewers").toArray().size(), 1);
  EXPECT_EQ(viewers->value("viewers").toArray().at(0).toObject().value("id").toString(), viewerID);
  ASSERT_TRUE(signedIn(host, 30000) && signedIn(viewer));
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));
}

// A keyring locked when the host starts (as after an automatic login): the
// host waits for it, asks for it to be unlocked, asks again when told to,
// and comes up as the same device with the same paired viewer.
TEST_F(KeyStores, AKeyringLockedAtStartIsWaitedForAndOpensToTheSameDevice) {
  const QString hostID = startAndPair();
  ASSERT_FALSE(hostID.isEmpty());
  const QString viewerID = viewer.id;
  ASSERT_TRUE(host->quit());
  const QString failed = test::lockKeyring();
  ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();

  startHost({}, false);
  // Waiting for the user: the keyring's prompt is up, nothing signs in.
  ASSERT_TRUE(keyStoreIs("locked", true));
  ASSERT_FALSE(test::keyringPromptWindow().isEmpty());
  // Dismissed, it stays locked until asked again.
  ASSERT_TRUE(test::answerKeyringPrompt({}));
  ASSERT_TRUE(keyStoreIs("locked", false));
  EXPECT_FALSE(host->latest("started"));
  EXPECT_FALSE(host->latest("signaling"));
  host->send({{"cmd", "unlock"}});
  ASSERT_TRUE(test::answerKeyringPrompt("test"));

  ASSERT_TRUE(waitStarted(host));
  EXPECT_EQ(host.id, hostID);
  const auto viewers = host->latest("viewers");
  ASSERT_TRUE(viewers);
  ASSERT_EQ(viewers->value("viewers").toArray().size(), 1);
  EXPECT_EQ(viewers->value("viewers").toArray().at(0).toObject().value("id").toString(), viewerID);
  EXPECT_TRUE(keyStoreIs("ready", false));
  ASSERT_TRUE(signedIn(host, 30000));
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));
}

// A keyring that answers late at login (its daemon still starting: it holds
// its name on the bus and answers nothing): the host waits for it for as
// long as it takes, past the point where the keys were once given up for a
// temporary identity, with no identity, no prompt and no sign-in meanwhile,
// and then comes up as the device its viewer knows, at this start and the
// next.
TEST_F(KeyStores, AKeyringThatAnswersLateAtStartKeepsTheIdentity) {
  const QString hostID = startAndPair();
  ASSERT_FALSE(hostID.isEmpty());
  ASSERT_TRUE(host->quit());

  test::StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped());
  startHost({}, false);
  const auto stillLooking = host->waitEvent(
      "log",
      [](const QJsonObject& o) {
        return o.value("text").toString().startsWith("key store: the key store does not answer yet");
      },
      120000);
  ASSERT_TRUE(stillLooking);
  EXPECT_FALSE(host->latest("started"));
  EXPECT_FALSE(host->latest("signaling"));
  EXPECT_TRUE(keyStoreIs("loading", false));
  EXPECT_TRUE(test::shownKeyringPrompt().isEmpty());

  keyring.resume();
  ASSERT_TRUE(waitStarted(host));
  EXPECT_EQ(host.id, hostID);
  const auto viewers = host->latest("viewers");
  ASSERT_TRUE(viewers);
  ASSERT_EQ(viewers->value("viewers").toArray().size(), 1);
  ASSERT_TRUE(signedIn(host, 30000));
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));
  for (const QByteArray& line : host->lines())
    EXPECT_FALSE(line.contains("temporary identity")) << line.toStdString();

  ASSERT_TRUE(host->quit());
  startHost();
  EXPECT_EQ(host.id, hostID);
}

}  // namespace
}  // namespace qm::e2e
