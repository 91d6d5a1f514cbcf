// The host service against fakes in virtual time: routing, keep-awake,
// forgetting, shutdown, and pairing by code.
#include "HostServiceHarness.h"
#include "support/QtPrinters.h"
#include "support/ScriptedKeyStore.h"
#include "support/Wait.h"
#include "support/WeakEd25519Keys.h"

#include <QPromise>

#include <gtest/gtest.h>

#include <cerrno>

namespace qm {
namespace {

using test::HostHarness;
using test::ScriptedViewer;
using M = ServerMessage;
using C = ClientMessage;

// --- construction, state and routing

TEST(HostServiceSetup, KeepAwakeComesFromTheSettingAndTakesNoAssertion) {
  // An empty string means that nothing is stored. Only the word "false" turns the setting off;
  // other texts, even "0", count as on.
  const std::vector<std::pair<QString, bool>> cases{
      {"", true}, {"false", false}, {"true", true}, {"yes", true}, {"0", true}};
  for (const auto& [stored, expected] : cases) {
    HostHarness h({}, false);
    if (!stored.isEmpty()) {
      QFile f(h.dir.filePath("settings.conf"));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("[General]\nkeepAwake=" + stored.toUtf8() + "\n");
      f.close();
      // Opened anew after the file is written, and before build(), so that the service reads the
      // stored value and not the state of the earlier object.
      h.settings = std::make_unique<Settings>(h.dir.filePath("settings.conf"));
    }
    h.build();
    EXPECT_EQ(h.svc().keepAwake(), expected) << stored.toStdString();
    // Reading the setting takes no hold on the system's sleep, even when it is on; the setter does
    // that.
    EXPECT_EQ(h.power.creates, 0);
  }
}

TEST(HostServiceSetup, KeepAwakeSetterStoresAndTakesOrReleasesEveryTime) {
  HostHarness h;
  // Switching off with nothing held must be harmless, and the choice is stored all the same.
  h.svc().setKeepAwake(false);
  EXPECT_EQ(h.settings->boolValue("keepAwake"), false);
  EXPECT_EQ(h.power.holding(kPreventUserIdleSystemSleep), 0);
  h.svc().setKeepAwake(true);
  // The repeated call is the point: it must not take a second assertion, since one release would
  // then leave the computer awake. Both holding and creates stay at 1.
  h.svc().setKeepAwake(true);
  EXPECT_EQ(h.settings->boolValue("keepAwake"), true);
  EXPECT_EQ(h.power.holding(kPreventUserIdleSystemSleep), 1);
  EXPECT_EQ(h.power.creates, 1);
  EXPECT_EQ(h.power.held.begin()->second.second,
            "Quillomere keeps this computer reachable for remote access");
}

TEST(HostServiceSetup, ViewersAreReadFromTheStoreAndTheIdentityIsKept) {
  ScriptedViewer a, b;
  HostHarness h({a.entry(), b.entry("Tablet")});
  ASSERT_EQ(h.svc().viewers().size(), 2);
  EXPECT_EQ(h.svc().viewers()[1].name, "Tablet");
  EXPECT_TRUE(h.store.items.contains("identity.v2.host"));
  HostHarness again({}, false);
  // The copied store stands for a restart. Building is put off with false so that the store is in
  // place before the service looks for its identity.
  again.store = h.store;
  again.build();
  EXPECT_EQ(again.hostID(), h.hostID());
}

// A key store the way an earlier run left it: the host identity and one
// paired viewer.
struct StoredKeys {
  std::unique_ptr<test::ScriptedKeyStore> store = std::make_unique<test::ScriptedKeyStore>();
  QString hostID;
  ScriptedViewer viewer;

