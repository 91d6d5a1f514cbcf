#pragma once

// Peer links for tests that run both devices in one process: real WebRTC
// links gathering on the loopback interface only. Kept apart so that test
// files using Qt's keywords need not see the WebRTC headers.

#include "core/PeerLink.h"

#include <memory>

namespace qm::test {

std::unique_ptr<PeerLinkFactory> makeLoopbackLinkFactory();

}  // namespace qm::test
