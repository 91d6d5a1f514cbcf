// Pairing by code against a scripted host that answers with real proofs.
#include "ViewerServiceFixture.h"

#include "core/Base64.h"
#include "support/ScriptedKeyStore.h"
#include "support/Wait.h"
#include "support/WeakEd25519Keys.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Error = ViewerService::PairingError;
using Result = ViewerService::PairResult;

// The host side is scripted: acceptances are built with real keys and proofs, so a test can make
// one that is valid, or valid for the wrong code, host or name.
struct ViewerPairing : test::ViewerServiceFixture {
  void SetUp() override {
    make({});
    ready();
  }

  // Starts pairing and lets the key derivation finish; results collect in `results`.
  void pair(const QString& text, std::optional<QString> expected = std::nullopt) {
    viewer->pair(text, expected, [this](const Result& r) { results.push_back(r); });
    test::processEvents();
  }
  // While the attempt for `code` waits, an acceptance of an earlier code is
  // taken and ignored; the current one's own acceptance still counts.
  void expectOnlyTheCurrentAnswerCounts(const QString& earlierCode, const DeviceIdentity& earlierHost) {
    results.clear();
    // This acceptance is genuine for the earlier code, so it must be recognised by its proof.
    // Storing it would pair a host the current attempt did not ask for, and failing on it would
    // end that attempt.
    deliver(acceptance(earlierCode, earlierHost, "Office"));
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(viewer->paired().all().isEmpty());
    EXPECT_TRUE(viewer->waitingForApproval());
    deliver(acceptance(code, hostIdentity, "Studio"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<PairedHost>(results[0]).id, hostIdentity.deviceID());
  }
  // Exactly one result is required, so an attempt that reports twice fails the check as well.
  bool failedWith(Error e) const {
    return results.size() == 1 && std::holds_alternative<Error>(results[0]) &&
           std::get<Error>(results[0]) == e;
  }

  // Cleared by the tests and not by pair(), because a new attempt can itself add the result of the
  // one it replaces.
  std::vector<Result> results;
  const QString code = "ABCD-EFGH-JKMN";
  const QString otherCode = "WXYZ-0123-4567";
};

TEST_F(ViewerPairing, RequestProvesTheCodeWithoutSendingIt) {
  pair("abcd efgh-jkmn");
  ASSERT_EQ(signaling->sent.size(), 1u);
  const auto* r = signaling->sent[0].as<ClientMessage::PairRequest>();
  ASSERT_NE(r, nullptr);
  // Only the first group of the code is sent, for finding the host. The typed text was lower case
  // with a space, so it must have been brought to the standard form first.
  EXPECT_EQ(r->lookup, "ABCD");
  const QByteArray key = PairingCode::fromTyped(code)->key(test::kTestKeyIterations);
  // The proof covers the viewer's public key, its name and its platform under a key derived from
  // the whole code, so a host that knows the code can check who is asking.
  EXPECT_TRUE(checkPairingProof(
      key, pairRequestProofFields(viewer->identity()->publicKeyBase64(), signaling->name, "Linux"),
      r->proof));
  EXPECT_FALSE(QString::fromUtf8(signaling->sent[0].encode()).contains("EFGHJKMN"));
  EXPECT_TRUE(viewer->waitingForApproval());
  EXPECT_TRUE(results.empty());
}

// Each case runs one attempt on a new, empty store. A good acceptance is stored, reported and
// followed by a watch request; a bad one ends the attempt with its error and leaves neither a
// stored host nor a sent message.
TEST_F(ViewerPairing, TheHostsAcceptanceIsCheckedBeforeAnythingIsStored) {
  const DeviceIdentity other = DeviceIdentity::generate();
  const DeviceIdentity own = DeviceIdentity::generate();
  const QString pub = hostIdentity.publicKeyBase64();
  struct Case {
    const char* what;
    // A function and not a finished message, because the proof includes the public key of the
    // viewer, which is made anew for each case.
    std::function<ServerMessage::PairAccepted(ViewerPairing&)> message;
    std::optional<QString> expected;  // expected host id given to pair()
    // None means that the pairing succeeds and `storedName` is checked.
    std::optional<Error> error;
    QString storedName;
  };
  std::vector<Case> cases = {
      {"valid",
       [&](ViewerPairing& t) { return t.acceptance(t.code, t.hostIdentity, "Studio"); },
       {},
       {},
       "Studio"},
      {"empty name",
       [&](ViewerPairing& t) { return t.acceptance(t.code, t.hostIdentity, ""); },
       {},
       {},
       "Computer"},
      {"long name",
       [&](ViewerPairing& t) { return t.acceptance(t.code, t.hostIdentity, QString(70, 'x')); },
       {},
       {},
       QString(64, 'x')},
      {"expected host",
       [&](ViewerPairing& t) { return t.acceptance(t.code, t.hostIdentity, "Studio"); },
       hostIdentity.deviceID(),
       {},
       "Studio"},
      {"31-byte key",
       [&](ViewerPairing& t) {
         auto m = t.acceptance(t.code, t.hostIdentity, "Studio");
         m.publicKey = base64::encode(base64::decode(pub)->left(31));
         return m;
       },
       {},
       Error::badProof,
       {}},
      {"33-byte key",
       [&](ViewerPairing& t) {
         auto m = t.acceptance(t.code, t.hostIdentity, "Studio");
         m.publicKey = base64::encode(*base64::decode(pub) + 'x');
         return m;
       },
       {},
       Error::badProof,
       {}},
      {"unpadded key",
       [&](ViewerPairing& t) {
         auto m = t.acceptance(t.code, t.hostIdentity, "Studio");
         // 32 bytes make 44 base64 characters, of which the last is padding. Dropping it leaves
         // every key byte in place, so the decoding has to be strict to refuse it.
         m.publicKey.chop(1);
         return m;
       },
       {},
       Error::badProof,
       {}},
      {"id of another key",
       [&](ViewerPairing& t) {
         auto m = t.acceptance(t.code, t.hostIdentity, "Studio");
         // The key and the proof still fit each other; only the id no longer follows from the key.
         m.from = other.deviceID();
         return m;
       },
       {},
       Error::badProof,
       {}},
      {"proof over another name",
       [&](ViewerPairing& t) {
         auto m = t.acceptance(t.code, t.hostIdentity, "Studio");
         // The name is changed after the proof was made, and the proof covers it.
         m.name = "Studio 2";
         return m;
       },
       {},
       Error::badProof,
       {}},
      {"proof with another code",
       [&](ViewerPairing& t) { return t.acceptance(t.otherCode, t.hostIdentity, "S"); },
       {},
       Error::badProof,
       {}},
      {"another host than expected",
       [&](ViewerPairing& t) { return t.acceptance(t.code, other, "Office"); },
       hostIdentity.deviceID(),
       Error::wrongMac,
       {}},
      {"own host", [&](ViewerPairing& t) { return t.acceptance(t.code, own, "Me"); }, {}, Error::ownMac, {}},
  };
  // A key that stands for no one, with its own id and a proof of the code.
  for (const auto& weak : test::weakEd25519Keys()) {
    // Id, key and proof agree with each other in these cases, so only a check of the key itself
    // can refuse them. The key is captured by value because the case outlives the loop variable.
    cases.push_back(
        {weak.what,
         [weakKey = weak.key](ViewerPairing& t) {
           const QString pub = base64::encode(weakKey);
           const QByteArray key = PairingCode::fromTyped(t.code)->key(test::kTestKeyIterations);
           const QString proof = *pairingProof(
               key, pairAcceptProofFields(pub, t.viewer->identity()->publicKeyBase64(), "Studio"));
           return ServerMessage::PairAccepted{DeviceIdentity::deviceID(weakKey), pub, "Studio", proof};
         },
         {},
         Error::badProof,
         {}});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old service goes first, so that nothing uses the store while it is replaced.
    viewer.reset();
    store = MemoryStore();
    make({});
    ready();
    // Set for every case, though only the "own host" row answers with this id. The other rows show
    // that it does not get in their way.
    viewer->setOwnHostID(own.deviceID());
    results.clear();
    pair(code, c.expected);
    // Drops the pairing request, so the later checks see only what the acceptance causes.
    frames();
    const auto message = c.message(*this);
    deliver(message);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(viewer->waitingForApproval());
    if (c.error) {
      EXPECT_TRUE(failedWith(*c.error));
      EXPECT_TRUE(viewer->paired().all().isEmpty());
      EXPECT_TRUE(frames().isEmpty());
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PairedHost>(results[0]));
    const PairedHost stored = std::get<PairedHost>(results[0]);
    EXPECT_EQ(stored.id, hostIdentity.deviceID());
    EXPECT_EQ(stored.publicKey, pub);
    EXPECT_EQ(stored.name, c.storedName);
    EXPECT_EQ(stored.pairedAt, ReferenceDate::fromUnixMs(time.wallMs()));
    EXPECT_EQ(viewer->paired().all(), QList<PairedHost>{stored});
    EXPECT_EQ(viewer->hosts(), QList<PairedHost>{stored});
    // Once stored, the host is watched at once, without waiting for a new connection.
    EXPECT_EQ(frames(),
              QStringList{QString::fromUtf8(ClientMessage(ClientMessage::Watch{{stored.id}}).encode())});
  }
}

TEST_F(ViewerPairing, FailuresFoundBeforeSendingAnything) {
  viewer->setOwnHostID(host.id);
  frames();
  // The last group is one character short.
  pair("ABCD-EFGH-JKM");
  EXPECT_TRUE(failedWith(Error::invalidCode));
  results.clear();
  // The expected host is this computer's own, which is known without asking anyone, so the attempt
  // fails before a request is made.
  pair(code, host.id);
  EXPECT_TRUE(failedWith(Error::ownMac));
  results.clear();
  signaling->setState(State::connecting());
  pair(code);
  EXPECT_TRUE(failedWith(Error::notConnected));
  // All three attempts must fail before the key derivation starts, and so before anything could be
  // sent.
  EXPECT_EQ(derivations, 0);
  EXPECT_TRUE(frames().isEmpty());
  EXPECT_FALSE(viewer->waitingForApproval());
}

// A host paired under an identity made for this run alone would keep a key
// that is gone at the next start: nothing is asked of anyone, whatever the
// code, whether the store failed for good or the stored key did not decode.
TEST_F(ViewerPairing, NoPairingStartsWithATemporaryIdentity) {
  const QString account = DeviceIdentity::accountName(DeviceIdentity::Role::Viewer);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"the stored key does not decode", [&] { store.items[account] = "not a key"; }},
      {"the key store failed for good",
       [&] {
         // `keyStore` owns the object; the plain pointer is kept only to script it and to lend it
         // to the vault.
         auto* scripted = new test::ScriptedKeyStore;
         keyStore.reset(scripted);
         scripted->failReadsOf(account, -13);
         KeyVault::Options quick;
         // Two attempts with pauses of 1 ms let the vault give up quickly, so the temporary
         // identity comes within the wait below.
         quick.attempts = 2;
         quick.shortPause = quick.longPause = 1ms;
         vault = std::make_unique<KeyVault>(scripted->lend(), KeyVault::applicationAccounts(), quick);
       }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    // Service and vault are gone before the store is spoiled or replaced, so the next service has
    // to read the key again and meets the failure.
    viewer.reset();
    vault.reset();
    spoil();
    make({});
    // The identity may come only after the reads have been tried again, so the test waits for it
    // before it signals ready.
    ASSERT_TRUE(test::waitUntil([&] { return viewer->identity().has_value(); }));
    ASSERT_TRUE(viewer->identityTemporary());
    ready();
    // The unusable text gets the same error as the good code, which shows that the identity is
    // checked before the code is read.
    for (const QString& text : {code, QStringLiteral("not a code")}) {
      results.clear();
      pair(text);
      EXPECT_TRUE(failedWith(Error::temporaryIdentity)) << text.toStdString();
    }
    EXPECT_EQ(derivations, 0);
    EXPECT_TRUE(frames().isEmpty());
    EXPECT_FALSE(viewer->waitingForApproval());
    EXPECT_TRUE(viewer->paired().all().isEmpty());
    viewer.reset();
    vault.reset();
  }
}

