#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/HeapTrim.hpp"

namespace {

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// A stopped array frees its buffers while blocks the program keeps lie above them, so the
// allocator cannot shrink its heap from the top: only releaseFreeHeap hands those pages back.
TEST(HeapTrim, FreedPagesBelowALiveBlockGoBack) {
#if defined(QUILLARY_SANITIZE_BUILD) || !defined(__GLIBC__)
  GTEST_SKIP() << "the sanitizer's allocator (or a C library without malloc_trim) owns the heap";
#else
  constexpr size_t kBlock = 4000, kCount = 16384;  // 64 MB in blocks far below the mmap threshold
  std::vector<char*> blocks;
  blocks.reserve(kCount);
  for (size_t k = 0; k < kCount; ++k) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  char* kept = static_cast<char*>(std::malloc(kBlock));  // above them: the heap's top stays in use
  std::memset(kept, 1, kBlock);
  for (char* p : blocks) std::free(p);
  const long afterFree = residentBytes();
  releaseFreeHeap();
  const long afterRelease = residentBytes();
  EXPECT_GT(afterFree - afterRelease, static_cast<long>(kBlock * kCount / 2))
      << "resident " << afterFree << " B after the frees, " << afterRelease << " B after the release";
  std::free(kept);
#endif
}
