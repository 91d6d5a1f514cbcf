/*
 * Feeds hand-written WebRTC statistics reports through LinkStatsSampler and checks the LinkStats
 * that come out, then tests the route, address and formatting helpers on their own. JSON text
 * passes through report() to become the array that sample() takes, together with a time in
 * seconds. A sampler remembers counters from one call to the next, so the tests of bitrate,
 * quantiser and packet loss keep one sampler and depend on the order of their samples. Tests that
 * look at a single report use a temporary sampler, so nothing carries over.
 */
#include "core/LinkStats.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm {
namespace {

// A parse error is a non-fatal failure: the test goes on with the empty array that a null document
// gives, and the message holds the parser's reason.
QJsonArray report(const char* json) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << qPrintable(error.errorString());
  return doc.array();
}

// A sending host, shaped like the stack's report: the selected pair is named by the transport.
QByteArray hostReport(double bytesSent, double qpSum, double framesEncoded) {
  // The marks are filled by number, not by position in the text: the first arg goes to %1
  // (bytesSent), then %2 (qpSum) and %3 (framesEncoded). CP1 is a decoy, nominated and succeeded
  // with a round trip of 0.9 s, so a sampler that ignored the transport's choice of CP2 would
  // report 900 ms instead of 4.2.
  return QStringLiteral(R"([
    {"id":"CF1","type":"certificate","timestamp":1},
    {"id":"CP1","type":"candidate-pair","nominated":true,"state":"succeeded","localCandidateId":"Lx",
     "remoteCandidateId":"Rx","currentRoundTripTime":0.9},
    {"id":"CP2","type":"candidate-pair","nominated":false,"state":"succeeded","localCandidateId":"L1",
     "remoteCandidateId":"R1","currentRoundTripTime":0.0042,"availableOutgoingBitrate":300000},
    {"id":"COT1","type":"codec","mimeType":"video/H264","payloadType":102},
    {"id":"L1","type":"local-candidate","candidateType":"host","address":"192.168.1.10","protocol":"udp",
     "networkType":"wifi"},
    {"id":"R1","type":"remote-candidate","candidateType":"host","address":"192.168.1.20","protocol":"udp"},
    {"id":"OT1","type":"outbound-rtp","kind":"video","codecId":"COT1","framesPerSecond":59.6,"frameWidth":2940,
     "frameHeight":1912,"encoderImplementation":"OpenH264","qualityLimitationReason":"bandwidth",
     "totalEncodeTime":1.5,"framesEncoded":%3,"targetBitrate":2500000,"qpSum":%2,"bytesSent":%1},
    {"id":"RI1","type":"remote-inbound-rtp","kind":"video","fractionLost":0.25,"roundTripTime":0.003},
    {"id":"T1","type":"transport","selectedCandidatePairId":"CP2","dtlsState":"connected"}
  ])")
      .arg(bytesSent, 0, 'f', 0)
      .arg(qpSum, 0, 'f', 0)
      .arg(framesEncoded, 0, 'f', 0)
      .toUtf8();
}