TEST_F(ViewerPairing, AnswersOfTheServiceAndTheHostEndThePendingPairing) {
  // An error with the code rate-limited and no "about" counts for the pairing, just as one marked
  // "pair" does.
  struct Case {
    const char* json;
    Error error;
  } cases[] = {
      {R"({"t":"error","code":"unknown-code"})", Error::unknownCode},
      {R"({"t":"error","code":"rate-limited"})", Error::tooManyAttempts},
      {R"({"t":"error","code":"rate-limited","about":"pair"})", Error::tooManyAttempts},
      {R"({"t":"pair-rejected"})", Error::rejected},
  };
  for (const Case& c : cases) {
    results.clear();
    // Without a pending pairing the answer changes nothing.
    ASSERT_TRUE(signaling->deliverJson(c.json));
    pair(code);
    ASSERT_TRUE(signaling->deliverJson(c.json));
    // The same message was delivered before pair() as well. One single result shows that the first
    // delivery was neither reported nor kept for the attempt that followed.
    EXPECT_TRUE(failedWith(c.error)) << c.json;
    EXPECT_FALSE(viewer->waitingForApproval());
  }
}

TEST_F(ViewerPairing, NoAnswerTimesOutAfterNinetySeconds) {
  signaling->connected = false;  // the request is lost on its way
  pair(code);
  // 89.9 and 0.1 make exactly 90 seconds, so the timeout may come neither earlier nor later.
  time.advance(89.9);
  EXPECT_TRUE(results.empty());
  time.advance(0.1);
  EXPECT_TRUE(failedWith(Error::timedOut));
  EXPECT_FALSE(viewer->waitingForApproval());
}

