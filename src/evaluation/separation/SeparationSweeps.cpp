// The pan and delay sweeps of the separation evaluation: one fresh bus per grid point.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "evaluation/corpus/SepBusProbe.hpp"
#include "platform/MathConstants.hpp"
#include "evaluation/corpus/SepShadow.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "evaluation/corpus/SeparationMetrics.hpp"

namespace SepEval {

namespace {


// One grid point's bus run and the shadows of its known parts.
struct GridRun {
  SepBusProbe probe;
  int64_t n = 0;
  SepLanes p;
  double identityDB = 0;  // centre lane: shadow sum against the aligned centre output
};

// The bus runs on the full mix, and the known parts are then filtered with that same probe, so the
// shadows describe this very run. With a bed, its centre shadow has to join the sum: the bus heard
// it too, and without it the identity would report the bed as an error.
GridRun runGrid(const SepCorpus::Case& c, bool withBed, bool outsideLoop) {
  GridRun g;
  g.probe = SepBusProbe::run(c.l, c.r, outsideLoop);
  g.n = detail::alignedLength(g.probe.hops);
  g.p = SepShadow::filter(c.pL, c.pR, g.probe);
  std::vector<std::vector<float>> parts{g.p.c};
  if (withBed) parts.push_back(SepShadow::filter(c.aL, c.aR, g.probe).c);
  g.identityDB = SepMetrics::identityDB(parts, g.probe.alignedLane(g.probe.outC), 0);
  return g;
}

// The grid point's case holds enough aligned samples for the window.
bool fitsWindow(const SepCorpus::Case& c) { return detail::alignedLength(c.l, c.r) >= kWindowFrom; }

// Fills what one grid point can tell by itself. cRelDB and maskAttrDB need the sweep's first row,
// so panSweep sets them afterwards.
PanRow panRow(const SepCorpus::Case& c, double deg, bool withBed, bool outsideLoop) {
  PanRow row;
  row.deg = deg;
  row.farInputZero = SepMetrics::energy(c.pR) == 0;
  if (!fitsWindow(c)) {
    for (double* v : {&row.cShareDB, &row.cRelDB, &row.nearResDB, &row.farResDB, &row.farICC, &row.oopDB,
                      &row.maskAttrDB, &row.identityDB})
      *v = kNaN;
    return row;
  }
  const GridRun g = runGrid(c, withBed, outsideLoop);
  const int64_t n = g.n;
  auto E = [n](const std::vector<float>& x) { return detail::windowE(x, n); };
  // Shares are relative to the part's own input energy in both channels, so half of it reads 10 *
  // log10(0.5) = -3.01 dB. The 1e-30 floors keep the division and the logarithm finite for a
  // silent part.
  const double d = std::max(E(c.pL) + E(c.pR), 1e-30);
  auto share = [d](double x) { return 10 * std::log10(std::max(x, 1e-30) / d); };
  row.cShareDB = share(E(g.p.c));
  row.nearResDB = share(E(g.p.sl));
  row.farResDB = share(E(g.p.sr));
  row.farICC = detail::correlation(g.p.sr, c.pR, n);

  // The far residual's projection onto the far input, block by block, counted where it is out
  // of phase.
  double oop = 0;
  const int64_t end = int64_t(std::min(c.pR.size(), g.p.sr.size()));
  // Whole blocks of 1024 only; a shorter tail is left out.
  for (int64_t lo = kWindowFrom; lo + 1024 <= end; lo += 1024) {
    double z = 0, x = 0;
    for (int64_t i = lo; i < lo + 1024; ++i) {
      const double far = c.pR[size_t(i)];
      z += far * far;
      x += double(g.p.sr[size_t(i)]) * far;
    }
    // x * x / z is the energy of the residual's projection on the far input. With z = 4 and a
    // residual of -0.5 times the input, x = -2 and the block adds 1, a quarter of z. Near-silent
    // blocks are skipped because z divides.
    if (z > 1e-20 && x < 0) oop += x * x / z;
  }
  row.oopDB = share(oop);
  row.maskLF = detail::maskMean(g.probe, 2, 25);
  row.maskMF = detail::maskMean(g.probe, 26, 85);
  row.identityDB = g.identityDB;
  return row;
}

}  // namespace

// 48 samples per millisecond, rounded to the nearest: 0.5 ms gives 24, 0.01 ms gives 0.
int64_t delaySamples(double ms) { return int64_t(std::round(ms * 48)); }

// Interpolates linearly between the first row at or under -3 dB and the row before it: -2 dB at 20
// degrees and -4 dB at 30 give 25. The search starts at index 1 because it needs that earlier row.
std::optional<double> halfPowerDeg(const std::vector<PanRow>& rows) {
  for (size_t k = 1; k < rows.size(); ++k) {
    // Written as a negation so that a NaN row is passed over.
    if (!(rows[k].cRelDB <= -3)) continue;
    const PanRow &a = rows[k - 1], &b = rows[k];
    return a.deg + (-3 - a.cRelDB) / (b.cRelDB - a.cRelDB) * (b.deg - a.deg);
  }
  return std::nullopt;
}

// The strict comparison keeps the earlier row on a tie; NaN comes back when no row has a share.
double maxPowerDeg(const std::vector<PanRow>& rows) {
  const PanRow* best = nullptr;
  for (const PanRow& r : rows)
    if (!std::isnan(r.cShareDB) && (!best || r.cShareDB > best->cShareDB)) best = &r;
  return best ? best->deg : kNaN;
}

PanSweep panSweep(const SepCorpus::Source& source, const std::vector<double>& degs,
                  const std::optional<SepCorpus::Bed>& bed, double bedDB, bool outsideLoop) {
  PanSweep out;
  for (double deg : degs)
    out.rows.push_back(panRow(SepCorpus::panned(source, deg, bed, bedDB, "pan"), deg, bed.has_value(), outsideLoop));
  if (!out.rows.empty()) {
    // The first angle in degs is the 0 dB reference for the whole sweep, so the order of degs
    // matters.
    const double c0 = out.rows.front().cShareDB;
    for (PanRow& r : out.rows) {
      r.cRelDB = r.cShareDB - c0;
      // Takes the cosine law's own loss out of the measured one. At 60 degrees that law gives
      // -6.02 dB, so a cRelDB of -8 leaves -1.98.
      r.maskAttrDB = r.cRelDB - 20 * std::log10(std::cos(r.deg * std::numbers::pi / 180));
    }
  }
  // Must come after the loop above, since it reads cRelDB.
  out.halfPowerDeg = halfPowerDeg(out.rows);
  out.maxPowerDeg = maxPowerDeg(out.rows);
  return out;
}

std::vector<DelayRow> delaySweep(const SepCorpus::Source& source, const std::vector<double>& ms,
                                 const std::optional<SepCorpus::Bed>& bed, double bedDB, bool outsideLoop) {
  // Scaling by 0.7071 halves the energy, so a captureDB of 0 means that the centre lane holds half
  // of the source's energy.
  const std::vector<float> ref = detail::scaled(source.samples, 0.70710677f);

  std::vector<DelayRow> rows;
  std::vector<double> baseline;
  const auto& centres = SepMetrics::thirds();
  for (double delayMs : ms) {
    const SepCorpus::Case c = SepCorpus::delayPanned(source, delayMs, bed, bedDB, "delay");
    DelayRow row;
    row.ms = delayMs;
    row.samples = delaySamples(delayMs);
    // The frequency whose quarter period equals the delay: 1 ms gives 250 Hz, with a period of 4
    // ms. Zero delay has no such frequency, hence infinity.
    row.theoryHz = delayMs > 0 ? 250 / delayMs : std::numeric_limits<double>::infinity();
    // Stays NaN when the case is too short, which carries through to the relative bands below.
    std::vector<double> gains(centres.size(), kNaN);
    if (fitsWindow(c)) {
      const GridRun g = runGrid(c, bed.has_value(), outsideLoop);
      const int64_t n = g.n;
      auto E = [n](const std::vector<float>& x) { return detail::windowE(x, n); };
      row.captureDB = detail::dB(E(g.p.c), E(ref));
      row.sidesShareDB = detail::dB(E(g.p.sl) + E(g.p.sr), E(c.pL) + E(c.pR));
      row.identityDB = g.identityDB;
      const std::vector<float> refHead(ref.begin(), ref.begin() + std::min<int64_t>(n, int64_t(ref.size())));
      gains = SepMetrics::thirdOctaveGainsDB(SepMetrics::powerSpectrum(g.p.c, size_t(kWindowFrom)),
                                             SepMetrics::powerSpectrum(refHead, size_t(kWindowFrom)));
    } else {
      row.captureDB = row.sidesShareDB = row.identityDB = kNaN;
    }
    // The first delay's gains are the reference for the later rows, and its own finite bands come
    // out as 0.
    if (rows.empty()) baseline = gains;

    const size_t bands = std::min(gains.size(), baseline.size());
    row.thirdsRel.resize(bands);
    for (size_t k = 0; k < bands; ++k) row.thirdsRel[k] = gains[k] - baseline[k];
    // Comb depth is the spread between the highest and lowest finite band: bands of 1, -2 and -7
    // dB give 8. `any` makes the first finite value seed both ends, so the initial zeros never
    // count.
    double lo = 0, hi = 0;
    bool any = false;
    for (double v : row.thirdsRel) {
      if (!std::isfinite(v)) continue;
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
    row.combDepthDB = any ? hi - lo : 0;
    // Takes the first band in the order of centres; a NaN band fails the comparison, and
    // firstDropHz keeps its default when no band drops that far.
    for (size_t k = 0; k < bands; ++k)
      if (row.thirdsRel[k] <= -3) {
        row.firstDropHz = centres[k];
        break;
      }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace SepEval
