// The key store against KDE's wallet daemon answering as the Secret Service
// (started by each case on its private session bus, its windows on the
// test's X display), in the states a KDE desktop leaves it in: no wallet
// yet, a wallet closed, a wallet the login opened, and a wallet opened by
// another program while the program waits.

// GLib's headers use "signals" as a field name, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "core/DeviceIdentity.h"
#include "core/KeyVault.h"
#include "core/RoleKeys.h"
#include "platform/secret/KeychainStore.h"
#include "platform/secret/SecretServiceStore.h"
#include "support/KWallet.h"
#include "support/QtPrinters.h"
#include "support/TakeIdentity.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace qm {
namespace {

using Role = DeviceIdentity::Role;
using test::answerNewWallet;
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
constexpr int kLong = 60000;

QByteArray lookUpWithSecretTool(const QString& account) {
  QProcess p;
  p.start("secret-tool", {"lookup", "service", kService, "account", account});
  if (!p.waitForFinished(10000)) return "<timeout>";
  return p.readAllStandardOutput();
}

// The role's identity as the services take it from a vault, once it is there.
std::optional<QString> identityFrom(KeyVault& vault) {
  RoleKeys keys(Role::Host, vault.items(), &vault);
  keys.start({}, {});
  if (!waitUntil([&] { return keys.identity().has_value(); }, kLong)) return std::nullopt;
  return keys.identity()->deviceID();
}

// The store's unlock on a thread of its own while the test answers the
// daemon's windows. It waits for the user as long as they take; a case that
// leaves early, or whose answer the daemon never takes, cancels it, so that
// the case fails with an account of the windows instead of waiting forever.
class PendingUnlock {
 public:
  explicit PendingUnlock(SecretServiceStore& store)
      : store_(store), outcome_(std::async(std::launch::async, [&store] { return store.unlock(); })) {}
  ~PendingUnlock() {
    if (!outcome_.valid()) return;
    if (!done()) store_.cancelUnlock();
    outcome_.wait();
  }
  PendingUnlock(const PendingUnlock&) = delete;
  PendingUnlock& operator=(const PendingUnlock&) = delete;

  bool done() const { return outcome_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // How it ended, once it did within `ms` of the windows' answer; else it
  // is cancelled and the case fails with the windows' account.
  std::optional<UnlockOutcome> outcome(int ms = kLong) {
    if (!waitUntil([&] { return done(); }, ms)) {
      ADD_FAILURE() << "the unlock did not return within " << ms << " ms of the answer; "
                    << test::walletWindowsAccount("unlock-pending").toStdString();
      store_.cancelUnlock();
    }
    return outcome_.get();
  }

 private:
  SecretServiceStore& store_;
  std::future<UnlockOutcome> outcome_;
};

// Every state a vault passed through, as the windows would have shown it.
struct StatesSeen {
  explicit StatesSeen(KeyVault& vault) {
    QObject::connect(&vault, &KeyStoreStatus::changed, &vault, [this, &vault] {
      states.insert(vault.state());
      prompted = prompted || vault.prompting();
    });
  }
  std::set<KeyStoreState> states;
  bool prompted = false;
};

class KWalletTest : public ::testing::Test {
 protected:
  // A new account: the daemon runs, no wallet yet.
  void startWithoutWallet() { ASSERT_EQ(startDaemon(), ""); }

  // A wallet made by an earlier login and holding the host's identity and
  // `list`; the daemon started again (the next login) and the wallet left
  // closed, or opened by the login.
  void startWithWallet(bool openedByLogin, const QByteArray& list = "[]") {
    ASSERT_EQ(startDaemon(), "");
    ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
    // A wallet the login made is offered as a keyring from the next start on.
    kwallet.stop();
    ASSERT_EQ(startDaemon(), "");
    ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
    {
      SecretServiceStore store(kService, kPatient);
      // The daemon just started again: its first answer can fail (once in
      // 125 runs under load), which the key vault would try again, as here.
      ASSERT_TRUE(waitUntil([&] { return store.unlock() == UnlockOutcome::Unlocked; }, int(kPatient.count())));
      // KWallet's Secret Service forgets a client's session now and then
      // (once in 36 runs under load, right after it started: "Can't find
      // session"); a write then fails as not available, and the next one
      // opens a new session, as the key vault's retry does. The identity
      // taken meanwhile is a temporary one: the stored one is read back.
      ASSERT_TRUE(waitUntil(
          [&] {
            test::takeIdentity(Role::Host, store);
            const SecretRead stored = store.read(kHost);
            if (stored.data().size() != 32) return false;
            storedID = DeviceIdentity::fromPrivateKey(stored.data())->deviceID();
            return true;
          },
          int(kPatient.count())));
      ASSERT_TRUE(waitUntil([&] { return store.write(list, kList) == 0; }, int(kPatient.count())));
    }
    kwallet.stop();
    ASSERT_EQ(startDaemon(), "");
    if (openedByLogin) {
      ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
    }
    ASSERT_TRUE(shownWalletWindow().isEmpty());
  }

