// Interposes the C allocator and operator new so AllocationProbe can count allocations per
// thread. Linked as an object file into every executable (a static library would drop it).
// Each entry point counts, then hands over to glibc's own implementation. Left out of
// sanitizer builds, whose runtimes own the allocator.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/AllocationProbe.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(QUILLARY_SANITIZE_BUILD)

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  AllocationProbe::recordAllocation();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  AllocationProbe::recordAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  AllocationProbe::recordAllocation();
  if (p) AllocationProbe::recordFree();
  return __libc_realloc(p, n);
}
void free(void* p) {
  if (p) AllocationProbe::recordFree();
  __libc_free(p);
}
void* memalign(size_t alignment, size_t n) {
  AllocationProbe::recordAllocation();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  AllocationProbe::recordAllocation();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  AllocationProbe::recordAllocation();
  void* p = __libc_memalign(alignment, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace {
struct MarkInstalled {
  MarkInstalled() { AllocationProbe::markInstalled(); }
} gMark;

void* allocateOrThrow(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* allocateAligned(size_t n, std::align_val_t al) {
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<size_t>(al), n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) { return allocateOrThrow(n); }
void* operator new[](size_t n) { return allocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void* operator new(size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }

#endif  // not a sanitizer build
