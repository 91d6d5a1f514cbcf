#pragma once

// What the application shell needs of the WebRTC glue, without any WebRTC
// header: the link factory handed to the services, and the shutdown that
// ends the process cleanly.

#include "core/PeerLink.h"

#include <memory>

namespace qm {

// Links over real peer connections. `loopbackOnly` is for two instances on
// one machine (local runs): candidates on 127.0.0.1 only, loopback remote
// candidates admitted.
std::unique_ptr<PeerLinkFactory> makeWebRtcLinkFactory(bool loopbackOnly = false);

// At quit, after every session (and so every link, channel and track) is
// gone: releases the peer-connection factory and stops its threads, and
// those of encoders started ahead.
void shutdownWebRtc();

}  // namespace qm
