// The viewer service's state: construction, signaling state, presence, the
// watch list and the routing of the service's error codes.
#include "ViewerServiceFixture.h"
#include "support/QtPrinters.h"
#include "support/ScriptedKeyStore.h"
#include "support/Wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::makeHost;
using Status = ViewerService::HostStatus;

// Each test calls make() itself, so the store, the vault or the device name can be prepared before
// the service is built.
struct ViewerState : test::ViewerServiceFixture {};

// Builds the expected frame with the same encoder that frames() uses, so a comparison is exact
// text and the order of the ids counts.
QString watchOf(QStringList ids) {
  return QString::fromUtf8(ClientMessage(ClientMessage::Watch{ids}).encode());
}

TEST_F(ViewerState, ConstructionLoadsTheListAndMakesTheConnectionWithoutStartingIt) {
  const DeviceIdentity other = DeviceIdentity::generate();
  const PairedHost second = makeHost(other, "Office");
  // Has to be set before make(), which hands it to the constructor. 70 characters go in and the
  // connection is made with the first 64.
  deviceName = QString(70, 'n');
  make({host, second});
  EXPECT_EQ(viewer->hosts(), (QList<PairedHost>{host, second}));
  // The factory in make() has run, or `signaling` would be null, yet nobody has started the
  // connection.
  EXPECT_EQ(signaling->starts, 0);
  EXPECT_EQ(viewer->signaling(), test::FakeSignaling::State::stopped());
  EXPECT_EQ(madeWith.name, QString(64, 'n'));
  EXPECT_EQ(madeWith.platform, "Linux");
  EXPECT_EQ(madeWith.id, viewer->identity()->deviceID());
  // The same identity on the next start.
  const QString id = viewer->identity()->deviceID();
  // The memory store outlives the service. make({}) adds no host to it, so an equal id can only
  // come from an identity that the first service saved there.
  viewer.reset();
  make({});
  EXPECT_EQ(viewer->identity()->deviceID(), id);
}

TEST_F(ViewerState, OwnHostIsNeitherListedNorWatched) {
  const DeviceIdentity own = DeviceIdentity::generate();
  const PairedHost ownHost = makeHost(own, "This computer");
  make({host, ownHost});

  // Set while signaling is not ready: the list changes, nothing is sent.
  viewer->setOwnHostID(own.deviceID());
  EXPECT_EQ(viewer->hosts(), QList<PairedHost>{host});
  EXPECT_TRUE(signaling->sent.empty());

  // Sets the state directly because ready() would clear `sent` and with it the watch frame checked
  // next.
  signaling->setState(State::ready("v"));
  // Reading frames() also empties the record, so each later check in this test sees just what was
  // sent since.
  EXPECT_EQ(frames(), QStringList{watchOf({host.id})});

  // The same value again changes nothing and sends nothing.
  int changes = 0;
  QObject::connect(viewer.get(), &ViewerService::hostsChanged, [&] { ++changes; });
  // The guard is on the value: without it a repeated call would emit hostsChanged and send the
  // same watch list again.
  viewer->setOwnHostID(own.deviceID());
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(frames().isEmpty());

  // Cleared while ready: both listed and watched at once.
  viewer->setOwnHostID(std::nullopt);
  EXPECT_EQ(changes, 1);
  // The own host was hidden from the list, not removed, so it comes back in its stored place after
  // `host`, without a new pairing.
  EXPECT_EQ(frames(), QStringList{watchOf({host.id, own.deviceID()})});
}

// A watch with no ids is still a message of its own; a service that skipped it for an empty list
// would leave `sent` empty here.
TEST_F(ViewerState, EmptyListStillSendsAnEmptyWatch) {
  make({});
  signaling->setState(State::ready("v"));
  EXPECT_EQ(signaling->sent, std::vector<ClientMessage>{ClientMessage::Watch{}});
}

