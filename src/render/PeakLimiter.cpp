#include "render/PeakLimiter.hpp"

#include <algorithm>
#include <cmath>

#include "platform/dsp/Float4.hpp"

PeakLimiter::PeakLimiter(double sampleRate)
    : releaseCoef_(float(1.0 - std::exp(-1.0 / (0.08 * sampleRate)))) {
  reset();
}

void PeakLimiter::reset() {
  for (auto& ring : delay_) ring.fill(0.f);
  delayPos_ = 0;
  // A window of ones: one entry of 1 stands for all of them (every new value is at most 1).
  qHead_ = 0;
  qSize_ = 1;
  qValue_[0] = 1.f;
  qAt_[0] = -1;
  sampleNo_ = 0;
  boxRing_.fill(1.f);
  boxPos_ = 0;
  boxSum_ = kLookAhead;
  boxLast_ = 1;
  boxRun_ = kLookAhead;
  follow_ = 1;
  minGain_ = 1;
}

bool PeakLimiter::still() const {
  const float f = follow_;
  return f + (1.f - f) * releaseCoef_ == f && qSize_ == 1 && qValue_[size_t(qHead_)] == f &&
         boxLast_ == f && boxRun_ >= kLookAhead;
}

bool PeakLimiter::nothingNeedsLess(const float* peaks, int len) const {
  const float f = follow_;
  // Four frames a step: each lane's need as the follower computes it, compared with f.
  const f4::Float4 ceiling = f4::splat(kCeiling), one = f4::splat(1.f), follow = f4::splat(f);
  f4::Int4 lanes = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= len; i += 4) {
    const f4::Float4 peak = f4::load(peaks + i);
    const f4::Float4 need = peak > ceiling ? ceiling / peak : one;
    lanes |= need < follow;
  }
  bool less = (lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0;
  for (; i < len; ++i) {
    const float peak = peaks[i];
    const float need = peak > kCeiling ? kCeiling / peak : 1.f;
    less |= need < f;
  }
  return !less;
}

void PeakLimiter::skipStill(float* gain, int len, float& minGain) {
  // Frame by frame the follower would stay where it is, and each new value would replace the
  // window's single entry (the first one dropping it or beating it: in the same slot unless it
  // left the window) and add f - f = 0 to the box sum, so every frame's gain is the box sum's.
  if (qAt_[size_t(qHead_)] <= sampleNo_ - kWindow) qHead_ = qHead_ + 1 == kWindow ? 0 : qHead_ + 1;
  sampleNo_ += len;
  qValue_[size_t(qHead_)] = follow_;
  qAt_[size_t(qHead_)] = sampleNo_ - 1;
  boxPos_ = (boxPos_ + len) % kLookAhead;
  const float g = std::min(1.f, float(boxSum_ / kLookAhead));
  minGain = std::min(minGain, g);
  for (int f = 0; f < len; ++f) gain[f] = g;
}

void PeakLimiter::runFollower(float* gain, int len, float& minGain) {
  float follow = follow_;
  int head = qHead_;
  int size = qSize_;
  float last = boxLast_;
  int run = boxRun_;
  for (int f = 0; f < len; ++f) {
    const float peak = gain[f];
    const float need = peak > kCeiling ? kCeiling / peak : 1.f;
    // Release follower: falls at once, recovers with the release time.
    follow = std::min(need, follow + (1.f - follow) * releaseCoef_);
    // Sliding minimum: drop the candidate that left the window and those the new value
    // beats, then queue the new value; the head is the window's minimum.
    if (size > 0 && qAt_[size_t(head)] <= sampleNo_ - kWindow) {
      head = head + 1 == kWindow ? 0 : head + 1;
      --size;
    }
    int tail = head + size;  // one past the back, unwrapped
    while (size > 0) {
      const int back = tail - 1 >= kWindow ? tail - 1 - kWindow : tail - 1;
      if (qValue_[size_t(back)] < follow) break;
      --size;
      --tail;
    }
    if (tail >= kWindow) tail -= kWindow;
    qValue_[size_t(tail)] = follow;
    qAt_[size_t(tail)] = sampleNo_;
    ++size;
    ++sampleNo_;
    const float m = qValue_[size_t(head)];
    boxSum_ += double(m) - double(boxRing_[size_t(boxPos_)]);
    boxRing_[size_t(boxPos_)] = m;
    run = m == last ? std::min(run + 1, int(kLookAhead)) : 1;
    last = m;
    boxPos_ = boxPos_ + 1 == kLookAhead ? 0 : boxPos_ + 1;
    const float g = std::min(1.f, float(boxSum_ / kLookAhead));
    minGain = std::min(minGain, g);
    gain[f] = g;
  }
  follow_ = follow;
  qHead_ = head;
  qSize_ = size;
  boxLast_ = last;
  boxRun_ = run;
}

void PeakLimiter::process(float* const* buffers, int channels, int n) {
  const int read = std::min(channels, kMaxChannels);
  float minGain = 1;
  // Chunk by chunk: the frames' peaks across the channels, then the gain of each frame (the
  // follower, the sliding minimum and the box average run in order), then each channel
  // through its delay at those gains.
  for (int c0 = 0; c0 < n; c0 += kChunk) {
    const int len = std::min(kChunk, n - c0);
    float gain[kChunk];
    for (int f = 0; f < len; ++f) gain[f] = 0;
    for (int c = 0; c < read; ++c) {
      const float* x = buffers[c] + c0;
      int f = 0;
      // Groups of eight, a fixed count the compiler turns into vector maxima.
      for (; f + 8 <= len; f += 8) {
        for (int j = 0; j < 8; ++j) gain[f + j] = std::max(gain[f + j], std::fabs(x[f + j]));
      }
      for (; f < len; ++f) gain[f] = std::max(gain[f], std::fabs(x[f]));
    }
    if (still() && nothingNeedsLess(gain, len)) {
      skipStill(gain, len, minGain);
    } else {
      runFollower(gain, len, minGain);
    }
    for (int c = 0; c < read; ++c) {
      float* x = buffers[c] + c0;
      float* line = delay_[size_t(c)].data();
      int pos = delayPos_;
      // In runs up to the end of the ring, then from its start.
      for (int f = 0; f < len;) {
        const int run = std::min(len - f, kLookAhead - pos);
        float* at = line + pos;
        // Four frames a step (the delay line and the channel are separate arrays).
        int j = 0;
        for (; j + 4 <= run; j += 4) {
          const f4::Float4 delayed = f4::load(at + j);
          f4::store(at + j, f4::load(x + f + j));
          f4::store(x + f + j, delayed * f4::load(gain + f + j));
        }
        for (; j < run; ++j) {
          const float delayed = at[j];
          at[j] = x[f + j];
          x[f + j] = delayed * gain[f + j];
        }
        f += run;
        pos = pos + run == kLookAhead ? 0 : pos + run;
      }
    }
    delayPos_ = (delayPos_ + len) % kLookAhead;
  }
  minGain_ = minGain;
}
