/*
 * Builds test cases by placing a mono source in stereo and adding a bed. delayPanned and panned
 * make the placed channels and hand them to mix, which trims lengths, scales the bed and sums the
 * mixture; reverberant and bedOnly fill a Case themselves. The room tails come from a seeded
 * generator and are applied by FFT convolution, so the same seed and arguments draw the same tail.
 */
#include "evaluation/corpus/SeparationCases.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/ReportText.hpp"
#include "platform/dsp/RealDFT.hpp"
#include "platform/dsp/RealDFTPlans.hpp"
#include "platform/dsp/VectorOps.hpp"
#include "platform/dsp/XorShift.hpp"

namespace SepCorpus {

namespace {

// The square root of one half: two channels at this gain together carry the energy of the source.
constexpr float kMinus3dB = 0.70710677f;

double energyOf(const std::vector<float>& x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * double(x[i]);
  return e;
}

// The first n samples (fewer when x is shorter, which callers never ask for).
std::vector<float> head(const std::vector<float>& x, size_t n) {
  assert(x.size() >= n);
  return std::vector<float>(x.begin(), x.begin() + std::ptrdiff_t(std::min(n, x.size())));
}

std::vector<float> scaled(const std::vector<float>& x, float gain) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * gain;
  return out;
}

// A case gets a speech reference just when its class is exactly "speech"; the builders that place
// a source pass their class through here.
std::optional<std::vector<float>> speechOf(const Source& src, const std::string& cls) {
  if (cls == "speech") return src.samples;
  return std::nullopt;
}

}  // namespace

Case mix(const std::string& name, const std::string& cls, const std::vector<float>& pL, const std::vector<float>& pR,
         const std::vector<float>& src, const std::optional<Bed>& bed, double bedDB,
         const std::optional<std::vector<float>>& speech, const std::string& origin) {
  // The lengths are settled before any energy is measured, so the bed level refers to the samples
  // that end up in the case. src, and speech when given, must be at least this long.
  size_t n = std::min(pL.size(), pR.size());
  if (bed) n = std::min({n, bed->l.size(), bed->r.size()});
  Case c;
  c.name = name;
  c.cls = cls;
  c.origin = origin;
  c.pL = head(pL, n);
  c.pR = head(pR, n);
  if (bed) {
    // Energies are summed over both channels. With placed energy 4, bed energy 1 and bedDB -20 the
    // gain is sqrt(0.01 x 4) = 0.2, leaving bed energy 0.04, 20 dB below the source. The floor
    // keeps a silent bed from dividing by zero.
    const double ratio =
        (energyOf(pL, n) + energyOf(pR, n)) / std::max(energyOf(bed->l, n) + energyOf(bed->r, n), 1e-20);
    const float gain = static_cast<float>(std::sqrt(std::pow(10.0, bedDB / 10) * ratio));
    c.aL = scaled(head(bed->l, n), gain);
    c.aR = scaled(head(bed->r, n), gain);
    c.name += ReportText::format(" + %@ at %+.0f dB", bed->name, bedDB);
    if (bed->origin != origin) c.origin = origin + " + " + bed->origin;
  } else {
    c.aL.assign(n, 0.0f);
    c.aR.assign(n, 0.0f);
  }
  // The mixture is summed from the stored, already scaled parts, so it matches them sample for
  // sample.
  c.l = SepMetrics::sum(c.pL, c.aL);
  c.r = SepMetrics::sum(c.pR, c.aR);
  c.src = head(src, n);
  if (speech) c.speech = head(*speech, n);
  return c;
}

std::vector<float> delayed(const std::vector<float>& x, int64_t by) {
  if (by < 1) return x;
  assert(by <= int64_t(x.size()));
  std::vector<float> out(x.size(), 0.0f);
  // The last `by` samples of x fall off the end and the first `by` outputs stay zero.
  for (size_t i = 0; i + size_t(by) < x.size(); ++i) out[i + size_t(by)] = x[i];
  return out;
}

