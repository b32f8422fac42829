#include "platform/dsp/VectorOps.hpp"

namespace VectorOps {

void splitEvenOdd(const float* x, float* re, float* im, int half) {
  for (int k = 0; k < half; ++k) {
    re[k] = x[2 * k];
    im[k] = x[2 * k + 1];
  }
}

void joinEvenOdd(const float* re, const float* im, float* x, int half) {
  // Backwards so that x may be the same memory as re (in-place join of a packed pair).
  for (int k = half - 1; k >= 0; --k) {
    const float r = re[k];
    const float i = im[k];
    x[2 * k] = r;
    x[2 * k + 1] = i;
  }
}

void multiply(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void add(const float* a, const float* b, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void scale(const float* a, float s, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * s;
}

void accumulate(const float* a, float* into, int n) {
  for (int i = 0; i < n; ++i) into[i] += a[i];
}

}  // namespace VectorOps
