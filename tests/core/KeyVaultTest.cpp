// The key vault over a scripted store: what the main thread gets at once,
// what the worker does with a locked, failing or silent store, and that
// nothing stored is lost or overwritten on the way.
#include "core/KeyVault.h"

#include "core/Log.h"
#include "support/QtPrinters.h"
#include "support/ScriptedKeyStore.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using test::ScriptedKeyStore;
using test::waitUntil;

const QString kHost = "identity.v2.host";
const QString kList = "paired.v2.viewers";

KeyVault::Options quick() {
  KeyVault::Options o;
  o.attempts = 3;
  o.shortPause = 1ms;
  o.longPause = 1ms;
  o.lockedPoll = 5ms;
  return o;
}

class KeyVaultTest : public ::testing::Test {
 public:
  KeyVaultTest() {
    store->put(kHost, "host key");
    store->put(kList, "[]");
  }
  // A store of its own for the next case; a vault made on the last one
  // goes first.
  void renew() {
    vault.reset();
    owned = std::make_unique<ScriptedKeyStore>();
    store = owned.get();
  }
  KeyVault& make() {
    vault = std::make_unique<KeyVault>(store->lend(), QStringList{kHost, kList}, quick());
    QObject::connect(vault.get(), &KeyStoreStatus::changed, [this] { ++changes; });
    return *vault;
  }
  bool reaches(KeyStoreState state) {
    return waitUntil([&] { return vault->state() == state; });
  }
  SecretRead read(const QString& account) { return vault->items().read(account); }
  // A store of its own for a case that prompts: a vault that goes cancels its
  // store's prompts for good.
  ScriptedKeyStore& freshStore() {
    owned = std::make_unique<ScriptedKeyStore>();
    store = owned.get();
    return *store;
  }

  std::unique_ptr<ScriptedKeyStore> owned = std::make_unique<ScriptedKeyStore>();
  ScriptedKeyStore* store = owned.get();
  std::unique_ptr<KeyVault> vault;  // after the store: gone first
  int changes = 0;
};

TEST_F(KeyVaultTest, ReadsAnswerFromMemoryAndWritesReachTheStoreInOrder) {
  make();
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  EXPECT_EQ(read(kHost).data(), "host key");
  EXPECT_EQ(vault->place(), KeyPlace::Keyring);
  const int reads = store->reads();
  EXPECT_EQ(read(kHost).data(), "host key");
  EXPECT_EQ(store->reads(), reads);  // from memory

  vault->items().write("first", kList);
  vault->items().write("second", kList);
  EXPECT_EQ(read(kList).data(), "second");  // at once, before the store has it
  ASSERT_TRUE(waitUntil([&] { return store->writes() == 2; }));
  EXPECT_EQ(store->item(kList), "second");
}

