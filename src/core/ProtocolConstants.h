#pragma once

#include <array>
#include <string_view>

// The fixed texts that every device and the signaling service must share
// byte for byte: the purpose lines of the signed statements, the pairing
// proof tag, the prefix of the pairing-key salt and the invitation prefix.
// Changing any of them breaks every other device (and the golden tests).
namespace qm::protocol {

// Purpose lines of the seven signed statements. Each names what is signed and
// a version, and ends in its only newline; no two are equal, so a signature
// made for one statement never verifies as another.
inline constexpr std::string_view kAuthPurpose = "quillomere-auth-v1\n";           // 19
inline constexpr std::string_view kSdpPurpose = "qm-sdp-v1\n";                     // 10
inline constexpr std::string_view kConnectPurpose = "qm-connect-v1\n";             // 14
inline constexpr std::string_view kInvitePurpose = "qm-invite-v1\n";               // 13
inline constexpr std::string_view kInviteCodePurpose = "qm-invite-code-v1\n";      // 18
inline constexpr std::string_view kInviteAskPurpose = "qm-invite-ask-v1\n";        // 17
inline constexpr std::string_view kInviteAnswerPurpose = "qm-invite-answer-v1\n";  // 20

// First field of every pairing proof.
inline constexpr std::string_view kPairingProofTag = "qm-pair-v1";  // 10
// The pairing key's salt is this prefix followed by the code's lookup.
inline constexpr std::string_view kPairingSaltPrefix = "qm-pairing-salt-v1:";  // 19
// Salt of the invitation key and first item of its info: the invite purpose
// line without its newline.
inline constexpr std::string_view kInvitePrefix = kInvitePurpose.substr(0, kInvitePurpose.size() - 1);  // 12

inline constexpr std::array<std::string_view, 7> kAllPurposes = {
    kAuthPurpose,       kSdpPurpose,       kConnectPurpose,     kInvitePurpose,
    kInviteCodePurpose, kInviteAskPurpose, kInviteAnswerPurpose};

namespace detail {
constexpr bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}
constexpr bool isPurposeLine(std::string_view s) {
  return isAscii(s) && !s.empty() && s.find('\n') == s.size() - 1;
}
constexpr bool allDiffer() {
  for (size_t i = 0; i < kAllPurposes.size(); ++i) {
    for (size_t j = i + 1; j < kAllPurposes.size(); ++j) {
      if (kAllPurposes[i] == kAllPurposes[j]) return false;
    }
  }
  return true;
}
}  // namespace detail

// The lengths are part of the protocol.
static_assert(kAuthPurpose.size() == 19 && detail::isPurposeLine(kAuthPurpose));
static_assert(kSdpPurpose.size() == 10 && detail::isPurposeLine(kSdpPurpose));
static_assert(kConnectPurpose.size() == 14 && detail::isPurposeLine(kConnectPurpose));
static_assert(kInvitePurpose.size() == 13 && detail::isPurposeLine(kInvitePurpose));
static_assert(kInviteCodePurpose.size() == 18 && detail::isPurposeLine(kInviteCodePurpose));
static_assert(kInviteAskPurpose.size() == 17 && detail::isPurposeLine(kInviteAskPurpose));
static_assert(kInviteAnswerPurpose.size() == 20 && detail::isPurposeLine(kInviteAnswerPurpose));
static_assert(detail::allDiffer());
static_assert(kPairingProofTag.size() == 10 && detail::isAscii(kPairingProofTag));
static_assert(kPairingSaltPrefix.size() == 19 && detail::isAscii(kPairingSaltPrefix));
static_assert(kInvitePrefix.size() == 12 && kInvitePrefix.find('\n') == std::string_view::npos);

}  // namespace qm::protocol
