#include "platform/HeapTrim.hpp"

// The C library's own header comes first: it is what defines __GLIBC__, so the test below must not
// depend on another file of the same unity batch having included it earlier (in a batch where this
// file came first, the release compiled to nothing).
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

void releaseFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
