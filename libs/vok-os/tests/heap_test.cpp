// The heap held for work: a block of a few hundred KB comes from the heap rather than a
// mapping of its own, and freeing it leaves the heap as large as it was.
#include "vok_os/process/heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(Heap, FreedBlocksStayWithTheHeapWhileItWorks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the system's heap here";
#endif
  ASSERT_TRUE(vok_os::process::hold_heap_for_work());
  // A journal-sized block: glibc's defaults map it on its own and unmap it when freed.
  constexpr std::size_t kBlock = 512u << 10;
  const struct mallinfo2 before = mallinfo2();
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  const struct mallinfo2 held = mallinfo2();
  EXPECT_EQ(held.hblkhd, before.hblkhd) << "the block was mapped on its own";
  std::free(block);
  const struct mallinfo2 after = mallinfo2();
  // What the block took is free in the heap, not handed back to the system.
  EXPECT_GE(after.arena, held.arena);
  EXPECT_GE(after.fordblks, kBlock);
}

}  // namespace
