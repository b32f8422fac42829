#pragma once
// Float4: four floats in one vector register, written once for every target. GCC/Clang vector
// extensions compile it to SSE2 on x86-64 and NEON on aarch64; each operation here is one IEEE
// single-precision operation per lane (no fused multiply-add: the build keeps contraction off),
// so both architectures compute the same bits from the same sequence of calls. Shuffles and
// selects move bits only. Nothing here depends on the CPU's own min/max or reciprocal estimates,
// whose results differ between instruction sets.
#include <cstdint>
#include <cstring>

namespace f4 {

typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Int4 __attribute__((vector_size(16)));

// Unaligned loads and stores through a vector type that may alias floats (as the instruction
// sets' own unaligned load and store are written): the compiler keeps the values in registers,
// where a loop of memcpy stores may be turned into a copy through the stack.
typedef float UnalignedFloat4 __attribute__((vector_size(16), aligned(4), may_alias));
inline Float4 load(const float* p) { return *reinterpret_cast<const UnalignedFloat4*>(p); }
inline void store(float* p, Float4 v) { *reinterpret_cast<UnalignedFloat4*>(p) = v; }
inline Float4 splat(float x) { return Float4{x, x, x, x}; }
inline Float4 zero() { return Float4{0.0f, 0.0f, 0.0f, 0.0f}; }

// Lanes 3, 2, 1, 0 of v.
inline Float4 reversed(Float4 v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }
// The four floats ending at p (p[-3] .. p[0]), last first.
inline Float4 loadReversed(const float* p) { return reversed(load(p - 3)); }

// Interleaving: {a0, b0, a1, b1} and {a2, b2, a3, b3}.
inline Float4 interleaveLow(Float4 a, Float4 b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
inline Float4 interleaveHigh(Float4 a, Float4 b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }

// Rows become columns: after the call v[i] lane j holds what v[j] lane i held.
inline void transpose(Float4 v[4]) {
  const Float4 t0 = interleaveLow(v[0], v[1]), t1 = interleaveLow(v[2], v[3]);
  const Float4 t2 = interleaveHigh(v[0], v[1]), t3 = interleaveHigh(v[2], v[3]);
  v[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
  v[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
  v[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
  v[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

// |v| by clearing the sign bit: exact, and the same for NaN payloads everywhere.
inline Float4 abs(Float4 v) {
  Int4 bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= Int4{0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
// a where a > b, else b (a NaN in a gives b; written as compare and select so that every
// target agrees, unlike the instruction sets' own max).
inline Float4 maxOf(Float4 a, Float4 b) { return a > b ? a : b; }
inline Float4 minOf(Float4 a, Float4 b) { return a < b ? a : b; }
// minOf(v, hi), then maxOf with lo: v held within [lo, hi], a NaN lane giving hi. On x86-64 the
// instruction set's own MINPS and MAXPS, whose rule (the first operand where it compares less,
// resp. greater, else the second: NaN and equal lanes included) is exactly this compare and
// select; elsewhere compare and select.
inline Float4 clampNaNHigh(Float4 v, Float4 lo, Float4 hi) {
#if defined(__SSE__)
  return __builtin_ia32_maxps(__builtin_ia32_minps(v, hi), lo);
#else
  return maxOf(minOf(v, hi), lo);
#endif
}

// Horizontal reductions in a fixed order: lane 0, then 1, 2, 3.
inline float sumLanes(Float4 v) { return ((v[0] + v[1]) + v[2]) + v[3]; }
inline float maxLanes(Float4 v) {
  float m = v[0];
  for (int i = 1; i < 4; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// True when every lane is finite (neither infinite nor NaN): the exponent bits are not all set.
inline bool allFinite(Float4 v) {
  Int4 bits;
  std::memcpy(&bits, &v, sizeof v);
  const Int4 exponent = bits & Int4{0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000};
  const Int4 full = exponent == Int4{0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000};
  return (full[0] | full[1] | full[2] | full[3]) == 0;
}

}  // namespace f4

namespace f4 {

// The square root of each lane: IEEE square roots are correctly rounded on every target.
inline Float4 sqrt(Float4 v) {
  return Float4{__builtin_sqrtf(v[0]), __builtin_sqrtf(v[1]), __builtin_sqrtf(v[2]), __builtin_sqrtf(v[3])};
}

}  // namespace f4

namespace f4 {

// Deinterleaving, the inverse of interleaveLow/High: from {a0, b0, a1, b1}, {a2, b2, a3, b3}
// the even lanes {a0, a1, a2, a3} and the odd lanes {b0, b1, b2, b3}.
inline Float4 evenLanes(Float4 lo, Float4 hi) { return __builtin_shufflevector(lo, hi, 0, 2, 4, 6); }
inline Float4 oddLanes(Float4 lo, Float4 hi) { return __builtin_shufflevector(lo, hi, 1, 3, 5, 7); }

}  // namespace f4

namespace f4 {

// Two floats, for stores of half a register (a frame of two interleaved channels).
typedef float UnalignedFloat2 __attribute__((vector_size(8), aligned(4), may_alias));
// storeLow2: lanes 0, 1 of v to p[0], p[1]; storeHigh2: lanes 2, 3 of v to p[0], p[1].
inline void storeLow2(float* p, Float4 v) {
  *reinterpret_cast<UnalignedFloat2*>(p) = __builtin_shufflevector(v, v, 0, 1);
}
inline void storeHigh2(float* p, Float4 v) {
  *reinterpret_cast<UnalignedFloat2*>(p) = __builtin_shufflevector(v, v, 2, 3);
}

}  // namespace f4
