/*
 * Turns a factory's refusal into a logged, fatal stop, so a caller that gets a link back need not
 * test it for null.
 */
#include "core/PeerLink.h"

#include "core/Log.h"

namespace qm {

std::shared_ptr<PeerLink> makePeerLinkOrStop(PeerLinkFactory& factory, const QList<IceServerConfig>& iceServers,
                                             bool relayOnly, std::weak_ptr<SignalSender> signal) {
  auto link = factory.make(iceServers, relayOnly, std::move(signal));
  if (!link) {
    log::rtc(QStringLiteral("RTCPeerConnection could not be created"));
    qFatal("RTCPeerConnection could not be created");
  }
  return link;
}

}  // namespace qm
