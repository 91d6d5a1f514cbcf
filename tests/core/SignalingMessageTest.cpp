#include "WirePrinters.h"
#include "core/ClientMessage.h"
#include "core/Json.h"
#include "core/ServerMessage.h"
#include "core/SignalPayload.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace qm {
namespace {

using SM = ServerMessage;
using CL = ClientMessage;
using SP = SignalPayload;

QJsonObject object(const char* json) {
  const auto o = json::parseObject(QByteArray(json));
  EXPECT_TRUE(o) << json;
  return o.value_or(QJsonObject());
}

const IceServerConfig kTurn{{"turn:192.0.2.1:3478?transport=udp", "turns:relay.invalid:443"}, "u", "c"};
const IceServerConfig kStun{{"stun:192.0.2.1:3478"}, std::nullopt, std::nullopt};

TEST(ServerMessage, DecodesEveryCaseWithItsRequiredKeysAndDefaults) {
  const std::optional<SM> none;
  const struct {
    const char* json;
    std::optional<SM> expected;
  } cases[] = {
      {R"({"t":"hello","nonce":"n1"})", SM::Hello{"n1"}},
      {R"({"t":"hello"})", none},
      {R"({"t":"hello","nonce":5})", none},
      {R"({"t":"Hello","nonce":"n1"})", none},
      {R"({"t":"ready","id":"d1","extra":[1,2]})", SM::Ready{"d1"}},
      {R"({"t":"ready","id":null})", none},
      // "error" joins code (default "unknown") and about with ":".
      {R"({"t":"error"})", SM::Error{"unknown"}},
      {R"({"t":"error","code":"rate-limited","about":"pair"})", SM::Error{"rate-limited:pair"}},
      {R"({"t":"error","about":"x"})", SM::Error{"unknown:x"}},
      {R"({"t":"error","code":"lookup-taken"})", SM::Error{"lookup-taken"}},
      {R"({"t":"error","code":7,"about":true})", SM::Error{"unknown"}},
      // A malformed optional takes its default.
      {R"({"t":"presence","id":"a","online":"yes"})", SM::Presence{"a", false, std::nullopt}},
      {R"({"t":"presence","id":"a","online":1})", SM::Presence{"a", false, std::nullopt}},
      {R"({"t":"presence","id":"a","online":true,"lastSeen":2500})", SM::Presence{"a", true, 2500.0}},
      {R"({"t":"presence","id":"a","lastSeen":1700000000123.25})",
       SM::Presence{"a", false, 1700000000123.25}},
      {R"({"t":"presence","id":"a","lastSeen":"2500"})", SM::Presence{"a", false, std::nullopt}},
      {R"({"t":"presence","online":true})", none},
      {R"({"t":"pair-opened","lookup":"AB12"})", SM::PairOpened{"AB12"}},
      {R"({"t":"pair-opened"})", none},
      {R"({"t":"pair-request","request":"r","from":"f","pub":"p","name":"N","platform":"Linux","proof":"x"})",
       SM::PairRequest{"r", "f", "p", "N", "Linux", "x"}},
      {R"({"t":"pair-request","request":"r","from":"f","pub":"p","name":3,"proof":"x"})",
       SM::PairRequest{"r", "f", "p", "", "", "x"}},
      {R"({"t":"pair-request","request":"r","from":"f","pub":"p","name":"N"})", none},
      {R"({"t":"pair-accepted","from":"h","pub":"p","name":"Desk","proof":"x"})",
       SM::PairAccepted{"h", "p", "Desk", "x"}},
      {R"({"t":"pair-accepted","from":"h","pub":"p","proof":"x"})", SM::PairAccepted{"h", "p", "", "x"}},
      {R"({"t":"pair-accepted","from":"h","proof":"x"})", none},
      {R"({"t":"pair-rejected"})", SM::PairRejected{""}},
      {R"({"t":"pair-cancel","request":"r"})", SM::PairCancel{"r"}},
      {R"({"t":"pair-cancel"})", none},
      // "ts": a whole number in the signed 64-bit range, else absent (and required here).
      {R"({"t":"connect","session":"s","from":"v","pub":"p","name":"N","ts":1700000000123,"sig":"g"})",
       SM::Connect{"s", "v", "p", "N", 1700000000123, "g"}},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":9007199254740993,"sig":"g"})",
       SM::Connect{"s", "v", "p", "", 9007199254740993, "g"}},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":-9223372036854775808,"sig":"g"})",
       SM::Connect{"s", "v", "p", "", std::numeric_limits<qint64>::min(), "g"}},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":1e3,"sig":"g"})",
       SM::Connect{"s", "v", "p", "", 1000, "g"}},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":"1700000000123","sig":"g"})", none},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":1700000000123.5,"sig":"g"})", none},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":9223372036854775808,"sig":"g"})", none},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":-1e19,"sig":"g"})", none},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":1e300,"sig":"g"})", none},
      {R"({"t":"connect","session":"s","from":"v","pub":"p","ts":1})", none},
      // "iceServers" is read whole: one malformed entry empties the list.
      {R"({"t":"accepted","session":"s","from":"h","iceServers":[{"urls":["turn:192.0.2.1:3478?transport=udp",)"
       R"("turns:relay.invalid:443"],"username":"u","credential":"c","other":{"x":[null]}},)"
       R"({"urls":["stun:192.0.2.1:3478"],"username":null}]})",
       SM::Accepted{"s", "h", {kTurn, kStun}}},
      {R"({"t":"accepted","session":"s","iceServers":[{"urls":"stun:192.0.2.1:3478"}]})",
       SM::Accepted{"s", "", {}}},
      {R"({"t":"accepted","session":"s","iceServers":[{"urls":["stun:a"]},{"urls":["stun:b"],"credential":1}]})",
       SM::Accepted{"s", "", {}}},
      {R"({"t":"accepted","session":"s","iceServers":[{"urls":["stun:a",3]}]})", SM::Accepted{"s", "", {}}},
      {R"({"t":"accepted","session":"s","iceServers":[{"username":"u"}]})", SM::Accepted{"s", "", {}}},
      {R"({"t":"accepted","session":"s","iceServers":["stun:a"]})", SM::Accepted{"s", "", {}}},
      {R"({"t":"accepted","session":"s","iceServers":{"urls":["stun:a"]}})", SM::Accepted{"s", "", {}}},
      {R"({"t":"accepted","session":"s","iceServers":[]})", SM::Accepted{"s", "", {}}},
      {R"({"t":"accepted","from":"h"})", none},
      {R"({"t":"session-ice","session":"s","iceServers":[{"urls":[]}]})",
       SM::SessionIce{"s", {IceServerConfig{}}}},
      {R"({"t":"session-ice","session":"s"})", SM::SessionIce{"s", {}}},
      {R"({"t":"rejected","session":"s"})", SM::Rejected{"s", "rejected"}},
      {R"({"t":"rejected","session":"s","reason":"clock"})", SM::Rejected{"s", "clock"}},
      {R"({"t":"offline","session":"s"})", SM::Offline{"s"}},
      {R"({"t":"offline","session":["s"]})", none},
      // "payload" is a nested object; a malformed one drops the message.
      {R"({"t":"signal","session":"s","payload":{"offer":{"sdp":"v=0"}},"sig":"g"})",
       SM::Signal{"s", SP::Offer{"v=0"}, "g"}},
      {R"({"t":"signal","session":"s","payload":{"candidate":{"sdp":"candidate:1 1 udp 1 192.0.2.7 54321 typ host",)"
       R"("mLineIndex":0,"mid":"0"}}})",
       SM::Signal{"s", SP::Candidate{"candidate:1 1 udp 1 192.0.2.7 54321 typ host", 0, "0"}, std::nullopt}},
      {R"({"t":"signal","session":"s","payload":{"bye":{}},"sig":null})",
       SM::Signal{"s", SP::Bye{}, std::nullopt}},
      {R"({"t":"signal","session":"s","payload":{"offer":{"sdp":"v=0"},"answer":{"sdp":"v=0"}}})", none},
      {R"({"t":"signal","session":"s","payload":"{\"bye\":{}}"})", none},
      {R"({"t":"signal","session":"s"})", none},
      {R"({"t":"bye","session":"s"})", SM::Bye{"s"}},
      {R"({"t":"bye"})", none},
      {R"({"t":"invite","invite":"i","from":"v","pub":"p","name":"Pad","eph":"e","ts":5,"sig":"g"})",
       SM::Invite{"i", "v", "p", "Pad", "e", 5, "g"}},
      {R"({"t":"invite","invite":"i","from":"v","pub":"p","ts":5,"sig":"g"})", none},
      {R"({"t":"invite-code","invite":"i","from":"h","eph":"e","box":"b","expires":1700000180000,"sig":"g"})",
       SM::InviteCode{"i", "h", "e", "b", 1700000180000, "g"}},
      {R"({"t":"invite-code","invite":"i","from":"h","eph":"e","box":"b","expires":0.5,"sig":"g"})", none},
      {R"({"t":"invite-ask","invite":"i","from":"h","viewer":"v","sig":"g"})",
       SM::InviteAsk{"i", "h", "v", "", "", "g"}},
      {R"({"t":"invite-ask","invite":"i","from":"h","viewer":"v","name":"N","platform":"P","sig":"g"})",
       SM::InviteAsk{"i", "h", "v", "N", "P", "g"}},
      {R"({"t":"invite-answer","invite":"i","viewer":"v","allow":false,"sig":"g"})",
       SM::InviteAnswer{"i", "v", false, "g"}},
      {R"({"t":"invite-answer","invite":"i","viewer":"v","allow":"true","sig":"g"})", none},
      {R"({"t":"invite-end","invite":"i"})", SM::InviteEnd{"i", "ended"}},
      {R"({"t":"invite-end","invite":"i","reason":"expired"})", SM::InviteEnd{"i", "expired"}},
      {R"({"t":"invite-end"})", none},
      {R"({"t":"invite-failed"})", SM::InviteFailed{"", "offline"}},
      // Not a message of the table.
      {R"([{"t":"hello","nonce":"n"}])", none},
      {R"("hello")", none},
      {R"({"t":null,"nonce":"n"})", none},
      {R"({"t":["hello"],"nonce":"n"})", none},
      {R"({"nonce":"n"})", none},
      {R"({"t":"auth","role":"host","pub":"p","sig":"g"})", none},
      {R"({"t":"","nonce":"n"})", none},
      {"hello", none},
      {"", none},
      {"{\"t\":\"hello\",\"nonce\":\"n\"", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(SM::decode(QByteArray(c.json)), c.expected);
  }
}

