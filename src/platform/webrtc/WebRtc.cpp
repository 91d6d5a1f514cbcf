/*
 * Hands out the peer link factory and, at quit, ends the stack's threads.
 */
#include "platform/webrtc/WebRtc.h"

#include "platform/webrtc/OpenH264Encoder.h"
#include "platform/webrtc/RtcFactory.h"
#include "platform/webrtc/RtcPeerLink.h"

namespace qm {

std::unique_ptr<PeerLinkFactory> makeWebRtcLinkFactory(bool loopbackOnly) {
  RtcPeerLinkOptions options;
  options.loopbackOnly = loopbackOnly;
  return std::make_unique<RtcPeerLinkFactory>(options);
}

void shutdownWebRtc() {
  shutdownPeerConnectionFactory();
  // Second, since links start these warm-ups and none can be created once the factory is shut
  // down.
  finishOpenH264Warmups();
}

}  // namespace qm