TEST(LinkStats, HostSampleReadsEveryFieldAndMeasuresDeltasFromThePreviousSample) {
  LinkStatsSampler sampler;
  // The fixture gives seconds and bits per second, the sample milliseconds and kilobits: 0.0042 s
  // becomes 4.2 ms and 300000 bit/s becomes 300.
  const LinkStats first = sampler.sample(report(hostReport(1'000'000, 2000, 100)), 10.0);
  EXPECT_EQ(first.path, LinkPath::Local);
  EXPECT_EQ(first.transport, QStringLiteral("udp"));
  EXPECT_DOUBLE_EQ(*first.roundTripMs, 4.2);
  EXPECT_DOUBLE_EQ(*first.availableKbps, 300);
  EXPECT_DOUBLE_EQ(*first.framesPerSecond, 59.6);
  EXPECT_EQ(first.frameWidth, 2940);
  EXPECT_EQ(first.frameHeight, 1912);
  EXPECT_EQ(first.codec, QStringLiteral("video/H264"));
  EXPECT_EQ(first.encoder, QStringLiteral("OpenH264"));
  EXPECT_EQ(first.qualityLimitation, QStringLiteral("bandwidth"));
  // A mean over the whole run, so one sample is enough: 1.5 s of encoding over 100 frames is 15 ms
  // each.
  EXPECT_DOUBLE_EQ(*first.encodeMs, 15);
  EXPECT_DOUBLE_EQ(*first.targetKbps, 2500);
  EXPECT_DOUBLE_EQ(*first.lossFraction, 0.25);  // the receiver's report, on the sending side
  // A sending host's report has no inbound-rtp entry, so the receiving-side values stay absent
  // instead of reading as zero.
  EXPECT_FALSE(first.decodeMs);
  EXPECT_FALSE(first.jitterBufferMs);
  EXPECT_FALSE(first.freezes);
  EXPECT_FALSE(first.keyFrameRequests);
  // The first sample has nothing to measure against.
  EXPECT_FALSE(first.bitrateKbps);
  EXPECT_FALSE(first.qp);

  // Each delta is taken against the sample before, over the difference of the times passed in,
  // here 12.0 - 10.0.
  const LinkStats second = sampler.sample(report(hostReport(3'500'000, 2600, 130)), 12.0);
  EXPECT_DOUBLE_EQ(*second.bitrateKbps, 10'000);  // 2.5 MB in 2 s
  EXPECT_DOUBLE_EQ(*second.qp, 20);               // 600 over 30 frames

  // No time passed, or no new frames: no bitrate, no quantiser.
  const LinkStats third = sampler.sample(report(hostReport(3'600'000, 2600, 130)), 12.0);
  // The byte counter did grow by 100,000, so it is the zero interval alone that leaves the bitrate
  // absent.
  EXPECT_FALSE(third.bitrateKbps);
  EXPECT_FALSE(third.qp);
}

// The transport here names no selected pair, so the sampler has to pick one itself. The four cases
// show that a pair needs both the nomination and the succeeded state; either one alone is not
// enough.
TEST(LinkStats, FallsBackToTheNominatedSucceededPair) {
  struct Case {
    const char* state;
    bool nominated;
    bool used;
  };
  for (const Case c : {Case{"succeeded", true, true}, Case{"in-progress", true, false},
                       Case{"failed", true, false}, Case{"succeeded", false, false}}) {
    const QByteArray json = QStringLiteral(R"([
      {"id":"P","type":"candidate-pair","nominated":%1,"state":"%2","localCandidateId":"L",
       "remoteCandidateId":"R","currentRoundTripTime":0.02},
      {"id":"L","type":"local-candidate","candidateType":"srflx","address":"198.51.100.1","protocol":"udp"},
      {"id":"R","type":"remote-candidate","candidateType":"host","address":"203.0.113.5"},
      {"id":"T","type":"transport","dtlsState":"connected"}
    ])")
                                .arg(c.nominated ? "true" : "false", c.state)
                                .toUtf8();
    // A new sampler for each case keeps counters of one case out of the next.
    const LinkStats s = LinkStatsSampler().sample(report(json.constData()), 1);
    if (c.used) {
      // The local candidate is srflx, so the path is direct and not local.
      EXPECT_EQ(s.path, LinkPath::Direct) << c.state;
      // The fallback of -1 makes a missing round trip fail the comparison instead of dereferencing
      // an empty optional.
      EXPECT_DOUBLE_EQ(s.roundTripMs.value_or(-1), 20) << c.state;
    } else {
      EXPECT_EQ(s, LinkStats{}) << c.state;  // nothing measured: unknown path, all else absent
    }
  }
}