// Each case is a timeline of absolute times. In the third, the wait that began at 0 has run out by
// 7000, stopping clears the flag, and connecting again at 8000 makes 8000 + 6000 = 14000 the next
// moment it may be set.
TEST_F(ViewerState, ServerUnreachableAfterSixSecondsOfConnecting) {
  struct Step {
    int at;  // milliseconds since start
    std::optional<State> state;
    bool unreachable;
  };
  const std::vector<std::vector<Step>> cases = {
      // ready just before the six seconds: never unreachable
      {{0, State::connecting(), false}, {5900, State::ready("v"), false}, {20000, std::nullopt, false}},
      {{0, State::connecting(), false}, {5999, std::nullopt, false}, {6000, std::nullopt, true}},
      // stopped clears it at once; a new stretch of connecting starts a new wait
      {{0, State::connecting(), false},
       {7000, State::stopped(), false},
       {8000, State::connecting(), false},
       {13999, std::nullopt, false},
       {14000, std::nullopt, true},
       {15000, State::ready("v"), false}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The old service holds the address of `time` as its clock and scheduler, so it must be gone
    // before a fresh clock is assigned over it.
    viewer.reset();
    time = test::VirtualTime();
    make();
    int now = 0;
    for (const Step& step : cases[i]) {
      // Time moves first and the state changes after it, so timers due up to this step run under
      // the previous state. The step at 7000 therefore clears a flag that was set at 6000.
      time.advance(std::chrono::milliseconds(step.at - now));
      now = step.at;
      if (step.state) signaling->setState(*step.state);
      EXPECT_EQ(viewer->serverUnreachable(), step.unreachable) << "case " << i << " at " << step.at;
    }
  }
}

TEST_F(ViewerState, PresenceIsKeptOnlyWhileSignedIn) {
  make();
  // Created after make(), so the exact comparison of lines below need not account for anything
  // logged during construction.
  log::TestSink sink;
  EXPECT_EQ(viewer->status(host.id), Status::checking);
  signaling->setState(State::ready("v"));
  // Being signed in says nothing about a host by itself: until the first report the answer is
  // checking, not offline.
  EXPECT_EQ(viewer->status(host.id), Status::checking);

  deliver(ServerMessage::Presence{host.id, true});
  EXPECT_EQ(viewer->status(host.id), Status::online);
  EXPECT_EQ(sink.lines(log::Category::Viewer),
            (std::vector<QString>{"signaling ready(deviceID: \"v\")",
                                  "presence " + host.id.left(6) + " online=true"}));

  // Lost and back: every host reads as checking until a new report.
  signaling->setState(State::connecting());
  // Losing the connection empties the whole presence map, so an old "online" can't be shown after
  // the service signs in again.
  EXPECT_TRUE(viewer->online().isEmpty());
  signaling->setState(State::ready("v"));
  EXPECT_EQ(viewer->status(host.id), Status::checking);
  // Raw JSON is used because a Presence value built in C++ has its flag filled in, while this
  // message has to reach the decoder without one.
  ASSERT_TRUE(signaling->deliverJson(R"({"t":"presence","id":")" + host.id.toUtf8() + R"("})"));
  EXPECT_EQ(viewer->status(host.id), Status::offline);  // an absent flag is false
}

// Only the paired hosts' presence is kept: the relay's word on any other id,
// of a device id's form or not, is logged and takes no memory.
TEST_F(ViewerState, PresenceOfAnyButAPairedHostIsIgnored) {
  const QString stranger = DeviceIdentity::generate().deviceID();
  // The near misses show that an id must match exactly: neither a change of case nor an added
  // character passes for the paired host.
  const struct {
    const char* what;
    QString id;
  } cases[] = {
      {"another device", stranger},
      {"not of a device id's form", "abc"},
      {"the paired host's id in capitals", host.id.toUpper()},
      {"the paired host's id and more", host.id + "0"},
      {"a very long id", QString(250'000, 'a')},
  };
  make();
  ready();
  int changes = 0;
  QObject::connect(viewer.get(), &ViewerService::onlineChanged, [&] { ++changes; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sink for each case, so the comparison sees that case's line alone. The line quotes six
    // characters of the id, which also keeps the 250,000-character one short in the log.
    log::TestSink sink;
    deliver(ServerMessage::Presence{c.id, true});
    EXPECT_TRUE(viewer->online().isEmpty());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(viewer->status(c.id), Status::checking);
    EXPECT_EQ(sink.lines(log::Category::Viewer),
              std::vector<QString>{"presence " + c.id.left(6) + " online=true ignored: not a paired host"});
  }
  // The counter going to 1 here proves that the signal was connected, so the zeros in the loop
  // mean something.
  deliver(ServerMessage::Presence{host.id, true});
  EXPECT_EQ(viewer->online(), (QHash<QString, bool>{{host.id, true}}));
  EXPECT_EQ(changes, 1);
}

// The first error at 0 s sets the resend for 5 s. The second, at 2 s, neither moves it nor adds
// another: nothing has gone out at 4.9 s, one watch goes out at 5.0 s, and nothing follows at 7 s
// or later.
TEST_F(ViewerState, RateLimitedWatchIsSentAgainOnceAfterFiveSeconds) {
  make();
  ready();
  log::TestSink sink;
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"watch"})");
  time.advance(2.0);
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"watch"})");
  time.advance(2.9);
  EXPECT_TRUE(frames().isEmpty());
  time.advance(0.1);
  EXPECT_EQ(frames(), QStringList{watchOf({host.id})});
  time.advance(10);
  EXPECT_TRUE(frames().isEmpty());
  EXPECT_EQ(sink.count(log::Category::Viewer, "server error: rate-limited:watch"), 2);

  // Due while signaling is down: nothing goes out then.
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"watch"})");
  signaling->setState(State::connecting());
  // The wait runs out while the state is connecting, and the resend must notice that when it is
  // due, not when it was planned.
  time.advance(5);
  EXPECT_TRUE(frames().isEmpty());
}

