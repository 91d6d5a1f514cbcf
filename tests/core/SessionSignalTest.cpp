/*
 * Checks the JSON a session signal writes for each kind of payload, and which incoming payloads
 * its verification accepts. Payloads given to send() are queued and reach the fake connection only
 * when the main thread's event loop runs, so the tests send first, then let drain() run the loop,
 * then compare the recorded objects. sendBye() skips that queue. Verification needs no connection
 * and is driven from a table of cases.
 */
#include "core/SessionSignal.h"

#include "core/Log.h"
#include "core/Statements.h"

#include <QJsonDocument>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <thread>

namespace qm {
namespace {

// The signaling connection as the session signal sees it; records what it sends.
class FakeConnection : public QObject {
 public:
  // Messages go to the object's own list unless the caller passes one. An outside list can still
  // be read after the connection is destroyed, which the test of a vanished connection relies on.
  FakeConnection() : out(&sent) {}
  explicit FakeConnection(std::vector<QJsonObject>* record) : out(record) {}
  void send(const ClientMessage& message) { out->push_back(message.toJson()); }
  std::vector<QJsonObject> sent;
  std::vector<QJsonObject>* out;
};

const QString kSdp = QStringLiteral("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");

// Member order matters: the signal is built from the identity and the connection, so both must be
// declared before it. Destruction runs in reverse, so the signal's handle is released while the
// connection still exists.
struct Fixture {
  DeviceIdentity identity = DeviceIdentity::generate();
  FakeConnection connection;
  std::shared_ptr<SessionSignal> signal =
      SessionSignal::create(QStringLiteral("S-1"), SignalingConnection::of(&connection), identity);
};

// Waits up to two seconds for `count` messages, then runs the event loop once more so that a
// surplus message can show up too. A timeout is not reported here; callers compare the size of the
// result. The list is copied and not cleared, so indices keep counting across calls.
std::vector<QJsonObject> drain(FakeConnection& c, size_t count) {
  QTest::qWaitFor([&] { return c.sent.size() >= count; }, 2000);
  QCoreApplication::processEvents();
  return c.sent;
}

TEST(SessionSignal, OfferAndAnswerAreSignedOverTheSdpStatementOfTheirKind) {
  Fixture f;
  f.signal->send(SignalPayload::Offer{kSdp});
  f.signal->send(SignalPayload::Answer{kSdp});
  EXPECT_TRUE(f.connection.sent.empty()) << "written later, on the main thread";
  const auto sent = drain(f.connection, 2);
  ASSERT_EQ(sent.size(), 2u);

  const QJsonObject& offer = sent[0];
  // QJsonObject keeps its keys sorted, so this list is in alphabetical order and also proves that
  // no further field is sent.
  EXPECT_EQ(offer.keys(), (QStringList{"payload", "session", "sig", "t"}));
  EXPECT_EQ(offer["t"], "signal");
  EXPECT_EQ(offer["session"], "S-1");
  EXPECT_EQ(offer["payload"].toObject(), (QJsonObject{{"offer", QJsonObject{{"sdp", kSdp}}}}));
  const QString key = f.identity.publicKeyBase64();
  const QString sig = offer["sig"].toString();
  EXPECT_TRUE(verifyStatement(sdpStatement(u"S-1", SdpType::Offer, kSdp), sig, key));
  // The same SDP and key fail once the kind changes, so a signed offer cannot be passed off as an
  // answer.
  EXPECT_FALSE(verifyStatement(sdpStatement(u"S-1", SdpType::Answer, kSdp), sig, key));

  const QJsonObject& answer = sent[1];
  EXPECT_EQ(answer["payload"].toObject(), (QJsonObject{{"answer", QJsonObject{{"sdp", kSdp}}}}));
  EXPECT_TRUE(verifyStatement(sdpStatement(u"S-1", SdpType::Answer, kSdp), answer["sig"].toString(), key));
}

TEST(SessionSignal, CandidatesAndByeGoUnsigned) {
  Fixture f;
  // The last argument is left empty here, and the expected object below has no "mid" at all; the
  // next candidate sets it and the field appears.
  f.signal->send(SignalPayload::Candidate{QStringLiteral("candidate:1 1 udp 1 10.0.0.2 9 typ host"), 0, {}});
  f.signal->send(SignalPayload::Candidate{QStringLiteral("candidate:2"), 1, QStringLiteral("1")});
  f.signal->send(SignalPayload::Bye{});
  const auto sent = drain(f.connection, 3);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& m : sent) EXPECT_FALSE(m.contains("sig"));
  EXPECT_EQ(sent[0]["payload"].toObject(),
            (QJsonObject{{"candidate", QJsonObject{{"sdp", "candidate:1 1 udp 1 10.0.0.2 9 typ host"},
                                                   {"mLineIndex", 0}}}}));
  EXPECT_EQ(sent[1]["payload"]["candidate"]["mid"], "1");
  EXPECT_EQ(sent[2]["payload"].toObject(), (QJsonObject{{"bye", QJsonObject{}}}));

