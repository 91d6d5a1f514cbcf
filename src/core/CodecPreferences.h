#pragma once

// Video codec rules that do not depend on the WebRTC stack: the H.264 level
// rewrite of every advertised format, and the rank that orders codecs for a
// screen stream. The WebRTC glue converts the stack's format and capability
// records to CodecDescription and back.

#include <map>
#include <string>
#include <vector>

namespace qm {

// A codec name ("H264", "VP8", "rtx", ...) with its SDP format parameters.
struct CodecDescription {
  std::string name;
  std::map<std::string, std::string> parameters;

  bool operator==(const CodecDescription&) const = default;
};

// Announces every H.264 format at level 5.2: a six-character
// "profile-level-id" keeps its first four characters (profile and constraint
// flags, letter case untouched) and ends in "34". Anything else, including an
// H.264 format without a well-formed id, comes back unchanged. Level 5.2 lets
// the peer send full-resolution screens at high frame rates.
CodecDescription highLevelCodecInfo(const CodecDescription& codec);

// 0 is preferred most: H.264 High (profile-level-id starting with "64"),
// other H.264, VP9, VP8, AV1; 9 for everything else (rtx, red, ulpfec, ...).
int codecRank(const CodecDescription& codec);

// Positions of `codecs` in preference order: by rank, entries of equal rank
// in the order given (a stable sort).
std::vector<size_t> codecPreferenceOrder(const std::vector<CodecDescription>& codecs);

}  // namespace qm
