/*
 * Feeds randomly damaged messages to the wire decoders and checks each with checkWireInput.
 * seeds() supplies valid messages, and Mutator makes a few random edits to a copy, drawing on
 * kTokens and on other seeds. The test first checks the seeds undamaged, then loops over mutations
 * and counts which decoders accepted them. Mutator carries its random state from run to run, so
 * the input of a run depends on all the runs before it.
 */
#include "WireFuzzCheck.h"
#include "WirePrinters.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace qm {
namespace {

// Valid messages of every format, the starting points of the mutations.
std::vector<QByteArray> seeds() {
  // Each entry has to be accepted by at least one decoder, which the test checks first. Adding,
  // removing or reordering entries changes every later mutation, so a run number from an earlier
  // failure no longer leads to the same input.
  std::vector<QByteArray> s = {
      R"({"input":{"_0":{"moveTo":{"x":0.5,"y":0.5}}}})",
      R"({"input":{"_0":{"button":{"_0":"left","down":true}}}})",
      R"({"requestClipboard":{}})",
      R"({"textFocus":{"active":false}})",
      R"({"displays":{"_0":[{"id":5,"name":"Quillomere","pixelWidth":1920,"pixelHeight":1080,"pointWidth":1920,)"
      R"("pointHeight":1080,"isMain":true,"isVirtual":true}],"current":5}})",
      R"({"input":{"_0":{"button":{"_0":"right","down":false,"x":0.25,"y":1}}}})",
      R"({"input":{"_0":{"key":{"code":55,"down":true}}}})",
      R"({"input":{"_0":{"text":{"_0":"h\u00e9\ud83d\ude00"}}}})",
      R"({"input":{"_0":{"scroll":{"dx":-3,"dy":120.5}}}})",
      R"({"textFocus":{"active":true,"x":0.1,"y":0.2,"width":0.3,"height":0.4}})",
      R"({"viewport":{"pixelWidth":1280,"pixelHeight":720}})",
      R"({"retina":{"pointWidth":1512,"pointHeight":982}})",
      R"({"selectDisplay":{"id":4294967295}})",
      R"({"clipboard":{"_0":"a\"b\\c\n"}})",
      R"({"cursor":{"x":0.333,"y":1e-3}})",
      R"({"desktop":{"_0":"overview"}})",
      R"({"displays":{"_0":[],"current":1,"desktopActions":["previous","overview","next"]}})",
      R"({"t":"hello","nonce":"n"})",
      R"({"t":"error","code":"rate-limited","about":"pair"})",
      R"({"t":"presence","id":"a","online":true,"lastSeen":2500.5})",
      R"({"t":"connect","session":"s","from":"v","pub":"p","name":"N","ts":1700000000123,"sig":"g"})",
      R"({"t":"accepted","session":"s","from":"h","iceServers":[{"urls":["turn:192.0.2.1"],"username":"u",)"
      R"("credential":"c"},{"urls":["stun:192.0.2.1"]}]})",
      R"({"t":"signal","session":"s","payload":{"candidate":{"sdp":"candidate:1 1 udp 1 192.0.2.7 54321 typ host",)"
      R"("mLineIndex":0,"mid":"0"}},"sig":"g"})",
      R"({"t":"invite-code","invite":"i","from":"h","eph":"e","box":"b","expires":1700000180000,"sig":"g"})",
      R"({"t":"invite-answer","invite":"i","viewer":"v","allow":true,"sig":"g"})",
      R"({"offer":{"sdp":"v=0"}})",
      R"({"bye":{}})",
  };
  // These come from the encoder, so their field names follow the code and not a text typed here.
  s.push_back(ClientMessage(ClientMessage::Auth{"host", "p", "g", "N", "Linux"}).encode());
  s.push_back(ClientMessage(ClientMessage::Allow{{"a", "b"}}).encode());
  s.push_back(ClientMessage(ClientMessage::Invite{"h", "e", 5, "g"}).encode());
  s.push_back(ClientMessage(ClientMessage::InviteEnd{"i", "expired"}).encode());
  return s;
}

