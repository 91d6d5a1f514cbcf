/*
 * Makes the WebRTC link factory with its options set to loopback only.
 */
#include "LoopbackLinks.h"

#include "platform/webrtc/RtcPeerLink.h"

namespace qm::test {

std::unique_ptr<PeerLinkFactory> makeLoopbackLinkFactory() {
  RtcPeerLinkOptions options;
  options.loopbackOnly = true;
  return std::make_unique<RtcPeerLinkFactory>(options);
}

}  // namespace qm::test
