/*
 * Sets two process-wide malloc options and counts arenas by searching malloc's own XML report.
 */
#include "platform/Allocator.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm {

void returnLargeBlocksToTheSystem() {
  // A fixed threshold also ends glibc's dynamic adjustment of it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void shareMallocArenas() {
  mallopt(M_ARENA_MAX, 2);
}

int mallocArenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (!out) return -1;
  malloc_info(0, out);
  // Closing flushes the stream and settles text and size, so they are read only after it.
  std::fclose(out);
  const std::string xml(text, size);
  std::free(text);
  int count = 0;
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++count;
  return count;
}

}  // namespace qm