// A viewer works out loss from the growth of its own packet counters, and uses fractionLost from
// the remote report only when those counters give no delta. The samples run in order on one
// sampler, each measured against the one before.
TEST(LinkStats, ViewerLossComesFromItsOwnPacketCounters) {
  const char* fmt = R"([
    {"id":"T","type":"transport","selectedCandidatePairId":"P"},
    {"id":"P","type":"candidate-pair","localCandidateId":"L","remoteCandidateId":"R"},
    {"id":"L","type":"local-candidate","candidateType":"relay","address":"198.51.100.1","protocol":"udp",
     "relayProtocol":"tls"},
    {"id":"R","type":"remote-candidate","candidateType":"host","address":"10.0.0.9"},
    {"id":"RI","type":"remote-inbound-rtp","kind":"video","fractionLost":0.5},
    {"id":"IN","type":"inbound-rtp","kind":"video","packetsLost":%1,"packetsReceived":%2,"framesDecoded":50,
     "totalDecodeTime":0.1,"jitterBufferDelay":2.0,"jitterBufferEmittedCount":40,"freezeCount":3,
     "bytesReceived":1000,"qpSum":500,"pliCount":4,"firCount":1}
  ])";
  auto at = [&](int lost, int received) {
    return report(QString::fromLatin1(fmt).arg(lost).arg(received).toUtf8().constData());
  };
  LinkStatsSampler sampler;
  const LinkStats first = sampler.sample(at(10, 1000), 1);
  EXPECT_EQ(first.path, LinkPath::Relay);
  // For a relayed local candidate the relay protocol is appended to the candidate's own protocol.
  EXPECT_EQ(first.transport, QStringLiteral("udp/tls"));
  EXPECT_DOUBLE_EQ(*first.lossFraction, 0.5);  // no earlier counters yet
  // 0.1 s of decoding over 50 frames is 2 ms; below, 2.0 s of buffer delay over 40 emitted frames
  // is 50 ms.
  EXPECT_DOUBLE_EQ(*first.decodeMs, 2);
  EXPECT_DOUBLE_EQ(*first.jitterBufferMs, 50);
  EXPECT_EQ(first.freezes, 3);
  // Picture loss and full intra requests are added together: 4 + 1.
  EXPECT_EQ(first.keyFrameRequests, 5);
  EXPECT_FALSE(first.roundTripMs);
  EXPECT_FALSE(first.availableKbps);

  // Lost grows by 2 and received by 98, so the loss is 2 of 100 expected packets, not 2 of 98.
  const LinkStats second = sampler.sample(at(12, 1098), 2);
  EXPECT_DOUBLE_EQ(*second.lossFraction, 0.02);
  EXPECT_TRUE(statsLine(second).contains(u" loss=2% "));
  // bytesReceived stays at 1000 while a second passes, which is a measured rate of zero and not an
  // absent one.
  EXPECT_DOUBLE_EQ(*second.bitrateKbps, 0);

  // Equal counters: the fraction of the remote report stays.
  EXPECT_DOUBLE_EQ(*sampler.sample(at(12, 1098), 3).lossFraction, 0.5);
  // Lost going backwards counts as no loss.
  EXPECT_DOUBLE_EQ(*sampler.sample(at(11, 1198), 4).lossFraction, 0);
}

TEST(LinkStats, MissingLocalCandidateGivesUnknownPathAndEmptyTransport) {
  const QJsonArray r = report(R"([
    {"id":"T","type":"transport","selectedCandidatePairId":"P"},
    {"id":"P","type":"candidate-pair","localCandidateId":"gone","remoteCandidateId":"R","currentRoundTripTime":0.01},
    {"id":"R","type":"remote-candidate","candidateType":"host","address":"10.0.0.9"}
  ])");
  const LinkStats s = LinkStatsSampler().sample(r, 1);
  EXPECT_EQ(s.path, LinkPath::Unknown);
  EXPECT_EQ(s.transport, QString(""));
  // A pair whose local candidate is not in the report still gives its round trip. The transport
  // prints as nothing after via=, unlike the dash that a default LinkStats prints.
  EXPECT_TRUE(statsLine(s).startsWith(u"stats path=unknown via= rtt=10 kbps=-"));
}