TEST(ServerMessage, ReadsFramesAsUtf8Bytes) {
  // The same bytes arrive as a text frame's UTF-8 or as a binary frame.
  const QByteArray frame =
      QString::fromUtf8(R"({"t":"pair-accepted","from":"h","pub":"p","name":"Zoë’s 💻","proof":"x"})")
          .toUtf8();
  EXPECT_EQ(SM::decode(frame), SM(SM::PairAccepted{"h", "p", QString::fromUtf8("Zoë’s 💻"), "x"}));
}

TEST(ServerMessage, EveryCaseRoundTripsThroughItsJson) {
  const SM messages[] = {
      SM::Hello{"nonce"},
      SM::Ready{"0123456789abcdef0123456789abcdef"},
      SM::Error{"rate-limited:watch"},
      SM::Presence{"h", true, 1700000000123.5},
      SM::Presence{"h", false, std::nullopt},
      SM::PairOpened{"AB12"},
      SM::PairRequest{"r", "v", "p", "Zoë", "Linux", "x"},
      SM::PairAccepted{"h", "p", "", "x"},
      SM::PairRejected{"h"},
      SM::PairCancel{"r"},
      SM::Connect{"s", "v", "p", "N", std::numeric_limits<qint64>::max(), "g"},
      SM::Accepted{"s", "h", {kTurn, kStun}},
      SM::SessionIce{"s", {}},
      SM::Rejected{"s", "not-paired"},
      SM::Offline{"s"},
      SM::Signal{"s", SP::Answer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}, "g"},
      SM::Signal{"s", SP::Candidate{"candidate:1 1 udp 1 192.0.2.7 54321 typ host", -1, std::nullopt},
                 std::nullopt},
      SM::Bye{"s"},
      SM::Invite{"i", "v", "p", "N", "e", -5, "g"},
      SM::InviteCode{"i", "h", "e", "b", 1700000180000, "g"},
      SM::InviteAsk{"i", "h", "v", "N", "P", "g"},
      SM::InviteAnswer{"i", "v", true, "g"},
      SM::InviteEnd{"i", "paired"},
      SM::InviteFailed{"h", "offline"},
  };
  for (const SM& m : messages) {
    const QByteArray bytes = m.encode();
    SCOPED_TRACE(bytes.toStdString());
    EXPECT_EQ(bytes, QString::fromUtf8(bytes).toUtf8());
    EXPECT_EQ(m.toJson().value("t").toString(), m.type());
    EXPECT_EQ(SM::decode(bytes), m);
  }
}

