// KDE's desktop: the host's keys in KWallet's wallet (its daemon started by
// the test on the private session bus, its windows on the test's display),
// the viewer (without a session bus) on its private files. From a new
// account's first start through later logins, the host is one device with
// one paired viewer.
#include "E2eWorld.h"
#include "support/KWallet.h"
#include "support/QtPrinters.h"
#include "support/Wait.h"

namespace qm::e2e {
namespace {

class KWalletDesktop : public E2eWorld {
 protected:
  // The host started again, as the same device with the one paired viewer.
  void expectSameHost(const QString& hostID, const QString& viewerID) {
    EXPECT_EQ(host.id, hostID);
    const auto viewers = host->latest("viewers");
    ASSERT_TRUE(viewers);
    ASSERT_EQ(viewers->value("viewers").toArray().size(), 1);
    EXPECT_EQ(viewers->value("viewers").toArray().at(0).toObject().value("id").toString(), viewerID);
  }
  // A later login: the daemon started again, and the wallet opened by the
  // login where it knows the wallet's password.
  void login(bool opensWallet) {
    keepEarlierHost();
    kwallet.stop();
    ASSERT_EQ(kwallet.start(), "");
    if (opensWallet) {
      ASSERT_EQ(kwallet.openAsLogin("test"), "");
    }
  }

  // A failure at a later login may come from an earlier one (what the
  // host stored then): the earlier hosts' output is told too.
  void TearDown() override {
    if (HasFailure()) std::cerr << earlierHosts.toStdString();
    E2eWorld::TearDown();
  }
  void keepEarlierHost() {
    if (!host.process) return;
    earlierHosts += QStringLiteral("---- earlier host stdout ----\n");
    for (const QByteArray& line : host->lines()) earlierHosts += QString::fromUtf8(line) + '\n';
    earlierHosts += QStringLiteral("---- earlier host stderr ----\n") + QString::fromUtf8(host->errorOutput());
  }

  test::KWallet kwallet;
  QString earlierHosts;
};

TEST_F(KWalletDesktop, TheHostMadeWithTheNewWalletIsTheSameDeviceAtEveryLogin) {
  ASSERT_EQ(kwallet.start(), "");
  startHost({}, false);
  // No wallet yet: KWallet's window for a new one; closed, it comes back
  // with the host's button ("Create Keyring…").
  ASSERT_TRUE(keyStoreIs("no-keyring", true));
  ASSERT_EQ(test::answerNewWallet({}), "");
  ASSERT_TRUE(keyStoreIs("no-keyring", false));
  EXPECT_FALSE(host->latest("started"));
  host->send({{"cmd", "unlock"}});
  ASSERT_EQ(test::answerNewWallet("test"), "");
  ASSERT_TRUE(waitStarted(host)) << test::walletWindowsAccount("host-not-started-new-wallet").toStdString();
  const QString hostID = host.id;
  startViewer(noBus());
  ASSERT_TRUE(signedIn(host, 30000) && signedIn(viewer));
  ASSERT_EQ(pair(), hostID);
  const QString viewerID = viewer.id;
  ASSERT_TRUE(host->waitLatest("viewers",
                               [](const QJsonObject& o) { return !o.value("viewers").toArray().isEmpty(); }));
  ASSERT_TRUE(host->quit());

  // A login that opens the wallet: no window, nothing locked.
  ASSERT_NO_FATAL_FAILURE(login(true));
  startHost();
  ASSERT_NO_FATAL_FAILURE(expectSameHost(hostID, viewerID));
  EXPECT_TRUE(keyStoreIs("ready", false));
  EXPECT_TRUE(test::shownWalletWindow().isEmpty());
  ASSERT_TRUE(host->quit());

  // A login that leaves it closed: the host waits for its password window.
  ASSERT_NO_FATAL_FAILURE(login(false));
  startHost({}, false);
  ASSERT_TRUE(keyStoreIs("locked", true));
  EXPECT_FALSE(host->latest("started"));
  ASSERT_EQ(test::answerWalletPassword("test"), "");
  ASSERT_TRUE(waitStarted(host)) << test::walletWindowsAccount("host-not-started-password").toStdString();
  ASSERT_NO_FATAL_FAILURE(expectSameHost(hostID, viewerID));
  ASSERT_TRUE(signedIn(host, 30000));
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));
}

}  // namespace
}  // namespace qm::e2e