Case delayPanned(const Source& src, double ms, const std::optional<Bed>& bed, double bedDB, const std::string& cls) {
  // Rounded to whole samples: 0.5 ms gives 24. The case name shows both the requested time and the
  // count used.
  const int64_t delay = int64_t(std::round((ms * 48000) / 1000));
  const std::vector<float> pL = scaled(src.samples, kMinus3dB);
  const std::vector<float> pR = scaled(delayed(src.samples, delay), kMinus3dB);
  const std::string name = ReportText::format("%@ delay %.2f ms (%d smp)", src.name, ms, delay);
  return mix(name, cls, pL, pR, src.samples, bed, bedDB, speechOf(src, cls), src.origin);
}

Case panned(const Source& src, double offsetDeg, const std::optional<Bed>& bed, double bedDB,
            const std::string& cls) {
  // Maps +45 to 0 degrees (cos 1, left only), 0 to 45 degrees (equal channels) and -45 to 90
  // degrees (right only). The squares of cosine and sine add to 1, so the total energy does not
  // depend on the pan. NaN fails the comparison and lands on the right.
  const double theta = offsetDeg >= -45 ? ((45 - std::min(offsetDeg, 45.0)) * kPi) / 180 : kPi / 2;
  const std::vector<float> pL = scaled(src.samples, static_cast<float>(std::cos(theta)));
  const std::vector<float> pR = scaled(src.samples, static_cast<float>(std::sin(theta)));
  // The name carries whole degrees, cut toward zero. Values that are not finite or too large for
  // int64_t are printed as floating point, because converting them would be undefined.
  const double whole = std::trunc(offsetDeg);
  const std::string degrees = std::isfinite(whole) && std::fabs(whole) < 1e18
                                  ? std::to_string(int64_t(whole))
                                  : ReportText::format("%.0f", whole);
  const std::string name = src.name + " pan " + degrees + "°";
  return mix(name, cls, pL, pR, src.samples, bed, bedDB, speechOf(src, cls), src.origin);
}

std::vector<float> roomTail(int64_t n, uint64_t seed, double rt60, double drrDB) {
  std::vector<float> out(size_t(std::max<int64_t>(n, 0)), 0.0f);
  assert(n >= kMinRoomTailSamples);
  // The draws must keep their order, position then sign for each reflection and then one per
  // diffuse sample; changing it changes the tail of every seed.
  XorShift g(seed);
  // Eight early reflections, 4 to 40 ms, decaying over 30 ms, random signs.
  for (int r = 0; r < 8; ++r) {
    // Draws of 0 to 999 give 4 ms to 39.964 ms, so the last possible position is 1918.
    const int64_t position = int64_t(((double(g.step() % 1000) * 0.036) / 1000 + 0.004) * 48000);
    const float amplitude = static_cast<float>(std::exp(double(position) / -1440.0) * 0.5);
    const bool negative = (g.step() & 1) != 0;
    if (position < n) out[size_t(position)] = out[size_t(position)] + (negative ? -amplitude : amplitude);
  }
  // The diffuse tail from 10 ms, fading in over 20 ms, 60 dB down after about rt60.
  for (int64_t i = 480; i < n; ++i) {
    const double t = double(i - 480) / 48000;
    const double x = g.bipolar();
    // At t = rt60 the factor exp(-6.91) is about 0.001 in amplitude, which is the 60 dB drop.
    const double value = (std::min(t / 0.02, 1.0) * (std::exp((t * -6.91) / rt60) * x)) * 0.05;
    out[size_t(i)] = out[size_t(i)] + static_cast<float>(value);
  }
  // Scales the tail's total energy against a direct path of energy 1: a drrDB of 2 gives 10^-0.2,
  // about 0.63. The floor guards the division when the tail is empty.
  const double e = energyOf(out, out.size());
  const float gain = static_cast<float>(std::sqrt(std::pow(10.0, drrDB / -10) / std::max(e, 1e-12)));
  for (auto& v : out) v = v * gain;
  return out;
}