TEST_F(ViewerState, RateLimitedConnectEndsOnlyARequestThatIsWaitingForItsAnswer) {
  const QString tooMany = "Too many attempts. Wait a minute and try again.";
  make();
  // While waiting for the signaling service (no session yet): only logged.
  signaling->setState(State::connecting());
  // The request is held until sign-in, so no connect frame and no session id exist yet that the
  // error could be about.
  viewer->connect(host, 3);
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"connect"})");
  EXPECT_EQ(phase(), Phase::requesting());

  // Sign-in sends the held request and gives it a session. ready() would clear that frame, and
  // lastConnectSession() reads the id from it.
  signaling->setState(State::ready("v"));
  const QString session = lastConnectSession();
  ASSERT_FALSE(session.isEmpty());
  // Discards the watch and connect frames, so the bye is the one frame left to compare.
  frames();
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"connect"})");
  EXPECT_EQ(phase(), Phase::ended(tooMany));
  // The viewer gives up the session with a bye as well as ending the phase on its own side.
  EXPECT_EQ(frames(), QStringList{bye(session)});

  // Negotiating or connected: only logged.
  const QString second = connectAndAccept();
  frames();
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"connect"})");
  EXPECT_EQ(phase(), Phase::negotiating());
  link()->fireState(PeerConnectionState::Connected);
  // The link's state change is posted to the main queue, so the phase stays negotiating until the
  // queue is drained.
  queue.drain();
  signaling->deliverJson(R"({"t":"error","code":"rate-limited","about":"connect"})");
  EXPECT_EQ(phase(), Phase::connected());
  EXPECT_TRUE(frames().isEmpty());
}

TEST_F(ViewerState, EveryErrorIsLoggedAndIgnoredMessagesChangeNothing) {
  make();
  ready();
  log::TestSink sink;
  int changes = 0;
  // The braced list deduces a single element type, so a signal added here must have the same
  // signature as the others.
  for (auto signal :
       {&ViewerService::connectionChanged, &ViewerService::hostsChanged, &ViewerService::onlineChanged,
        &ViewerService::inviteChanged, &ViewerService::waitingForApprovalChanged}) {
    QObject::connect(viewer.get(), signal, [&] { ++changes; });
  }
  // An error without a code is logged as "unknown". The rest decode correctly but have no effect
  // here; even the "ready" frame does not sign the viewer in, since the service follows the state
  // of the signaling connection.
  for (const char* json : {
           R"({"t":"error"})",
           R"({"t":"error","code":"lookup-taken"})",
           R"({"t":"hello","nonce":"n"})",
           R"({"t":"ready","id":"x"})",
           R"({"t":"pair-opened","lookup":"ABCD"})",
           R"({"t":"pair-cancel","request":"r"})",
           R"({"t":"session-ice","session":"s"})",
           R"({"t":"connect","session":"s","from":"f","pub":"p","ts":1,"sig":"s"})",
       }) {
    EXPECT_TRUE(signaling->deliverJson(json)) << json;
  }
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(frames().isEmpty());
  EXPECT_EQ(sink.lines(log::Category::Viewer),
            (std::vector<QString>{"server error: unknown", "server error: lookup-taken"}));
}