// However the keyring comes to be unlocked, what it held is read then: the
// program's keys are never taken for absent meanwhile.
TEST_F(KeyVaultTest, ALockedStoreIsAskedOnceToUnlockAndReadWhenItIs) {
  struct Case {
    const char* name;
    std::function<void(KeyVaultTest&)> unlock;
    int prompts;
  };
  const std::vector<Case> cases = {
      {"in its own prompt", [](KeyVaultTest& t) { t.store->answerUnlock(UnlockOutcome::Unlocked); }, 1},
      {"elsewhere, after its prompt was dismissed",
       [](KeyVaultTest& t) {
         t.store->answerUnlock(UnlockOutcome::Dismissed);
         ASSERT_TRUE(waitUntil([&] { return !t.vault->prompting(); }));
         // Looked at again now and then, never asked again by itself.
         const int reads = t.store->reads();
         ASSERT_TRUE(waitUntil([&] { return t.store->reads() > reads + 2; }));
         EXPECT_EQ(t.store->prompts(), 1);
         EXPECT_EQ(t.vault->state(), KeyStoreState::Locked);
         t.store->setLocked(false);
       },
       1},
      {"when asked again after the first prompt was dismissed",
       [](KeyVaultTest& t) {
         t.store->answerUnlock(UnlockOutcome::Dismissed);
         ASSERT_TRUE(waitUntil([&] { return !t.vault->prompting(); }));
         t.vault->unlock();
         ASSERT_TRUE(waitUntil([&] { return t.store->prompts() == 2 && t.vault->prompting(); }));
         t.store->answerUnlock(UnlockOutcome::Unlocked);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    store->put(kHost, "host key");
    store->setLocked(true);
    make();
    // The vault says it prompts just before the store's prompt begins.
    ASSERT_TRUE(waitUntil(
        [&] { return vault->state() == KeyStoreState::Locked && vault->prompting() && store->prompting(); }));
    EXPECT_EQ(store->prompts(), 1);
    const SecretRead whileLocked = read(kHost);
    ASSERT_TRUE(whileLocked.isFailure());
    EXPECT_EQ(whileLocked.error().status, keystore::kInteractionNotAllowed);
    // Nothing was written over the locked item.
    EXPECT_EQ(store->writes(), 0);

    c.unlock(*this);
    ASSERT_TRUE(reaches(KeyStoreState::Ready));
    EXPECT_FALSE(vault->prompting());
    EXPECT_EQ(read(kHost).data(), "host key");
    EXPECT_TRUE(read(kList).isNone());
    EXPECT_EQ(store->prompts(), c.prompts);
    vault.reset();
  }
}

TEST_F(KeyVaultTest, AFailingStoreIsRetriedThenGivenUpWithoutAnyWrite) {
  store->setFailing(-5);
  log::TestSink logs;
  make();
  ASSERT_TRUE(reaches(KeyStoreState::Failed));
  EXPECT_EQ(store->reads(), quick().attempts);
  EXPECT_EQ(store->writes(), 0);
  EXPECT_EQ(store->prompts(), 0);
  EXPECT_EQ(logs.count(log::Category::Rtc, "key store: gave up reading the keys (status -5)"), 1);
  const SecretRead r = read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, -5);

  // A store that comes back later serves the items asked for, while the run
  // stays failed (a temporary identity stays what it is).
  store->setFailing(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return read(kList).hasBytes(); }));
  EXPECT_EQ(read(kList).data(), "[]");
  EXPECT_EQ(vault->state(), KeyStoreState::Failed);
}

// A store that does not answer (a keyring daemon still starting at login)
// may still hold the keys: it is never given up, nothing prompts, and the
// keys it holds are read once it answers, however late.
TEST_F(KeyVaultTest, AStoreThatDoesNotAnswerIsLookedAtUntilItDoesWithoutAPrompt) {
  store->setFailing(keystore::kNotAvailable);
  log::TestSink logs;
  make();
  const int attempts = quick().attempts;
  ASSERT_TRUE(waitUntil([&] { return store->reads() > attempts + 3; }));  // well past the give-up
  EXPECT_EQ(vault->state(), KeyStoreState::Loading);
  EXPECT_EQ(store->prompts(), 0);
  EXPECT_FALSE(vault->prompting());
  const SecretRead r = read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kNotAvailable);
  EXPECT_EQ(store->writes(), 0);

  store->setFailing(std::nullopt);
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  EXPECT_EQ(read(kHost).data(), "host key");
  EXPECT_EQ(read(kList).data(), "[]");
  EXPECT_EQ(store->prompts(), 0);
  EXPECT_EQ(logs.lines(log::Category::Rtc),
            (std::vector<QString>{"key store: the key store does not answer yet; looking again every 0.005 s",
                                  "key store: the key store answers"}));
}

TEST_F(KeyVaultTest, TheMainThreadNeverWaitsForAStoreThatDoesNotAnswer) {
  store->hold(true);
  make();
  ASSERT_TRUE(waitUntil([&] { return store->waitingInCall(); }));
  // The worker is stuck inside the store: everything here answers at once.
  EXPECT_EQ(vault->state(), KeyStoreState::Loading);
  const SecretRead r = read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kNotAvailable);
  EXPECT_EQ(vault->items().write("new list", kList), 0);
  EXPECT_EQ(read(kList).data(), "new list");
  vault->unlock();
  EXPECT_TRUE(store->waitingInCall());

  store->hold(false);
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  EXPECT_EQ(read(kHost).data(), "host key");
  // The stored list read late does not replace what was written since.
  ASSERT_TRUE(waitUntil([&] { return store->item(kList) == "new list"; }));
  EXPECT_EQ(read(kList).data(), "new list");
}

