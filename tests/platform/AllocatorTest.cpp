// Large blocks go back to the system when freed, even after a larger one was
// freed before (which would otherwise move them into malloc's arenas); the
// threads share a few arenas.
#include "platform/Allocator.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Touches the block so that no compiler drops the allocation.
void* touched(size_t size) {
  auto* p = static_cast<volatile unsigned char*>(std::malloc(size));
  for (size_t i = 0; i < size; i += 4096) p[i] = 1;
  return const_cast<unsigned char*>(p);
}

TEST(Allocator, AFrameSizedBlockIsAMappingOfItsOwnAndGoesBackWhenFreed) {
  qm::returnLargeBlocksToTheSystem();
  std::free(touched(8 << 20));  // a large free raises glibc's own threshold
  const struct mallinfo2 before = mallinfo2();
  void* frame = touched(3 << 20);
  const struct mallinfo2 during = mallinfo2();
  EXPECT_EQ(during.hblks, before.hblks + 1) << "mapped on its own, not taken from an arena";
  std::free(frame);
  EXPECT_EQ(mallinfo2().hblkhd, before.hblkhd) << "given back to the system";
  void* small = touched(64 << 10);
  EXPECT_EQ(mallinfo2().hblks, before.hblks) << "small blocks still come from the arenas";
  std::free(small);
}

TEST(Allocator, ThreadsShareTwoArenas) {
  qm::shareMallocArenas();
  // Each new thread that allocates would otherwise get an arena of its own.
  constexpr int kThreads = 8;
  std::barrier allocated(kThreads + 1);
  std::barrier counted(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      void* block = touched(1024);
      allocated.arrive_and_wait();
      counted.arrive_and_wait();
      std::free(block);
    });
  allocated.arrive_and_wait();
  EXPECT_LE(qm::mallocArenaCount(), 2);
  counted.arrive_and_wait();
  for (auto& t : threads) t.join();
}

}  // namespace
