// Two peer links negotiated the way the services do it: every payload goes
// through the session's SessionSignal, across a fake signaling service (as
// the JSON frames the real one relays), and is checked against the sender's
// stored key before it reaches the other link.
#include "core/ServerMessage.h"
#include "core/SessionSignal.h"
#include "core/Statements.h"
#include "platform/webrtc/RtcPeerLink.h"

#include "TwoPeers.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::waitUntil;

// Runs a host and a viewer in one process and checks which signals get through. Pair crosses the
// two public keys, routes each FakeClient through Service to the other Device, then opens both
// links; start() makes the host's channels and its offer. Service records each frame as sent,
// optionally alters it, and queues it to the main thread, where Device::receive verifies signals
// before its link handles them. One test follows a full negotiation through to the bye. The
// parameterized one alters an offer or an answer and expects the receiving side to refuse it and
// neither side to connect.
const QString kSession = QStringLiteral("5B0B7D7E-6B1C-4A57-9C2B-3D1F0E9A8C11");

// One device's signaling connection: what it sends goes to the service.
class FakeClient : public QObject {
 public:
  std::function<void(const ClientMessage&)> toService;
  void send(const ClientMessage& message) {
    // A message sent before Service::connect has set the callback is dropped silently, so wiring
    // must come before any negotiation.
    if (toService) toService(message);
  }
};

struct Device {
  DeviceIdentity identity = DeviceIdentity::generate();
  FakeClient client;
  std::shared_ptr<SessionSignal> signal;
  std::shared_ptr<RtcPeerLink> link;
  std::shared_ptr<test::Events> events = std::make_shared<test::Events>();
  QString peerKey;  // the other device's key, as stored when the two paired
  // Counts signals for another session as well as those that fail verification.
  int refused = 0;
  int byes = 0;

  void open() {
    signal = SessionSignal::create(kSession, SignalingConnection::of(&client), identity);
    RtcPeerLinkOptions options;
    options.loopbackOnly = true;
    link = RtcPeerLink::create(makeRTCConfiguration({}, false), signal, options);
    test::recordEvents(*link, events);
  }

  // The service's step for an incoming frame (main thread).
  void receive(const QByteArray& frame) {
    auto message = ServerMessage::decode(frame);
    // A fatal assertion leaves only this function; the test itself runs on and fails later or at
    // its end.
    ASSERT_TRUE(message);
    if (const auto* s = message->as<ServerMessage::Signal>()) {
      if (s->session != kSession || !SessionSignal::verify(s->session, s->payload, s->signature, peerKey)) {
        ++refused;
        return;
      }
      link->handle(s->payload);
    } else if (const auto* b = message->as<ServerMessage::Bye>()) {
      // A bye for another session is ignored and, unlike a signal, not counted as refused.
      if (b->session != kSession) return;
      ++byes;
      link->handle(SignalPayload::Bye{});
    }
  }
};

// A signaling service between two devices. `tamper` may rewrite a frame in transit.
struct Service {
  std::function<QByteArray(QByteArray)> tamper;
  // Frames as the sender encoded them, before `tamper`, so checks on them show what a device sent
  // and not what arrived.
  std::vector<QByteArray> frames;

  // The callback keeps `this` and a reference to `to`, so neither the Service nor the devices may
  // move after this call.
  void connect(Device& from, Device& to) {
    from.client.toService = [this, &to](const ClientMessage& message) {
      QByteArray frame = message.encode();
      frames.push_back(frame);
      if (tamper) frame = tamper(frame);
      QPointer<FakeClient> alive(&to.client);  // the device may be gone when the frame arrives
      // Queued, so send() returns before the other side reacts. A delivery may still be waiting
      // when the test's devices are destroyed; the QPointer is then null and the frame is skipped.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [alive, &to, frame] {
            if (alive) to.receive(frame);
          },
          Qt::QueuedConnection);
    };
  }
};

struct Pair {
  Device host, viewer;
  Service service;
  // Keys and routes are in place before either link opens, so no frame can meet an empty peerKey
  // or an unset callback.
  Pair() {
    host.peerKey = viewer.identity.publicKeyBase64();
    viewer.peerKey = host.identity.publicKeyBase64();
    service.connect(host, viewer);
    service.connect(viewer, host);
    host.open();
    viewer.open();
  }
  void start() {
    // The channels come before the offer because an offer describes only what the connection
    // already has; without a channel or track it would have nothing to negotiate.
    host.link->createDataChannel(QStringLiteral("ctl"), {});
    host.link->createDataChannel(QStringLiteral("mv"), DataChannelInit{false, 0});
    host.link->makeOffer();
  }
};