  // The store the application uses, over this daemon, keeping its files in `dir`.
  static KeychainStoreOptions keychainIn(const QTemporaryDir& dir) {
    KeychainStoreOptions options;
    options.service = kService;
    options.directory = dir.path() + "/secrets";
    options.timeout = kPatient;
    options.secretServiceRunning = [] { return SecretServiceStore::isRunning(kPatient); };
    return options;
  }

  // A login starts the program anew; this process outlives the daemons it
  // stops, and libsecret's shared connection may still name the one that
  // went (its first call then fails, which the program would try again).
  QString startDaemon() {
    secret_service_disconnect();
    return kwallet.start();
  }

  test::KWallet kwallet;
  QString storedID;
};

// Nothing reads as absent where nothing could be kept yet, and nobody is
// asked; making the wallet is its own window's to do, and it is the wallet
// KDE's programs use, whether made or not.
TEST_F(KWalletTest, WithNoWalletYetOnlyUnlockMakesOneAndItIsTheDesktopsWallet) {
  ASSERT_NO_FATAL_FAILURE(startWithoutWallet());
  SecretServiceStore store(kService, kPatient);
  // The daemon just started: its first answer can fail as not available
  // (seen under load), which the key vault tries again; any other answer
  // counts at once.
  qint32 first = keystore::kNotAvailable;
  waitUntil([&] { return (first = store.read(kHost).error().status) != keystore::kNotAvailable; },
            int(kPatient.count()));
  EXPECT_EQ(first, keystore::kNoKeyring);
  EXPECT_EQ(store.write("key", kHost), keystore::kNoKeyring);
  EXPECT_TRUE(shownWalletWindow().isEmpty());

  {
    PendingUnlock dismissed(store);
    ASSERT_EQ(answerNewWallet({}), "");
    EXPECT_EQ(dismissed.outcome(), UnlockOutcome::Dismissed);
  }
  EXPECT_TRUE(kwallet.wallets().isEmpty());
  EXPECT_EQ(kwallet.defaultWallet(), test::KWallet::kWallet);
  EXPECT_EQ(store.read(kHost).error().status, keystore::kNoKeyring);

  {
    PendingUnlock made(store);
    ASSERT_EQ(answerNewWallet(kPassword), "");
    EXPECT_EQ(made.outcome(), UnlockOutcome::Unlocked);
  }
  EXPECT_EQ(kwallet.wallets(), QStringList{test::KWallet::kWallet});
  EXPECT_EQ(kwallet.defaultWallet(), test::KWallet::kWallet);
  EXPECT_TRUE(store.read(kHost).isNone());
  // KWallet's Secret Service forgets a client's session now and then (once
  // in 40 runs, right after the wallet was made: "Can't find session"); the
  // write then fails as not available and the next one opens a new session,
  // which is what the key vault's retry relies on.
  EXPECT_TRUE(waitUntil([&] { return store.write("key", kHost) == 0; }, int(kPatient.count())));
  // Another client may search KWallet's Secret Service a moment before it
  // lists the new item there (secret-tool found nothing once in 16 runs
  // under load, and the item a moment later): wait for it to be listed.
  EXPECT_TRUE(waitUntil([] { return lookUpWithSecretTool(kHost) == "key"; }, int(kPatient.count())))
      << "another program never found the item in the desktop's wallet";
}

// The first start on a new account waits for the wallet, stores its
// identity in it, and is the same device at every later login, when the
// login opens the wallet: then no window is shown and the keys are never
// said to be locked.
TEST_F(KWalletTest, TheDeviceMadeWithTheWalletIsTheSameAtTheNextLogin) {
  ASSERT_NO_FATAL_FAILURE(startWithoutWallet());
  QTemporaryDir tmp;
  const KeychainStoreOptions options = keychainIn(tmp);
  QString madeID;
  {
    KeyVault vault(std::make_unique<KeychainStore>(options), {kHost, kList});
    ASSERT_TRUE(
        waitUntil([&] { return vault.state() == KeyStoreState::NoKeyring && vault.prompting(); }, kLong));
    ASSERT_EQ(answerNewWallet(kPassword), "");
    const std::optional<QString> id = identityFrom(vault);
    ASSERT_TRUE(id) << test::walletWindowsAccount("no-identity").toStdString();
    madeID = *id;
    EXPECT_TRUE(vault.isStored(kHost));
  }

  kwallet.stop();
  ASSERT_EQ(startDaemon(), "");
  ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
  KeyVault vault(std::make_unique<KeychainStore>(options), {kHost, kList});
  const StatesSeen seen(vault);
  EXPECT_EQ(identityFrom(vault), madeID);
  EXPECT_EQ(vault.state(), KeyStoreState::Ready);
  EXPECT_FALSE(seen.states.count(KeyStoreState::Locked) > 0);
  EXPECT_FALSE(seen.prompted);
  EXPECT_TRUE(shownWalletWindow().isEmpty());
}

// The wallet the login opened is open to the program too: read and written
// at once, without any window.
TEST_F(KWalletTest, AWalletTheLoginOpenedIsReadAndWrittenWithoutAnyWindow) {
  ASSERT_NO_FATAL_FAILURE(startWithWallet(true, R"([{"id":"v"}])"));
  SecretServiceStore store(kService, kPatient);
  const SecretRead read = store.read(kHost);
  ASSERT_TRUE(read.hasBytes()) << read.error().status;
  EXPECT_EQ(DeviceIdentity::fromPrivateKey(read.data())->deviceID(), storedID);
  EXPECT_EQ(store.read(kList).data(), R"([{"id":"v"}])");
  EXPECT_EQ(store.write("[]", kList), 0);
  EXPECT_EQ(store.read(kList).data(), "[]");
  EXPECT_TRUE(shownWalletWindow().isEmpty());
}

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