TEST(LinkStats, ValuesOfTheWrongKindCountAsAbsent) {
  // Each value is unusable in its own way: text or a boolean for a number, a height beyond the
  // range of int, a number for an id, a null, and a delay whose count of zero can't be divided by.
  const QJsonArray r = report(R"([
    {"id":"IN","type":"inbound-rtp","kind":"video","framesPerSecond":"30","frameWidth":true,"frameHeight":1e30,
     "codecId":7,"freezeCount":null,"jitterBufferDelay":1,"jitterBufferEmittedCount":0}
  ])");
  const LinkStats s = LinkStatsSampler().sample(r, 1);
  // Comparing with a default LinkStats covers every field at once, so a bad value that leaked into
  // any of them would fail here.
  EXPECT_EQ(s, LinkStats{});
}

// A relay on either side decides the path. Local needs two host candidates, a remote address on
// the local network and a network type that is neither cellular nor vpn; an absent or typeless
// local candidate gives unknown.
TEST(LinkStats, RouteClass) {
  auto host = [](const char* address, const char* network = nullptr) {
    CandidateInfo c{QStringLiteral("host"), QString::fromLatin1(address), std::nullopt};
    if (network) c.networkType = QString::fromLatin1(network);
    return std::optional<CandidateInfo>(c);
  };
  auto typed = [](const char* type) {
    return std::optional<CandidateInfo>(CandidateInfo{QString::fromLatin1(type), QStringLiteral("1.2.3.4"), {}});
  };
  EXPECT_EQ(linkPath(host("192.168.1.10", "wifi"), host("192.168.1.20")), LinkPath::Local);
  // Mixed case and a suffix still count as cellular, which turns two private addresses into a
  // direct path.
  EXPECT_EQ(linkPath(host("192.168.1.10", "Cellular-4g"), host("192.168.1.20")), LinkPath::Direct);
  EXPECT_EQ(linkPath(host("192.168.1.10", "vpn"), host("192.168.1.20")), LinkPath::Direct);
  EXPECT_EQ(linkPath(host("192.168.1.10"), host("203.0.113.5")), LinkPath::Direct);
  EXPECT_EQ(linkPath(typed("relay"), host("192.168.1.20")), LinkPath::Relay);
  EXPECT_EQ(linkPath(host("192.168.1.10"), typed("relay")), LinkPath::Relay);
  EXPECT_EQ(linkPath(typed("srflx"), host("192.168.1.20")), LinkPath::Direct);
  EXPECT_EQ(linkPath(std::nullopt, host("192.168.1.20")), LinkPath::Unknown);
  EXPECT_EQ(linkPath(CandidateInfo{}, host("192.168.1.20")), LinkPath::Unknown);
  // Without a remote address nothing shows that the peer is on the same network, so the path is
  // direct.
  EXPECT_EQ(linkPath(host("192.168.1.10"), CandidateInfo{QStringLiteral("host"), {}, {}}), LinkPath::Direct);
}