TEST_F(ViewerPairing, ANewerPairingReplacesThePendingOne) {
  pair(code);
  time.advance(30);
  std::vector<Result> second;
  viewer->pair(otherCode, std::nullopt, [&](const Result& r) { second.push_back(r); });
  // A replaced attempt is reported to its own callback as timed out, at the moment the new one
  // starts.
  EXPECT_TRUE(failedWith(Error::timedOut));
  EXPECT_TRUE(viewer->waitingForApproval());
  test::processEvents();
  // The starts are at 0 and 30. This step reaches 90, when the first attempt's time is up, and the
  // last one reaches 120, which is 90 seconds after the second start.
  time.advance(60);  // the first attempt's timer
  EXPECT_TRUE(second.empty());
  EXPECT_TRUE(viewer->waitingForApproval());
  time.advance(30);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::get<Error>(second[0]), Error::timedOut);
}

TEST_F(ViewerPairing, PairingAgainKeepsPlaceAndFirstDate) {
  const DeviceIdentity office = DeviceIdentity::generate();
  pair(code);
  deliver(acceptance(code, hostIdentity, "Studio"));
  pair(code);
  deliver(acceptance(code, office, "Office"));
  const ReferenceDate first = viewer->paired().all()[0].pairedAt;
  // An hour passes so that a newly set date would differ from the first one.
  time.advance(3600);
  // The host pairs again under a new name.
  pair(code);
  deliver(acceptance(code, hostIdentity, "Studio Renamed"));
  const QList<PairedHost> all = viewer->paired().all();
  ASSERT_EQ(all.size(), 2);
  // Pairing again updates the entry found by its id, so the host keeps the first place although it
  // was paired last.
  EXPECT_EQ(all[0].id, hostIdentity.deviceID());
  EXPECT_EQ(all[0].name, "Studio Renamed");
  EXPECT_EQ(all[0].pairedAt, first);
  EXPECT_EQ(all[1].id, office.deviceID());
}

