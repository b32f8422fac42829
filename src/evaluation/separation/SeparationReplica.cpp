// A single-bin replica of the extraction bus's centre-mask recursion in single precision, and the
// two steady-state tables made from it: the expander inside the loop (shipped), and the shipped
// recursion beside the expander moved outside the loop (fix). One frame is one 256-sample hop.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/separation/SeparationEvalDetail.hpp"
#include "platform/ReportText.hpp"
#include "render/ExtractionBus.hpp"

namespace SepEval {

namespace {

using detail::kFloor;

constexpr int kFrames = 3000;  // 16 s
constexpr float kPivot = 0.45f;
// The subtraction is exact in single precision, so this and 0.9f add up to exactly 1. The literal
// 0.1f is a slightly different float and would change the replica's results.
constexpr float kRelease = 1.0f - 0.9f;  // 0.100000024
// At 256 samples a frame this amounts to 48000 samples per second, and 3000 / 187.5 gives the 16 s
// above.
constexpr double kFramesPerSecond = 187.5;

const std::vector<float> kP7 = {0.3f, 0.4f, 0.44f, 0.46f, 0.5f, 0.6f, 0.8f};
const std::vector<float> kW3 = {1.0f, 0.5f, 0.0f};
const std::vector<float> kP3 = {0.0f, 0.1f, 0.3f};
const std::vector<float> kW4 = {1.0f, 0.75f, 0.5f, 0.25f};
const std::vector<float> kW5 = {1.0f, 0.75f, 0.5f, 0.25f, 0.0f};
const std::vector<double> kF5 = {1200, 1500, 2000, 2500, 3000};

// Smoothing toward p: fast attack, slow release.
float smooth(float m, float p) { return m < p ? p * 0.5f + m * 0.5f : p * kRelease + m * 0.9f; }

// The expander curve: quadratic below and above the pivot, X(0) = 0, X(pivot) = pivot, X(1) = 1.
float curve(float x) {
  // The curve pushes values away from the pivot: 0.3 falls to 0.09 / 0.45 = 0.2, while 0.8 has a =
  // 0.364 and rises to about 0.927. Both branches give 0.45 at the pivot, so there is no jump.
  if (x >= kPivot) {
    const float a = (1.0f - x) / 0.55f;
    return 1.0f - a * (a * 0.55f);
  }
  return (x / kPivot) * ((x / kPivot) * kPivot);
}

// An authority of 0.001 or less bypasses the curve entirely; above that, w interpolates linearly
// between x and curve(x).
float blend(float x, float w) { return w > 0.001f ? x + w * (curve(x) - x) : x; }

// The result is fed back as the next m, so the expansion compounds from frame to frame. The floor
// comes last, which keeps the state from sinking below it.
float shippedStep(float m, float p, float w) { return std::max(blend(smooth(m, p), w), kFloor); }

std::string countText(std::optional<int> frames) { return frames ? std::to_string(*frames) : std::string("never"); }

std::string header(const char* label, const std::vector<float>& ps, const char* cell) {
  std::string line = label;
  for (float p : ps) line += ReportText::format(cell, p);
  return line;
}

std::string rowLabel(float w) { return ReportText::format("      w = %4.2f    ", w); }

std::string shippedRow(float w, const std::vector<float>& ps, float start) {
  std::string line = rowLabel(w);
  for (float p : ps) line += ReportText::format(" %5.3f", shippedMask(kFrames, p, w, start));
  return line;
}

// At w = 1, p = 0.3 from the floor, the pair is about 0.080/0.200: inside the loop the curve pulls
// down each smoothed value again, while outside it acts once on the settled 0.3.
std::string pairRow(float w, const std::vector<float>& ps, float start) {
  std::string line = rowLabel(w);
  for (float p : ps)
    line += ReportText::format(" %5.3f/%5.3f", shippedMask(kFrames, p, w, start), fixMask(kFrames, p, w, start));
  return line;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "; " : "") + items[i];
  return out;
}

}  // namespace

