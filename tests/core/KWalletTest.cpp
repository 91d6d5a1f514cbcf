// The key store against KDE's wallet daemon answering as the Secret Service
// (started by each case on its private session bus, its windows on the
// test's X display), in the states a KDE desktop leaves it in: no wallet
// yet, a wallet closed, a wallet the login opened, and a wallet opened by
// another program while the program waits.
#include "core/DeviceIdentity.h"
#include "core/KeyVault.h"
#include "platform/secret/SecretServiceStore.h"
#include "support/KWallet.h"
#include "support/TakeIdentity.h"

#include <gtest/gtest.h>

#include <future>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;
using test::answerWalletPassword;
using test::shownWalletWindow;
using test::waitUntil;
const QString kService = "org.example.App";
const QString kHost = "identity.v2.host";
const QString kList = "paired.v2.viewers";
const QString kPassword = "test";
// A daemon starting up on a loaded machine may take longer than the short
// limit the application uses.
constexpr std::chrono::milliseconds kPatient{15000};

class KWalletTest : public ::testing::Test {
 protected:
  // A wallet made by an earlier login and holding the host's identity and
  // `list`; the daemon started again (the next login) and the wallet left
  // closed, or opened by the login.
  void startWithWallet(bool openedByLogin, const QByteArray& list = "[]") {
    ASSERT_EQ(kwallet.start(), "");
    ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
    // A wallet the login made is offered as a keyring from the next start on.
    kwallet.stop();
    ASSERT_EQ(kwallet.start(), "");
    ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
    {
      SecretServiceStore store(kService, kPatient);
      ASSERT_EQ(store.unlock(), UnlockOutcome::Unlocked);
      storedID = test::takeIdentity(Role::Host, store).deviceID();
      ASSERT_EQ(store.write(list, kList), 0);
      ASSERT_EQ(store.read(kHost).data().size(), 32);
    }
    kwallet.stop();
    ASSERT_EQ(kwallet.start(), "");
    if (openedByLogin) {
      ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
    }
    ASSERT_TRUE(shownWalletWindow().isEmpty());
  }

  test::KWallet kwallet;
  QString storedID;
};

// A closed wallet: absent or present, nothing reads as none and nothing is
// written, until its password is given in its own window.
TEST_F(KWalletTest, AClosedWalletAnswersLockedUntilItsPasswordIsGiven) {
  ASSERT_NO_FATAL_FAILURE(startWithWallet(false));
  SecretServiceStore store(kService, kPatient);
  for (const QString& account : {kHost, QStringLiteral("identity.v2.viewer")}) {
    SCOPED_TRACE(account.toStdString());
    EXPECT_EQ(store.read(account).error().status, keystore::kInteractionNotAllowed);
  }
  EXPECT_EQ(store.write("replaced", kHost), keystore::kInteractionNotAllowed);
  EXPECT_TRUE(shownWalletWindow().isEmpty());

  auto dismissed = std::async(std::launch::async, [&] { return store.unlock(); });
  ASSERT_TRUE(answerWalletPassword({}));
  EXPECT_EQ(dismissed.get(), UnlockOutcome::Dismissed);
  EXPECT_EQ(store.read(kHost).error().status, keystore::kInteractionNotAllowed);

  auto unlocked = std::async(std::launch::async, [&] { return store.unlock(); });
  ASSERT_TRUE(answerWalletPassword(kPassword));
  EXPECT_EQ(unlocked.get(), UnlockOutcome::Unlocked);
  EXPECT_EQ(test::takeIdentity(Role::Host, store).deviceID(), storedID);
  EXPECT_EQ(store.read(kList).data(), "[]");
}

}  // namespace
}  // namespace qm
