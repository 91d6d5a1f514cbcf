/*
 * Orders codecs by preference and can rewrite the level in an H264 description. Names are compared
 * without regard to case. The order is a list of indexes into the caller's vector, which is left
 * untouched.
 */
#include "core/CodecPreferences.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace qm {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kProfileLevelId = "profile-level-id";

}  // namespace

CodecDescription highLevelCodecInfo(const CodecDescription& codec) {
  if (upper(codec.name) != "H264") return codec;
  auto it = codec.parameters.find(kProfileLevelId);
  if (it == codec.parameters.end() || it->second.size() != 6) return codec;
  CodecDescription out = codec;
  // Keeps the first four digits and replaces the last two: "42e01f" becomes "42e034".
  out.parameters[kProfileLevelId] = it->second.substr(0, 4) + "34";
  return out;
}

int codecRank(const CodecDescription& codec) {
  const std::string name = upper(codec.name);
  if (name == "H264") {
    auto it = codec.parameters.find(kProfileLevelId);
    // rfind from position 0 tests only the start, so "640c1f" ranks 0 and "42e01f" ranks 1.
    return it != codec.parameters.end() && it->second.rfind("64", 0) == 0 ? 0 : 1;
  }
  if (name == "VP9") return 2;
  if (name == "VP8") return 3;
  if (name == "AV1") return 4;
  return 9;
}

std::vector<size_t> codecPreferenceOrder(const std::vector<CodecDescription>& codecs) {
  std::vector<int> ranks(codecs.size());
  std::transform(codecs.begin(), codecs.end(), ranks.begin(), codecRank);
  std::vector<size_t> order(codecs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so equal ranks keep the caller's order. VP8, H264 and VP9 give 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
  return order;
}

}  // namespace qm
