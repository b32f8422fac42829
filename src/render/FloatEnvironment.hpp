#pragma once
// ScopedFlushDenormals: flushes denormal inputs and results to zero on the calling thread for
// the life of the object and restores the previous mode on return, so that offline renders and
// the live IO thread compute the same bits, on x86-64 and aarch64 alike, and no filter tail
// decays through the slow denormal range. Real-time safe (two register moves).
//   x86-64: MXCSR flush-to-zero (results) and denormals-are-zero (inputs).
//   aarch64: FPCR.FZ, which flushes both the inputs and the results of single and double
//   precision operations (FPCR.AH stays 0, the Linux default, so FZ covers inputs too).
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#elif defined(__aarch64__)
#include <cstdint>
#endif

class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#elif defined(__aarch64__)
    saved_ = readControl();
    writeControl(saved_ | kFlushToZero);
#endif
  }
  ~ScopedFlushDenormals() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(saved_);
#elif defined(__aarch64__)
    writeControl(saved_);
#endif
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
#if defined(__x86_64__) || defined(__i386__)
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_ = 0;
#elif defined(__aarch64__)
  static constexpr std::uint64_t kFlushToZero = std::uint64_t(1) << 24;  // FPCR.FZ
  static std::uint64_t readControl() {
    std::uint64_t v;
    asm volatile("mrs %0, fpcr" : "=r"(v));
    return v;
  }
  static void writeControl(std::uint64_t v) { asm volatile("msr fpcr, %0" : : "r"(v) : "memory"); }
  std::uint64_t saved_ = 0;
#endif
};