namespace detail {

// Counts frames from a start of 1.0 with p = 0 until the output is within 0.001 of the floor, and
// returns nothing if kFrames pass first.
std::optional<int> framesToFloor(bool fix, float w) {
  float state = 1.0f;
  for (int k = 1; k <= kFrames; ++k) {
    float out;
    if (fix) {
      // Here the state stays the bare smoother value, neither expanded nor floored; only the
      // output is. Feeding out back would turn this into the shipped recursion.
      state = smooth(state, 0.0f);
      out = std::max(blend(state, w), kFloor);
    } else {
      state = shippedStep(state, 0.0f, w);
      out = state;
    }
    if (std::fabs(double(out) - double(kFloor)) <= 0.001) return k;
  }
  return std::nullopt;
}

}  // namespace detail

float expandW(double hz) {
  // The divisor is log2(5), so x runs from 1 at 1200 Hz to 0 at 6000 Hz in octaves, and clamping
  // holds the ends. At 2400 Hz x is 0.569 and the smoothstep below gives 0.603. The lower limit of
  // 1 Hz keeps the logarithm defined at zero.
  double x = 1 - std::log2(std::max(hz, 1.0) / 1200) / 2.321928094887362;
  x = std::min(std::max(x, 0.0), 1.0);
  return float(x * x * (3 - 2 * x));
}

// The outcome can depend on start even after many frames, because the expander in the loop can
// hold a high and a low state for the same p and w.
float shippedMask(int frames, float p, float w, float start) {
  float m = start;
  for (int k = 0; k < frames; ++k) m = shippedStep(m, p, w);
  return m;
}

// The smoother alone settles at p from any start, so after enough frames start no longer matters
// and the result is the blend of p, floored.
float fixMask(int frames, float p, float w, float start) {
  float u = start;
  for (int k = 0; k < frames; ++k) u = smooth(u, p);
  return std::max(blend(u, w), kFloor);
}

std::vector<std::string> b31SteadyLines() {
  std::vector<std::string> lines;
  lines.push_back("B31 steady state (harness replica of the recursion; checked against the bus by H62)");
  lines.push_back(ReportText::format(
      "final mask after %d frames (%.0f s) of a constant psiS p at authority w; pivot %.2f, floor %.4f", kFrames,
      kFrames / kFramesPerSecond, 0.45, 0.0316));
  lines.push_back(header(ReportText::format("   from %.4f   p =", 0.0316).c_str(), kP7, " %5.2f"));
  for (float w : kW3) lines.push_back(shippedRow(w, kP7, kFloor));
  lines.push_back(header("   from 0.99     p =", kP3, " %5.2f"));
  for (float w : kW4) lines.push_back(shippedRow(w, kP3, 0.99f));

  // The fixed point of the shipped recursion at p = 0, w = 1, checked with the bus's own step.
  const float fixed = shippedMask(kFrames, 0.0f, 1.0f, 1.0f);
  const double stepError = std::fabs(double(ExtractionBus::harnessMaskStep(0.0f, fixed, 1.0f).first) - double(fixed));
  int count = 0;
  if (std::fabs(1.0 - double(fixed)) > 0.001) {
    float m = 1.0f;
    while (count < kFrames && std::fabs(double(m) - double(fixed)) > 0.001) {
      m = shippedStep(m, 0.0f, 1.0f);
      ++count;
    }
  }
  lines.push_back(ReportText::format(
      "   w = 1, p = 0 fixed point from start 1.0: %.4f (|f(m*) \u2212 m*| = %.1e); within 1e-3 of it after %d frames "
      "(%.0f ms)",
      fixed, stepError, count, count / kFramesPerSecond * 1000));

  // The start mask above which the recursion stays above the pivot.
  auto separatrix = [](float p) {
    // Bisection between the floor and 1, which takes for granted that the low end finishes below
    // the pivot and the high end above it. For p = 0 it closes in on the lower root, about 0.572.
    float lo = kFloor, hi = 1.0f;
    for (int i = 0; i < 40; ++i) {
      const float mid = (lo + hi) * 0.5f;
      (shippedMask(kFrames, p, 1.0f, mid) > kPivot ? hi : lo) = mid;
    }
    return hi;
  };
  lines.push_back(ReportText::format(
      "   separatrix at w = 1 (the start mask above which the recursion ends above the pivot, bisection): p = 0 "
      "\u2192 %.3f, p = 0.1 \u2192 %.3f",
      separatrix(0.0f), separatrix(0.1f)));

  // The smallest authority that keeps a high start high, and where expandW equals it.
  float lo = 0.0f, hi = 1.0f;
  // The same bisection over w, with the start fixed at 0.99. The high state exists only once w
  // reaches roughly 0.564, below which the mask decays past the pivot.
  for (int i = 0; i < 40; ++i) {
    const float mid = (lo + hi) * 0.5f;
    (shippedMask(kFrames, 0.0f, mid, 0.99f) > kPivot ? hi : lo) = mid;
  }
  const float critical = hi;
  // expandW falls as frequency rises, so a value still above critical moves the lower bound up.
  // The range is the one over which expandW goes from 1 to 0.
  double fLo = 1200, fHi = 6000, f = 0;
  for (int i = 0; i < 60; ++i) {
    f = (fLo + fHi) * 0.5;
    (critical < expandW(f) ? fLo : fHi) = f;
  }
  lines.push_back(ReportText::format(
      "   critical authority (the smallest w for which start 0.99 at p = 0 ends above the pivot, bisection): %.3f; "
      "expandW equals it at %.0f Hz",
      critical, f));

  std::vector<std::string> items;
  for (double hz : kF5) {
    const float w = expandW(hz);
    items.push_back(ReportText::format("%.1f kHz w %.3f \u2192 %.3f", hz / 1000, w, shippedMask(kFrames, 0.0f, w, 0.99f)));
  }
  lines.push_back("   high state by frequency (start 0.99, p = 0, authority = expandW(f)): " + joined(items));
  return lines;
}

