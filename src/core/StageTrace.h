#pragma once

#include <QtGlobal>

// Times of the stages a key press or a picture passes through, for the
// benchmarks: when the environment variable QUILLOMERE_STAGE_TRACE names a
// file, each mark appends one line "<stage> <monotonic microseconds> <id>"
// to it (the system's monotonic clock, so the marks of the host and the
// viewer and the benchmark's own times compare directly). Without it a mark
// is one test of a flag. Any thread.
//
//   qm::stageTrace::mark("frame_decoded", serial);
namespace qm::stageTrace {

bool enabled();
void mark(const char* stage, quint64 id = 0);
// A mark taken earlier by someone else on the same clock (microseconds).
void markAt(const char* stage, qint64 monotonicUs, quint64 id = 0);

}  // namespace qm::stageTrace
