#pragma once
// VectorOps: the few plain vector loops the transforms' callers share (even/odd split and join
// for RealDFT's split-complex form, element-wise products and sums). Written as simple loops
// in a fixed order so the results carry the same bits on every machine. Any thread may call
// them; none allocates. n is a count of elements; negative or zero counts do nothing.
namespace VectorOps {

// re[k] = x[2k], im[k] = x[2k+1] for k < half (x holds 2 * half samples).
void splitEvenOdd(const float* x, float* re, float* im, int half);
// x[2k] = re[k], x[2k+1] = im[k] for k < half.
void joinEvenOdd(const float* re, const float* im, float* x, int half);

// out[i] = a[i] * b[i] (out may alias a or b).
void multiply(const float* a, const float* b, float* out, int n);
// out[i] = a[i] + b[i] (out may alias a or b).
void add(const float* a, const float* b, float* out, int n);
// out[i] = a[i] * s (out may alias a).
void scale(const float* a, float s, float* out, int n);
// into[i] += a[i].
void accumulate(const float* a, float* into, int n);

}  // namespace VectorOps