  StoredKeys() {
    // The entries are written by the real identity and list code into a plain store and then
    // copied, so the scripted store holds the same bytes that a run of the program would leave.
    MemoryStore earlier;
    // std::get throws if loading gave no identity, so a broken setup stops the test here rather
    // than giving misleading results later.
    hostID = std::get<DeviceIdentity>(DeviceIdentity::load(DeviceIdentity::Role::Host, earlier)).deviceID();
    PairedList<PairedViewer>(earlier).upsert(viewer.entry());
    for (auto it = earlier.items.cbegin(); it != earlier.items.cend(); ++it) store->put(it.key(), it.value());
  }
};

TEST(HostServiceKeys, ALockedKeyringHoldsBackTheKeysAndSignInUntilItIsUnlocked) {
  StoredKeys stored;
  test::ScriptedKeyStore& keys = *stored.store;
  keys.setLocked(true);
  HostHarness h({}, false);
  h.buildOnVault(keys.lend());
  // Asked for before there is an identity. The service has to remember it: after the unlock the
  // connection starts once without a second call.
  h.svc().startSignaling();
  ASSERT_TRUE(test::waitUntil([&] { return keys.prompting(); }));
  EXPECT_FALSE(h.svc().identity());
  EXPECT_EQ(h.signaling, nullptr);  // no connection without an identity
  EXPECT_TRUE(h.svc().viewers().isEmpty());
  h.svc().openPairing();  // a code would carry a device id there is none of
  EXPECT_FALSE(h.svc().pairing());

  QStringList seen;
  // Connected while the identity is still missing, so the list holds exactly what the unlock
  // causes: one signal.
  QObject::connect(&h.svc(), &HostService::identityChanged, [&] { seen << "identity"; });
  keys.answerUnlock(UnlockOutcome::Unlocked);
  ASSERT_TRUE(test::waitUntil([&] { return h.svc().identity().has_value(); }));
  EXPECT_EQ(h.hostID(), stored.hostID);
  ASSERT_EQ(h.svc().viewers().size(), 1);
  EXPECT_EQ(h.svc().viewers()[0].id, stored.viewer.id());
  ASSERT_NE(h.signaling, nullptr);
  EXPECT_EQ(h.net().starts, 1);
  EXPECT_EQ(seen, QStringList{"identity"});
  // A stored identity and list are only read; writing them back at start would be needless risk to
  // the keys.
  EXPECT_EQ(keys.writes(), 0);
}

// A new identity is used only once the key store holds it: a key that the
// next start would not find would make this computer a stranger to every
// device paired meanwhile.
TEST(HostServiceKeys, ANewIdentityIsUsedOnlyOnceItIsStored) {
  struct Case {
    const char* name;
    std::function<void(test::ScriptedKeyStore&)> spoil;
    bool prompts;
    std::function<void(test::ScriptedKeyStore&)> mend;
  };
  // Two ways in which the store can be empty and refuse the new key. The prompts flag tells the
  // test which sign to wait for: an unlock prompt, or a second write after the first one failed.
  const std::vector<Case> cases = {
      {"the desktop has no keyring yet", [](test::ScriptedKeyStore& s) { s.setNoKeyring(true); }, true,
       [](test::ScriptedKeyStore& s) { s.answerUnlock(UnlockOutcome::Unlocked); }},
      {"its write is not answered in time",
       [](test::ScriptedKeyStore& s) { s.failWrites(keystore::kNotAvailable); }, false,
       [](test::ScriptedKeyStore& s) { s.failWrites(std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedKeyStore keys;
    // Before the vault is built, so that already the first attempt to store the key fails.
    c.spoil(keys);
    HostHarness h({}, false);
    h.buildOnVault(keys.lend());
    h.svc().startSignaling();
    if (c.prompts)
      ASSERT_TRUE(test::waitUntil([&] { return keys.prompting(); }));
    else
      ASSERT_TRUE(test::waitUntil([&] { return keys.writes() > 1; }));  // tried, and tried again
    EXPECT_FALSE(h.svc().identity());
    EXPECT_EQ(h.signaling, nullptr);
    h.svc().openPairing();
    EXPECT_FALSE(h.svc().pairing());

    c.mend(keys);
    ASSERT_TRUE(test::waitUntil([&] { return h.svc().identity().has_value(); }));
    const std::optional<QByteArray> stored = keys.item("identity.v2.host");
    ASSERT_TRUE(stored);
    // The key is read back from the store and must give the id in use. An identity that differs
    // from the stored one would pass the checks above.
    EXPECT_EQ(DeviceIdentity::fromPrivateKey(*stored)->deviceID(), h.hostID());
    ASSERT_NE(h.signaling, nullptr);
    EXPECT_EQ(h.net().starts, 1);
    // The service goes first because it works on the vault, then the vault, while the key store it
    // borrowed is still there.
    h.service.reset();
    h.vault.reset();
  }
}

// A keyring that answers late (its daemon still starting at login) gives no
// identity meanwhile, however long it takes: nothing signs in, no code is
// offered, and once it answers the host is the device its viewers know.
TEST(HostServiceKeys, AKeyringThatAnswersLateGivesTheStoredIdentityAndNoOtherMeanwhile) {
  StoredKeys stored;
  test::ScriptedKeyStore& keys = *stored.store;
  keys.setFailing(keystore::kNotAvailable);
  // Created before the harness, so it also sees what is logged while the service is being built.
  log::TestSink logs;
  HostHarness h({}, false);
  h.buildOnVault(keys.lend());
  h.svc().startSignaling();
  // Well past the rounds after which a store that fails otherwise is given up.
  ASSERT_TRUE(test::waitUntil([&] { return keys.reads() > 10; }));
  h.run();
  EXPECT_FALSE(h.svc().identity());
  EXPECT_EQ(h.signaling, nullptr);
  h.svc().openPairing();
  EXPECT_FALSE(h.svc().pairing());
  // A store that does not answer is not a locked one: the user is not asked to unlock anything.
  EXPECT_EQ(keys.prompts(), 0);

  keys.setFailing(std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return h.svc().identity().has_value(); }));
  EXPECT_EQ(h.hostID(), stored.hostID);
  EXPECT_FALSE(h.svc().identityTemporary());
  ASSERT_EQ(h.svc().viewers().size(), 1);
  ASSERT_NE(h.signaling, nullptr);
  // The id alone would not show a temporary identity that was used and then replaced, so the log
  // is checked too.
  EXPECT_EQ(logs.count(log::Category::Rtc, "keychain unavailable, using a temporary identity"), 0);
  EXPECT_EQ(keys.writes(), 0);
}

// A connection only brings a time up to date: a keyring locked since the
// start is not asked to unlock for it (its prompt would come up on the
// screen being shared) and the key store's state says nothing is waited
// for; the time is stored once the keyring opens.
TEST(HostServiceKeys, ALastConnectedTimeWaitsQuietlyForALockedKeyring) {
  StoredKeys stored;
  test::ScriptedKeyStore& keys = *stored.store;
  HostHarness h({}, false);
  ASSERT_TRUE(h.signInOnVault(keys.lend()));
  ASSERT_TRUE(test::waitUntil([&] { return h.svc().viewers().size() == 1; }));
  // Connected before, while the keyring was open (by then the vault has
  // read everything it reads at start).
  const QString account = QString::fromLatin1(PairedViewer::kAccount);
  // The first connection stores a time while the store is open. Waiting for that write makes sure
  // that later writes belong to the second connection.
  h.receive(stored.viewer.connect(h.hostID(), "s0", h.time.wallMs()));
  ASSERT_TRUE(h.until([&] { return h.vault->isStored(account); }));
  // Makes the two connection times differ by 60 s. Without it the final comparison could not tell
  // the time of s1 from the one already stored for s0.
  h.time.advance(60.0);

  keys.setLocked(true);
  const int before = keys.writes();
  h.receive(stored.viewer.connect(h.hostID(), "s1", h.time.wallMs()));
  ASSERT_TRUE(h.svc().active());
  // The time is already up to date in memory; only its storing is late.
  EXPECT_TRUE(h.svc().viewers()[0].lastConnectedAt.has_value());
  // Tried again and again, and never asked for.
  ASSERT_TRUE(h.until([&] { return keys.writes() >= before + 3; }));
  EXPECT_EQ(keys.prompts(), 0);
  EXPECT_FALSE(h.vault->prompting());
  EXPECT_EQ(h.vault->state(), KeyStoreState::Ready);
  // A late connection time is not reported to the user as an unsaved change, unlike a pairing or a
  // forget.
  EXPECT_TRUE(h.svc().unsavedChanges().isEmpty());

  keys.setLocked(false);
  ASSERT_TRUE(h.until([&] { return h.vault->isStored(account); }));
  // The stored bytes are put in a plain store and read through the real list code, so the check
  // covers what the next start would find.
  MemoryStore saved;
  saved.items[account] = *keys.item(account);
  EXPECT_EQ(PairedList<PairedViewer>(saved).find(stored.viewer.id())->lastConnectedAt,
            h.svc().viewers()[0].lastConnectedAt);
  EXPECT_EQ(keys.prompts(), 0);
  h.service.reset();
  h.vault.reset();
}

// Only a store that is given up on gives a temporary identity, and never
// writes it: the stored key is there for the next run. No code is offered
// with it: a device paired then would not know this computer after a
// restart.
TEST(HostServiceKeys, KeysThatCannotBeReadGiveATemporaryIdentityThatIsNeverStored) {
  struct Case {
    const char* name;
    std::function<void(test::ScriptedKeyStore&)> spoil;
  };
  const std::vector<Case> cases = {
      {"the store keeps failing", [](test::ScriptedKeyStore& s) { s.setFailing(-EIO); }},
      {"the stored key is 31 bytes",
       [](test::ScriptedKeyStore& s) { s.put("identity.v2.host", QByteArray(31, 'k')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredKeys stored;
    test::ScriptedKeyStore& keys = *stored.store;
    c.spoil(keys);
    // Taken after the damage, so in the second case it is the 31-byte key: even an unusable key
    // must be left as it is.
    const std::optional<QByteArray> before = keys.item("identity.v2.host");
    log::TestSink logs;
    HostHarness h({}, false);
    h.buildOnVault(keys.lend());
    ASSERT_TRUE(test::waitUntil([&] { return h.svc().identity().has_value(); }));
    EXPECT_NE(h.hostID(), stored.hostID);
    EXPECT_EQ(logs.count(log::Category::Rtc, "keychain unavailable, using a temporary identity"), 1);
    EXPECT_EQ(keys.prompts(), 0);
    h.svc().openPairing();
    EXPECT_FALSE(h.svc().pairing());
    // Lets writes through again before the teardown. If the temporary identity had been queued for
    // storing, it would now reach the store and show in the comparison below.
    keys.setFailing(std::nullopt);
    h.service.reset();
    h.vault.reset();  // writes whatever was queued
    EXPECT_EQ(keys.item("identity.v2.host"), before);
  }
}

TEST(HostServiceSetup, UnreachableSinceKeepsTheFirstMomentWithoutConnection) {
  HostHarness h;
  using S = SignalingPort::State;
  EXPECT_FALSE(h.svc().unreachableSince());
  h.svc().signalingStateChanged(S::connecting());
  const auto first = h.svc().unreachableSince();
  ASSERT_TRUE(first);
  // The clock moves between the two states without connection, so a service that restarted the
  // count at each change would fail here.
  h.time.advance(5.0);
  h.svc().signalingStateChanged(S::stopped());
  EXPECT_EQ(h.svc().unreachableSince(), first);
  h.svc().signalingStateChanged(S::ready(h.hostID()));
  EXPECT_FALSE(h.svc().unreachableSince());
  EXPECT_EQ(h.svc().signaling(), S::ready(h.hostID()));
  h.time.advance(5.0);
  h.svc().signalingStateChanged(S::connecting());
  // Being ready cleared the first moment, so the new one counts from now: 5 s before and 5 s after
  // make 10,000 ms.
  EXPECT_EQ(h.svc().unreachableSince()->toMSecsSinceEpoch(), first->toMSecsSinceEpoch() + 10'000);
}

TEST(HostServiceRouting, ReadyAnnouncesTheAllowListAndThePairingState) {
  ScriptedViewer a, b;
  {
    // With no code open only the allow list is announced, in the order of the stored list.
    HostHarness h({a.entry(), b.entry()});
    h.receive(M::Ready{h.hostID()});
    EXPECT_EQ(h.net().types(), QStringList{"allow"});
    EXPECT_EQ(h.net().last<C::Allow>()->viewers, (QStringList{a.id(), b.id()}));
  }
  {
    HostHarness h;
    h.svc().openPairing();
    const QString lookup = h.svc().pairing()->code.lookup();
    // Drops the "pair-open" of opening the code, so that the one checked below can only come from
    // the "ready".
    h.net().clear();
    h.receive(M::Ready{h.hostID()});
    EXPECT_EQ(h.net().types(), (QStringList{"allow", "pair-open"}));
    // An empty list is sent as well; leaving it out would not tell the relay that nobody is
    // allowed.
    EXPECT_EQ(h.net().last<C::Allow>()->viewers, QStringList{});
    EXPECT_EQ(h.net().last<C::PairOpen>()->lookup, lookup);
  }
  {
    // A code from an invitation is not offered again after a reconnect, unlike the user's own
    // code: the service closes it and forgets it.
    HostHarness h({a.entry()});
    h.receive(a.invite("inv-1", h.hostID(), h.time.wallMs()));
    ASSERT_TRUE(h.svc().pairing());
    h.net().clear();
    h.receive(M::Ready{h.hostID()});
    EXPECT_EQ(h.net().types(), (QStringList{"allow", "pair-close"}));
    EXPECT_FALSE(h.svc().pairing());
  }
}

TEST(HostServiceRouting, LookupTakenReplacesTheCodeKeepingTheInvitation) {
  log::TestSink logs;
  ScriptedViewer a;
  HostHarness h({a.entry()});
  // With no code open there is nothing to replace, so the error is logged and has no other effect.
  h.receive(M::Error{"lookup-taken"});
  EXPECT_TRUE(h.net().sent.empty());
  EXPECT_FALSE(h.svc().pairing());

  h.receive(a.invite("inv-1", h.hostID(), h.time.wallMs()));
  // A copy, because the service changes its pairing when the error arrives. The code must differ
  // afterwards and the invitation must not.
  const auto before = *h.svc().pairing();
  h.net().clear();
  h.receive(M::Error{"lookup-taken"});
  ASSERT_TRUE(h.svc().pairing());
  EXPECT_NE(h.svc().pairing()->code, before.code);
  EXPECT_EQ(h.svc().pairing()->invite, before.invite);
  // The same invitation goes on: no "invite-end", a fresh sealed code.
  EXPECT_EQ(h.net().types(), (QStringList{"pair-open", "invite-code"}));

  h.receive(M::Error{"unknown"});
  EXPECT_EQ(logs.lines(log::Category::Host),
            (std::vector<QString>{"server error: lookup-taken", "server error: lookup-taken",
                                  "server error: unknown"}));
}

TEST(HostServiceRouting, MessagesForViewersAndForeignSessionsChangeNothing) {
  ScriptedViewer a;
  HostHarness h({a.entry()});
  // Two kinds are mixed here: messages meant for viewers or of no interest to the host, and
  // messages a host does handle but with a session, invitation or request id it does not know.
  const std::vector<ServerMessage> ignored{
      M::Hello{"n"},
      M::Presence{"x", true, std::nullopt},
      M::PairOpened{"ABCD"},
      M::PairAccepted{"x", "k", "n", "p"},
      M::PairRejected{"x"},
      M::Accepted{"s", "x", {}},
      M::Rejected{"s", "r"},
      M::Offline{"s"},
      M::InviteCode{"i", "x", "e", "b", 1, "s"},
      M::InviteAsk{"i", "x", "v", "n", "p", "s"},
      M::InviteFailed{"h", "offline"},
      M::Bye{"nope"},
      M::Signal{"nope", SignalPayload::Candidate{"candidate:1", 0, std::nullopt}, std::nullopt},
      M::SessionIce{"nope", {}},
      M::InviteEnd{"nope", "ended"},
      M::PairCancel{"nope"},
  };
  for (const auto& m : ignored) h.receive(m);
  // A second of virtual time passes before the checks, so a reaction put off to a timer would also
  // be noticed.
  h.run(1);
  EXPECT_TRUE(h.net().sent.empty());
  EXPECT_FALSE(h.svc().pairing());
  EXPECT_FALSE(h.svc().active());
  EXPECT_FALSE(h.svc().lastEvent());
}

// --- forget and shutdown

TEST(HostServiceForget, ForgettingTheActiveInviterEndsItsSessionAndItsInvitation) {
  ScriptedViewer a, b;
  HostHarness h({a.entry(), b.entry()});
  h.receive(a.connect(h.hostID(), "s1", h.time.wallMs()));
  h.receive(a.invite("inv-1", h.hostID(), h.time.wallMs()));
  h.net().clear();
  h.svc().forget(a.id());
  // The order is part of the check: the relay gets the list without the device before the session
  // and the invitation are ended, so the device has lost its access by the time it hears "bye".
  EXPECT_EQ(h.net().types(), (QStringList{"allow", "bye", "pair-close", "invite-end"}));
  EXPECT_EQ(h.net().last<C::Allow>()->viewers, QStringList{b.id()});
  EXPECT_EQ(h.net().last<C::InviteEnd>()->reason, "refused");
  EXPECT_EQ(h.svc().viewers().size(), 1);
  EXPECT_FALSE(h.svc().active());
  // It can no longer connect.
  h.net().clear();
  // The message itself is properly signed and on time; what is missing is the entry in the list.
  h.receive(a.connect(h.hostID(), "s2", h.time.wallMs()));
  EXPECT_EQ(h.net().last<C::Reject>()->reason, "not-paired");
}

TEST(HostServiceShutdown, TakesThePauseOrTheTeardownPlusThePause) {
  ScriptedViewer a;
  struct Case {
    const char* what;
    // Also empty for the case without a session, which is why withSession goes by the name of the
    // case and not by this field.
    std::optional<double> closeAfter;  // none: the teardown never ends
    // The pause is 0.3 s. A teardown of 1 s gives 1.0 + 0.3, and one that never ends is cut off at
    // the 8 s passed to shutdown(), giving 8 + 0.3.
    double expectedSeconds;
  } const cases[] = {{"no session", std::nullopt, 0.3},
                     {"teardown of 1 s", 1.0, 1.3},
                     {"teardown never ends", std::nullopt, 8.3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostHarness h({a.entry()});
    h.svc().setKeepAwake(true);
    const bool withSession = std::string(c.what) != "no session";
    if (withSession) {
      h.receive(a.connect(h.hostID(), "s1", h.time.wallMs()));
      h.receive(M::SessionIce{"s1", {}});
      h.run();
      ASSERT_TRUE(h.session("s1"));
    }
    const Duration start = h.time.monotonic();
    std::optional<double> doneAt;
    // The time is taken inside the callback, so running on for 20 s afterwards does not change the
    // measured value.
    h.svc().shutdown(8, [&] { doneAt = toSeconds(h.time.monotonic() - start); });
    h.run();
    if (c.closeAfter) {
      h.time.advance(*c.closeAfter);
      ASSERT_TRUE(h.session("s1")->completeClose());
    }
    // Longer than the longest expected wait of 8.3 s, so a callback that is still missing
    // afterwards is not merely late.
    h.run(20);
    ASSERT_TRUE(doneAt);
    EXPECT_NEAR(*doneAt, c.expectedSeconds, 1e-6);
    EXPECT_EQ(h.net().all<C::Bye>().size(), withSession ? 1u : 0u);
    EXPECT_EQ(h.net().stops, 1);
    EXPECT_EQ(h.power.holding(kPreventUserIdleSystemSleep), 0);
  }
}

// --- pairing by code

class HostPairing : public ::testing::Test {
 protected:
  // Each test starts with a code open and no device paired.
  void SetUp() override {
    h = std::make_unique<HostHarness>();
    h->svc().openPairing();
  }
  // Needs an open code. A test that wants to use the code after it was closed or replaced copies
  // it first.
  const PairingCode& code() { return h->svc().pairing()->code; }
  // Sends a request and lets the key arrive.
  void request(const ServerMessage& m) {
    // The two counts are added because a request shows itself either as a message sent, such as a
    // refusal, or as a new prompt. A request that causes neither cannot use this helper; it would
    // wait for nothing and fail.
    const size_t before = h->net().sent.size() + h->approvals.size();
    h->receive(m);
    ASSERT_TRUE(h->until([&] { return h->net().sent.size() + h->approvals.size() > before; }));
  }

  ScriptedViewer phone;
  std::unique_ptr<HostHarness> h;
};

TEST_F(HostPairing, AnAllowedRequestIsStoredAllowedAndAnsweredWithTheHostsProof) {
  const PairingCode c = code();
  EXPECT_EQ(h->net().last<C::PairOpen>()->lookup, c.lookup());
  // An open code alone makes the service busy, before any request has come.
  EXPECT_TRUE(h->svc().isPairingBusy());
  request(phone.pairRequest("r1", c));
  ASSERT_EQ(h->approvals.size(), 1u);
  EXPECT_EQ(h->approvals[0].first.name, "Phone");
  EXPECT_EQ(h->approvals[0].first.platform, "iOS");
  h->net().clear();

  h->approvals[0].second(true);
  // The allow list goes out before the acceptance, so the relay already knows the phone when the
  // phone hears that it may connect.
  EXPECT_EQ(h->net().types(), (QStringList{"allow", "pair-accept", "pair-close"}));
  EXPECT_EQ(h->net().last<C::Allow>()->viewers, QStringList{phone.id()});
  const auto accept = *h->net().last<C::PairAccept>();
  EXPECT_EQ(accept.request, "r1");
  EXPECT_TRUE(
      phone.acceptProofHolds(accept.proof, c, h->svc().identity()->publicKeyBase64(), "Host Computer"));
  ASSERT_EQ(h->svc().viewers().size(), 1);
  const PairedViewer& v = h->svc().viewers()[0];
  EXPECT_EQ(v.id, phone.id());
  EXPECT_EQ(v.publicKey, phone.pub());
  EXPECT_EQ(v.name, "Phone");
  EXPECT_EQ(v.platform, "iOS");
  EXPECT_EQ(v.pairedAt, ReferenceDate::fromUnixMs(h->time.wallMs()));
  EXPECT_TRUE(h->store.items.value(PairedViewer::kAccount).contains(phone.id().toUtf8()));
  EXPECT_EQ(h->svc().lastEvent(), "Paired with Phone");
  ASSERT_EQ(h->notifier.posted.size(), 1u);
  EXPECT_EQ(h->notifier.posted[0],
            std::make_pair(QString("New device paired"), QString("Phone can now control this computer.")));
  EXPECT_FALSE(h->svc().pairing());
  EXPECT_FALSE(h->svc().isPairingBusy());
  // A second answer to the same request does nothing.
  h->net().clear();
  // The answer callback still exists after its request is settled, for instance in a prompt that
  // is slow to close. Using it twice must not pair twice.
  h->approvals[0].second(true);
  EXPECT_TRUE(h->net().sent.empty());
}

TEST_F(HostPairing, AnswerGivenInsideTheHookWorksToo) {
  // The harness now answers before the hook returns, so the service must have recorded the request
  // before it calls the hook. Setting the flag to false further down means an immediate refusal,
  // while leaving it unset leaves the question open.
  h->autoDecide = true;
  request(phone.pairRequest("r1", code()));
  EXPECT_TRUE(h->net().last<C::PairAccept>());
  EXPECT_FALSE(h->svc().isPairingBusy());

  h->svc().openPairing();
  h->autoDecide = false;
  request(phone.pairRequest("r2", code()));
  EXPECT_EQ(h->net().last<C::PairReject>()->request, "r2");
  // The refusal did not use up the code, so the service stays busy until the code is closed.
  h->svc().closePairing(QStringLiteral("closed"));
  EXPECT_FALSE(h->svc().isPairingBusy());
}

TEST_F(HostPairing, RequestsFailingABasicCheckAreRefusedWithoutCounting) {
  ScriptedViewer other;
  h->svc().ownViewerID = other.id();
  // Keeps the phone's id and sends the useless proof "x". As none of these refusals counts as a
  // failure, the key must have been turned down before the proof was looked at.
  auto withPub = [&](const QString& pub) {
    return M::PairRequest{"r", phone.id(), pub, phone.name, phone.platform, "x"};
  };
  const QByteArray raw = *base64::decode(phone.pub());
  // The request with the computer's own viewer id is otherwise complete, with a right proof:
  // knowing the code does not let a computer pair with itself. In the last entry the key is valid
  // but the id belongs to another one.
  std::vector<std::pair<const char*, ServerMessage>> cases{
      {"own viewer id", other.pairRequest("r", code())},
      {"31-byte key", withPub(base64::encode(raw.left(31)))},
      {"33-byte key", withPub(base64::encode(raw + 'x'))},
      {"not base64", withPub(phone.pub() + " ")},
      {"id of another key", M::PairRequest{"r", other.id(), phone.pub(), "n", "p", "x"}},
  };
  // A key that stands for no one, with its own id and a proof of the code.
  for (const auto& weak : test::weakEd25519Keys()) {
    // Id and proof both fit the key here, so nothing but the key itself can be the reason for the
    // refusal.
    const QString pub = base64::encode(weak.key);
    const QString proof = *pairingProof(code().key(test::kTestKeyIterations),
                                        pairRequestProofFields(pub, phone.name, phone.platform));
    cases.emplace_back(weak.what, M::PairRequest{"r", DeviceIdentity::deviceID(weak.key), pub, phone.name,
                                                 phone.platform, proof});
  }
  for (const auto& [what, m] : cases) {
    h->net().clear();
    h->receive(m);
    // Checked straight after receive(), without waiting: these refusals do not depend on the
    // code's derived key.
    EXPECT_EQ(h->net().types(), QStringList{"pair-reject"}) << what;
  }
  EXPECT_EQ(h->svc().pairing()->failures, 0);
  EXPECT_TRUE(h->approvals.empty());

  // With no code open a request is refused at once, whatever its proof.
  h->svc().closePairing(QStringLiteral("closed"));
  h->net().clear();
  h->receive(phone.pairRequest("r", PairingCode::random()));
  EXPECT_EQ(h->net().types(), QStringList{"pair-reject"});
}

TEST_F(HostPairing, ThreeWrongProofsCloseTheCodeButTwoDoNot) {
  const PairingCode c = code();
  request(phone.pairRequestWithProof("w1", base64::encode(QByteArray(32, 'x'))));
  // Text that is no base64 counts as a wrong proof like any other, so the failure count goes to 2.
  request(phone.pairRequestWithProof("w2", "not even base64"));
  EXPECT_EQ(h->svc().pairing()->failures, 2);
  h->autoDecide = true;
  // A right proof after two wrong ones still pairs, so the limit is reached by the third failure
  // and not by the third request.
  request(phone.pairRequest("ok", c));
  EXPECT_TRUE(h->net().last<C::PairAccept>());

  h->svc().openPairing();
  h->net().clear();
  // A new code starts from 0 failures. Had the two earlier ones carried over, the first refusal
  // here would already have closed it.
  for (const char* r : {"a", "b", "c"}) request(phone.pairRequestWithProof(r, "wrong"));
  EXPECT_EQ(h->net().types(), (QStringList{"pair-reject", "pair-reject", "pair-reject", "pair-close"}));
  EXPECT_FALSE(h->svc().pairing());
  EXPECT_EQ(h->svc().lastEvent(), "Pairing stopped after three wrong codes.");
  EXPECT_EQ(h->svc().pairingNotice(), "Pairing stopped after three wrong codes.");
}

TEST_F(HostPairing, ReceivedNamesAreClippedAndAnEmptyOneShownAsUnknown) {
  phone.name = "";
  // 100 characters are cut to 64, both in what the user is asked and in what is stored.
  phone.platform = QString(100, 'p');
  h->autoDecide = true;
  request(phone.pairRequest("r1", code()));
  EXPECT_EQ(h->approvals.at(0).first.name, "Unknown device");
  EXPECT_EQ(h->approvals.at(0).first.platform, QString(64, 'p'));
  EXPECT_EQ(h->svc().viewers().at(0).name, "Unknown device");
  EXPECT_EQ(h->svc().viewers().at(0).platform, QString(64, 'p'));

  ScriptedViewer longName;
  // The last character reverses the direction of text and could make a name read differently on
  // the screen. The whole name has 71 characters and is shown as its first 64.
  longName.name = QString(70, 'n') + "\u202e";
  h->svc().openPairing();
  request(longName.pairRequest("r2", code()));
  EXPECT_EQ(h->approvals.at(1).first.name, QString(64, 'n'));
  EXPECT_EQ(h->svc().lastEvent(), "Paired with " + QString(64, 'n'));
}

TEST_F(HostPairing, TheCodeExpiresAfterThreeMinutes) {
  // The edge is tested from both sides: at 179 s the code is still open, and one second later, at
  // 180 s, it is closed.
  h->run(179);
  EXPECT_TRUE(h->svc().pairing());
  h->net().clear();
  h->run(1);
  EXPECT_EQ(h->net().types(), QStringList{"pair-close"});
  EXPECT_FALSE(h->svc().pairing());
  EXPECT_EQ(h->svc().pairingNotice(), "This code has expired.");
  // Expiry is only a notice about the code. Three wrong proofs, by contrast, are also kept as the
  // last event.
  EXPECT_FALSE(h->svc().lastEvent());
  // A new code clears the notice.
  h->svc().openPairing();
  EXPECT_FALSE(h->svc().pairingNotice());
}

TEST_F(HostPairing, LateAnswersAndReplacedRequestsAreRefused) {
  // The user answers after the code was replaced: refused.
  const PairingCode first = code();
  request(phone.pairRequest("r1", first));
  // Replaces the code while the prompt for r1 is still up. Its answer then belongs to a code that
  // is gone.
  h->svc().openPairing();
  h->net().clear();
  h->approvals[0].second(true);
  EXPECT_EQ(h->net().types(), QStringList{"pair-reject"});
  EXPECT_TRUE(h->svc().viewers().isEmpty());

  // Two plain requests: the first prompt is closed, only the second counts.
  ScriptedViewer other;
  request(phone.pairRequest("a", code()));
  request(other.pairRequest("b", code()));
  // The one closed prompt is that of "a", replaced by "b". The prompt of r1 was not closed when
  // its code was replaced, or this would be 2.
  EXPECT_EQ(h->cancelled, 1);
  h->net().clear();
  // By now approvals[0] is r1, [1] is "a" and [2] is "b". Allowing the closed prompt of "a" must
  // send nothing and leave "b" waiting.
  h->approvals[1].second(true);
  EXPECT_TRUE(h->net().sent.empty());
  h->approvals[2].second(true);
  EXPECT_EQ(h->net().last<C::PairAccept>()->request, "b");
  EXPECT_EQ(h->svc().viewers().at(0).id, other.id());
}

TEST_F(HostPairing, AnApprovalOpenAcrossTheExpiryStillPairsAndTheCodeExpiresAfterARefusal) {
  h->run(150);
  request(phone.pairRequest("r1", code()));
  // 150 + 50 = 200 s is past the code's 180 s, but the prompt has been open for only 50 s, within
  // its own limit of 90 s.
  h->run(50);  // the prompt is up past the expiry: the expiry waits for the answer
  ASSERT_TRUE(h->svc().pairing());
  h->approvals[0].second(true);
  EXPECT_TRUE(h->net().last<C::PairAccept>());
  EXPECT_FALSE(h->svc().pairingNotice());

  h->svc().openPairing();
  h->run(150);
  request(phone.pairRequest("r2", code()));
  // 150 + 35 = 185 s, again past the expiry. The refusal ends the wait, and the code that was only
  // kept for it closes right after, with the notice of an expired code.
  h->run(35);
  h->net().clear();
  h->approvals[1].second(false);
  EXPECT_EQ(h->net().types(), (QStringList{"pair-reject", "pair-close"}));
  EXPECT_EQ(h->svc().pairingNotice(), "This code has expired.");
}

TEST_F(HostPairing, PairCancelClosesThePromptOfTheAwaitedRequestOnly) {
  request(phone.pairRequest("r1", code()));
  h->net().clear();
  // An id that is not the awaited one must not close the prompt the user is looking at.
  h->receive(M::PairCancel{"other"});
  EXPECT_EQ(h->cancelled, 0);
  h->receive(M::PairCancel{"r1"});
  EXPECT_EQ(h->cancelled, 1);
  // Only the request is withdrawn. The code stays open for another try.
  EXPECT_TRUE(h->svc().pairing());
  h->approvals[0].second(true);  // too late
  EXPECT_TRUE(h->net().sent.empty());
}

TEST_F(HostPairing, AnUnansweredApprovalNoLongerKeepsTheServiceBusy) {
  request(phone.pairRequest("r1", code()));
  // Closes the code but not the question to the user, so from here on only the open prompt keeps
  // the service busy.
  h->svc().closePairing(QStringLiteral("closed"));
  EXPECT_TRUE(h->svc().isPairingBusy());  // still awaiting the answer
  h->net().clear();
  h->run(89);
  EXPECT_TRUE(h->svc().isPairingBusy());
  // 89 + 1 = 90 s after the request the service stops waiting: it refuses the device, closes the
  // prompt and is idle again.
  h->run(1);
  EXPECT_FALSE(h->svc().isPairingBusy());
  EXPECT_EQ(h->net().types(), QStringList{"pair-reject"});
  EXPECT_EQ(h->cancelled, 1);
  h->approvals[0].second(true);  // the prompt's late answer changes nothing
  EXPECT_TRUE(h->svc().viewers().isEmpty());
}

TEST_F(HostPairing, WithoutAnApprovalHookEveryRequestIsRefused) {
  // Without a hook there is nobody to ask, and a right proof alone must not be enough to pair.
  h->svc().approvePairing = nullptr;
  request(phone.pairRequest("r1", code()));
  EXPECT_EQ(h->net().last<C::PairReject>()->request, "r1");
  h->svc().closePairing(QStringLiteral("closed"));
  EXPECT_FALSE(h->svc().isPairingBusy());
}

// The viewer hears "paired" only once the host's paired list is stored: a
// pairing the store never takes is refused and taken back, and the panel
// says what it waits for meanwhile.
TEST(HostPairingStore, APairingIsConfirmedOnlyOnceItsListIsStored) {
  struct Case {
    const char* name;
    bool stored;  // the keyring is unlocked in time
  };
  // Both cases run the same way up to the dismissed prompt. They differ in whether the keyring
  // opens before the save limit.
  for (const Case& c : std::vector<Case>{{"unlocked in time", true}, {"stays locked", false}}) {
    SCOPED_TRACE(c.name);
    StoredKeys stored;
    test::ScriptedKeyStore& keys = *stored.store;
    HostHarness h({}, false);
    ASSERT_TRUE(h.signInOnVault(keys.lend()));
    // The exact bytes of the stored list, to show in the second case that a pairing taken back
    // leaves no trace in the store.
    const QByteArray before = *keys.item(PairedViewer::kAccount);
    keys.setLocked(true);  // locked again after the start
    h.svc().openPairing();
    const PairingCode code = h.svc().pairing()->code;
    ScriptedViewer phone;
    h.receive(phone.pairRequest("r1", code));
    ASSERT_TRUE(h.until([&] { return !h.approvals.empty(); }));
    h.net().clear();
    h.approvals[0].second(true);
    ASSERT_TRUE(h.until([&] { return h.vault->prompting(); }));
    // Dismissing the prompt does not end the pairing. It keeps waiting for the store, and the
    // notice tells the user what for.
    keys.answerUnlock(UnlockOutcome::Dismissed);
    ASSERT_TRUE(h.until([&] {
      return h.svc().pairingNotice() ==
             "Phone will be paired once the keyring is unlocked: the pairing cannot be saved while it is "
             "locked.";
    }));
    EXPECT_FALSE(h.net().last<C::PairAccept>());
    EXPECT_FALSE(h.net().last<C::PairClose>());  // the request stays open with the service
    EXPECT_FALSE(h.svc().pairing());
    EXPECT_TRUE(h.svc().isPairingBusy());
    // The earlier viewer and the phone: the phone is in the list in memory already, though its own
    // device has not been told yet.
    EXPECT_EQ(h.svc().viewers().size(), 2);

    if (c.stored) {
      keys.setLocked(false);
      ASSERT_TRUE(h.until([&] { return h.net().last<C::PairAccept>().has_value(); }));
      // The "allow" was sent when the user agreed. The acceptance and the close followed only
      // after the list was stored.
      EXPECT_EQ(h.net().types(), (QStringList{"allow", "pair-accept", "pair-close"}));
      EXPECT_EQ(h.net().last<C::PairAccept>()->request, "r1");
      EXPECT_TRUE(keys.item(PairedViewer::kAccount)->contains(phone.id().toUtf8()));
      EXPECT_EQ(h.svc().lastEvent(), "Paired with Phone");
      EXPECT_FALSE(h.svc().pairingNotice());
    } else {
      h.time.advance(HostService::kPairingSaveLimit);
      // The first "allow" still names the phone. After the refusal the last one takes it off
      // again, so the relay is left with the earlier viewer only.
      EXPECT_EQ(h.net().types(), (QStringList{"allow", "pair-reject", "pair-close", "allow"}));
      EXPECT_EQ(h.net().last<C::PairReject>()->request, "r1");
      EXPECT_EQ(h.net().last<C::Allow>()->viewers, QStringList{stored.viewer.id()});
      EXPECT_EQ(h.svc().viewers().size(), 1);
      const QString notSaved =
          "Phone was not paired: the pairing could not be saved because the keyring stayed locked. Unlock it "
          "and pair again.";
      EXPECT_EQ(h.svc().pairingNotice(), notSaved);
      EXPECT_EQ(h.svc().lastEvent(), notSaved);
      EXPECT_TRUE(h.notifier.posted.empty());
      EXPECT_EQ(keys.item(PairedViewer::kAccount), before);
    }
    EXPECT_FALSE(h.svc().isPairingBusy());
    h.service.reset();
    h.vault.reset();
  }
}

// A device forgotten while its pairing waits for the store stays forgotten,
// however the wait ends: its request is refused at once, it is never told it
// is paired, and neither its earlier entry nor the new one comes back.
TEST(HostPairingStore, AForgetEndsThePairingOfThatDeviceThatWaitsToBeSaved) {
  struct Case {
    const char* name;
    bool pairedBefore;  // the device pairs again (else it is new here)
    bool timesOut;      // the save limit passes before the keyring opens
  };
  // The four combinations of a known or new device with a wait that runs out or succeeds. A known
  // device is the harder one, since taking its new pairing back must not restore its earlier
  // entry.
  const Case cases[] = {
      {"paired before, the wait times out", true, true},
      {"paired before, the keyring opens", true, false},
      {"new, the wait times out", false, true},
      {"new, the keyring opens", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredKeys stored;
    test::ScriptedKeyStore& keys = *stored.store;
    HostHarness h({}, false);
    ASSERT_TRUE(h.signInOnVault(keys.lend()));
    ScriptedViewer other;  // paired before the keyring locks: it stays
    other.name = "Laptop";
    h.svc().openPairing();
    h.receive(other.pairRequest("r0", h.svc().pairing()->code));
    ASSERT_TRUE(h.until([&] { return !h.approvals.empty(); }));
    h.approvals[0].second(true);
    // The laptop must be in the store before the keyring locks, so that what is still unsaved
    // afterwards concerns the second device only.
    ASSERT_TRUE(h.until([&] { return keys.item(PairedViewer::kAccount)->contains(other.id().toUtf8()); }));

    // A copy of the stored viewer has the same key and so the same id, and pairs again under a new
    // name. A fresh one is unknown to the host.
    ScriptedViewer device = c.pairedBefore ? stored.viewer : ScriptedViewer{};
    device.name = "Tablet";
    keys.setLocked(true);
    h.svc().openPairing();
    h.receive(device.pairRequest("r1", h.svc().pairing()->code));
    ASSERT_TRUE(h.until([&] { return h.approvals.size() == 2; }));
    h.approvals[1].second(true);
    ASSERT_TRUE(h.until([&] { return h.vault->prompting(); }));
    keys.answerUnlock(UnlockOutcome::Dismissed);
    // The notice shows that the pairing now waits for the store, and the prompt must be gone so
    // that no answer to it is pending when the forget comes.
    ASSERT_TRUE(h.until([&] { return h.svc().pairingNotice().has_value() && !h.vault->prompting(); }));
    h.net().clear();
    h.notifier.posted.clear();

    h.svc().forget(device.id());
    // The refusal comes first and at once, without waiting for the store, and the list sent at the
    // end no longer has the device.
    EXPECT_EQ(h.net().types(), (QStringList{"pair-reject", "pair-close", "allow"}));
    const std::optional<C::PairReject> refused = h.net().last<C::PairReject>();
    EXPECT_TRUE(refused && refused->request == "r1");
    EXPECT_FALSE(h.svc().pairingNotice());
    EXPECT_FALSE(h.svc().isPairingBusy());

    if (c.timesOut) h.time.advance(HostService::kPairingSaveLimit);
    keys.setLocked(false);
    // Waits until the list as it now stands has been written; only then does the content of the
    // store say anything about the device.
    ASSERT_TRUE(h.until([&] { return h.vault->isStored(PairedViewer::kAccount); }));
    h.run();
    // The same three messages as before: neither the limit nor the opened keyring adds an
    // acceptance or a second refusal.
    EXPECT_EQ(h.net().types(), (QStringList{"pair-reject", "pair-close", "allow"}));
    QStringList allowed{stored.viewer.id(), other.id()};
    // For a device that was paired before, this leaves the laptop alone. For a new one it removes
    // nothing, and both earlier devices remain.
    allowed.removeAll(device.id());
    EXPECT_EQ(h.net().last<C::Allow>()->viewers, allowed);
    QStringList listed;
    for (const PairedViewer& v : h.svc().viewers()) listed << v.id;
    EXPECT_FALSE(listed.contains(device.id()));
    EXPECT_TRUE(listed.contains(other.id()));
    EXPECT_FALSE(keys.item(PairedViewer::kAccount)->contains(device.id().toUtf8()));
    EXPECT_TRUE(h.notifier.posted.empty());
    // Still the event of the first pairing: the forgotten one left neither a success nor a failure
    // behind.
    EXPECT_EQ(h.svc().lastEvent(), "Paired with Laptop");
    EXPECT_FALSE(h.svc().pairingNotice());
    h.service.reset();
    h.vault.reset();
  }
}

// A forget that the key store does not take is said, with why, for as long
// as it is not stored; and the forgotten device is not trusted at the next
// start either, though the program ended before the store took the change.
TEST(HostServiceForget, AForgetTheStoreDoesNotTakeIsSaidAndStandsAfterAQuit) {
  struct Case {
    const char* name;
    std::function<void(test::ScriptedKeyStore&)> spoil;
    // The status that unsavedChanges() must give as the reason while the forget is not stored.
    qint32 status;
  };
  const std::vector<Case> cases = {
      {"the keyring locked since the start", [](test::ScriptedKeyStore& s) { s.setLocked(true); },
       keystore::kInteractionNotAllowed},
      {"a full disk", [](test::ScriptedKeyStore& s) { s.failWrites(-ENOSPC); }, -ENOSPC},
      {"a keyring that does not answer",
       [](test::ScriptedKeyStore& s) { s.failWrites(keystore::kNotAvailable); }, keystore::kNotAvailable},
  };
  const QString account = QString::fromLatin1(PairedViewer::kAccount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredKeys stored;
    test::ScriptedKeyStore& keys = *stored.store;
    const QString phone = stored.viewer.id();
    QTemporaryDir dir;
    // The file outlives the first service and its vault. It is what carries the forget over to the
    // next start.
    const QString record = dir.filePath("quillomere.forgotten");
    {
      ForgottenDevices forgotten(record);
      HostHarness h({}, false);
      h.forgotten = &forgotten;
      h.buildOnVault(keys.lend());
      ASSERT_TRUE(test::waitUntil([&] { return h.svc().viewers().size() == 1; }));
      // Only after the list was read, so the device is known to the service and the failure hits
      // nothing but the writing of the forget.
      c.spoil(keys);
      h.svc().forget(phone);
      EXPECT_TRUE(h.svc().viewers().isEmpty());
      // Only the locked keyring brings up a prompt. It has to be dismissed before the change
      // counts as not saved; the other two cases fail on their own.
      if (c.status == keystore::kInteractionNotAllowed) {
        ASSERT_TRUE(h.until([&] { return h.vault->prompting(); }));
        keys.answerUnlock(UnlockOutcome::Dismissed);
      }
      ASSERT_TRUE(h.until([&] { return !h.svc().unsavedChanges().isEmpty(); }));
      EXPECT_EQ(h.svc().unsavedChanges(),
                (UnsavedChanges{{{PairedChange::Kind::Forgotten, phone, "Phone"}}, c.status}));
      // Quit before the store took it.
      h.service.reset();
      h.vault.reset();
    }
    // The store still lists the phone. If the next start does not trust it, that can only come
    // from the record file.
    EXPECT_TRUE(keys.item(account)->contains(phone.toUtf8()));

    // The next start: the store reads again, but takes no write yet.
    keys.setLocked(false);
    // Replaces the failure of the case, so from here on the three cases run alike and give the
    // same status, whatever stopped the first write.
    keys.failWrites(keystore::kNotAvailable);
    // A new object on the same path reads the record as a restarted program would.
    ForgottenDevices forgotten(record);
    HostHarness h({}, false);
    h.forgotten = &forgotten;
    ASSERT_TRUE(h.signInOnVault(keys.lend()));
    EXPECT_TRUE(h.svc().viewers().isEmpty());
    h.receive(M::Ready{h.hostID()});
    EXPECT_EQ(h.net().last<C::Allow>()->viewers, QStringList{});
    h.receive(stored.viewer.connect(h.hostID(), "s1", h.time.wallMs()));
    const std::optional<C::Reject> refused = h.net().last<C::Reject>();
    EXPECT_TRUE(refused && refused->reason == "not-paired");
    // The service tries to store the shortened list again by itself after the start, and reports
    // it again while that fails.
    ASSERT_TRUE(h.until([&] { return !h.svc().unsavedChanges().isEmpty(); }));
    EXPECT_EQ(h.svc().unsavedChanges(),
              (UnsavedChanges{{{PairedChange::Kind::Forgotten, phone, "Phone"}}, keystore::kNotAvailable}));
    EXPECT_TRUE(QFile::exists(record));

    // Once the store has the list without it, the record goes.
    keys.failWrites(std::nullopt);
    ASSERT_TRUE(h.until([&] { return h.svc().unsavedChanges().isEmpty(); }));
    EXPECT_FALSE(keys.item(account)->contains(phone.toUtf8()));
    // The record is removed only after the store has the list without the phone. Dropping it
    // earlier would bring the device back if the program ended in between.
    EXPECT_FALSE(QFile::exists(record));
    h.service.reset();
    h.vault.reset();
  }
}

// Key derivation under the test's control.
class ManualKeys {
 public:
  // Stands in for the real derivation. It notes the code and returns a future that stays
  // unfinished until the test calls finish(). The function refers to this object, so requests for
  // keys must not come after its end.
  std::function<QFuture<QByteArray>(const PairingCode&)> deriver() {
    return [this](const PairingCode& code) {
      auto promise = std::make_shared<QPromise<QByteArray>>();
      // Marks the future as running. The promise is shared so that it stays alive in pending while
      // the service holds only the future.
      promise->start();
      pending.push_back({code, promise});
      return promise->future();
    };
  }
  void finish(size_t i) {
    auto& [code, promise] = pending.at(i);
    // The real key of that code with the test's iteration count, so the proofs of a scripted
    // viewer hold against it.
    promise->addResult(code.key(test::kTestKeyIterations));
    promise->finish();
  }
  std::vector<std::pair<PairingCode, std::shared_ptr<QPromise<QByteArray>>>> pending;
};

TEST(HostPairingKey, ARequestBeforeTheKeyWaitsForItAndOldKeysAreDiscarded) {
  ManualKeys keys;
  HostHarness h({}, false);
  // Set before build(), because the service is to use this derivation from its first code on.
  h.deriveKey = keys.deriver();
  h.build();
  ScriptedViewer phone;
  h.svc().openPairing();
  h.svc().openPairing();  // replaces the first code before its key is ready
  const PairingCode second = h.svc().pairing()->code;
  ASSERT_EQ(keys.pending.size(), 2u);
  // Replacing the code cancels the derivation for the old one, which nobody needs any more.
  EXPECT_TRUE(keys.pending[0].second->future().isCanceled());

  h.net().clear();
  h.receive(phone.pairRequest("r1", second));
  h.run();
  EXPECT_TRUE(h.net().sent.empty());  // waits; derives nothing more
  // Still the two derivations of the two codes: a request waits for the one under way and does not
  // start its own.
  EXPECT_EQ(keys.pending.size(), 2u);

  // The old key arrives although it was cancelled. Taking it for the current code would make the
  // right proof of r1 look wrong.
  keys.finish(0);  // the old code's key: discarded
  h.run();
  EXPECT_TRUE(h.approvals.empty());
  keys.finish(1);
  ASSERT_TRUE(h.until([&] { return !h.approvals.empty(); }));
  EXPECT_TRUE(h.net().sent.empty());

  // Requests still waiting when the code goes away are refused.
  h.svc().openPairing();
  // The key for this third code is never finished, so r2 is still waiting when the code is closed
  // and must get a refusal rather than silence.
  h.receive(phone.pairRequest("r2", h.svc().pairing()->code));
  h.net().clear();
  h.svc().closePairing(QStringLiteral("closed"));
  EXPECT_EQ(h.net().types(), (QStringList{"pair-close", "pair-reject"}));
}

// A device forgotten while a request of its own is under way (waiting for
// the code's key, for the user, or for the inviter) is refused then: an
// answer that comes later pairs nothing.
TEST(HostServiceForget, AForgetRefusesThatDevicesRequestsStillUnderWay) {
  enum class Stage { key, user, inviter };
  struct Case {
    const char* name;
    Stage stage;
  };
  const Case cases[] = {
      {"waiting for the key", Stage::key},
      {"asking the user", Stage::user},
      {"asking the inviter", Stage::inviter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedViewer phone, laptop;
    laptop.name = "Laptop";
    HostHarness h({phone.entry(), laptop.entry()}, false);
    ManualKeys keys;
    // Only the first stage needs the key held back. In the others it has to arrive, or the request
    // would not get as far as the user or the inviter.
    if (c.stage == Stage::key) h.deriveKey = keys.deriver();
    h.build();
    // Either way a code is open afterwards: the inviter's own or the user's. The request below
    // uses whichever it is.
    if (c.stage == Stage::inviter)
      h.receive(laptop.invite("inv-1", h.hostID(), h.time.wallMs()));
    else
      h.svc().openPairing();
    h.receive(phone.pairRequest("r1", h.svc().pairing()->code));
    if (c.stage == Stage::user) {
      ASSERT_TRUE(h.until([&] { return !h.approvals.empty(); }));
    } else if (c.stage == Stage::inviter) {
      ASSERT_TRUE(h.until([&] { return h.net().last<C::InviteAsk>().has_value(); }));
    }
    h.run();
    h.net().clear();

    h.svc().forget(phone.id());
    // No "pair-close": the forget ends the phone's request, but the code stays open for other
    // devices.
    EXPECT_EQ(h.net().types(), (QStringList{"pair-reject", "allow"}));
    const std::optional<C::PairReject> refused = h.net().last<C::PairReject>();
    EXPECT_TRUE(refused && refused->request == "r1");
    // Only in the second stage was there a prompt on this computer to close.
    EXPECT_EQ(h.cancelled, c.stage == Stage::user ? 1 : 0);

    // Now comes what the request was waiting for, each time in the phone's favour: the right key,
    // the user's yes or the inviter's signed yes.
    switch (c.stage) {
      case Stage::key:
        keys.finish(0);
        break;
      case Stage::user:
        h.approvals[0].second(true);
        break;
      case Stage::inviter:
        h.receive(laptop.inviteAnswer("inv-1", h.hostID(), phone.id(), true));
        break;
    }
    h.run();
    // The same two messages as before, so the late answer was dropped without a second refusal or
    // an acceptance.
    EXPECT_EQ(h.net().types(), (QStringList{"pair-reject", "allow"}));
    // In the first stage the key comes too late for a prompt, and in the third the inviter was
    // asked instead of the user.
    EXPECT_EQ(h.approvals.size(), c.stage == Stage::user ? 1u : 0u);
    ASSERT_EQ(h.svc().viewers().size(), 1);
    EXPECT_EQ(h.svc().viewers()[0].id, laptop.id());
    EXPECT_TRUE(h.notifier.posted.empty());
  }
}

}  // namespace
}  // namespace qm