TEST(SignalPayload, ReadsAndWritesItsJsonForm) {
  const std::optional<SP> malformed;
  const struct {
    const char* json;
    std::optional<SP> expected;
  } cases[] = {
      {R"({"offer":{"sdp":"v=0"}})", SP::Offer{"v=0"}},
      {R"({"answer":{"sdp":"v=0","x":1},"other":2})", SP::Answer{"v=0"}},
      {R"({"candidate":{"sdp":"c","mLineIndex":0,"mid":"0"}})", SP::Candidate{"c", 0, "0"}},
      {R"({"candidate":{"sdp":"c","mLineIndex":1}})", SP::Candidate{"c", 1, std::nullopt}},
      {R"({"candidate":{"sdp":"c","mLineIndex":1,"mid":null}})", SP::Candidate{"c", 1, std::nullopt}},
      {R"({"candidate":{"sdp":"c","mLineIndex":-2147483648}})",
       SP::Candidate{"c", -2147483648, std::nullopt}},
      {R"({"candidate":{"sdp":"c","mLineIndex":2147483647}})", SP::Candidate{"c", 2147483647, std::nullopt}},
      {R"({"candidate":{"sdp":"c","mLineIndex":2147483648}})", malformed},
      {R"({"candidate":{"sdp":"c","mLineIndex":0.5}})", malformed},
      {R"({"candidate":{"sdp":"c","mLineIndex":"0"}})", malformed},
      {R"({"candidate":{"sdp":"c"}})", malformed},
      {R"({"candidate":{"mLineIndex":0}})", malformed},
      {R"({"candidate":{"sdp":"c","mLineIndex":0,"mid":0}})", malformed},
      {R"({"offer":{"sdp":null}})", malformed},
      {R"({"offer":{}})", malformed},
      {R"({"bye":{}})", SP::Bye{}},
      {R"({"bye":{"why":"x"}})", SP::Bye{}},
      {R"({"bye":null})", malformed},
      {R"({"bye":true})", malformed},
      {R"({"offer":{"sdp":"a"},"answer":{"sdp":"b"}})", malformed},
      {R"({})", malformed},
      {R"({"Offer":{"sdp":"a"}})", malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(SP::fromJson(object(c.json)), c.expected);
  }
  QString error;
  EXPECT_FALSE(SP::fromJson(object(R"({"offer":{"sdp":"a"},"answer":{"sdp":"b"}})"), &error));
  EXPECT_EQ(error, QString::fromLatin1(json::kKindCountError));
  EXPECT_FALSE(SP::fromJson(QJsonValue("{\"bye\":{}}")));

  // Written: "mid" only when present.
  EXPECT_EQ(SP(SP::Candidate{"c", 0, std::nullopt}).toJson(),
            object(R"({"candidate":{"sdp":"c","mLineIndex":0}})"));
  EXPECT_EQ(SP(SP::Candidate{"c", 3, "a1"}).toJson(),
            object(R"({"candidate":{"sdp":"c","mLineIndex":3,"mid":"a1"}})"));
  EXPECT_EQ(SP(SP::Bye{}).toJson(), object(R"({"bye":{}})"));
  EXPECT_EQ(SP(SP::Offer{"o"}).caseName(), QLatin1StringView("offer"));
  EXPECT_EQ(SP(SP::Answer{"o"}).caseName(), QLatin1StringView("answer"));
}

TEST(IceServerConfig, WritesAbsentCredentialsNotAtAll) {
  EXPECT_EQ(kStun.toJson(), object(R"({"urls":["stun:192.0.2.1:3478"]})"));
  EXPECT_EQ(
      kTurn.toJson(),
      object(
          R"({"urls":["turn:192.0.2.1:3478?transport=udp","turns:relay.invalid:443"],"username":"u","credential":"c"})"));
  EXPECT_EQ(IceServerConfig::listFromJson(IceServerConfig::listToJson({kTurn, kStun})),
            (QList<IceServerConfig>{kTurn, kStun}));
}

// What a device sends: exactly the keys of its type, integers as integers.
TEST(ClientMessage, WritesExactlyTheKeysOfEachType) {
  const struct {
    CL message;
    const char* json;
  } cases[] = {
      {CL::Auth{"host", "cHVi", "c2ln", "Desk", "Linux"},
       R"({"t":"auth","role":"host","pub":"cHVi","sig":"c2ln","name":"Desk","platform":"Linux"})"},
      {CL::Allow{{"v1", "v2"}}, R"({"t":"allow","viewers":["v1","v2"]})"},
      {CL::Allow{}, R"({"t":"allow","viewers":[]})"},
      {CL::Watch{{"h1"}}, R"({"t":"watch","hosts":["h1"]})"},
      {CL::PairOpen{"AB12"}, R"({"t":"pair-open","lookup":"AB12"})"},
      {CL::PairClose{}, R"({"t":"pair-close"})"},
      {CL::PairRequest{"AB12", "pf"}, R"({"t":"pair-request","lookup":"AB12","proof":"pf"})"},
      {CL::PairAccept{"r", "pf"}, R"({"t":"pair-accept","request":"r","proof":"pf"})"},
      {CL::PairReject{"r"}, R"({"t":"pair-reject","request":"r"})"},
      {CL::Connect{"h", "s", 1700000000123, "g"},
       R"({"t":"connect","host":"h","session":"s","ts":1700000000123,"sig":"g"})"},
      {CL::Accept{"s"}, R"({"t":"accept","session":"s"})"},
      {CL::Reject{"s", "clock"}, R"({"t":"reject","session":"s","reason":"clock"})"},
      {CL::Signal{"s", SP::Offer{"v=0"}, "g"},
       R"({"t":"signal","session":"s","payload":{"offer":{"sdp":"v=0"}},"sig":"g"})"},
      {CL::Signal{"s", SP::Candidate{"c", 0, std::nullopt}, std::nullopt},
       R"({"t":"signal","session":"s","payload":{"candidate":{"sdp":"c","mLineIndex":0}}})"},
      {CL::Bye{"s"}, R"({"t":"bye","session":"s"})"},
      {CL::Invite{"h", "e", 1700000000123, "g"},
       R"({"t":"invite","host":"h","eph":"e","ts":1700000000123,"sig":"g"})"},
      {CL::InviteCode{"i", "e", "b", 1700000180000, "g"},
       R"({"t":"invite-code","invite":"i","eph":"e","box":"b","expires":1700000180000,"sig":"g"})"},
      {CL::InviteAsk{"i", "v", "Pad", "Linux", "g"},
       R"({"t":"invite-ask","invite":"i","viewer":"v","name":"Pad","platform":"Linux","sig":"g"})"},
      {CL::InviteAnswer{"i", "v", true, "g"},
       R"({"t":"invite-answer","invite":"i","viewer":"v","allow":true,"sig":"g"})"},
      {CL::InviteEnd{"i", "expired"}, R"({"t":"invite-end","invite":"i","reason":"expired"})"},
      {CL::InviteEnd{}, R"({"t":"invite-end"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.message.toJson(), object(c.json));
    EXPECT_EQ(c.message.toJson().value("t").toString(), c.message.type());
    EXPECT_EQ(CL::decode(c.message.encode()), c.message);
  }
  // Timestamps travel as exact JSON integers, beyond a double's 53 bits too.
  const QByteArray connect = CL(CL::Connect{"h", "s", 9007199254740993, "g"}).encode();
  EXPECT_TRUE(connect.contains("\"ts\":9007199254740993")) << connect.toStdString();
  EXPECT_FALSE(connect.contains(' '));
}

TEST(ClientMessage, TheServiceReadsLeniently) {
  const std::optional<CL> none;
  const struct {
    const char* json;
    std::optional<CL> expected;
  } cases[] = {
      {R"({"t":"auth","role":"viewer","pub":"p","sig":"g"})", CL::Auth{"viewer", "p", "g", "", ""}},
      {R"({"t":"auth","role":"viewer","pub":"p"})", none},
      {R"({"t":"allow","viewers":["a",1]})", none},
      {R"({"t":"allow","viewers":"a"})", none},
      {R"({"t":"watch","hosts":[]})", CL::Watch{}},
      {R"({"t":"connect","host":"h","session":"s","ts":"1","sig":"g"})", none},
      {R"({"t":"connect","host":"h","session":"s","ts":1.5,"sig":"g"})", none},
      {R"({"t":"reject","session":"s"})", CL::Reject{"s", "rejected"}},
      {R"({"t":"signal","session":"s","payload":{"bye":{}},"sig":5})",
       CL::Signal{"s", SP::Bye{}, std::nullopt}},
      {R"({"t":"signal","session":"s","payload":null})", none},
      {R"({"t":"invite-answer","invite":"i","viewer":"v","allow":1,"sig":"g"})", none},
      {R"({"t":"invite-end","invite":7,"reason":"refused"})", CL::InviteEnd{std::nullopt, "refused"}},
      {R"({"t":"hello","nonce":"n"})", none},
      {R"({"t":"pair-close","lookup":"x"})", CL::PairClose{}},
      {"[]", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(CL::decode(QByteArray(c.json)), c.expected);
  }
}

}  // namespace
}  // namespace qm
