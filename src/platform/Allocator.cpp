#include "platform/Allocator.h"

#include <malloc.h>

namespace qm {

void returnLargeBlocksToTheSystem() {
  // A fixed threshold also ends glibc's dynamic adjustment of it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void shareMallocArenas() {
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace qm