TEST(LinkStats, LocalNetworkAddresses) {
  struct Case {
    const char* remote;
    const char* local;
    bool lan;
  };
  // Private and link-local remotes pass without a local address, with 172.31 and 172.32 on either
  // side of a range's end. A global IPv6 remote passes only if the local address shares its first
  // 64 bits. Brackets, zone suffixes and IPv4-mapped forms are seen through.
  const Case cases[] = {
      {"10.1.2.3", nullptr, true},
      {"172.16.0.1", nullptr, true},
      {"172.31.255.255", nullptr, true},
      {"172.32.0.1", nullptr, false},
      {"192.168.0.1", nullptr, true},
      {"169.254.3.4", nullptr, true},
      {"8.8.8.8", "8.8.8.9", false},
      {"[fe80::1%en0]", nullptr, true},
      {"fd12::5", nullptr, true},
      {"::ffff:10.1.2.3", nullptr, true},
      {"::ffff:8.8.8.8", "::ffff:8.8.8.9", false},
      {"2001:db8:1:2::9", "2001:db8:1:2::1", true},
      {"2001:db8:1:2::9", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::9", "[2001:db8:1:2::1%eth0]", true},
      {"::2:9", "::2:1", false},  // a local address whose first 8 bytes are zero never matches
      {"2001:db8:1:2::9", nullptr, false},
      {"2001:db8:1:2::9", "10.0.0.1", false},
      {"not-an-address", "2001:db8:1:2::1", false},
  };
  for (const auto& c : cases) {
    std::optional<QString> local;
    if (c.local) local = QString::fromLatin1(c.local);
    // The view doesn't own its text, so local has to outlive the call that uses it.
    std::optional<QStringView> localView;
    if (local) localView = QStringView(*local);
    EXPECT_EQ(isLANAddress(QString::fromLatin1(c.remote), localView), c.lan) << c.remote << " / " << c.local;
  }
}

TEST(LinkStats, FormatStatRoundsHalfAwayFromZeroAndGuardsOddValues) {
  struct Case {
    std::optional<double> value;
    const char* text;
  };
  // The large values test the limits of a signed 64-bit integer, about 9.22e18: 9.2e18 still fits
  // and prints in full, while 1e19 and -9.3e18 print a dash like NaN and the infinities.
  const Case cases[] = {
      {0.5, "1"},
      {1.49, "1"},
      {-0.5, "-1"},
      {2.5, "3"},
      {-2.5, "-3"},
      {0.0, "0"},
      {14210.4, "14210"},
      {std::nullopt, "-"},
      {std::numeric_limits<double>::quiet_NaN(), "-"},
      {std::numeric_limits<double>::infinity(), "-"},
      {-std::numeric_limits<double>::infinity(), "-"},
      {1e19, "-"},
      {-9.3e18, "-"},
      {9.2e18, "9200000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatStat(c.value), QString::fromLatin1(c.text)) << c.text;
}

TEST(LinkStats, StatsLine) {
  LinkStats s;
  s.path = LinkPath::Local;
  s.transport = QStringLiteral("udp");
  s.roundTripMs = 4.2;
  s.bitrateKbps = 14210.4;
  s.availableKbps = 300;
  s.qp = 21;
  s.lossFraction = 0;
  s.framesPerSecond = 59.7;
  s.frameWidth = 2940;
  s.frameHeight = 1912;
  s.freezes = 0;
  s.codec = QStringLiteral("video/H264");
  // Numbers are rounded (4.2 to 4, 59.7 to 60), a measured zero prints as 0, and unset fields
  // print a dash.
  EXPECT_EQ(statsLine(s),
            QStringLiteral("stats path=local via=udp rtt=4 kbps=14210 target=- bwe=300 qp=21 loss=0% fps=60 "
                           "size=2940x1912 freezes=0 limit=- codec=video/H264 enc=-"));
  // Frame width and height have no absent state, so they print as 0x0, and the percent sign stays
  // after the dash for loss.
  EXPECT_EQ(statsLine(LinkStats{}),
            QStringLiteral("stats path=unknown via=- rtt=- kbps=- target=- bwe=- qp=- loss=-% fps=- size=0x0 "
                           "freezes=- limit=- codec=- enc=-"));
}

TEST(LinkStats, PathNamesRoundTrip) {
  for (LinkPath p : {LinkPath::Local, LinkPath::Direct, LinkPath::Relay, LinkPath::Unknown})
    EXPECT_EQ(linkPathFromName(linkPathName(p)), p);
  // Names match by exact case, and an unrecognised name gives no value rather than the unknown
  // path.
  EXPECT_FALSE(linkPathFromName(u"Local"));
  EXPECT_FALSE(linkPathFromName(u""));
}

}  // namespace
}  // namespace qm
