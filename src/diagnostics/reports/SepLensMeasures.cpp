/*
 * Turns signals into the figures the separation lens prints. One path feeds audio through an
 * extraction bus block by block and collects its lanes; another filters two signals band by band,
 * compares their energies and formats the result; a third reduces a signal to short frame levels
 * and measures how they jump. The band list is the one thing kept between calls, and comparison
 * entries match it by index.
 */
#include "diagnostics/reports/SepLensMeasures.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "evaluation/metrics/Harness.hpp"
#include "platform/Text.hpp"
#include "render/ExtractionBus.hpp"

namespace HarnessSelfTest {

namespace {

constexpr double kMeasuresFs = 48000;
constexpr int kBlock = 512;
// A band one third of an octave wide has Q = 1 / (2^(1/6) - 2^(-1/6)), about 4.32.
constexpr double kThirdOctaveQ = 4.3;
constexpr double kEnergyFloor = 1e-9;
// Short-term level frames: 20 ms at a 10 ms hop; the gate sits this far below the loudest one.
constexpr std::size_t kPumpFrame = 960;
constexpr std::size_t kPumpHop = 480;
constexpr double kPumpGateDB = 40;
constexpr double kPumpHopDB = 3;
constexpr std::size_t kPumpMinimum = 4;

void dropFront(std::vector<float>& lane, int skip) {
  // A negative skip counts as 0, and one beyond the lane's length empties the lane.
  const std::size_t n = std::min(lane.size(), std::size_t(std::max(skip, 0)));
  lane.erase(lane.begin(), lane.begin() + std::ptrdiff_t(n));
}

double bandEnergy(const std::vector<float>& x, double fc) {
  double e = 0;
  for (float v : sdBP(x, fc, kThirdOctaveQ)) e += double(v) * double(v);
  return e;
}

}  // namespace

BusLanes busLanes(const std::vector<float>& l, const std::vector<float>& r, float sep, int skip) {
  auto bus = std::make_unique<ExtractionBus>(kMeasuresFs);
  // The integer division comes first and rounds down to whole blocks: 1300 samples give 2 * 512 =
  // 1024.
  const std::size_t len = std::min(l.size(), r.size()) / kBlock * kBlock;
  BusLanes out;
  for (auto* lane : {&out.l, &out.r, &out.c}) lane->reserve(len);
  for (std::size_t t = 0; t < len; t += kBlock) {
    bus->process(l.data() + t, r.data() + t, kBlock, sep);
    // The lanes are copied out after each block, before the next process call.
    out.l.insert(out.l.end(), bus->srcL(), bus->srcL() + kBlock);
    out.r.insert(out.r.end(), bus->srcR(), bus->srcR() + kBlock);
    out.c.insert(out.c.end(), bus->srcC(), bus->srcC() + kBlock);
  }
  for (auto* lane : {&out.l, &out.r, &out.c}) dropFront(*lane, skip);
  return out;
}

std::vector<float> sdBP(const std::vector<float>& x, double fc, double q) { return Harness::bandPass48k(fc, q).run(x); }

const std::vector<double>& sdThirds() {
  static const std::vector<double> thirds = [] {
    constexpr double kThirdStep = 1.2599210498948732;  // the cube root of 2
    std::vector<double> fcs;
    for (double fc = 125; fc < 10000; fc *= kThirdStep) fcs.push_back(fc);
    return fcs;
  }();
  return thirds;
}

ThirdOctaveComparison sdThirdOct(const std::vector<float>& ref, const std::vector<float>& test) {
  ThirdOctaveComparison out;
  out.reserve(sdThirds().size());
  for (double fc : sdThirds()) {
    const double er = bandEnergy(ref, fc), et = bandEnergy(test, fc);
    if (er > kEnergyFloor && et > kEnergyFloor) {
      // The energies are sums, not means, so ref and test should be equally long: a steady test
      // signal of twice the length would read about 3 dB higher.
      out.emplace_back(10 * std::log10(et / er));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::string sdFmt(const ThirdOctaveComparison& comparison) {
  std::string out;
  for (std::size_t i = 0; i < comparison.size(); ++i) {
    if (i) out += ' ';
    out += comparison[i] ? Text::format("%+6.1f", *comparison[i]) : "   ---";
  }
  return out;
}

Pumping sdPump(const std::vector<float>& x) {
  std::vector<double> levels;
  for (std::size_t start = 0; start + kPumpFrame <= x.size(); start += kPumpHop) {
    double sum = 0;
    for (std::size_t i = start; i < start + kPumpFrame; ++i) sum += double(x[i]) * double(x[i]);
    const double m = sum / double(kPumpFrame);
    // The floor avoids the logarithm of zero and joins the curve without a jump, as 10 *
    // log10(1e-16) is -160.
    levels.push_back(m <= 1e-16 ? -160.0 : 10 * std::log10(m));
  }
  if (levels.size() < kPumpMinimum) return {};
  const double gate = *std::max_element(levels.begin(), levels.end()) - kPumpGateDB;
  std::vector<double> steps;
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    // Both frames must pass the gate, so a fall into silence or a rise out of it adds no huge
    // step.
    if (levels[i] > gate && levels[i + 1] > gate) steps.push_back(levels[i + 1] - levels[i]);
  }
  if (steps.size() < kPumpMinimum) return {};
  const double n = double(steps.size());
  double mean = 0;
  for (double s : steps) mean += s;
  mean /= n;
  double variance = 0, hops = 0;
  for (double s : steps) {
    variance += (s - mean) * (s - mean);
    if (std::fabs(s) > kPumpHopDB) ++hops;
  }
  // Steps of 4, -4, 4, -4 dB have mean 0 and variance 16, giving sd 4 and p3 1. A steady rise of 1
  // dB per frame gives 0 for both, since the mean is removed.
  return Pumping{std::sqrt(variance / n), hops / n};
}

}  // namespace HarnessSelfTest