TEST_F(KeyVaultTest, AWriteThatFindsTheStoreLockedWaitsForTheUnlock) {
  make();
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  store->setLocked(true);
  vault->items().write("paired later", kList);
  ASSERT_TRUE(waitUntil([&] { return vault->state() == KeyStoreState::Locked && vault->prompting(); }));
  store->answerUnlock(UnlockOutcome::Dismissed);
  ASSERT_TRUE(waitUntil([&] { return !vault->prompting(); }));
  EXPECT_EQ(store->item(kList), "[]");
  EXPECT_EQ(read(kList).data(), "paired later");

  store->setLocked(false);
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  ASSERT_TRUE(waitUntil([&] { return store->item(kList) == "paired later"; }));
}

// A write is never dropped because the store could not take it at once: it
// is tried again until the store does, and only then counts as stored.
TEST_F(KeyVaultTest, AWriteTheStoreDidNotTakeIsTriedAgainUntilItDoes) {
  make();
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  EXPECT_TRUE(vault->isStored(kList));
  store->failWrites(keystore::kNotAvailable);  // no answer in time
  const int before = store->writes();
  vault->items().write("paired later", kList);
  EXPECT_FALSE(vault->isStored(kList));
  ASSERT_TRUE(waitUntil([&] { return store->writes() > before + 1; }));
  EXPECT_EQ(store->item(kList), "[]");
  EXPECT_FALSE(vault->isStored(kList));
  EXPECT_EQ(read(kList).data(), "paired later");

  store->failWrites(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return vault->isStored(kList); }));
  EXPECT_EQ(store->item(kList), "paired later");
  EXPECT_EQ(vault->state(), KeyStoreState::Ready);
  EXPECT_EQ(store->prompts(), 0);
}

// A quiet write (a time brought up to date) that finds the keyring locked
// asks nobody and leaves the vault's state alone; a change held with it, or
// after it, is asked for as ever. Whatever was written last is stored once
// the keyring opens.
TEST_F(KeyVaultTest, AQuietWriteWaitsForALockedKeyringWithoutAsking) {
  struct Case {
    const char* name;
    std::vector<bool> quiet;  // the writes, in order: quiet or not
    int prompts;
    KeyStoreState held;  // the state while they are held
  };
  const Case cases[] = {
      {"a quiet write alone", {true}, 0, KeyStoreState::Ready},
      {"a quiet write over a held change", {false, true}, 1, KeyStoreState::Locked},
      {"a change after a quiet write", {true, false}, 1, KeyStoreState::Locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshStore().put(kList, "[]");
    make();
    ASSERT_TRUE(reaches(KeyStoreState::Ready));
    store->setLocked(true);
    QByteArray last;
    for (size_t i = 0; i < c.quiet.size(); ++i) {
      last = QByteArray("list ") + QByteArray::number(qulonglong(i));
      if (c.quiet[i]) {
        vault->items().writeQuietly(last, kList);
        continue;
      }
      vault->items().write(last, kList);
      ASSERT_TRUE(waitUntil([&] { return vault->prompting(); }));
      store->answerUnlock(UnlockOutcome::Dismissed);
      ASSERT_TRUE(waitUntil([&] { return !vault->prompting(); }));
    }
    const int writes = store->writes();
    ASSERT_TRUE(waitUntil([&] { return store->writes() > writes + 3; }));  // tried again and again
    EXPECT_EQ(store->prompts(), c.prompts);
    EXPECT_EQ(vault->state(), c.held);
    EXPECT_EQ(vault->heldStatus(kList), keystore::kInteractionNotAllowed);

    store->setLocked(false);
    ASSERT_TRUE(waitUntil([&] { return vault->isStored(kList); }));
    EXPECT_EQ(store->item(kList), last);
    EXPECT_EQ(store->prompts(), c.prompts);
    vault.reset();
  }
}

// While a write is held, the vault says what the store answered, for the
// windows to say why a change is not saved; nothing once it is stored.
TEST_F(KeyVaultTest, AHeldWriteSaysWhyTheStoreDidNotTakeIt) {
  struct Case {
    const char* name;
    std::function<void(ScriptedKeyStore&, bool)> spoil;  // true: spoil, false: mend
    qint32 status;
  };
  const Case cases[] = {
      {"locked", [](ScriptedKeyStore& s, bool on) { s.setLocked(on); }, keystore::kInteractionNotAllowed},
      {"full", [](ScriptedKeyStore& s, bool on) { s.failWrites(on ? std::optional(-28) : std::nullopt); },
       -28},
      {"no answer",
       [](ScriptedKeyStore& s, bool on) {
         s.failWrites(on ? std::optional(keystore::kNotAvailable) : std::nullopt);
       },
       keystore::kNotAvailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshStore().put(kList, "[]");
    make();
    ASSERT_TRUE(reaches(KeyStoreState::Ready));
    c.spoil(*store, true);
    vault->items().write("paired later", kList);
    EXPECT_EQ(vault->heldStatus(kList), 0);  // not answered yet
    ASSERT_TRUE(waitUntil([&] { return vault->heldStatus(kList) == c.status; }));
    EXPECT_EQ(vault->heldStatus(kHost), 0);
    if (c.status == keystore::kInteractionNotAllowed) {
      ASSERT_TRUE(waitUntil([&] { return vault->prompting(); }));
      store->answerUnlock(UnlockOutcome::Dismissed);
    }
    c.spoil(*store, false);
    ASSERT_TRUE(waitUntil([&] { return vault->isStored(kList); }));
    EXPECT_EQ(vault->heldStatus(kList), 0);
    vault.reset();
  }
}

// An item that keeps failing to read (a file with the wrong owner) does not
// keep what is written meanwhile from the store.
TEST_F(KeyVaultTest, HeldWritesAreStoredWhileAnotherItemKeepsFailingToRead) {
  store->failReadsOf(kList, -13);
  store->failWrites(keystore::kNotAvailable);
  make();
  ASSERT_TRUE(waitUntil([&] { return read(kHost).hasBytes(); }));
  vault->items().write("new key", kHost);
  ASSERT_TRUE(waitUntil([&] { return store->writes() > 0; }));
  store->failWrites(std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return vault->isStored(kHost); }));
  EXPECT_EQ(store->item(kHost), "new key");
  EXPECT_TRUE(read(kList).isFailure());
}