Room room(double rt60, double drrDB, uint64_t seed) {
  Room r;
  r.direct.assign(kRoomTailSamples, 0.0f);
  r.direct[0] = 1.0f;
  r.left = roomTail(kRoomTailSamples, seed, rt60, drrDB);
  // The right tail needs a seed of its own; with the same one both channels would carry identical
  // reverberation.
  r.right = roomTail(kRoomTailSamples, seed ^ kRoomRightSeedXor, rt60, drrDB);
  return r;
}

std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  // The transform convolves in a circle, so n must hold the whole linear result or its end would
  // wrap onto the start. For 192000 and 48000 samples n becomes 262144.
  size_t n = 2;
  while (n < x.size() + h.size()) n *= 2;
  // The size test comes first so that the conversion to int cannot overflow. A length that is too
  // large or unsupported returns x unfiltered.
  if (n > size_t(1) << 30 || !RealDFT::supports(int(n))) return x;
  const int half = int(n / 2);
  const std::shared_ptr<RealDFT> plan = RealDFTPlans::forThread(static_cast<int>(n));
  RealDFT& dft = *plan;
  auto spectrum = [&](const std::vector<float>& v, std::vector<float>& re, std::vector<float>& im) {
    std::vector<float> padded(n, 0.0f);
    std::copy(v.begin(), v.end(), padded.begin());
    re.assign(size_t(half), 0.0f);
    im.assign(size_t(half), 0.0f);
    VectorOps::splitEvenOdd(padded.data(), re.data(), im.data(), half);
    dft.forward(re.data(), im.data(), re.data(), im.data());
  };
  std::vector<float> xr, xi, hr, hi;
  spectrum(x, xr, xi);
  spectrum(h, hr, hi);
  // DC and Nyquist are packed in the first real and imaginary slots; the rest multiply as complex.
  std::vector<float> yr(static_cast<size_t>(half)), yi(static_cast<size_t>(half));
  yr[0] = xr[0] * hr[0];
  yi[0] = xi[0] * hi[0];
  for (size_t k = 1; k < size_t(half); ++k) {
    yr[k] = xr[k] * hr[k] - xi[k] * hi[k];
    yi[k] = xr[k] * hi[k] + xi[k] * hr[k];
  }
  dft.inverse(yr.data(), yi.data(), yr.data(), yi.data());
  std::vector<float> y(n);
  VectorOps::joinEvenOdd(yr.data(), yi.data(), y.data(), half);
  // Each of the two forward transforms scales by 2 and the inverse by n, so the product comes back
  // 4n times too large.
  const float norm = static_cast<float>(1.0 / (4.0 * double(n)));
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = y[i] * norm;
  return out;
}

Case reverberant(const Source& src, const std::string& cls) {
  const Room r = room(0.6, 2, kReverberantSeed);
  const std::vector<float> dry = scaled(src.samples, kMinus3dB);
  // The tails hold no direct path, so the convolved signal is reverberation alone and can stand as
  // the bed part beside the dry source.
  const std::vector<float> wetL = scaled(convolve(src.samples, r.left), kMinus3dB);
  const std::vector<float> wetR = scaled(convolve(src.samples, r.right), kMinus3dB);
  Case c;
  c.name = src.name + " reverberant (RT60 0.6 s, DRR +2 dB)";
  c.cls = cls;
  c.l = SepMetrics::sum(dry, wetL);
  c.r = SepMetrics::sum(dry, wetR);
  c.pL = dry;
  c.pR = dry;
  c.aL = wetL;
  c.aR = wetR;
  c.src = src.samples;
  c.speech = speechOf(src, cls);
  c.origin = src.origin;
  return c;
}

Case bedOnly(const Bed& bed, const std::string& cls) {
  // The zero source parts take the shorter channel's length, while the mixture and bed part keep
  // each channel as it came.
  const size_t n = std::min(bed.l.size(), bed.r.size());
  Case c;
  c.name = bed.name;
  c.cls = cls;
  c.l = bed.l;
  c.r = bed.r;
  c.pL.assign(n, 0.0f);
  c.pR.assign(n, 0.0f);
  c.aL = bed.l;
  c.aR = bed.r;
  c.src.assign(n, 0.0f);
  c.origin = bed.origin;
  return c;
}

}  // namespace SepCorpus