TEST_F(ViewerState, ForgettingAHostDropsItFromListAndWatch) {
  const DeviceIdentity other = DeviceIdentity::generate();
  const PairedHost second = makeHost(other, "Office");
  make({host, second});
  ready();
  viewer->forget(host.id);
  EXPECT_EQ(viewer->hosts(), QList<PairedHost>{second});
  // hosts() is what the viewer lists and paired() is the list behind it. Checking both shows that
  // the host was removed, not just hidden as an own host is.
  EXPECT_EQ(viewer->paired().all(), QList<PairedHost>{second});
  EXPECT_EQ(frames(), QStringList{watchOf({second.id})});
}

// Forgetting a host and pairing with one are said while the key store does
// not take them, with why; a forgotten host is not listed at the next start
// either, though the program ended before the store took the change.
TEST_F(ViewerState, ChangesTheStoreDoesNotTakeAreSaidAndAForgetStandsAfterAQuit) {
  // The identity and the list are written to a plain memory store first and then copied item by
  // item, so the vault starts from data in the real stored form.
  MemoryStore earlier;
  DeviceIdentity::load(DeviceIdentity::Role::Viewer, earlier);
  PairedList<PairedHost>(earlier).upsert(host);
  // The fixture owns the store through `keyStore`; this pointer is kept to reach the scripting
  // calls, which SecretStore does not offer.
  auto* scripted = new test::ScriptedKeyStore;
  keyStore.reset(scripted);
  test::ScriptedKeyStore& keys = *scripted;
  for (auto it = earlier.items.cbegin(); it != earlier.items.cend(); ++it) keys.put(it.key(), it.value());
  // Short pauses let the vault's retries happen within waitUntil, as these run in real time and
  // not on the virtual clock.
  KeyVault::Options quick;
  quick.shortPause = quick.longPause = 1ms;
  quick.lockedPoll = 5ms;
  QTemporaryDir dir;
  const QString record = dir.filePath("quillomere.forgotten");
  const QString account = QString::fromLatin1(PairedHost::kAccount);
  // With a vault present make() stores no hosts, so the list is the one in the key store. The
  // identity arrives later, and ready() dereferences it, hence the wait between them.
  auto start = [&] {
    vault = std::make_unique<KeyVault>(keys.lend(), KeyVault::applicationAccounts(), quick);
    make({});
    ASSERT_TRUE(test::waitUntil([&] { return viewer->identity().has_value(); }));
    ready();
  };
  {
    // This record object ends with the block, so the second one below has just the file at the
    // same path to learn from.
    ForgottenDevices kept(record);
    forgotten = &kept;
    start();
    ASSERT_EQ(viewer->hosts(), QList<PairedHost>{host});
    keys.failWrites(-ENOSPC);
    viewer->forget(host.id);
    const DeviceIdentity den = DeviceIdentity::generate();
    viewer->pair("ABCD-EFGH-JKMN", std::nullopt, {});
    // Pairing goes on from the derived key in a queued Qt event; without this the acceptance would
    // arrive before the viewer had a key to check its proof.
    test::processEvents();
    deliver(acceptance("ABCD-EFGH-JKMN", den, "Den"));
    EXPECT_EQ(viewer->hosts().size(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return !viewer->unsavedChanges().isEmpty(); }));
    // Both changes wait in the order they were made, each with the name to show, and share the
    // store's one error.
    EXPECT_EQ(viewer->unsavedChanges(), (UnsavedChanges{{{PairedChange::Kind::Forgotten, host.id, "Studio"},
                                                         {PairedChange::Kind::Paired, den.deviceID(), "Den"}},
                                                        -ENOSPC}));
    // Quit before the store took them.
    viewer.reset();
    vault.reset();
  }
  // The key store still lists the host, so what hides it at the next start has to be the record
  // file.
  EXPECT_TRUE(keys.item(account)->contains(host.id.toUtf8()));

  // The next start: the store reads again, but takes no write yet.
  keys.failWrites(keystore::kNotAvailable);
  ForgottenDevices kept(record);
  forgotten = &kept;
  start();
  // Den is missing too: that pairing was never stored, and the record keeps forgotten hosts, not
  // new ones.
  EXPECT_TRUE(viewer->hosts().isEmpty());
  ASSERT_TRUE(test::waitUntil([&] { return !viewer->unsavedChanges().isEmpty(); }));
  EXPECT_EQ(viewer->unsavedChanges(),
            (UnsavedChanges{{{PairedChange::Kind::Forgotten, host.id, "Studio"}}, keystore::kNotAvailable}));

  // Once writes succeed the removal reaches the key store, and only then is the record file no
  // longer needed.
  keys.failWrites(std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return viewer->unsavedChanges().isEmpty(); }));
  EXPECT_FALSE(keys.item(account)->contains(host.id.toUtf8()));
  EXPECT_FALSE(QFile::exists(record));
  // The service goes before the vault it uses, and both before `kept`, a local that would
  // otherwise be destroyed ahead of the fixture's members while the service still points to it.
  viewer.reset();
  vault.reset();
}

