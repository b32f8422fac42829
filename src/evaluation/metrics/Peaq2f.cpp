/*
 * Compares a test signal with its reference frame by frame and maps the differences to one quality
 * value. The reference alone decides which stretch is analysed, and both signals are read at the
 * same positions. For each frame the ear model updates a state per channel, so frames have to run
 * in order. Band differences become detection probabilities and steps, and changes of modulation
 * are averaged with weights. The score is then computed from the two resulting variables, and NaN
 * marks input that could not be analysed.
 */
#include "evaluation/metrics/Peaq2f.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluation/metrics/Peaq2fEarModel.hpp"

namespace Peaq2f {

namespace {

constexpr int kModulationStartFrame = 24;  // about half a second after the start

// NaN keeps unusable input from looking like a perfect match; score() passes it on as a NaN
// result.
Detail emptyDetail() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Detail d;
  d.movs = MOVs{nan, nan, 0};
  d.stepSum = nan;
  d.modPooled = nan;
  return d;
}

// The BS.1387 detection threshold (dB) at level L.
double detectionThreshold(double l) {
  // The huge threshold makes e / s practically 0, so such a band adds no detection, and pow never
  // sees a negative base.
  if (!(l > 0)) return 1e30;
  return (5.95072 * std::pow(6.39468 / l, 1.71332) + -0.198719) +
         (((l * 9.01033e-11 + 5.05622e-6) * l + -0.00102438) * l + 0.0550197) * l;
}

}  // namespace

Detail detail(const std::vector<std::vector<float>>& ref, const std::vector<std::vector<float>>& test, bool trace,
              int adbDelayFrames) {
  const size_t channels = std::min(ref.size(), test.size());
  if (channels == 0) return emptyDetail();
  const std::vector<std::vector<float>> used(ref.begin(), ref.begin() + std::ptrdiff_t(channels));
  const auto span = dataBoundary(used);
  if (!span) return emptyDetail();
  // The span includes its last sample, hence the + 1.
  const size_t len = span->second - span->first + 1;
  if (len < size_t(kFrameSize)) return emptyDetail();
  const size_t frames = (len - kFrameSize) / kHop + 1;

  EarModel model;
  const size_t nc = size_t(model.nc);
  std::vector<ChannelState> states(channels, ChannelState(nc));
  std::vector<double> num(channels, 0.0), den(channels, 0.0);
  std::vector<double> p(nc), q(nc);
  Detail d;
  for (size_t j = 0; j < frames; ++j) {
    const size_t from = span->first + j * kHop;
    std::fill(p.begin(), p.end(), 0.0);
    std::fill(q.begin(), q.end(), 0.0);
    for (size_t c = 0; c < channels; ++c) {
      ChannelState& st = states[c];
      model.analyse(ref[c], from, st.ref);
      model.analyse(test[c], from, st.test);
      for (size_t k = 0; k < nc; ++k) {
        const double lr = 10 * std::log10(st.ref.ehs[k]), lt = 10 * std::log10(st.test.ehs[k]);
        const double e = lr - lt;
        // When the test is weaker, the level leans towards it: 60 dB against 50 dB gives e = 10
        // and l = 53.
        const double l = e > 0 ? 0.3 * lr + 0.7 * lt : lt;
        const double s = detectionThreshold(l);
        const double r = e / s;
        // A loss counts with the fourth power and a gain with the sixth. At a difference equal to
        // the threshold the exponent is 1 and the probability 0.5.
        const double exponent = e > 0 ? (r * r) * (r * r) : (r * r) * ((r * r) * (r * r));
        // The largest over the channels (the first channel's value stands as it is).
        const double pc = 1 - std::pow(2.0, -exponent);
        // Whole decibels only: 2.7 dB counts as 2, and less than 1 dB as nothing.
        const double qc = std::fabs(std::trunc(e)) / s;
        p[k] = c == 0 ? pc : std::max(p[k], pc);
        q[k] = c == 0 ? qc : std::max(q[k], qc);
      }
      // Earlier frames still pass through analyse, so the running averages have built up before
      // they count.
      if (j >= size_t(kModulationStartFrame)) {
        double weight = 0, diff = 0;
        for (size_t k = 0; k < nc; ++k) weight += st.ref.eavg[k] / (st.ref.eavg[k] + model.eine03[k] * 100);
        for (size_t k = 0; k < nc; ++k)
          diff += std::fabs(st.test.mod[k] - st.ref.mod[k]) / (st.ref.mod[k] + 1);
        num[c] += weight * ((100 / double(nc)) * diff);
        den[c] += weight;
      }
    }
    // keep is the chance that no band is detected: two bands at 0.5 leave 0.25, a total of 0.75.
    double keep = 1, steps = 0;
    for (size_t k = 0; k < nc; ++k) {
      keep *= 1 - p[k];
      steps += q[k];
    }
    const double total = 1 - keep;
    if (trace) {
      d.pb.push_back(total);
      d.qb.push_back(steps);
    }
    if (total > 0.5 && int64_t(j) >= int64_t(adbDelayFrames)) {
      ++d.distortedFrames;
      d.stepSum += steps;
    }
  }

  double modSum = 0, numSum = 0, denSum = 0;
  for (size_t c = 0; c < channels; ++c) {
    // With 24 frames or fewer no weight has been added, and the result is 0.
    d.modPerChannel.push_back(den[c] != 0 ? num[c] / den[c] : 0.0);
    modSum += d.modPerChannel.back();
    numSum += num[c];
    denSum += den[c];
  }
  // Each channel counts equally here, while modPooled favours channels with more weight.
  d.movs.avgModDiff1 = modSum / double(channels);
  d.modPooled = denSum != 0 ? numSum / denSum : 0.0;
  // 20 steps over 2 distorted frames give 1. Distorted frames without a single whole step give
  // -0.5, as the logarithm of 0 is infinite.
  d.movs.adb = d.distortedFrames == 0 ? 0.0 : d.stepSum > 0 ? std::log10(d.stepSum / d.distortedFrames) : -0.5;
  d.movs.frames = int(frames);
  return d;
}

Score score(const std::vector<std::vector<float>>& ref, const std::vector<std::vector<float>>& test) {
  const Detail d = detail(ref, test, false, 0);
  Score out;
  out.movs = d.movs;
  if (!std::isfinite(d.movs.avgModDiff1) || !std::isfinite(d.movs.adb)) {
    out.mms = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  // With both variables at 0 the formula gives about 118.5, limited to 100; an adb of 1 lowers it
  // to about 91.4.
  const double x = d.movs.avgModDiff1 * -0.0282 + -0.8628;
  const double mms = (56.1345 / (x * x + 1) + d.movs.adb * -27.1451) + 86.3515;
  out.mms = mms <= 0 ? 0.0 : mms > 100 ? 100.0 : mms;
  return out;
}

}  // namespace Peaq2f