  // The event loop does not run between this call and the size check, so a queued write would
  // leave the count at 3. The result is a message of type "bye" of its own, not a "signal" with a
  // bye payload.
  f.signal->sendBye();
  ASSERT_EQ(f.connection.sent.size(), 4u) << "bye is written at once";
  EXPECT_EQ(f.connection.sent[3], (QJsonObject{{"t", "bye"}, {"session", "S-1"}}));
}

TEST(SessionSignal, PayloadsFromAnotherThreadKeepTheirOrderAndOutliveTheSignal) {
  Fixture f;
  // The thread captures its own shared pointer, so the fixture's handle is not touched from two
  // threads. After the join, the 20 candidates wait for the main thread's event loop.
  std::thread worker([signal = f.signal] {
    for (int i = 0; i < 20; ++i)
      signal->send(SignalPayload::Candidate{QStringLiteral("candidate:%1").arg(i), 0, {}});
  });
  worker.join();
  f.signal.reset();  // the queued work keeps it alive until it has run
  const auto sent = drain(f.connection, 20);
  ASSERT_EQ(sent.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sent[i]["payload"]["candidate"]["sdp"], QStringLiteral("candidate:%1").arg(i));
}

TEST(SessionSignal, NothingGoesOutOnceTheConnectionIsGone) {
  log::TestSink logs;
  auto identity = DeviceIdentity::generate();
  // Declared before the connection so that the record outlives it and can be checked at the end.
  std::vector<QJsonObject> sent;
  auto connection = std::make_unique<FakeConnection>(&sent);
  auto signal = SessionSignal::create(QStringLiteral("S-2"), SignalingConnection::of(connection.get()), identity);
  signal->send(SignalPayload::Offer{kSdp});  // queued before the connection goes
  connection.reset();
  signal->send(SignalPayload::Bye{});
  signal->sendBye();
  // Gives the offer queued earlier a chance to run against the destroyed connection; without
  // running the loop, an empty record would prove nothing.
  QTest::qWait(50);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(logs.entries().empty());
}

TEST(SessionSignal, VerifyAcceptsOnlyWhatThePeerSignedForThisSession) {
  const auto peer = DeviceIdentity::generate();
  const auto other = DeviceIdentity::generate();
  const QString key = peer.publicKeyBase64();
  const QString offerSig = signStatement(peer, sdpStatement(u"S-1", SdpType::Offer, kSdp));
  const SignalPayload offer = SignalPayload::Offer{kSdp};
  const SignalPayload candidate = SignalPayload::Candidate{QStringLiteral("candidate:1"), 0, {}};

  // One call to verify() and its expected result; `what` names the failing row in the test output.
  struct Case {
    const char* what;
    QString session;
    SignalPayload payload;
    std::optional<QString> signature;
    QString key;
    bool accepted;
  };
  // The first row is the valid baseline, and the offer rows after it each spoil one thing.
  // Candidates and byes pass without a signature, but the stored key is checked even for them:
  // "AAAA" is valid base64 yet decodes to only 3 bytes, so it is refused.
  const Case cases[] = {
      {"as signed", "S-1", offer, offerSig, key, true},
      {"sdp changed", "S-1", SignalPayload::Offer{kSdp + "a=x\r\n"}, offerSig, key, false},
      {"offer signature on an answer", "S-1", SignalPayload::Answer{kSdp}, offerSig, key, false},
      {"other session", "S-2", offer, offerSig, key, false},
      {"signed by another key", "S-1", offer, signStatement(other, sdpStatement(u"S-1", SdpType::Offer, kSdp)), key,
       false},
      {"no signature", "S-1", offer, std::nullopt, key, false},
      {"empty signature", "S-1", offer, QString(), key, false},
      {"candidate unsigned", "S-1", candidate, std::nullopt, key, true},
      {"bye unsigned", "S-1", SignalPayload::Bye{}, std::nullopt, key, true},
      {"stored key does not decode", "S-1", candidate, std::nullopt, QStringLiteral("not base64!"), false},
      {"stored key of the wrong length", "S-1", candidate, std::nullopt, QStringLiteral("AAAA"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SessionSignal::verify(c.session, c.payload, c.signature, c.key), c.accepted) << c.what;
}

}  // namespace
}  // namespace qm
