#pragma once

namespace qm {

// Makes every allocation from 256 KiB up a mapping of its own, returned to
// the system when it is freed. glibc's malloc otherwise raises that
// threshold to the size of each large block freed, and from then on serves
// frame-sized blocks (a 1080p picture is 3 MB) from per-thread arenas that
// keep freed memory: each session's threads (capture, encoder, network)
// left tens of MB behind, and a host running for weeks would only grow
// (measured with bench/E2eBench.cpp: +80 MB over ten streaming sessions,
// +6 MB with this). Process-wide; called once by the program's start-up, any
// thread.
void returnLargeBlocksToTheSystem();

// Lets all threads share two of malloc's arenas. glibc gives each new thread
// an arena of its own, up to eight per core, and what a thread frees stays in
// its arena for that arena's later blocks: while streaming, the host's ~30
// threads kept ~9 MB of freed memory spread over 27 arenas (malloc_info), and
// two arenas took its resident memory down by 5 MB with the same CPU and
// latency (bench/AppBench.cpp). Process-wide; call before the process starts
// its threads.
void shareMallocArenas();

// The arenas malloc has made in this process so far (malloc_info's heaps).
int mallocArenaCount();

}  // namespace qm