// Fragments that steer mutations towards the decoders' edges.
const std::array<const char*, 34> kTokens = {
    "null",
    "true",
    "false",
    "{}",
    "[]",
    "\"\"",
    "-1",
    "0",
    "0.5",
    "-0",
    "1e308",
    "1e400",
    "4294967296",
    "65536",
    "2147483648",
    "9223372036854775808",
    "-9223372036854775809",
    "\"_0\"",
    "\"t\"",
    "\"\\ud800\"",
    "\"\\u0000\"",
    "\"hello\"",
    "\"signal\"",
    "\"input\"",
    "\"moveTo\"",
    "\"cursor\"",
    "\"candidate\"",
    "\"iceServers\"",
    "\"payload\"",
    "\"ts\"",
    "\"x\":1",
    ",\"z\":{}",
    "\xff",
    "\xe2\x80",
};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Applies one to four edits, each to the result of the one before. The data is taken by value,
  // so the pool keeps its valid messages.
  QByteArray mutate(QByteArray data, const std::vector<QByteArray>& pool) {
    const int steps = 1 + below(4);
    for (int i = 0; i < steps; ++i) {
      // Read again in each step because the previous edit may have changed the length; the
      // positions below are drawn from it.
      const qsizetype n = data.size();
      switch (below(7)) {
        case 0:  // flip a bit
          // The shift runs from 0 to 7, so the top bit can be set too, which turns an ASCII
          // character into a byte that isn't ASCII.
          if (n) data[below(n)] ^= char(1 << below(8));
          break;
        case 1: {  // replace a byte with a structural character
          static const char structural[] = "{}[]\":,0123456789.eE+-\\ntfu";
          // The subtraction leaves out the array's terminating zero.
          if (n) data[below(n)] = structural[below(sizeof structural - 1)];
          break;
        }
        case 2:  // delete a range
          if (n) {
            const qsizetype at = below(n);
            // The length stays within the data: with 10 bytes and a start at 7, one to three bytes
            // go.
            data.remove(at, 1 + below(std::min<qsizetype>(n - at, 8)));
          }
          break;
        case 3: {  // insert a token
          // n + 1 positions allow appending at the end, and still give position 0 when the data is
          // empty.
          data.insert(below(n + 1), kTokens[below(kTokens.size())]);
          break;
        }
        case 4: {  // splice in a piece of another seed
          const QByteArray& other = pool[below(pool.size())];
          const qsizetype from = below(other.size());
          data.insert(below(n + 1), other.mid(from, 1 + below(other.size() - from)));
          break;
        }
        case 5: {  // replace the value after a colon with a token
          // The search starts at a random place, so later colons get their turn as well. With none
          // after that place, the step changes nothing.
          const qsizetype colon = data.indexOf(':', below(n + 1));
          if (colon < 0) break;
          // The end is the first comma or closing bracket, regardless of nesting or strings. For
          // {"a":{"b":1}} and the first colon, inserting null gives {"a":null}}, so this step
          // yields unbalanced input as well as valid JSON.
          qsizetype end = colon + 1;
          while (end < n && data[end] != ',' && data[end] != '}' && data[end] != ']') ++end;
          data.replace(colon + 1, end - colon - 1, kTokens[below(kTokens.size())]);
          break;
        }
        default:  // duplicate a range
          if (n) {
            const qsizetype at = below(n);
            data.insert(at, data.mid(at, 1 + below(std::min<qsizetype>(n - at, 16))));
          }
      }
    }
    return data;
  }

 private:
  // Gives a number from 0 to n - 1, and 0 for an empty range, where the distribution would have no
  // valid bounds. Callers that index must still check for empty data themselves.
  qsizetype below(qsizetype n) {
    return n <= 0 ? 0 : std::uniform_int_distribution<qsizetype>(0, n - 1)(rng_);
  }
  std::mt19937_64 rng_;
};

TEST(WireFuzz, MutatedMessagesNeverBreakTheDecoders) {
  const std::vector<QByteArray> pool = seeds();
  for (const QByteArray& seed : pool) {
    test::WireFuzzHits hits;
    // checkWireInput fills hits only after all its checks pass, so this has to hold before the
    // flags are read.
    ASSERT_EQ(test::checkWireInput(seed, &hits), "") << seed.toStdString();
    EXPECT_TRUE(hits.control || hits.server || hits.client || hits.payload) << seed.toStdString();
  }

  constexpr std::uint64_t kSeed = 20240611;
  Mutator mutator(kSeed);
  int control = 0, server = 0, client = 0, payload = 0, runs = 0;
  QElapsedTimer clock;
  clock.start();
  // Bounded in count and in time; the seed makes a failure reproducible.
  for (; runs < 400'000 && clock.elapsed() < 2500; ++runs) {
    // Goes round the pool, so no seed gets more than one run above another.
    QByteArray input = pool[runs % pool.size()];
    input = mutator.mutate(input, pool);
    test::WireFuzzHits hits;
    const std::string broken = test::checkWireInput(input, &hits);
    ASSERT_EQ(broken, "") << "input: " << input.toStdString() << " (seed " << kSeed << ", run " << runs
                          << ")";
    control += hits.control;
    server += hits.server;
    client += hits.client;
    payload += hits.payload;
  }
  // The mutations must reach past the JSON reader into every decoder.
  EXPECT_GT(control, runs / 100);
  // The thresholds scale with the runs because the clock may end the loop early: 10,000 runs need
  // more than 100 control, 100 server, 50 client and 10 payload hits.
  EXPECT_GT(server, runs / 100);
  EXPECT_GT(client, runs / 200);
  EXPECT_GT(payload, runs / 1000);
}

}  // namespace
}  // namespace qm