// An item that keeps failing to read (a file with the wrong owner) keeps
// none of the others unread, whichever comes first.
TEST_F(KeyVaultTest, AnItemThatKeepsFailingToReadKeepsNoOtherUnread) {
  const std::pair<QString, QString> cases[] = {{kHost, kList}, {kList, kHost}};
  for (const auto& [failing, other] : cases) {
    SCOPED_TRACE(failing.toStdString());
    renew();
    store->put(kHost, "host key");
    store->put(kList, "[]");
    store->failReadsOf(failing, -13);
    make();
    ASSERT_TRUE(reaches(KeyStoreState::Failed));
    ASSERT_TRUE(waitUntil([&] { return read(other).hasBytes(); }));
    EXPECT_EQ(read(other).data(), store->item(other));
    EXPECT_EQ(read(failing).error().status, -13);
    vault.reset();
  }
}

// However often held writes are tried, the log says once that they are held
// and why, and once that they are stored.
TEST_F(KeyVaultTest, HeldWritesAreLoggedOncePerSpell) {
  make();
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  log::TestSink logs;
  store->setLocked(true);
  vault->items().write("paired later", kList);
  vault->items().write("new key", kHost);
  ASSERT_TRUE(waitUntil([&] { return vault->prompting(); }));
  store->answerUnlock(UnlockOutcome::Dismissed);
  const int writes = store->writes();
  ASSERT_TRUE(waitUntil([&] { return store->writes() > writes + 3; }));  // looked at again and again
  store->setLocked(false);
  ASSERT_TRUE(waitUntil([&] { return vault->isStored(kList) && vault->isStored(kHost); }));
  std::vector<QString> said;
  for (const QString& line : logs.lines(log::Category::Rtc))
    if (line.contains("could not save") || line.contains("held")) said.push_back(line);
  EXPECT_EQ(said, (std::vector<QString>{
                      "key store: could not save 1 item: the keyring is locked; kept to be saved later",
                      "key store: the 2 held items are saved"}));
}