// An acceptance carries no attempt id, but its proof tells which code it is
// for: one of an earlier attempt's code must not end the attempt after it.
TEST_F(ViewerPairing, LateAcceptancesOfAnEarlierCodeDoNotEndTheCurrentAttempt) {
  const DeviceIdentity office = DeviceIdentity::generate();
  for (bool timedOut : {true, false}) {
    SCOPED_TRACE(timedOut ? "timed out" : "replaced");
    make({});
    ready();
    pair(otherCode);
    // Here the first attempt ends by its timer; in the other round it still waits and pair(code)
    // replaces it. Its late acceptance must be ignored either way.
    if (timedOut) time.advance(ViewerService::kPairingTimeout);
    time.advance(5);
    pair(code);
    expectOnlyTheCurrentAnswerCounts(otherCode, office);
    // The next round works on the same store, and the helper expects an empty list of paired
    // hosts.
    viewer->forget(hostIdentity.deviceID());
  }

  // An earlier answer is expected only for a while: then it fails the check.
  make({});
  ready();
  pair(otherCode);
  time.advance(ViewerService::kPairingTimeout);
  pair(code);
  // kPairingTimeout has already passed, so this brings the clock to kLateAnswerWindow plus one
  // second after the first attempt began.
  time.advance(ViewerService::kLateAnswerWindow - ViewerService::kPairingTimeout + 1s);
  results.clear();
  deliver(acceptance(otherCode, office, "Office"));
  // Past the window the acceptance is taken as an answer to the waiting attempt, whose code it
  // does not prove, and so it ends that attempt.
  EXPECT_TRUE(failedWith(Error::badProof));
}

