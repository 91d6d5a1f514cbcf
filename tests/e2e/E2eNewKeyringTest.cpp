// A new account's desktop: the Secret Service runs, but has no keyring yet
// (it is made by the first program that stores a secret, through the
// service's prompt for a new password). The host on it, the viewer (without
// a session bus) on its private files.
#include "E2eWorld.h"
#include "support/KeyringPrompt.h"
#include "support/Wait.h"

namespace qm::e2e {
namespace {

class NewKeyring : public E2eWorld {};

// The first start uses no identity before the keyring holds it: left
// waiting for the keyring and quit, it leaves nothing behind that the next
// start would have to replace; the start that makes the keyring is the
// device every later start is.
TEST_F(NewKeyring, NoIdentityIsUsedBeforeTheKeyringIsMadeAndThenItStaysTheSame) {
  startHost({}, false);
  ASSERT_TRUE(keyStoreIs("no-keyring", true));
  ASSERT_FALSE(test::keyringPromptWindow().isEmpty());
  EXPECT_FALSE(host->latest("started"));
  EXPECT_FALSE(host->latest("signaling"));
  ASSERT_TRUE(host->quit());
  EXPECT_FALSE(host->latest("started"));
  // The prompt goes with the program.
  EXPECT_TRUE(test::waitUntil([] { return test::shownKeyringPrompt().isEmpty(); }));

  startHost({}, false);
  ASSERT_TRUE(keyStoreIs("no-keyring", true));
  ASSERT_TRUE(test::answerNewKeyringPrompt("test"));
  ASSERT_TRUE(waitStarted(host));
  EXPECT_TRUE(keyStoreIs("ready", false));
  const QString hostID = host.id;
  startViewer(noBus());
  ASSERT_TRUE(signedIn(host, 30000) && signedIn(viewer));
  ASSERT_EQ(pair(), hostID);
  const QString viewerID = viewer.id;
  ASSERT_TRUE(host->waitLatest("viewers",
                               [](const QJsonObject& o) { return !o.value("viewers").toArray().isEmpty(); }));
  ASSERT_TRUE(host->quit());

  startHost();
  EXPECT_EQ(host.id, hostID);
  const auto viewers = host->latest("viewers");
  ASSERT_TRUE(viewers);
  ASSERT_EQ(viewers->value("viewers").toArray().size(), 1);
  EXPECT_EQ(viewers->value("viewers").toArray().at(0).toObject().value("id").toString(), viewerID);
  EXPECT_TRUE(test::shownKeyringPrompt().isEmpty());
  ASSERT_TRUE(signedIn(host, 30000));
  EXPECT_TRUE(hostIs(viewer, hostID, "online"));
}

}  // namespace
}  // namespace qm::e2e