TEST(RtcSessionSignal, LinksNegotiateThroughSignedSignalsAndByeEndsBothSides) {
  Pair p;
  p.start();
  ASSERT_TRUE(waitUntil([&] {
    return p.host.events->reached(PeerConnectionState::Connected) &&
           p.viewer.events->reached(PeerConnectionState::Connected);
  }));
  // Connected does not yet mean the channel is open, and the viewer has no "ctl" until the host's
  // channel is announced to it, hence the null check first.
  ASSERT_TRUE(waitUntil([&] { return p.viewer.events->channel("ctl") && p.viewer.events->channel("ctl")->isOpen(); }));
  EXPECT_EQ(p.host.refused + p.viewer.refused, 0);

  int offers = 0, answers = 0, candidates = 0;
  for (const QByteArray& frame : p.service.frames) {
    const QJsonObject o = QJsonDocument::fromJson(frame).object();
    const QJsonObject payload = o["payload"].toObject();
    const bool signed_ = o.contains("sig");
    if (payload.contains("offer")) {
      ++offers;
      EXPECT_TRUE(signed_);
    } else if (payload.contains("answer")) {
      ++answers;
      EXPECT_TRUE(signed_);
    } else if (payload.contains("candidate")) {
      ++candidates;
      // Candidates travel unsigned, yet the refused count above is zero: verification has to let
      // them pass while insisting on a signature for offers and answers.
      EXPECT_FALSE(signed_);
    }
  }
  EXPECT_EQ(offers, 1);
  EXPECT_EQ(answers, 1);
  // A lower bound only, since the number of candidates depends on what the machine gathers.
  EXPECT_GE(candidates, 2);

  // The host ends the session: "bye" reaches the viewer, and each side closes.
  p.host.signal->sendBye();
  // sendBye() only tells the other device, so the host's own link has to be handed the bye here to
  // close.
  p.host.link->handle(SignalPayload::Bye{});
  ASSERT_TRUE(waitUntil([&] {
    return p.viewer.byes == 1 && p.host.events->reached(PeerConnectionState::Closed) &&
           p.viewer.events->reached(PeerConnectionState::Closed);
  }));
}

struct TamperCase {
  const char* what;
  const char* kind;  // the payload that is altered: "offer" or "answer"
  // Gets the whole frame, not just the payload, so that a case can also change or remove "sig".
  std::function<QJsonObject(QJsonObject)> alter;
};

void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.what; }

class RtcTamperedSignal : public ::testing::TestWithParam<TamperCase> {};

TEST_P(RtcTamperedSignal, IsRefusedAndTheLinkNeverConnects) {
  const TamperCase c = GetParam();
  Pair p;
  // Set after Pair has wired the service but before start(): the service looks at `tamper` anew
  // for each frame.
  p.service.tamper = [&c](QByteArray frame) {
    QJsonObject o = QJsonDocument::fromJson(frame).object();
    if (!o["payload"].toObject().contains(QLatin1String(c.kind))) return frame;
    return QJsonDocument(c.alter(o)).toJson(QJsonDocument::Compact);
  };
  p.start();
  // The offer travels from host to viewer and the answer back, so an altered offer is refused by
  // the viewer and an altered answer by the host.
  Device& receiver = std::string(c.kind) == "offer" ? p.viewer : p.host;
  ASSERT_TRUE(waitUntil([&] { return receiver.refused == 1; }, 5000));
  // That something does not happen cannot be polled for; this gives a wrongly accepted signal a
  // second to lead to a connection.
  QTest::qWait(1000);
  EXPECT_FALSE(p.host.events->reached(PeerConnectionState::Connected));
  EXPECT_FALSE(p.viewer.events->reached(PeerConnectionState::Connected));
  // The description belongs to the native connection, which is used on its signaling thread, so it
  // is read there while this thread waits.
  rtcSignalingThread()->BlockingCall(
      [&] { EXPECT_EQ(receiver.link->nativeConnection()->remote_description(), nullptr) << "never applied"; });
  // Only for altered offers: in the answer cases the viewer has rightly sent an answer, and it is
  // among the frames.
  if (receiver.link == p.viewer.link) {
    for (const QByteArray& frame : p.service.frames)
      EXPECT_FALSE(frame.contains("\"answer\"")) << "no answer to a refused offer";
  }
}

// Edits the SDP under `kind` and leaves "sig" as it was, so the old signature no longer fits.
// QJsonObject hands out copies, so each level has to be written back into the one above.
QJsonObject withSdp(QJsonObject o, const char* kind, const std::function<QString(QString)>& edit) {
  QJsonObject payload = o["payload"].toObject();
  QJsonObject inner = payload[QLatin1String(kind)].toObject();
  inner["sdp"] = edit(inner["sdp"].toString());
  payload[QLatin1String(kind)] = inner;
  o["payload"] = payload;
  return o;
}

// A fingerprint swapped in by someone in the middle: the change a signature must catch.
QString otherFingerprint(QString sdp) {
  const qsizetype at = sdp.indexOf(QLatin1String("a=fingerprint:sha-256 "));
  // The prefix is 22 characters long, so at + 22 is the first hex digit. It becomes A, or B if it
  // was A: "3F:" turns into "AF:", still well-formed but different. Without a match the SDP stays
  // unchanged, nothing is refused and the test fails.
  if (at >= 0) sdp[at + 22] = sdp[at + 22] == u'A' ? u'B' : u'A';
  return sdp;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtcTamperedSignal,
    ::testing::Values(
        TamperCase{"OfferFingerprintReplaced", "offer",
                   [](QJsonObject o) { return withSdp(o, "offer", otherFingerprint); }},
        TamperCase{"AnswerFingerprintReplaced", "answer",
                   [](QJsonObject o) { return withSdp(o, "answer", otherFingerprint); }},
        TamperCase{"OfferSignatureRemoved", "offer",
                   [](QJsonObject o) {
                     o.remove("sig");
                     return o;
                   }},
        TamperCase{"AnswerSignedByAnotherDevice", "answer",
                   [](QJsonObject o) {
                     const QString sdp = o["payload"].toObject()["answer"].toObject()["sdp"].toString();
                     // A genuine signature over the unaltered answer, made with a fresh identity:
                     // only the key is wrong, so this case fails unless the check uses the stored
                     // peerKey.
                     o["sig"] = signStatement(DeviceIdentity::generate(), sdpStatement(kSession, SdpType::Answer, sdp));
                     return o;
                   }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace qm
