#include "platform/HeapTrim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void releaseFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
