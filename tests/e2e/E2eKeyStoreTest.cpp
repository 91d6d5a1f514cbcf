// The two devices on different key stores: the host on the desktop's Secret
// Service, the viewer (without a session bus) on its private files. The
// pairing lives in each store and survives a restart of both.
#include "E2eWorld.h"

#include <QDir>

namespace qm::e2e {
namespace {

using KeyStores = E2eWorld;

QStringList items(const QString& dataHome) {
  return QDir(dataHome + "/org.quillomere.Quillomere/secrets").entryList(QDir::Files, QDir::Name);
}

TEST_F(KeyStores, PairingPersistsInTheSecretServiceAndInFiles) {
  QProcessEnvironment noBus;
  noBus.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root.filePath("no-bus"));
  startHost();
  startViewer(noBus);
  ASSERT_TRUE(signedIn(host, 30000) && signedIn(viewer));
  const QString hostID = pair();
  ASSERT_EQ(hostID, host.id);
  ASSERT_TRUE(host->waitLatest("viewers",
                               [](const QJsonObject& o) { return !o.value("viewers").toArray().isEmpty(); }));

  // The host keeps only the record of its choice in files; the viewer keeps
  // everything there.
  EXPECT_EQ(items(dir("host", "data")), QStringList{"keystore.backend"});
  EXPECT_EQ(items(dir("viewer", "data")),
            (QStringList{"identity.v2.viewer", "keystore.backend", "paired.v2.hosts"}));

  const QString viewerID = viewer.id;
  ASSERT_TRUE(viewer->quit());
  ASSERT_TRUE(host->quit());
  startHost();
  startViewer(noBus);
  EXPECT_EQ(host.id, hostID);
  EXPECT_EQ(viewer.id, viewerID);
  const auto viewers = host->waitEvent("viewers");
  ASSERT_TRUE(viewers);
  ASSERT_EQ(viewers->value("viewers").toArray().size(), 1);
  EXPECT_EQ(viewers->value("viewers").toArray().at(0).toObject().value("id").toString(), viewerID);
  ASSERT_TRUE(signedIn(host, 30000) && signedIn(viewer));
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));
}

}  // namespace
}  // namespace qm::e2e
