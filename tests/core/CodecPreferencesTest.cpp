/*
 * Tests how codec descriptions are rewritten and ranked. The rewrite changes only the level in an
 * H264 profile id, ranking gives each codec a number where lower is preferred, and the order is
 * returned as indices into the list passed in. Codec names are compared without regard to case.
 */
#include "core/CodecPreferences.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

CodecDescription h264(std::string id) { return {"H264", {{"profile-level-id", id}, {"packetization-mode", "1"}}}; }

// The last two of the six hex digits hold the level times ten: 1f is 31, level 3.1, and 34 is 52,
// level 5.2. An id of another length, or none, is left as it is.
TEST(CodecPreferences, LevelRewriteAnnouncesEveryH264FormatAtLevel52) {
  struct Case {
    CodecDescription in;
    CodecDescription out;
  };
  const CodecDescription noId{"H264", {{"packetization-mode", "1"}}};
  const CodecDescription vp8{"VP8", {}};
  const CodecDescription av1{"AV1", {{"profile", "0"}}};
  const Case cases[] = {
      {h264("42e01f"), h264("42e034")},
      {h264("640c1f"), h264("640c34")},
      {h264("4d001f"), h264("4d0034")},
      {h264("42E01F"), h264("42E034")},  // letter case of the kept digits stays
      {h264("42e01"), h264("42e01")},    // five characters: unchanged
      {h264("42e01f0"), h264("42e01f0")},
      {noId, noId},
      {{"h264", {{"profile-level-id", "42e01f"}}}, {"h264", {{"profile-level-id", "42e034"}}}},
      {vp8, vp8},
      {av1, av1},
  };
  for (const auto& c : cases) EXPECT_EQ(highLevelCodecInfo(c.in), c.out) << c.in.name;
}

TEST(CodecPreferences, RankPrefersH264HighThenH264ThenVp9Vp8Av1) {
  struct Case {
    CodecDescription codec;
    int rank;
  };
  const Case cases[] = {
      {h264("640c34"), 0},
      {h264("42e034"), 1},
      {{"H264", {}}, 1},
      {{"h264", {{"profile-level-id", "64001f"}}}, 0},
      {{"H264", {{"profile-level-id", "6"}}}, 1},  // "64" is a prefix test on the text
      {{"VP9", {}}, 2},
      {{"vp8", {}}, 3},
      {{"AV1", {}}, 4},
      {{"rtx", {{"apt", "96"}}}, 9},
      {{"red", {}}, 9},
      {{"ulpfec", {}}, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(codecRank(c.codec), c.rank) << c.codec.name;
}

TEST(CodecPreferences, OrderIsStableWithinARank) {
  const std::vector<CodecDescription> codecs = {
      {"VP8", {}}, h264("42e01f"), {"rtx", {{"apt", "96"}}}, h264("640c1f"), {"VP9", {}}, {"rtx", {{"apt", "98"}}},
  };
  // The ranks are 3, 1, 9, 0, 2 and 9, so index 3 comes first. The two rtx entries tie at 9 and
  // keep their order, 2 before 5.
  EXPECT_EQ(codecPreferenceOrder(codecs), (std::vector<size_t>{3, 1, 4, 0, 2, 5}));
  EXPECT_TRUE(codecPreferenceOrder({}).empty());
}

}  // namespace
}  // namespace qm
