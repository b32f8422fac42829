#include "platform/dsp/DelayLine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using Float4 = float __attribute__((vector_size(16)));

inline Float4 loadDelay4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// out[k] = newer[k] + frac · (older[k] − newer[k]) for k < count, four at a time where it can:
// the same operations in the same order per sample as the one-sample read.
void interpolate(const float* newer, const float* older, float frac, float* out, int count) {
  const Float4 f4 = {frac, frac, frac, frac};
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const Float4 a = loadDelay4(newer + k);
    const Float4 y = a + f4 * (loadDelay4(older + k) - a);
    std::memcpy(out + k, &y, sizeof y);
  }
  for (; k < count; ++k) out[k] = newer[k] + frac * (older[k] - newer[k]);
}

}  // namespace

DelayLine::DelayLine(int capacity) : buf(size_t(std::max(capacity, 4)), 0.0f) {}

float DelayLine::readAt(float delay) const {
  // The newest sample sits at writeIdx; a delay d reads d samples before it.
  const int n = int(buf.size());
  const int whole = int(delay);  // delay >= 0, so this is floor
  const float frac = delay - float(whole);
  int i0 = writeIdx - whole;  // newer neighbour
  if (i0 < 0) i0 += n;
  int i1 = i0 - 1;  // older neighbour
  if (i1 < 0) i1 += n;
  const float newer = buf[size_t(i0)];
  const float older = buf[size_t(i1)];
  return newer + frac * (older - newer);
}

float DelayLine::process(float x, float delaySamples) {
  const int n = int(buf.size());
  buf[size_t(writeIdx)] = x;

  const float maxDelay = float(n - 2);
  float target = delaySamples;
  if (!(target >= 0.0f)) target = 0.0f;  // negative or not a number
  if (target > maxDelay) target = maxDelay;

  if (cur < 0.0f) {
    cur = target;
  } else if (xfLeft == 0) {
    const float change = target - cur;
    if (std::fabs(change) > kCrossfadeThreshold) {
      xfFrom = cur;
      cur = target;
      xfLeft = kCrossfadeLength;
    } else if (change > kSlewPerSample) {
      cur += kSlewPerSample;
    } else if (change < -kSlewPerSample) {
      cur -= kSlewPerSample;
    } else {
      cur = target;
    }
  }
  // While a cross-fade runs, the target is held; a change that arrived meanwhile is taken up
  // (slewed or cross-faded again) once the fade has ended.

  float y;
  if (xfLeft > 0) {
    const float t = float(kCrossfadeLength - xfLeft) / float(kCrossfadeLength);
    const float angle = t * float(M_PI_2);
    y = std::cos(angle) * readAt(xfFrom) + std::sin(angle) * readAt(cur);
    --xfLeft;
  } else {
    y = readAt(cur);
  }

  if (++writeIdx >= n) writeIdx = 0;
  return y;
}

void DelayLine::processBlock(const float* in, float* out, int n, float delaySamples) {
  const int size = int(buf.size());
  float target = delaySamples;
  if (!(target >= 0.0f)) target = 0.0f;
  if (target > float(size - 2)) target = float(size - 2);
  if (cur != target || xfLeft != 0) {
    // Still moving: sample by sample.
    for (int i = 0; i < n; ++i) out[i] = process(in[i], delaySamples);
    return;
  }
  // Settled: process() would keep cur and read at it; the same reads with the split of the
  // delay into whole and fraction done once.
  const int whole = int(cur);
  const float frac = cur - float(whole);
  float* store = buf.data();
  int w = writeIdx;
  if (whole + 1 + n > size) {
    // A read of this block needs a slot a later write of the same block replaces: in turn.
    for (int i = 0; i < n; ++i) {
      store[w] = in[i];
      int i0 = w - whole;
      if (i0 < 0) i0 += size;
      int i1 = i0 - 1;
      if (i1 < 0) i1 += size;
      const float newer = store[i0];
      const float older = store[i1];
      out[i] = newer + frac * (older - newer);
      if (++w >= size) w = 0;
    }
    writeIdx = w;
    return;
  }
  // Every slot the block reads is written before (by this block or earlier) and not replaced
  // within it, so the whole block is stored first and then read in runs of adjacent slots.
  const int first = std::min(n, size - w);
  std::copy(in, in + first, store + w);
  std::copy(in + first, in + n, store);
  int newer = w - whole;
  if (newer < 0) newer += size;
  for (int i = 0; i < n;) {
    if (newer == 0) {  // the older neighbour is the store's last slot
      out[i] = store[0] + frac * (store[size - 1] - store[0]);
      ++i;
      newer = 1;
      continue;
    }
    const int run = std::min(n - i, size - newer);
    interpolate(store + newer, store + newer - 1, frac, out + i, run);
    i += run;
    newer += run;
    if (newer == size) newer = 0;
  }
  writeIdx = (w + n) % size;
}