std::vector<std::string> b31SteadyLinesAB() {
  std::vector<std::string> lines;
  lines.push_back(ReportText::format(
      "J.2 B31 steady state, shipped/fix, every figure of J.2 from the harness replica (H62 and H64 replay it against "
      "the bus at 0.0; a wrong expression copied into both would replay at 0.0 too): final mask after %d frames (%.0f "
      "s) of a constant psiS p at authority w; the start is the recursion's state (the mask when shipped, the "
      "pre-expander smoother state in the fix)",
      kFrames, kFrames / kFramesPerSecond));
  lines.push_back(header(ReportText::format("   from %.4f   p =", 0.0316).c_str(), kP7, " %11.2f"));
  for (float w : kW3) lines.push_back(pairRow(w, kP7, kFloor));
  lines.push_back(header("   from 0.5      p =", kP7, " %11.2f"));
  lines.push_back(pairRow(1.0f, kP7, 0.5f));
  lines.push_back(header("   from 0.99     p =", kP3, " %11.2f"));
  for (float w : kW4) lines.push_back(pairRow(w, kP3, 0.99f));

  // Without feedback the state is 0.9 to the power k. With the printed floor of 0.0316, its curve
  // value is still about 0.0328 at frame 20 and is floored at frame 21, which makes 112 ms.
  const std::optional<int> fixFrames = detail::framesToFloor(true, 1.0f);
  lines.push_back(ReportText::format(
      "   replica fixed point, w = 1, p = 0 from start 1.0: shipped %.4f, fix %.4f (the floor is %.4f); the fix is "
      "within 1e-3 of the floor after %@ frames (%@ ms)",
      shippedMask(kFrames, 0.0f, 1.0f, 1.0f), fixMask(kFrames, 0.0f, 1.0f, 1.0f), 0.0316, countText(fixFrames),
      fixFrames ? ReportText::format("%.0f", *fixFrames / kFramesPerSecond * 1000) : std::string("\u2014")));

  std::vector<std::string> items;
  // At w = 1 the shipped side reads "never", since it rests near 0.971. At w = 0 the expander is
  // bypassed and both sides give the same count.
  for (float w : kW5)
    items.push_back(ReportText::format("w %.2f %@/%@", w, countText(detail::framesToFloor(false, w)),
                                       countText(detail::framesToFloor(true, w))));
  lines.push_back("   replica frames from start 1.0 at p = 0 to within 1e-3 of the floor, shipped/fix: " + joined(items));

  items.clear();
  for (double hz : kF5) {
    const float w = expandW(hz);
    items.push_back(ReportText::format("%.1f kHz w %.3f \u2192 %.3f/%.3f", hz / 1000, w,
                                       shippedMask(kFrames, 0.0f, w, 0.99f), fixMask(kFrames, 0.0f, w, 0.99f)));
  }
  lines.push_back("   replica high state by frequency (start 0.99, p = 0, authority = expandW(f)), shipped/fix: " +
                  joined(items));
  return lines;
}

}  // namespace SepEval
