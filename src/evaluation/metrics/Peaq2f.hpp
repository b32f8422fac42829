#pragma once
// Peaq2f: a perceived-quality estimate of a processed (test) signal against its reference on the
// 0-100 MUSHRA scale: the FFT ear model of the basic version of ITU-R BS.1387 at 48 kHz, two of
// its model output variables (AvgModDiff1 and ADB) and the two-variable "2f-model" mapping.
// Signals are lists of channels of float samples at 48 kHz, full scale +-1 (a full-scale sine
// near 1 kHz sits at 92 dB SPL). Offline; each call builds its own model, so any thread may call
// it and calls share nothing.
#include <vector>

namespace Peaq2f {

struct MOVs {
  double avgModDiff1 = 0;  // average modulation difference, offset 1, averaged over channels
  double adb = 0;          // average distorted block
  int frames = 0;          // 2048-sample frames analysed
};

struct Detail {
  MOVs movs;
  int distortedFrames = 0;         // frames with detection probability above 0.5 (from the delay on)
  double stepSum = 0;              // their total steps above threshold
  std::vector<double> pb;          // per frame, total detection probability (traced only)
  std::vector<double> qb;          // per frame, total steps above threshold (traced only)
  std::vector<double> modPerChannel;  // AvgModDiff1 of each channel
  double modPooled = 0;            // AvgModDiff1 pooled over the channels
};

struct Score {
  double mms = 0;  // the estimate limited to 0 ... 100; NaN when a MOV is not finite
  MOVs movs;
};

// The first min(channel counts) channels of each are compared. No usable data (no channel, a
// reference never above the data threshold, under 2048 samples of data) gives NaN MOVs, 0
// frames, and the empty detail.
Score score(const std::vector<std::vector<float>>& ref, const std::vector<std::vector<float>>& test);
Detail detail(const std::vector<std::vector<float>>& ref, const std::vector<std::vector<float>>& test,
              bool trace = false, int adbDelayFrames = 0);

}  // namespace Peaq2f
