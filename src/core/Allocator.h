#pragma once

namespace qm {

// Makes every allocation from 256 KiB up a mapping of its own, returned to
// the system when it is freed. glibc's malloc otherwise raises that
// threshold to the size of each large block freed, and from then on serves
// frame-sized blocks (a 1080p picture is 3 MB) from per-thread arenas that
// keep freed memory: each session's threads (capture, encoder, network)
// left tens of MB behind, and a host running for weeks would only grow
// (measured with bench/E2eBench.cpp: +80 MB over ten streaming sessions,
// +6 MB with this). Process-wide; called once by the host's start-up, any
// thread.
void returnLargeBlocksToTheSystem();

}  // namespace qm