// A refusal answers the attempt that waits, however the attempts before it
// ended: the user typed the code again and the host's user said no.
TEST_F(ViewerPairing, ARefusalEndsThePendingAttemptWhateverCameBefore) {
  // These are the ways an earlier attempt with the same code can have ended; none of them may use
  // up the refusal meant for the current one.
  enum class Before { nothing, replaced, timedOut, refused };
  for (Before before : {Before::nothing, Before::replaced, Before::timedOut, Before::refused}) {
    SCOPED_TRACE(int(before));
    make({});
    ready();
    if (before != Before::nothing) {
      pair(code);
      if (before == Before::timedOut) time.advance(ViewerService::kPairingTimeout);
      if (before == Before::refused) deliver(ServerMessage::PairRejected{hostIdentity.deviceID()});
    }
    time.advance(10);
    results.clear();
    pair(code);  // replaces the first attempt when it still waits
    if (before == Before::replaced) {
      // The first attempt's own report arrives during pair(code). It is cleared so that the next
      // check sees only the refusal.
      ASSERT_TRUE(failedWith(Error::timedOut));
      results.clear();
    }
    // A refusal names the host but no code or attempt, so unlike an acceptance it cannot be
    // matched to an earlier one and counts for the attempt that waits.
    deliver(ServerMessage::PairRejected{hostIdentity.deviceID()});
    EXPECT_TRUE(failedWith(Error::rejected));
    EXPECT_FALSE(viewer->waitingForApproval());
    time.advance(ViewerService::kPairingTimeout);
    // Running out the full time shows that the refused attempt's timer does not report a second
    // result.
    EXPECT_EQ(results.size(), 1u);
  }
}

TEST_F(ViewerPairing, ALostConnectionForgetsWhatWasOwed) {
  const DeviceIdentity office = DeviceIdentity::generate();
  pair(otherCode);
  pair(code);  // the first is now owed an answer
  signaling->setState(State::connecting());
  signaling->setState(State::ready("v"));
  // Drops the timeout reported when the second attempt replaced the first.
  results.clear();
  deliver(acceptance(otherCode, office, "Office"));
  // With nothing remembered, the acceptance for the earlier code is checked against the current
  // one and fails. The result also shows that the attempt itself was still waiting after the
  // connection came back.
  EXPECT_TRUE(failedWith(Error::badProof));
}

}  // namespace
}  // namespace qm
