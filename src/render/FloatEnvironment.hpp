#pragma once
// ScopedFlushDenormals: turns on flush-to-zero and denormals-are-zero for the calling thread
// for the life of the object and restores the previous mode on return, so that offline
// renders and the live IO thread compute the same bits and no filter tail decays through the
// slow denormal range. Real-time safe (two register moves).
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#endif
  }
  ~ScopedFlushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(saved_);
#endif
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
#if defined(__x86_64__) || defined(__i386__)
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_ = 0;
#endif
};