// A locked spell ends only when the store takes a read or a write: a call
// that fails another way between its locked answers (a flaky service, a
// write not answered in time) is no unlock, and the spell has one prompt.
TEST_F(KeyVaultTest, OnlyWhatTheStoreTakesEndsALockedSpellWhichPromptsOnce) {
  struct Case {
    const char* name;
    std::function<void(KeyVaultTest&)> lock;            // until the prompt is up
    std::function<void(ScriptedKeyStore&, bool)> fail;  // calls that fail otherwise, or not
    std::function<int(ScriptedKeyStore&)> tries;        // calls made of the store so far
  };
  const std::vector<Case> cases = {
      {"a held write not answered in time",
       [](KeyVaultTest& t) {
         t.make();
         ASSERT_TRUE(t.reaches(KeyStoreState::Ready));
         t.store->setLocked(true);
         t.vault->items().write("paired later", kList);
       },
       [](ScriptedKeyStore& s, bool on) {
         s.failWrites(on ? std::optional(keystore::kNotAvailable) : std::nullopt);
       },
       [](ScriptedKeyStore& s) { return s.writes(); }},
      {"reads not answered in time between locked answers",
       [](KeyVaultTest& t) {
         t.store->setLocked(true);
         t.make();
       },
       [](ScriptedKeyStore& s, bool on) {
         s.setFailing(on ? std::optional(keystore::kNotAvailable) : std::nullopt);
       },
       [](ScriptedKeyStore& s) { return s.reads(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    store->put(kHost, "host key");
    log::TestSink logs;
    c.lock(*this);
    ASSERT_TRUE(waitUntil([&] { return vault->state() == KeyStoreState::Locked && store->prompting(); }));
    store->answerUnlock(UnlockOutcome::Dismissed);
    ASSERT_TRUE(waitUntil([&] { return !vault->prompting(); }));

    // Fails otherwise for a while, then answers locked again: still the
    // same spell, with its one prompt.
    c.fail(*store, true);
    int tries = c.tries(*store);
    ASSERT_TRUE(waitUntil([&] { return c.tries(*store) > tries + 3; }));
    EXPECT_EQ(vault->state(), KeyStoreState::Locked);
    c.fail(*store, false);
    tries = c.tries(*store);
    ASSERT_TRUE(waitUntil([&] { return c.tries(*store) > tries + 3; }));
    EXPECT_EQ(vault->state(), KeyStoreState::Locked);
    EXPECT_EQ(store->prompts(), 1);
    EXPECT_FALSE(vault->prompting());
    EXPECT_EQ(logs.count(log::Category::Rtc, "key store: the keyring is unlocked"), 0);

    store->setLocked(false);
    ASSERT_TRUE(reaches(KeyStoreState::Ready));
    EXPECT_EQ(read(kHost).data(), "host key");
    EXPECT_EQ(logs.count(log::Category::Rtc, "key store: the keyring is locked"), 1);
    EXPECT_EQ(logs.count(log::Category::Rtc, "key store: the keyring is unlocked"), 1);
    EXPECT_EQ(store->prompts(), 1);
    vault.reset();
  }
}

// A new account's desktop has no keyring: nothing is read as absent (a key
// made then could not be kept), the keyring's own prompt to make one is
// shown, and what is written meanwhile is stored once it is made.
TEST_F(KeyVaultTest, WithNoKeyringYetTheVaultWaitsForOneToBeMadeAndThenStoresWhatWasHeld) {
  renew();
  store->setNoKeyring(true);
  make();
  ASSERT_TRUE(waitUntil([&] { return vault->state() == KeyStoreState::NoKeyring && vault->prompting(); }));
  const SecretRead r = read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kNoKeyring);
  vault->items().write("made later", kList);
  EXPECT_FALSE(vault->isStored(kList));

  // Dismissed, it waits; asked again, the keyring is made.
  store->answerUnlock(UnlockOutcome::Dismissed);
  ASSERT_TRUE(waitUntil([&] { return !vault->prompting(); }));
  EXPECT_EQ(vault->state(), KeyStoreState::NoKeyring);
  vault->unlock();
  ASSERT_TRUE(waitUntil([&] { return store->prompts() == 2 && vault->prompting(); }));
  store->answerUnlock(UnlockOutcome::Unlocked);
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  ASSERT_TRUE(waitUntil([&] { return vault->isStored(kList); }));
  EXPECT_EQ(store->item(kList), "made later");
  EXPECT_TRUE(read(kHost).isNone());
}

// The desktop made its keyring at this login and offers it only from the
// next: nothing is read as absent, no prompt is shown (none could help),
// however often the windows ask, and what is written meanwhile is held and
// said once, and stored once the keyring is offered.
TEST_F(KeyVaultTest, AKeyringOfferedOnlyAtTheNextLoginIsWaitedForWithoutAnyPrompt) {
  renew();
  store->setKeyringAtNextLogin(true);
  log::TestSink logs;
  make();
  ASSERT_TRUE(reaches(KeyStoreState::KeyringAtNextLogin));
  const SecretRead r = read(kHost);
  ASSERT_TRUE(r.isFailure());
  EXPECT_EQ(r.error().status, keystore::kKeyringAtNextLogin);
  vault->items().write("made later", kList);
  vault->unlock();
  // Looked at again and again meanwhile: the unlock asked above came first.
  const int reads = store->reads();
  ASSERT_TRUE(waitUntil([&] { return store->reads() > reads + 3; }));
  EXPECT_EQ(store->prompts(), 0);
  EXPECT_FALSE(vault->prompting());
  EXPECT_FALSE(vault->isStored(kList));
  EXPECT_EQ(vault->state(), KeyStoreState::KeyringAtNextLogin);

  store->setKeyringAtNextLogin(false);
  ASSERT_TRUE(reaches(KeyStoreState::Ready));
  ASSERT_TRUE(waitUntil([&] { return vault->isStored(kList); }));
  EXPECT_EQ(store->item(kList), "made later");
  EXPECT_TRUE(read(kHost).isNone());
  EXPECT_EQ(store->prompts(), 0);
  EXPECT_EQ(logs.count(log::Category::Rtc,
                       "key store: the desktop offers its keyring only after the next login"),
            1);
  EXPECT_EQ(logs.count(log::Category::Rtc,
                       "key store: could not save 1 item: the desktop offers its keyring only after the next "
                       "login; kept to be saved later"),
            1);
  EXPECT_EQ(logs.count(log::Category::Rtc, "key store: the desktop offers its keyring now"), 1);
}

// However the program ends, each change the store never took is said, with
// why.
TEST_F(KeyVaultTest, EndingSaysWhichChangesWereNotSavedAndWhy) {
  struct Case {
    const char* name;
    std::function<void(ScriptedKeyStore&)> spoil;
    bool prompts;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"the keyring stays locked", [](ScriptedKeyStore& s) { s.setLocked(true); }, true,
       "the keyring stayed locked"},
      {"no keyring is made", [](ScriptedKeyStore& s) { s.setNoKeyring(true); }, true, "no keyring was made"},
      {"the store does not answer writes in time",
       [](ScriptedKeyStore& s) { s.failWrites(keystore::kNotAvailable); }, false,
       "the key store did not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    c.spoil(*store);
    make();
    if (c.prompts)
      ASSERT_TRUE(waitUntil([&] { return vault->prompting(); }));
    else
      ASSERT_TRUE(reaches(KeyStoreState::Ready));
    vault->items().write("never saved", kList);
    if (!c.prompts) ASSERT_TRUE(waitUntil([&] { return store->writes() > 0; }));
    log::TestSink logs;
    vault.reset();  // returns: a prompt that was up is ended
    EXPECT_FALSE(store->prompting());
    EXPECT_EQ(store->item(kList), std::nullopt);
    EXPECT_EQ(logs.count(log::Category::Rtc,
                         QStringLiteral("key store: \"%1\" was not saved: %2").arg(kList, c.why)),
              1);
  }
}

// At the end, what is held is tried once more, and a move into files asked
// for as the program ends is done or said, with what it leaves unsaved.
TEST_F(KeyVaultTest, EndingTriesHeldWritesOnceMoreAndSaysAMoveItCouldNotMake) {
  struct Case {
    const char* name;
    std::function<void(ScriptedKeyStore&)> spoil;  // before the write
    std::function<void(ScriptedKeyStore&)> mend;   // after it was held
    bool move;                                     // asked for as the vault goes
    bool saved;
    const char* said;  // a line about the move, if any
  };
  const std::vector<Case> cases = {
      {"a write that got no answer in time",
       [](ScriptedKeyStore& s) { s.failWrites(keystore::kNotAvailable); },
       [](ScriptedKeyStore& s) { s.failWrites(std::nullopt); }, false, true, nullptr},
      {"moved into files where there is no keyring yet", [](ScriptedKeyStore& s) { s.setNoKeyring(true); },
       [](ScriptedKeyStore&) {}, true, true, nullptr},
      {"not moved: the keyring is locked", [](ScriptedKeyStore& s) { s.setLocked(true); },
       [](ScriptedKeyStore&) {}, true, false,
       "key store: the keys were not moved into files: the keyring is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    KeyVault::Options options = quick();
    options.longPause = 1h;  // no retry of its own before the end
    vault = std::make_unique<KeyVault>(store->lend(), QStringList{kHost, kList}, options);
    ASSERT_TRUE(waitUntil([&] { return vault->state() != KeyStoreState::Loading; }));
    c.spoil(*store);
    if (vault->state() == KeyStoreState::Ready) {
      vault->items().write("kept", kList);
      ASSERT_TRUE(waitUntil([&] { return store->writes() > 0; }));
    } else {
      ASSERT_TRUE(waitUntil([&] { return vault->prompting(); }));
      store->answerUnlock(UnlockOutcome::Dismissed);
      ASSERT_TRUE(waitUntil([&] { return !vault->prompting(); }));
      vault->items().write("kept", kList);
    }
    c.mend(*store);
    log::TestSink logs;
    if (c.move) vault->moveToFiles([](bool, const QString&) {});
    vault.reset();
    EXPECT_EQ(store->item(kList), c.saved ? std::optional<QByteArray>("kept") : std::nullopt);
    const QString notSaved = QStringLiteral("key store: \"%1\" was not saved").arg(kList);
    bool saidNotSaved = false;
    for (const QString& line : logs.lines(log::Category::Rtc)) saidNotSaved |= line.startsWith(notSaved);
    EXPECT_EQ(saidNotSaved, !c.saved);
    if (c.said) EXPECT_EQ(logs.count(log::Category::Rtc, c.said), 1);
  }
}

TEST_F(KeyVaultTest, KeysMoveToFilesFromAnUnlockedKeyringOrWhereThereIsNone) {
  struct Case {
    const char* name;
    std::function<void(ScriptedKeyStore&)> setUp;
    bool promptsAtStart;
    std::optional<UnlockOutcome> answer;  // to the prompt that moving shows
    bool moved;
    KeyPlace after;
  };
  const std::vector<Case> cases = {
      {"unlocked", [](ScriptedKeyStore&) {}, false, std::nullopt, true, KeyPlace::Files},
      {"locked, unlocked when asked", [](ScriptedKeyStore& s) { s.setLocked(true); }, true,
       UnlockOutcome::Unlocked, true, KeyPlace::Files},
      {"locked, prompt dismissed", [](ScriptedKeyStore& s) { s.setLocked(true); }, true,
       UnlockOutcome::Dismissed, false, KeyPlace::Keyring},
      // Nothing can be in a keyring that does not exist: nothing to ask.
      {"no keyring yet", [](ScriptedKeyStore& s) { s.setNoKeyring(true); }, true, std::nullopt, true,
       KeyPlace::Files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    c.setUp(*store);
    make();
    const bool waits = c.promptsAtStart;
    if (waits) {
      // The prompt at start is dismissed; moving may ask again.
      ASSERT_TRUE(waitUntil([&] { return vault->prompting(); }));
      store->answerUnlock(UnlockOutcome::Dismissed);
      ASSERT_TRUE(waitUntil([&] { return !vault->prompting(); }));
      vault->items().write("held", kList);
    } else {
      ASSERT_TRUE(reaches(KeyStoreState::Ready));
    }
    std::optional<bool> moved;
    QString why;
    vault->moveToFiles([&](bool m, const QString& w) {
      moved = m;
      why = w;
    });
    if (c.answer) {
      ASSERT_TRUE(waitUntil([&] { return store->prompts() == 2 && store->prompting(); }));
      store->answerUnlock(*c.answer);
    }
    ASSERT_TRUE(waitUntil([&] { return moved.has_value(); }));
    EXPECT_EQ(*moved, c.moved);
    EXPECT_EQ(why.isEmpty(), c.moved);
    EXPECT_EQ(vault->place(), c.after);
    if (waits && c.moved) {
      // What waited for the keyring is stored in the files at once.
      ASSERT_TRUE(reaches(KeyStoreState::Ready));
      ASSERT_TRUE(waitUntil([&] { return vault->isStored(kList); }));
      EXPECT_EQ(store->item(kList), "held");
    }
    EXPECT_EQ(store->prompts(), c.answer ? 2 : waits ? 1 : 0);
    vault.reset();
  }
}

}  // namespace
}  // namespace qm
