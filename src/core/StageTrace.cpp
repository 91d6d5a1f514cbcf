/*
 * Appends stage marks to a trace file that is opened on first use and stays the same for the whole
 * run. If the variable is unset or empty, or the file cannot be opened, the stream stays null and
 * marks do nothing.
 */
#include "core/StageTrace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qm::stageTrace {
namespace {

struct File {
  File() {
    if (const char* path = std::getenv("QUILLOMERE_STAGE_TRACE"); path && *path) out = std::fopen(path, "a");
  }
  std::FILE* out = nullptr;
  std::mutex mutex;
};

File& file() {
  static File f;
  return f;
}

}  // namespace

bool enabled() {
  return file().out != nullptr;
}

void mark(Stage stage, quint64 id) {
  // Checked here as well as in markAt, so that a disabled trace doesn't even read the clock.
  if (!file().out) return;
  markAt(stage,
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count(),
         id);
}

void markAt(Stage stage, qint64 us, quint64 id) {
  File& f = file();
  if (!f.out) return;
  // Keeps lines from different threads whole.
  std::lock_guard lock(f.mutex);
  std::fprintf(f.out, "%s %lld %llu\n", stage.name, static_cast<long long>(us),
               static_cast<unsigned long long>(id));
  std::fflush(f.out);
}

}  // namespace qm::stageTrace