TEST_F(ViewerState, AListUnreadableAtStartIsShownOnceItCanBeRead) {
  {
    PairedList<PairedHost> list(store);
    list.upsert(host);
  }
  // Set after the list is stored and before make(), so that it is the service's own start that
  // meets the failing reads.
  store.failNextReads = 1000;  // the identity load and the list's first read fail
  make({});
  EXPECT_TRUE(viewer->hosts().isEmpty());
  store.failNextReads = 0;
  // Sign-in makes the service read the list again, and it does so before sending the watch, which
  // therefore already names the host.
  signaling->setState(State::ready("v"));
  EXPECT_EQ(viewer->hosts(), QList<PairedHost>{host});
  EXPECT_EQ(frames(), QStringList{watchOf({host.id})});
}

TEST_F(ViewerState, ALockedKeyringHoldsBackTheKeysAndSignInUntilItIsUnlocked) {
  MemoryStore earlier;
  const QString id =
      std::get<DeviceIdentity>(DeviceIdentity::load(DeviceIdentity::Role::Viewer, earlier)).deviceID();
  PairedList<PairedHost>(earlier).upsert(host);
  auto* scripted = new test::ScriptedKeyStore;
  keyStore.reset(scripted);
  test::ScriptedKeyStore& keys = *scripted;
  for (auto it = earlier.items.cbegin(); it != earlier.items.cend(); ++it) keys.put(it.key(), it.value());
  keys.setLocked(true);
  vault = std::make_unique<KeyVault>(keys.lend(), KeyVault::applicationAccounts());
  make({});
  // Asked for while there is no identity to sign in with. The request is remembered: no connection
  // exists yet, and after the unlock it is made and started once.
  viewer->startSignaling();
  ASSERT_TRUE(test::waitUntil([&] { return keys.prompting(); }));
  EXPECT_FALSE(viewer->identity());
  EXPECT_EQ(signaling, nullptr);
  EXPECT_TRUE(viewer->hosts().isEmpty());

  keys.answerUnlock(UnlockOutcome::Unlocked);
  ASSERT_TRUE(test::waitUntil([&] { return viewer->identity().has_value(); }));
  EXPECT_EQ(viewer->identity()->deviceID(), id);
  EXPECT_EQ(viewer->hosts(), QList<PairedHost>{host});
  ASSERT_NE(signaling, nullptr);
  EXPECT_EQ(signaling->starts, 1);
  ready();
  EXPECT_EQ(viewer->status(host.id), Status::checking);
  // The service and the vault are torn down before the writes are counted, so the count covers
  // their shutdown too. Zero means that the locked store was never taken for an empty one and
  // given a new identity.
  viewer.reset();
  vault.reset();
  EXPECT_EQ(keys.writes(), 0);
}

}  // namespace
}  // namespace qm