  {
    PendingUnlock dismissed(store);
    ASSERT_EQ(answerWalletPassword({}), "");
    EXPECT_EQ(dismissed.outcome(), UnlockOutcome::Dismissed);
  }
  EXPECT_EQ(store.read(kHost).error().status, keystore::kInteractionNotAllowed);

  {
    PendingUnlock unlocked(store);
    ASSERT_EQ(answerWalletPassword(kPassword), "");
    EXPECT_EQ(unlocked.outcome(), UnlockOutcome::Unlocked);
  }
  EXPECT_EQ(test::takeIdentity(Role::Host, store).deviceID(), storedID);
  EXPECT_EQ(store.read(kList).data(), "[]");
}

// The wallet opened by another program while the program waits for it
// (its own window queued behind the other program's, or closed by the
// user): the program notices, without a window of its own, and is the
// same device with the same paired list.
struct OpenedElsewhere {
  const char* name;
  bool ownWindowFirst;  // the program's own window came first, and the user closed it
};
void PrintTo(const OpenedElsewhere& c, std::ostream* os) { *os << c.name; }

class KWalletOpenedElsewhereTest : public KWalletTest, public ::testing::WithParamInterface<OpenedElsewhere> {};

TEST_P(KWalletOpenedElsewhereTest, IsNoticedAndTheDeviceIsTheSame) {
  ASSERT_NO_FATAL_FAILURE(startWithWallet(false, R"([{"id":"v"}])"));
  std::optional<QDBusPendingCall> other;
  if (!GetParam().ownWindowFirst) {
    other = kwallet.openAsAnotherProgram();
    ASSERT_FALSE(test::walletWindow().isEmpty());
  }
  {
    KeyVault vault(std::make_unique<SecretServiceStore>(kService, kPatient), {kHost, kList});
    ASSERT_TRUE(waitUntil([&] { return vault.state() == KeyStoreState::Locked && vault.prompting(); }, kLong));
    if (GetParam().ownWindowFirst) {
      ASSERT_EQ(answerWalletPassword({}), "");
      ASSERT_TRUE(waitUntil([&] { return !vault.prompting(); }, kLong))
          << test::walletWindowsAccount("still-prompting").toStdString();
      EXPECT_EQ(vault.state(), KeyStoreState::Locked);
      other = kwallet.openAsAnotherProgram();
    }
    ASSERT_EQ(answerWalletPassword(kPassword), "");
    ASSERT_TRUE(waitUntil([&] { return vault.state() == KeyStoreState::Ready; }, kLong))
        << test::walletWindowsAccount("not-ready").toStdString();
    EXPECT_EQ(identityFrom(vault), storedID);
    EXPECT_EQ(vault.items().read(kList).data(), R"([{"id":"v"}])");
    EXPECT_FALSE(vault.prompting());
  }
  ASSERT_TRUE(waitUntil([&] { return other->isFinished(); }, kLong));
  EXPECT_TRUE(shownWalletWindow().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ways, KWalletOpenedElsewhereTest,
                         ::testing::Values(OpenedElsewhere{"BehindAnotherProgramsWindow", false},
                                           OpenedElsewhere{"AfterItsOwnWindowWasClosed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wallet the login made after the daemon started is not offered as a
// keyring until the daemon starts again. The program waits for it as for
// none, and never makes a second wallet, which KWallet would make under
// another name and then give to every KDE program as theirs.
TEST_F(KWalletTest, AWalletTheDaemonDoesNotOfferYetIsNeverMadeASecondTime) {
  ASSERT_EQ(startDaemon(), "");
  ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
  SecretServiceStore store(kService, kPatient);
  EXPECT_EQ(store.read(kHost).error().status, keystore::kKeyringAtNextLogin);
  EXPECT_EQ(store.write("key", kHost), keystore::kKeyringAtNextLogin);

  PendingUnlock asked(store);
  ASSERT_TRUE(waitUntil([&] { return asked.done() || !shownWalletWindow().isEmpty(); }, kLong));
  EXPECT_TRUE(shownWalletWindow().isEmpty());
  if (!shownWalletWindow().isEmpty()) answerNewWallet({});
  EXPECT_EQ(asked.outcome(), UnlockOutcome::Failed);
  EXPECT_EQ(kwallet.wallets(), QStringList{test::KWallet::kWallet});
  EXPECT_EQ(kwallet.defaultWallet(), test::KWallet::kWallet);
}

// Found as the keys are read, not only once someone asks for a keyring:
// the state says the wallet comes with the next login, no window is shown
// meanwhile, and at the next login the device is made in that wallet, the
// one KDE's programs use.
TEST_F(KWalletTest, AWalletTheDaemonDoesNotOfferYetIsWaitedForUntilTheNextLogin) {
  ASSERT_EQ(startDaemon(), "");
  ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
  QTemporaryDir tmp;
  const KeychainStoreOptions options = keychainIn(tmp);
  {
    KeyVault vault(std::make_unique<KeychainStore>(options), {kHost, kList});
    const StatesSeen seen(vault);
    ASSERT_TRUE(waitUntil([&] { return vault.state() == KeyStoreState::KeyringAtNextLogin; }, kLong));
    EXPECT_EQ(vault.place(), KeyPlace::Keyring);
    EXPECT_FALSE(seen.prompted);
    EXPECT_FALSE(seen.states.count(KeyStoreState::NoKeyring) > 0);
    EXPECT_TRUE(shownWalletWindow().isEmpty());
  }

  kwallet.stop();
  ASSERT_EQ(startDaemon(), "");
  ASSERT_EQ(kwallet.openAsLogin(kPassword), "");
  KeyVault vault(std::make_unique<KeychainStore>(options), {kHost, kList});
  const StatesSeen seen(vault);
  const std::optional<QString> id = identityFrom(vault);
  ASSERT_TRUE(id);
  EXPECT_TRUE(vault.isStored(kHost));
  EXPECT_FALSE(seen.prompted);
  EXPECT_TRUE(shownWalletWindow().isEmpty());
  EXPECT_EQ(kwallet.wallets(), QStringList{test::KWallet::kWallet});
  const SecretRead stored = SecretServiceStore(kService, kPatient).read(kHost);
  const std::optional<DeviceIdentity> kept = DeviceIdentity::fromPrivateKey(stored.data());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->deviceID(), *id);
}

}  // namespace
}  // namespace qm
