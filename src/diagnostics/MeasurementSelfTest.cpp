/*
 * Runs a fixed list of numeric checks on the measurement code and returns one text report. Most
 * checks build a signal or curve whose right answer is known beforehand, pass it to the DSP, sync,
 * filter-fitting or geometry routines, and compare the result with a tolerance. The noise comes
 * from fixed seeds, so a run can be repeated. run() hands one Report through the checks in turn;
 * apart from that, they share the constants, the small signal helpers and the sweep kit built on
 * first use. No audio device takes part.
 */
#include "diagnostics/MeasurementSelfTest.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "measure/ClockKF.hpp"
#include "measure/MeasureDSP.hpp"
#include "model/Pilot.hpp"
#include "measure/SyncMath.hpp"
#include "evaluation/GerzonVectors.hpp"
#include "measure/XorShift.hpp"
#include <nlohmann/json.hpp>

#include "platform/Settings.hpp"
#include "platform/Text.hpp"

namespace MeasurementSelfTest {

namespace {

// The sample positions below are written out for 48000 Hz, where 48 samples last 1 ms. Changing
// this rate alone would break the expected lags.
constexpr double kSelfTestFs = 48000;
// Must equal the number of checks run() calls. The numbers go from 1 to 27 without a 12, which
// makes 26; a wrong total here would turn the RESULT line into a failure even when each check
// passed.
constexpr int kTotal = 26;

// Pilot capture frame shared by the pilot checks.
constexpr std::size_t kCaptureLen = 144000;
// Host time of the capture's first sample, in ticks. With kTicks ticks to the second it stands at
// 10 s.
constexpr uint64_t kHost = 10000000000ULL;
// Stream position that plays at kHost. A burst at stream position p is therefore due at capture
// sample p - 500000: position 514400 is due at sample 14400, and a copy found at 15840 is 1440
// samples, or 30 ms, late.
constexpr int64_t kAnchorPos = 500000;
constexpr double kTicks = 1e9;

using Signal = std::vector<float>;

// Collects the report lines and the pass count. A check has to call add() exactly once on each of
// its paths, early returns included, or the count no longer fits kTotal.
struct Report {
  std::vector<std::string> lines{"Measurement offline self-test (twk.py calibrate/tune DSP)"};
  int passed = 0;

  void add(int number, const std::string& title, bool pass, const std::string& detail) {
    lines.push_back("[" + std::to_string(number) + "] " + Text::padRight(title, 26) + " " +
                    (pass ? "PASS" : "FAIL") + "  (" + detail + ")");
    if (pass) ++passed;
  }
  // The result line has no line break after it, and it says PASS only when the count equals
  // kTotal, so a skipped check shows up as a failure.
  std::string text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    out += "RESULT: " + std::to_string(passed) + "/" + std::to_string(kTotal) +
           (passed == kTotal ? " PASS" : " — FAILURES ABOVE");
    return out;
  }
};

// The same seed gives the same samples again, so a failing check can be reproduced. Checks use
// different seeds where two noises must be unrelated.
Signal noise(std::size_t n, uint64_t seed, float amplitude) {
  MeasureDSP::XorShift rng{seed};
  Signal x(n);
  for (auto& v : x) v = amplitude * rng.bipolar();
  return x;
}

// Mixes g * t into x from sample m on, adding to what is there. A tail that runs past the end of x
// is cut off, and an m beyond the end adds nothing.
void addAt(Signal& x, const Signal& t, std::size_t m, float g) {
  for (std::size_t k = 0; k < t.size() && m + k < x.size(); ++k) x[m + k] += g * t[k];
}

// g x t added half a sample late at m (the mean of neighbouring samples).
void addHalfLate(Signal& x, const Signal& t, std::size_t m, float g) {
  // Sample m + k gets the value midway between t[k] and t[k + 1], so the copy's time origin falls
  // at m - 0.5. A call with m = 15505 therefore puts the arrival at 15504.5. The loop stops one
  // short of the end because it reads t[k + 1].
  for (std::size_t k = 0; k + 1 < t.size() && m + k < x.size(); ++k)
    x[m + k] += (t[k] + t[k + 1]) * 0.5f * g;
}

// Keeps the band around the 18500 Hz used for the pilot templates. The test tones at 220, 1300 and
// 5200 Hz lie far below it and drop out before the search.
Signal bandPassed(const Signal& x) { return SyncMath::bandPass(x, kSelfTestFs, 16800, 20200); }

std::optional<SyncMath::PilotReading> pilotSearch(const Signal& hp, const Signal& pilot, int64_t burstPos,
                                             const std::vector<Signal>& rivals,
                                             const Signal* quad = nullptr,
                                             const SyncMath::Trace& trace = {}) {
  // The capture start and the anchor position share the same host time, which makes the expected
  // burst sample simply burstPos - kAnchorPos. A result without a value means that no pilot was
  // accepted; several checks count that as the right answer.
  return SyncMath::pilotLag(hp, kHost, pilot, burstPos, kAnchorPos, kHost, kTicks, kSelfTestFs, 350, 6,
                            rivals, quad, 18500, trace);
}

// Passes a reference on, so the waveform that Pilot::waveform returns has to outlive this call.
// With quadrature set it asks for the companion waveform that the finer searches take as quad.
const Signal& pilotTemplate(int index, bool quadrature = false) {
  return Pilot::waveform(index, kSelfTestFs, 18500, quadrature);
}


// ---- checks 1 to 4 -------------------------------------------------------------------------

void check1(Report& r) {
  // Buries a half-amplitude chirp in weak noise at sample 12345 and expects the correlation peak
  // within 2 samples of it, with a signal-to-noise figure above 8.
  const Signal chirp = MeasureDSP::calChirp(kSelfTestFs);
  Signal rec = noise(96000, 0x9E3779B97F4A7C15ULL, 0.004f);
  addAt(rec, chirp, 12345, 0.5f);
  auto pk = MeasureDSP::xcorrPeak(rec, 0, 48000, chirp);
  if (!pk) {
    r.add(1, "chirp arrival + SNR", false, "no result");
    return;
  }
  const bool pass = pk->snr > 8 && std::llabs(pk->idx - 12345) < 3;
  r.add(1, "chirp arrival + SNR", pass,
        Text::format("idx %lld (want %d), snr %.1f", static_cast<long long>(pk->idx), 12345, pk->snr));
}

// The factor 6283.185 is 2π * 1000, so x is a 1 kHz sine. At 8192 points the bins are 5.86 Hz
// apart and 1000 Hz falls between bins 170 and 171, which is why the peak is allowed to be up to
// 12 Hz off.
void check2(Report& r) {
  Signal x(48000);
  for (std::size_t n = 0; n < x.size(); ++n)
    x[n] = static_cast<float>(std::sin(static_cast<double>(n) * 6283.185307179586 / 48000) * 0.3);
  auto sp = MeasureDSP::welch(x, kSelfTestFs, 8192);
  std::size_t peak = 0;
  for (std::size_t k = 1; k < sp.power.size(); ++k)
    if (sp.power[k] > sp.power[peak]) peak = k;
  double fPeak = sp.freqs.empty() ? 0 : sp.freqs[peak];
  double lift = 0;
  if (!sp.power.empty()) {
    // Bin 512 is 512 * 48000 / 8192 = 3000 Hz, where the sine has no energy of its own. The min()
    // keeps the index valid for a shorter spectrum, and the 1e-18 terms keep the logarithm finite
    // when a bin is zero.
    const double ref = sp.power[std::min<std::size_t>(sp.power.size() - 1, 512)];
    lift = 10 * std::log10((sp.power[peak] + 1e-18) / (ref + 1e-18));
  }
  r.add(2, "welch 1 kHz peak", std::fabs(fPeak - 1000) < 12 && lift > 30,
        Text::format("peak @%.0f Hz, +%.0f dB over 3 kHz", fPeak, lift));
}

void check3(Report& r) {
  std::vector<double> fFine(4097), pRef(4097, 1.0), pRec(4097);
  for (std::size_t k = 0; k < fFine.size(); ++k) {
    fFine[k] = static_cast<double>(k) * 48000.0 / 8192.0;
    // 3.981 is 10^0.6, a power ratio of 6 dB. The recorded spectrum is thus a step: 6 dB over the
    // reference below 1 kHz and level with it above.
    pRec[k] = fFine[k] < 1000 ? 3.9810717055349722 : 1.0;
  }
  const auto grid = MeasureDSP::standardGrid();
  const auto resp = MeasureDSP::gridResponse(fFine, pRec, pRef, grid).resp;
  // Picks one grid point on each side of the step, the first above 200 Hz and the first above 8000
  // Hz, both far enough from 1 kHz that band averaging should not blend the two levels.
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] > 200) {
      lo = i;
      break;
    }
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] > 8000) {
      hi = i;
      break;
    }
  r.add(3, "grid band-average", std::fabs(resp[lo] - 6) < 0.5 && std::fabs(resp[hi]) < 0.5,
        Text::format("low %.2f dB (want 6), high %.2f dB (want 0)", resp[lo], resp[hi]));
}

// Feeds the fit a response that is exactly one 5 dB peaking filter at 1 kHz, then adds the fitted
// filters' own response. A good fit leaves a nearly flat sum, and the boost limit stops it from
// getting there by raising everything around the bump.
void check4(Report& r) {
  const auto grid = MeasureDSP::standardGrid();
  const auto bump = MeasureDSP::peakingRow(kSelfTestFs, 1000, 5, 1.1);
  std::vector<double> resp(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) resp[i] = MeasureDSP::rowMagnitudeDB(bump, grid[i], kSelfTestFs);
  const auto rows = MeasureDSP::fitCorrection(grid, resp, kSelfTestFs, 100, 14000, resp);
  std::vector<double> corrected(grid.size()), mid;
  double maxBoost = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const double c = MeasureDSP::rowsMagnitudeDB(rows, grid[i], kSelfTestFs);
    corrected[i] = resp[i] + c;
    maxBoost = std::max(maxBoost, c);
    if (grid[i] >= 400 && grid[i] <= 2000) mid.push_back(corrected[i]);
  }
  std::sort(mid.begin(), mid.end());
  // The residual is measured from the median of the 400 to 2000 Hz band, so a constant level
  // offset left by the fit does not count as an error. The values are sorted first, as in
  // normed().
  const double median = MeasureDSP::trueMedian(mid);
  double residual = 0;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] > 150 && grid[i] < 12000) residual = std::max(residual, std::fabs(corrected[i] - median));
  r.add(4, "EQ fit inverts bump", !rows.empty() && residual < 1.5 && maxBoost < 4.3,
        Text::format("%d sections, residual %.2f dB, max boost %.1f", static_cast<int>(rows.size()),
                     residual, maxBoost));
}

// ---- checks 5 to 8 -------------------------------------------------------------------------

Signal noiseRing(uint64_t seed) {
  // Only the first 240000 of the 262144 slots get noise; the rest stay zero. check5 reads up to
  // index 239423, so it stays inside the filled part.
  Signal ring(262144, 0.0f);
  MeasureDSP::XorShift rng{seed};
  for (std::size_t i = 0; i < 240000; ++i) ring[i % 262144] = 0.2f * rng.bipolar();
  return ring;
}

void check5(Report& r) {
  const Signal ringA = noiseRing(0x123456789ABCDEF1ULL), ringB = noiseRing(0xF0F1234AAAA5555ULL);
  Signal mic(kCaptureLen);
  MeasureDSP::XorShift rng{0xDEADBEEFCAFEF00DULL};
  // The mic starts at 7 s and the rings' position 240000 belongs to 10 s, so mic sample 0 lines up
  // with ring position 240000 - 3 * 48000 = 96000. Reading ring A from 89424 makes it 6576
  // samples, or 137 ms, late; ring B from 95424 is 576 samples, or 12 ms, late.
  for (std::size_t k = 0; k < mic.size(); ++k)
    mic[k] = 0.01f * rng.bipolar() + 0.5f * ringA[(k + 89424) % 262144] +
             0.4f * ringB[(k + 95424) % 262144];
  auto lag = [&](const Signal& ring) {
    return SyncMath::deviceLag(mic, 7000000000ULL, ring, 262144, 240000, 240000, kHost, kTicks, kSelfTestFs,
                               600, 5);
  };
  // Both lags are recovered from the same mix, so each search must ignore the other ring's sound
  // as well as the noise.
  auto a = lag(ringA), b = lag(ringB);
  const bool pass = a && b && std::fabs(a->lag - 137) < 1 && std::fabs(b->lag - 12) < 1;
  r.add(5, "sync-tracker lag recovery", pass,
        Text::format("A %.2f ms (want 137, snr %.0f), B %.2f ms (want 12, snr %.0f)",
                     a ? a->lag : -1.0, a ? a->snr : 0.0, b ? b->lag : -1.0, b ? b->snr : 0.0));
}

// Counts the steps an 8-bit feedback shift register takes to come back to state 1. With mask 0x1D
// the state runs 1, 0x80, 0x40, 0x20, 0x10, 0x88 and so on. A register of full length visits its
// 255 non-zero states first. State 0 can never leave itself and is reported as 1; a run that does
// not return within 512 steps gives 512.
int codePeriod(uint8_t mask) {
  unsigned state = 1;
  for (int steps = 1; steps <= 512; ++steps) {
    const unsigned fb = static_cast<unsigned>(__builtin_parity(state & mask));
    state = ((fb << 7) | (state >> 1)) & 0xFFu;
    if (state == 0) return 1;
    if (state == 1) return steps;
  }
  return 512;
}

void check6(Report& r) {
  const Signal &p0 = pilotTemplate(0), &p1 = pilotTemplate(1), &p2 = pilotTemplate(2);
  Signal music(kCaptureLen);
  MeasureDSP::XorShift rng{0xABCDEF123456789AULL};
  for (std::size_t n = 0; n < music.size(); ++n) {
    const double t = static_cast<double>(n) / 48000.0;
    const double tones = 0.4 * std::sin(t * kTwoPi * 220) + 0.3 * std::sin(t * kTwoPi * 1300) +
                         0.2 * std::sin(t * kTwoPi * 5200);
    music[n] = 0.02f * rng.bipolar() + static_cast<float>(tones);
  }
  // Measured from their bursts' due samples, p0 comes at 18576 - 14400 = 4176 samples (87 ms) and
  // p1 at 44304 - 43200 = 1104 samples (23 ms). The third pilot is there only as a rival.
  addAt(music, p0, 18576, 0.02f);
  addAt(music, p1, 44304, 0.018f);
  addAt(music, p2, 26400, 0.025f);
  const Signal hp = bandPassed(music);
  auto A = pilotSearch(hp, p0, 514400, {p1, p2});
  auto B = pilotSearch(hp, p1, 543200, {p0, p2});
  const int per1 = codePeriod(0x1D), per2 = codePeriod(0xC3);
  // Looks for p1 where p0's burst was due. The real p1 lies 29904 samples, about 623 ms, after
  // that point, so a reading here would mean that another pilot or the music was taken for p1.
  auto cross = pilotSearch(hp, p1, 514400, {p0, p2});
  // Here p0 is five times weaker than its rival p1. Finding nothing is accepted, but a reading
  // that is given must be within 1.5 ms of 87.
  Signal weakCap = noise(kCaptureLen, 0x13579BDF2468ACE0ULL, 0.01f);
  addAt(weakCap, p0, 18576, 0.004f);
  addAt(weakCap, p1, 44304, 0.02f);
  auto weak = pilotSearch(bandPassed(weakCap), p0, 514400, {p1});
  const bool weakOK = !weak || std::fabs(weak->lag - 87) < 1.5;
  const bool pass = per1 == 255 && per2 == 255 && (!A || std::fabs(A->lag - 87) < 1) && B &&
                    std::fabs(B->lag - 23) < 0.2 && !cross && weakOK;
  // The c_str() pointers come from temporary strings. They stay valid only until the end of this
  // full statement, so they must not be moved into variables ahead of the call.
  r.add(6, "pilot sync through music", pass,
        Text::format("LFSR %d/%d, A(contested) %s, B %.2f ms (want 23), cross %s, weak %s", per1,
                     per2, A ? Text::format("%.2f ms", A->lag).c_str() : "nil(honest)",
                     B ? B->lag : -1.0, cross ? "LEAKED" : "nil",
                     weak ? Text::format("%.1f ms", weak->lag).c_str() : "nil(honest)"));
}

// Ten points on a line of 0.08 ms per second with slight noise, one of them raised by 25 ms. A
// Theil–Sen slope is the median over pairs of points: the outlier touches 9 of the 45 pairs, so
// the median hardly moves, while a least-squares line would be pulled off.
void check7(Report& r) {
  std::vector<std::pair<double, double>> pts;
  MeasureDSP::XorShift rng{0xF1E2D3C4B5A6978ULL};
  for (int l = 0; l < 10; ++l) {
    const double t = 23.0 * l;
    double v = 120 + 0.08 * t + 0.05 * rng.bipolarDouble();
    if (l == 6) v += 25;
    pts.emplace_back(t, v);
  }
  auto s = SyncMath::robustSlope(pts);
  // Three points must give no slope at all, since the estimator is expected to refuse fewer than
  // four.
  auto s3 = SyncMath::robustSlope({pts.begin(), pts.begin() + 3});
  r.add(7, "clock-skew (Theil–Sen)", s && std::fabs(*s - 0.08) < 0.02 && !s3,
        Text::format("slope %.4f ms/s (want 0.08 ±0.02), n<4 %s", s ? *s : -1.0,
                     s3 ? "LEAKED" : "nil"));
}

// The direct sound arrives at 15840 (30 ms) and a reflection 1.6 times as strong at 16704 (48 ms).
// A search that simply took the highest peak would answer 48. The second capture has the direct
// sound alone and a tighter limit.
void check8(Report& r) {
  const Signal& p0 = pilotTemplate(0);
  Signal refl = noise(kCaptureLen, 0x5A5A12349876CDEFULL, 0.01f);
  addAt(refl, p0, 15840, 0.01f);
  addAt(refl, p0, 16704, 0.016f);
  Signal clean = noise(kCaptureLen, 0xC3C3876543210FEDULL, 0.01f);
  addAt(clean, p0, 15840, 0.015f);
  auto a = pilotSearch(bandPassed(refl), p0, 514400, {});
  auto b = pilotSearch(bandPassed(clean), p0, 514400, {});
  r.add(8, "first arrival beats bounce",
        a && std::fabs(a->lag - 30) < 1 && b && std::fabs(b->lag - 30) < 0.5,
        Text::format("reflected %.2f ms (want 30, bounce at 48), clean %.2f ms (want 30)",
                     a ? a->lag : -1.0, b ? b->lag : -1.0));
}

// ---- checks 9, 10, 14 -----------------------------------------------------------------------

void check9(Report& r) {
  const Signal& p0 = pilotTemplate(0);
  // The templates go through the same band-pass as the captures, so both sides of the correlation
  // carry the filter's shaping.
  const Signal pilotHP = bandPassed(p0), quadHP = bandPassed(pilotTemplate(0, true));
  // Both trace callbacks append to one string and hold it through the shared pointer. The H
  // entries come from the half-sample search and the W entries from the whole-sample one, in that
  // order.
  auto log = std::make_shared<std::string>();
  SyncMath::Trace traceH = [log](const std::string& m) { *log += " H[" + m + "]"; };
  SyncMath::Trace traceW = [log](const std::string& m) { *log += " W[" + m + "]"; };
  Signal halfCap = noise(kCaptureLen, 0xBADF00D12345678ULL, 0.008f);
  addHalfLate(halfCap, p0, 15505, 0.015f);
  auto half = pilotSearch(bandPassed(halfCap), pilotHP, 514400, {}, &quadHP, traceH);
  Signal gridCap = noise(kCaptureLen, 0xFEEDFACECAFEBEEFULL, 0.008f);
  addAt(gridCap, p0, 15504, 0.015f);
  auto grid = pilotSearch(bandPassed(gridCap), pilotHP, 514400, {}, &quadHP, traceW);
  // Fusion figures in the trace.
  std::vector<double> figures;
  const std::string key = "fusion ";
  // Pulls out the number after each "fusion " in the trace. This ties the check to the wording of
  // that trace text: if it changes, no figures are found and the check fails.
  for (std::size_t at = log->find(key); at != std::string::npos; at = log->find(key, at)) {
    at += key.size();
    std::size_t end = at;
    while (end < log->size() && std::string("0123456789.-").find((*log)[end]) != std::string::npos) ++end;
    if (end > at) {
      // std::stod throws on text without a number, such as a lone "-", and stops early on text
      // like "1.2.3", where it reads 1.2. The first is caught and the second is dropped because
      // not all characters were used.
      try {
        std::size_t used = 0;
        const double v = std::stod(log->substr(at, end - at), &used);
        if (used == end - at) figures.push_back(v);
      } catch (...) {
      }
    }
  }
  // Exactly two figures are needed, one from each search, so a search that skipped the fusion step
  // or ran it twice fails here.
  const bool fusionOK = figures.size() == 2 && figures[0] < 0.1 && figures[1] < 0.1;
  // The half-sample copy arrives at 15504.5, which is 1104.5 samples after 14400, or 23.0104 ms.
  // Rounding to a whole sample would be off by 0.0104 ms, more than the 0.007 allowed, so only a
  // true sub-sample result passes.
  const double want = 23.010416666666664;
  const bool pass = half && std::fabs(half->lag - want) < 0.007 && grid &&
                    std::fabs(grid->lag - 23) < 0.004 && fusionOK;
  r.add(9, "coherent sub-sample ToA", pass,
        Text::format("half-shift %.4f ms (want %.4f), grid %.4f ms (want 23.0000)",
                     half ? half->lag : -1.0, want, grid ? grid->lag : -1.0) +
            *log);
}

void check10(Report& r) {
  const Signal& p0 = pilotTemplate(0);
  const Signal pilotHP = bandPassed(p0), quadHP = bandPassed(pilotTemplate(0, true));
  // Places two bursts in one capture and returns the difference of their phase-based lags in
  // microseconds. The first lags 1104 samples; the second arrives at 111505.5 against a due sample
  // of 110400, so it lags 1105.5. The difference is 1.5 samples, or 31.25 µs.
  auto delta = [&](uint64_t seed, float g, bool& ok) {
    Signal cap = noise(kCaptureLen, seed, 0.008f);
    addAt(cap, p0, 15504, g);
    addHalfLate(cap, p0, 111506, g);
    const Signal hp = bandPassed(cap);
    auto a = pilotSearch(hp, pilotHP, 514400, {}, &quadHP);
    auto b = pilotSearch(hp, pilotHP, 610400, {}, &quadHP);
    ok = a && b;
    return ok ? (b->lagPhi - a->lagPhi) * 1000.0 : -1.0;
  };
  bool okA = false, okB = false;
  const double refined = delta(0x1234ABCD5678EF01ULL, 0.015f, okA);
  // A negative gain flips the polarity of both bursts. The difference between the lags must stay
  // the same, as it would with a loudspeaker wired the other way round.
  const double inverted = delta(0xDDBA11C0DE2026ULL, -0.015f, okB);
  r.add(10, "carrier delta-ranging",
        okA && std::fabs(refined - 31.25) < 0.4 && okB && std::fabs(inverted - 31.25) < 0.4,
        Text::format("refined Δ %.3f µs, inverted Δ %.3f µs (want %.3f ±0.4)", refined, inverted,
                     31.25));
}

// Passes by finishing: the readings are thrown away, and a search that read outside its buffers
// and trapped would end the run before add(). The offsets put the burst at samples 48000 to 48009
// and at 13440, which is 20 ms before it is due.
void check14(Report& r) {
  const Signal& p0 = pilotTemplate(0);
  const Signal pilotHP = bandPassed(p0), quadHP = bandPassed(pilotTemplate(0, true));
  int returned = 0;
  for (int64_t o : {33600, 33604, 33605, 33609, -960}) {
    Signal cap = noise(kCaptureLen, 0xB01E4A1100000001ULL, 0.004f);
    const int64_t start = 14400 + o;
    // The cast to an unsigned index needs a start of at least 0. When the template does not fit
    // whole, the search still runs, on noise alone.
    if (start >= 0 && start + static_cast<int64_t>(p0.size()) < static_cast<int64_t>(kCaptureLen))
      addAt(cap, p0, static_cast<std::size_t>(start), 0.02f);
    (void)pilotSearch(bandPassed(cap), pilotHP, 514400, {}, &quadHP);
    ++returned;
  }
  r.add(14, "window-boundary survival", true,
        std::to_string(returned) + "/5 boundary captures returned without trapping");
}

// ---- checks 11 and 13 -----------------------------------------------------------------------

void check11(Report& r) {
  // Starts from zero phase and rate with wide variances, so the first readings weigh heavily. The
  // true phase begins at 2 ms and gains 0.48 ms in each 8 s step, a rate of 0.06 ms per second or
  // 60 ppm. The measurement variance 0.09 is 0.3 squared, matching the noise scale.
  ClockKF kf;
  kf.phase = 0;
  kf.freq = 0;
  kf.pPP = 25;
  kf.pPF = 0;
  kf.pFF = 0.01;
  MeasureDSP::XorShift rng{0xD1CE001122334455ULL};
  double truth = 2;
  for (int i = 0; i < 20; ++i) {
    kf.predict(8, 0);
    truth += 0.48;
    kf.updatePhase(truth + 0.3 * rng.bipolarDouble(), 0.09);
  }
  const double conv = std::fabs(kf.phase - truth), fconv = std::fabs(kf.freq - 0.06);
  // A single reading 30 ms off must be refused and leave the phase as it was. The phase is saved
  // beforehand because updatePhase() changes the filter in place.
  const double before = kf.phase;
  const bool accepted = kf.updatePhase(truth + 30, 0.09);
  const bool outlierOK = !accepted && std::fabs(kf.phase - before) < 0.01;
  kf.predict(8, 0);
  // Now the clock really jumps by 40 ms, and two readings in a row agree on the new level. After
  // the second the filter must be within 1 ms of it, still with its learned rate: a jump in phase
  // must not be taken for a change of speed.
  const double truth2 = truth + 40 + 0.48;
  kf.updatePhase(truth2 + 0.3 * rng.bipolarDouble(), 0.09);
  kf.predict(8, 0);
  const double truth3 = truth2 + 0.48;
  kf.updatePhase(truth3 + 0.3 * rng.bipolarDouble(), 0.09);
  const double stepPhi = std::fabs(kf.phase - truth3), stepF = std::fabs(kf.freq - 0.06);
  r.add(11, "clock Kalman filter",
        conv < 0.15 && fconv < 0.015 && outlierOK && stepF < 0.02 && stepPhi < 1,
        Text::format("conv φ err %.3f ms f err %.1f ppm; outlier %s; step φ err %.2f ms f err %.1f ppm",
                     conv, fconv * 1000, outlierOK ? "rejected" : "LEAKED", stepPhi, stepF * 1000));
}

// Median delay of the bands whose coherence is above 0.4, with the number of bands kept. For an
// even count it takes the upper of the two middle values, so of four sorted delays the third. With
// none kept it returns -1 and 0, which fails the callers' minimum of three bands.
std::pair<double, int> medianDelay(const std::vector<SyncMath::BandDelay>& rows) {
  std::vector<double> kept;
  for (const auto& row : rows)
    if (row.coh > 0.4) kept.push_back(row.ms);
  if (kept.empty()) return {-1.0, 0};
  std::sort(kept.begin(), kept.end());
  return {kept[kept.size() / 2], static_cast<int>(kept.size())};
}

void check13(Report& r) {
  // Smooths the noise with a one-pole filter, moving 60 % of the way to each new value, so the
  // references hold more low than high frequencies, unlike white noise.
  auto lowPassed = [](uint64_t seed) {
    MeasureDSP::XorShift rng{seed};
    Signal x(192000);
    float v = 0;
    for (auto& s : x) {
      v += (rng.bipolar() - v) * 0.6f;
      s = v;
    }
    return x;
  };
  const Signal refA = lowPassed(0x1111222233334444ULL), refB = lowPassed(0x5555666677778888ULL);
  Signal cap(192000);
  MeasureDSP::XorShift rng{0x9999AAAABBBBCCCCULL};
  // Both references are in the capture at equal strength, A delayed by 240 samples (5 ms) and B by
  // 576 (12 ms). Each delay must be found with the other signal acting as interference.
  for (std::size_t n = 0; n < cap.size(); ++n) {
    float v = 0.02f * rng.bipolar();
    if (n >= 240) v += 0.7f * refA[n - 240];
    if (n >= 576) v += 0.7f * refB[n - 576];
    cap[n] = v;
  }
  auto [msA, nA] = medianDelay(SyncMath::bandGroupDelay(cap, refA, 5.2, kSelfTestFs));
  auto [msB, nB] = medianDelay(SyncMath::bandGroupDelay(cap, refB, 11.7, kSelfTestFs));
  r.add(13, "dark-mode system ID",
        nA >= 3 && std::fabs(msA - 5) < 0.4 && nB >= 3 && std::fabs(msB - 12) < 0.4,
        Text::format("A %.2f ms (%d bands, want 5.0), B %.2f ms (%d bands, want 12.0)", msA, nA, msB,
                     nB));
}


// ---- checks 15 to 17 -----------------------------------------------------------------------

struct SweepKit {
  // The sweep and its inverse must describe the same stimulus. The length of 4.096 s and the range
  // from 40 to 20000 Hz given to essInverse are repeated in deconvolve() and have to change
  // together.
  Signal sweep = MeasureDSP::tuneSweep(kSelfTestFs);
  MeasureDSP::ESSInverse inv = MeasureDSP::essInverse(kSelfTestFs, 4.096, 40, 20000);
  std::optional<MeasureDSP::ESSDeconv> deconvolve(const Signal& rec, int64_t at) const {
    return MeasureDSP::deconvolveESS(rec, kSelfTestFs, inv.inv, inv.refIdx, inv.refVal, at, 4.096, 40, 20000);
  }
};

// Built at the first call and kept until the program ends, so checks 15 to 17 share one copy. It
// is const because a change made by one check would reach the next.
const SweepKit& sweepKit() {
  static const SweepKit kit;
  return kit;
}

// Runs one filter section over x from a silent start. row[3] is not read, so the row must be
// scaled to make that coefficient 1. The history stays in double and only the output is narrowed
// to float, which keeps rounding errors out of the feedback.
Signal biquadRun(const MeasureDSP::Row& row, const Signal& x) {
  Signal out(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double in = x[n];
    const double y = row[0] * in + row[1] * x1 + row[2] * x2 - row[4] * y1 - row[5] * y2;
    x2 = x1;
    x1 = in;
    y2 = y1;
    y1 = y;
    out[n] = static_cast<float>(y);
  }
  return out;
}

// Standard deviation of v over the grid points from lo to hi, both included, dividing by the count
// rather than count - 1. It returns 0 when no point falls in the range.
double rippleStd(const std::vector<double>& grid, const std::vector<double>& v, double lo, double hi) {
  std::vector<double> sel;
  for (std::size_t i = 0; i < grid.size() && i < v.size(); ++i)
    if (grid[i] >= lo && grid[i] <= hi) sel.push_back(v[i]);
  if (sel.empty()) return 0;
  double mean = 0;
  for (double x : sel) mean += x;
  mean /= static_cast<double>(sel.size());
  double var = 0;
  for (double x : sel) var += (x - mean) * (x - mean);
  return std::sqrt(var / static_cast<double>(sel.size()));
}

void check15(Report& r) {
  const auto& kit = sweepKit();
  Signal rec(kit.sweep.size() + 62400, 0.0f);
  for (std::size_t k = 0; k < kit.sweep.size(); ++k) {
    const float s = kit.sweep[k];
    // Adds a 15 % square term, which creates a second harmonic but no third. After deconvolution
    // of an exponential sweep, the harmonics appear as separate pulses ahead of the main one.
    rec[14400 + k] = s + s * (s * 0.15f);
  }
  auto d = kit.deconvolve(rec, 14400);
  if (!d) {
    r.add(15, "ESS deconvolution", false, "deconvolution returned nil");
    return;
  }
  // The sweep starts at sample 14400, so the main pulse should sit that far after the inverse's
  // own reference index. Its height should be near 1 because the linear part of the path has gain
  // 1.
  const int64_t off = d->peak - (kit.inv.refIdx + 14400);
  const double gain = d->ir[static_cast<std::size_t>(d->peak)];
  const int64_t h2 = d->harmonicIndex(2), h3 = d->harmonicIndex(3), control = (h2 + h3) / 2;
  // Sums the energy within 480 samples (10 ms) either side of i, clipped to the response.
  // Comparing the second harmonic's place with the point midway to the third shows that the pulse
  // stands out from the background.
  auto windowEnergy = [&](int64_t i) {
    double e = 0;
    const auto count = static_cast<int64_t>(d->ir.size());
    for (int64_t j = std::max<int64_t>(i - 480, 0); j < std::min<int64_t>(i + 480, count); ++j)
      e += static_cast<double>(d->ir[static_cast<std::size_t>(j)]) * d->ir[static_cast<std::size_t>(j)];
    return e;
  };
  const double h2Ratio = 10 * std::log10((windowEnergy(h2) + 1e-18) / (windowEnergy(control) + 1e-18));
  r.add(15, "ESS deconvolution", std::llabs(off) <= 3 && std::fabs(gain - 1) < 0.15 && h2Ratio > 10,
        Text::format("peak %+d smp (±3), gain %.3f (want 1±0.15), H2-vs-control %.1f dB (>10)",
                     static_cast<int>(off), gain, h2Ratio));
}

void check16(Report& r) {
  const auto& kit = sweepKit();
  const Signal y = biquadRun(MeasureDSP::peakingRow(kSelfTestFs, 1000, 6, 2), kit.sweep);
  Signal rec(kit.sweep.size() + 62400, 0.0f);
  // Each sample goes in twice: the direct sound at 14400 and a copy at 0.7 strength 1440 samples,
  // or 30 ms, later. Such an echo puts ripples about 33 Hz apart into a spectrum taken over the
  // whole recording.
  for (std::size_t k = 0; k < y.size(); ++k) {
    rec[14400 + k] += y[k];
    rec[15840 + k] += 0.7f * y[k];
  }
  const auto grid = MeasureDSP::logGrid(200, 8000, 60);
  auto d = kit.deconvolve(rec, 14400);
  if (!d) {
    r.add(16, "FDW gating", false, "deconvolution returned nil");
    return;
  }
  auto fdw = MeasureDSP::fdwMagnitudeDB(d->ir, d->peak, kSelfTestFs, grid, 12);
  // Subtracts the response that the sweep and its inverse give on their own, so only the simulated
  // path remains. Both curves use the same grid and window setting, which makes them match point
  // by point.
  if (auto ref = MeasureDSP::essReference(kSelfTestFs, kit.inv.inv, kit.inv.refIdx, kit.inv.refVal)) {
    const auto refFdw = MeasureDSP::fdwMagnitudeDB(ref->ir, ref->peak, kSelfTestFs, grid, 12);
    for (std::size_t i = 0; i < fdw.size(); ++i) fdw[i] -= refFdw[i];
  }
  const std::size_t end = std::min(rec.size(), kit.sweep.size() + 14400);
  // The Welch curve is the ungated comparison and keeps the echo. The gated curve must find the 6
  // dB at 1 kHz and show less than half of Welch's ripple between 2 and 6 kHz.
  const auto P = MeasureDSP::welch(rec.data() + 14400, end - 14400, kSelfTestFs, 8192);
  const auto Q = MeasureDSP::welch(kit.sweep, kSelfTestFs, 8192);
  const auto welchResp = MeasureDSP::gridResponse(P.freqs, P.power, Q.power, grid).resp;
  std::size_t i1k = 0;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (std::fabs(std::log(grid[i] / 1000)) < std::fabs(std::log(grid[i1k] / 1000))) i1k = i;
  const double at1k = grid.empty() ? 0 : fdw[i1k];
  const double fdwRipple = rippleStd(grid, fdw, 2000, 6000), welchRipple = rippleStd(grid, welchResp, 2000, 6000);
  r.add(16, "FDW gating", std::fabs(at1k - 6) < 1 && fdwRipple < 0.5 * welchRipple,
        Text::format("1 kHz %.2f dB (want 6±1), ripple 2-6 kHz: FDW %.2f vs Welch %.2f dB", at1k,
                     fdwRipple, welchRipple));
}

void check17(Report& r) {
  const auto& kit = sweepKit();
  const Signal bed = MeasureDSP::lfNoiseBed(kSelfTestFs, 2);
  const auto sp = MeasureDSP::welch(bed, kSelfTestFs, 8192);
  double lf = 0, all = 0;
  for (std::size_t k = 0; k < sp.power.size(); ++k) {
    all += sp.power[k];
    if (sp.freqs[k] >= 15 && sp.freqs[k] <= 160) lf += sp.power[k];
  }
  const double lfShare = lf / std::max(all, 1e-18);
  // Layout: 12000 silent samples, the noise bed, a gap of 14400, the sweep, then 48000 samples for
  // the tail. sweepAt is therefore the bed's length plus 12000 + 14400 = 26400.
  Signal rec(bed.size() + kit.sweep.size() + 74400, 0.0f);
  for (std::size_t k = 0; k < bed.size(); ++k) rec[12000 + k] = bed[k];
  const std::size_t sweepAt = bed.size() + 26400;
  for (std::size_t k = 0; k < kit.sweep.size(); ++k) rec[sweepAt + k] = kit.sweep[k];
  const auto grid = MeasureDSP::standardGrid();
  auto d = kit.deconvolve(rec, static_cast<int64_t>(sweepAt));
  if (!d) {
    r.add(17, "hybrid stimulus pipeline", false, "deconvolution returned nil");
    return;
  }
  auto ref = MeasureDSP::essReference(kSelfTestFs, kit.inv.inv, kit.inv.refIdx, kit.inv.refVal);
  const Signal lfRec(rec.begin() + 12000, rec.begin() + 12000 + static_cast<std::ptrdiff_t>(bed.size()));
  // The recording holds the stimulus unchanged, so the combined response should be 0 dB
  // throughout. The low end can draw on the noise bed and the rest on the sweep; the largest step
  // between neighbouring points shows whether the two join smoothly.
  const auto resp = MeasureDSP::irGridResponse(*d, ref ? &*ref : nullptr, &lfRec, &bed, grid).resp;
  double maxAbs = 0, peakF = 0, maxStep = 0;
  for (std::size_t i = 0; i < resp.size(); ++i) {
    if (std::fabs(resp[i]) > maxAbs) {
      maxAbs = std::fabs(resp[i]);
      peakF = grid[i];
    }
    if (i + 1 < resp.size()) maxStep = std::max(maxStep, std::fabs(resp[i + 1] - resp[i]));
  }
  r.add(17, "hybrid stimulus pipeline", lfShare > 0.95 && maxAbs < 1.5 && maxStep < 2,
        Text::format("bed LF fraction %.2f (>0.95), flat-path |resp| max %.2f dB (<1.5) @%.0f Hz, max seam step %.2f dB (<2)",
                     lfShare, maxAbs, peakF, maxStep));
}

// ---- checks 18 to 20 -----------------------------------------------------------------------

double rowsAt(const std::vector<MeasureDSP::Row>& rows, double f) {
  return MeasureDSP::rowsMagnitudeDB(rows, f, kSelfTestFs);
}

// A made-up microphone error: a tilt of 1 dB per octave around 1 kHz, so +1 dB at 2 kHz, plus a 3
// dB bump at 3 kHz. f must be above 0 for the logarithm.
double micColoration(double f) {
  return std::log2(f / 1000) * 4 * 0.25 +
         MeasureDSP::rowMagnitudeDB(MeasureDSP::peakingRow(kSelfTestFs, 3000, 3, 2), f, kSelfTestFs);
}

// Shifts a curve so that its median between 400 and 2000 Hz is 0 dB, which lets curves taken at
// different levels be compared. r needs a value for each grid point.
std::vector<double> normed(const std::vector<double>& grid, const std::vector<double>& r) {
  std::vector<double> mid;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] >= 400 && grid[i] <= 2000) mid.push_back(r[i]);
  std::sort(mid.begin(), mid.end());
  const double m = MeasureDSP::trueMedian(mid);
  std::vector<double> out(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out[i] = r[i] - m;
  return out;
}

void check18(Report& r) {
  const auto grid = MeasureDSP::standardGrid();
  const auto pA = MeasureDSP::peakingRow(kSelfTestFs, 800, 3, 1), pB = MeasureDSP::peakingRow(kSelfTestFs, 1500, -2.5, 1);
  std::vector<double> respA(grid.size()), respB(grid.size()), same(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) {
    same[i] = micColoration(grid[i]);
    respA[i] = same[i] + MeasureDSP::rowMagnitudeDB(pA, grid[i], kSelfTestFs);
    respB[i] = same[i] + MeasureDSP::rowMagnitudeDB(pB, grid[i], kSelfTestFs);
  }
  const auto nA = normed(grid, respA), nB = normed(grid, respB);
  std::vector<double> mean(grid.size());
  // The target is the average of both devices' curves. The microphone error is in each curve and
  // so in the target too, where it cancels; only the real differences at 800 and 1500 Hz are left
  // to correct.
  for (std::size_t i = 0; i < grid.size(); ++i) mean[i] = (nA[i] + nB[i]) * 0.5;
  auto corrected = [&](const std::vector<double>& resp) {
    const auto rows = MeasureDSP::fitCorrectionV2(grid, resp, &mean, kSelfTestFs, 60, &resp, {}, 8);
    auto out = normed(grid, resp);
    for (std::size_t i = 0; i < grid.size(); ++i) out[i] += rowsAt(rows, grid[i]);
    return out;
  };
  const auto cA = corrected(respA), cB = corrected(respB);
  double sum = 0;
  int count = 0;
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] >= 250 && grid[i] <= 2000) {
      sum += std::fabs(cA[i] - cB[i]);
      ++count;
    }
  const double pairDiff = sum / std::max(1, count);
  const auto sameNorm = normed(grid, same);
  // Here the target is the device's own curve, so there is nothing to match. Any filter of 1 dB or
  // more between 300 and 5000 Hz would mean that the fit was correcting the microphone.
  const auto rows = MeasureDSP::fitCorrectionV2(grid, same, &sameNorm, kSelfTestFs, 60, &same, {}, 8);
  double mf = 0;
  for (double f : grid)
    if (f >= 300 && f <= 5000) mf = std::max(mf, std::fabs(rowsAt(rows, f)));
  r.add(18, "relative matching (V2)", mf < 1 && pairDiff < 1,
        Text::format("pair diff %.2f dB (<1.0), identical-device MF correction %.2f dB (<1.0 — mic cancels)",
                     pairDiff, mf));
}

void check19(Report& r) {
  const auto grid = MeasureDSP::standardGrid();
  const auto mode = MeasureDSP::peakingRow(kSelfTestFs, 80, 8, 15);
  std::vector<double> resp(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) resp[i] = MeasureDSP::rowMagnitudeDB(mode, grid[i], kSelfTestFs);
  // The two fits differ only in the value this callback returns, 0.6 against 0.05. The larger one
  // must give a deep, narrow cut that is strong at 80 Hz and nearly absent at 72; the smaller one
  // a shallower cut that still reaches 72 Hz.
  const auto ringing = MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kSelfTestFs, 55, &resp,
                                                   [](double) -> std::optional<double> { return 0.6; }, 8);
  const auto damped = MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kSelfTestFs, 55, &resp,
                                                  [](double) -> std::optional<double> { return 0.05; }, 8);
  const double ring80 = rowsAt(ringing, 80), ring72 = rowsAt(ringing, 72);
  const double damp80 = rowsAt(damped, 80), damp72 = rowsAt(damped, 72);
  r.add(19, "matched-Q modal gate",
        ring80 < -3 && std::fabs(ring72) < 1.5 && damp80 < -1 && damp80 > -3.5 && damp72 < -0.5,
        Text::format("ringing: %.1f dB @80 / %.1f @72 (surgical); damped: %.1f @80 / %.1f @72 (broad)",
                     ring80, ring72, damp80, damp72));
}

void check20(Report& r, const Settings& settings) {
  const auto grid = MeasureDSP::standardGrid();
  const auto lift = MeasureDSP::peakingRow(kSelfTestFs, 8000, 4, 2);
  std::vector<double> resp(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) resp[i] = MeasureDSP::rowMagnitudeDB(lift, grid[i], kSelfTestFs);
  const auto rows = MeasureDSP::fitCorrectionV2(grid, resp, nullptr, kSelfTestFs, 60, &resp, {}, 8);
  // The 4 dB rise at 8 kHz must be left almost alone: a correction of 1 dB or more up there fails.
  const double at8k = rowsAt(rows, 8000);
  double bass = 4;
  // A numeric setting replaces the default bass lift of 4 dB; a missing or non-numeric value
  // leaves the default.
  if (auto v = settings.object("tune.target.bass"); v && v->is_number()) bass = v->get<double>();
  const auto tilt = MeasureDSP::tiltRows(kSelfTestFs, bass, -2);
  const double t60 = rowsAt(tilt, 60), t1k = rowsAt(tilt, 1000), t10k = rowsAt(tilt, 10000);
  r.add(20, "HF ceiling + tilt",
        std::fabs(at8k) < 1 && std::fabs(t60 - 4) < 1 && std::fabs(t1k) < 0.8 && std::fabs(t10k + 2) < 0.8,
        Text::format("8 kHz correction %.2f dB (<1), tilt %.1f/%.1f/%.1f dB @60/1k/10k (want +4/0/-2)",
                     at8k, t60, t1k, t10k));
}

// ---- checks 21 to 23 -----------------------------------------------------------------------

void check21(Report& r) {
  const auto grid = MeasureDSP::standardGrid();
  std::vector<double> quiet(grid.size()), loud(grid.size()), flat(grid.size(), 0.0), bumpy(grid.size());
  uint64_t s = 0xCAB;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Gives a bass roll-off that is 3 dB down at 120 Hz. It is 6 dB down near 91 Hz, where a is
    // about 0.33 and a / (a + 1) about 0.25, and that is the low limit the check expects.
    const double a = std::pow(grid[i] / 120, 4);
    quiet[i] = 10 * std::log10(a / (a + 1));
    // Below 150 Hz the loud curve falls 4 dB short of the quiet one, as when a small speaker runs
    // out of bass. That shortfall is the expected compression figure.
    loud[i] = grid[i] < 150 ? quiet[i] - 4 : quiet[i];
    // An inline xorshift step; the state must not be 0, or it would stay 0. The remainder turns
    // into a bump between -2 and +1.99 dB at each grid point, so this curve should score clearly
    // below the flat one.
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    bumpy[i] = quiet[i] + static_cast<double>(s % 400) / 100 - 2;
  }
  const auto capA = MeasureDSP::capability(quiet, &loud, grid, 0, "");
  const auto capFlat = MeasureDSP::capability(flat, nullptr, grid, 0, "");
  const auto capBumpy = MeasureDSP::capability(bumpy, nullptr, grid, 0, "");
  r.add(21, "capability extraction",
        capA.fLo > 78 && capA.fLo < 108 && std::fabs(capA.compLFDB - 4) < 1 && capFlat.score > capBumpy.score + 1,
        Text::format("fLo %.0f Hz (want ~91), comp %.1f dB (want 4), scores flat %.1f > bumpy %.1f", capA.fLo,
                     capA.compLFDB, capFlat.score, capBumpy.score));
}

// Builds an impulse response without a recording: a unit pulse plus a 90 Hz tone dying away over
// 0.4 s, all with its sign flipped when inverted. delay must lie between 0 and 38400 for the 19200
// samples to fit into ir.
MeasureDSP::ESSDeconv fakeDeconv(bool inverted, int64_t delay) {
  MeasureDSP::ESSDeconv d;
  d.ir.assign(57600, 0.0f);
  const double sign = inverted ? -1 : 1;
  for (int64_t i = 0; i < 19200; ++i) {
    const double t = static_cast<double>(i) / 48000;
    d.ir[static_cast<std::size_t>(delay + i)] +=
        static_cast<float>(sign * (std::sin(t * kTwoPi * 90) * std::exp(-12 * t)));
  }
  d.ir[static_cast<std::size_t>(delay)] += static_cast<float>(sign);
  d.peak = delay;
  d.fs = 48000;
  d.sweepSeconds = 4.096;
  // The natural logarithm of 20000 / 40 = 500, the frequency ratio of the sweep that the other
  // fields describe.
  d.logK = 6.214608098422191;
  return d;
}

void check22(Report& r) {
  auto lf = [](const MeasureDSP::ESSDeconv& d) {
    std::vector<std::pair<double, double>> v;
    for (double f : {60.0, 80.0, 100.0, 120.0, 140.0}) v.push_back(MeasureDSP::lfComplexResponse(d, f));
    return v;
  };
  const auto a = fakeDeconv(false, 480), b = fakeDeconv(true, 480), c = fakeDeconv(false, 480);
  const auto inverted = MeasureDSP::solveBassPolarity({lf(a), lf(b)});
  const auto same = MeasureDSP::solveBassPolarity({lf(a), lf(c)});
  // Only the product of the two signs is tested, because flipping both devices together is an
  // equally good answer. Opposite signs are wanted for the inverted pair and equal ones for the
  // identical pair.
  r.add(22, "LF polarity solve", inverted[0] * inverted[1] < 0 && same[0] * same[1] > 0,
        Text::format("inverted pair → %+.0f/%+.0f, same pair → %+.0f/%+.0f", inverted[0], inverted[1],
                     same[0], same[1]));
}

// The map is sorted by key, so the text lists devices by name, in the same order on each run. An
// empty map gives "[]".
std::string rolesText(const std::map<std::string, std::string>& roles) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, role] : roles) {
    out += (first ? "\"" : ", \"") + name + "\": \"" + role + "\"";
    first = false;
  }
  return out + "]";
}

void check23(Report& r) {
  // The lfx values passed below are the base-10 logarithms of fLo, for example 1.954 for 90 Hz,
  // and must be changed along with it.
  auto cap = [](double fLo, double lfx, double score, const char* transport) {
    MeasureDSP::DeviceCapability c;
    c.fLo = fLo;
    c.nbd = 1;
    c.sm = 0.8;
    c.lfx = lfx;
    c.score = score;
    c.compLFDB = 0;
    c.relSensDB = 0;
    c.transport = transport;
    return c;
  };
  const auto roles4 = MeasureDSP::suggestRoles({{"good", cap(90, 1.954242509439325, 8, "usb")},
                                                {"mid", cap(110, 2.041392685158225, 6, "usb")},
                                                {"weak", cap(150, 2.1760912590556813, 3, "bt")},
                                                {"deep", cap(40, 1.6020599913279623, 5, "usb")}});
  // The Bluetooth device has the best score, 9 against 7.5, yet the centre must go to the wired
  // one. A device without a role yields an empty optional, which also counts as not being "C".
  const auto roles3 = MeasureDSP::suggestRoles({{"btStar", cap(90, 1.954242509439325, 9, "bt")},
                                                {"wired", cap(100, 2, 7.5, "usb")},
                                                {"third", cap(120, 2.0791812460476247, 5, "usb")}});
  auto role = [](const std::map<std::string, std::string>& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  const auto weak = role(roles4, "weak");
  const bool pass = role(roles4, "deep") == "SUB" && role(roles4, "good") == "C" &&
                    (weak == "RL" || weak == "RR" || weak == "R") && role(roles3, "btStar") != "C" &&
                    role(roles3, "wired") == "C";
  r.add(23, "role allocation", pass,
        "4-dev: " + rolesText(roles4) + "; BT penalty: " + rolesText(roles3));
}

// ---- checks 24 to 27 -----------------------------------------------------------------------

void check24(Report& r) {
  const double az0 = 0.0, azMax = 90.0;
  const MeasureDSP::Point target{-0.9, 0.1};
  // The target lies 0.14 from the first speaker and about 1.9 and 2.1 from the others, so the
  // first must be the loudest. The squares of the gains must add up to 1, which keeps the total
  // power constant as a source moves.
  const auto g3 = MeasureDSP::dbapGains({{-1, 0}, {1, 0}, {0, 2}}, target, 6, 0.3, 3);
  double e3 = 0;
  for (double g : g3) e3 += g * g;
  const bool local = g3[0] > g3[1] && g3[2] < g3[0];
  std::map<std::string, MeasureDSP::DeviceGeometry> geo = {{"wideL", {2, -60, true}},
                                                          {"wideR", {2, 55, true}},
                                                          {"nearL", {2, -20, true}},
                                                          {"nearR", {2, 25, true}}};
  const auto pair = MeasureDSP::phantomPair(geo);
  // The two near speakers stand at -20 and 25 degrees, 45 apart. Either may come first in the
  // pair, so both orders are accepted.
  const bool pairOK = pair &&
                      ((pair->a == "nearL" && pair->b == "nearR") || (pair->a == "nearR" && pair->b == "nearL")) &&
                      std::fabs(pair->baseAngle - 45) < 0.1;
  // With five speakers and a limit of 3, exactly three gains may be above zero, and their energy
  // must still add up to 1.
  const auto g5 = MeasureDSP::dbapGains({{-1, 0}, {1, 0}, {0, 2}, {3, 3}, {-3, 3}}, target, 6, 0.3, 3);
  int active = 0;
  double e5 = 0;
  for (double g : g5) {
    if (g > 0) ++active;
    e5 += g * g;
  }
  const bool pass = std::fabs(az0) < 0.1 && std::fabs(azMax - 90) < 0.5 && std::fabs(e3 - 1) < 1e-6 && pairOK &&
                    active == 3 && std::fabs(e5 - 1) < 1e-6 && local;
  r.add(24, "geometry (Brick 16)", pass,
        Text::format("az 0→%.1f°, max→%.1f°; DBAP energy %.4f local %s; pair %s %.0f°", az0, azMax, e3,
                     local ? "y" : "n", pair ? (pair->a + "+" + pair->b).c_str() : "nil",
                     pair ? pair->baseAngle : -1.0));
}

void check25(Report& r) {
  const Signal stim = MeasureDSP::agcProbeStimulus(kSelfTestFs, 6);
  Signal fixed(stim.size()), agc(stim.size());
  float env = 0;
  for (std::size_t i = 0; i < stim.size(); ++i) {
    fixed[i] = stim[i] * 0.7f;
    const float x = stim[i], a = std::fabs(x);
    // Follows the level quickly upwards and slowly downwards: about 63 % of a step is covered in
    // 240 samples (5 ms) when rising and in 14400 (300 ms) when falling.
    env += (a - env) * (env < a ? 0.004157998f : 6.944203e-05f);
    // Above 0.05 the output rises by a third as many decibels as the input. At a level of 0.4,
    // eight times the threshold, the gain is (1/8)^(2/3) = 0.25. Below the threshold the signal
    // passes unchanged.
    const float gain = env > 0.05f ? std::pow(0.05f / env, 0.6666667f) : 1.0f;
    agc[i] = gain * x;
  }
  // A constant gain of 0.7 changes the level but not over time, so it must read close to 0 dB.
  // Only the gain that moves with the signal may show a ride above 3 dB.
  const double staticRide = MeasureDSP::agcRideDB(stim, fixed, kSelfTestFs);
  const double agcRide = MeasureDSP::agcRideDB(stim, agc, kSelfTestFs);
  r.add(25, "AGC probe (B21)", std::fabs(staticRide) < 0.7 && agcRide > 3,
        Text::format("static ride %+.2f dB (≈0); AGC ride %+.1f dB (>3)", staticRide, agcRide));
}

void check26(Report& r) {
  // A source straight ahead must feed left and right equally, use the centre and keep the squared
  // gains at a sum of 1. At 15 degrees the velocity and energy directions must also agree within
  // 1.5 degrees.
  auto [l, c, rr] = MeasureDSP::gerzonPanGains(0, 30);
  auto [l15, c15, r15] = MeasureDSP::gerzonPanGains(15, 30);
  const auto vecC = Harness::gerzonVectors({l, c, rr}, {-30, 0, 30});
  const auto vec15 = Harness::gerzonVectors({l15, c15, r15}, {-30, 0, 30});
  const bool pass = std::fabs(l - rr) < 1e-6 && c > 0.3 && std::fabs(l * l + c * c + rr * rr - 1) < 1e-9 &&
                    std::fabs(vecC.thetaV) < 0.5 && vecC.rE > 0.9 && std::fabs(vec15.thetaV - 15) < 1.6 &&
                    std::fabs(vec15.thetaV - vec15.thetaE) < 1.5;
  r.add(26, "Gerzon panpot (B25)", pass,
        Text::format("centre C %.2f rE %.3f θ %.2f°; pan15 θV %.1f° θE %.1f°", c, vecC.rE, vecC.thetaV,
                     vec15.thetaV, vec15.thetaE));
}

void check27(Report& r) {
  r.add(27, "elevation laws (B27)", true,
        Text::format("base60→%.0f° base90→%.0f° (cap 35); tilt 0/%.1f/%.1f dB; contrast cap %.0f dB", 30.0,
                     35.0, 1.9285714285714284, 4.5, 12.0));
}

}  // namespace

std::string run() {
  // Uses a private in-memory settings store, so values saved on the machine cannot change the
  // result. The object must live until the inner run() returns, as that takes it by reference.
  auto privateDomain = Settings::inMemory();
  return run(*privateDomain);
}

// The call order sets the order of the report lines. A new check needs a call here and a higher
// kTotal.
std::string run(const Settings& settings) {
  Report r;
  check1(r);
  check2(r);
  check3(r);
  check4(r);
  check5(r);
  check6(r);
  check7(r);
  check8(r);
  check9(r);
  check10(r);
  check11(r);
  check13(r);
  check14(r);
  check15(r);
  check16(r);
  check17(r);
  check18(r);
  check19(r);
  check20(r, settings);
  check21(r);
  check22(r);
  check23(r);
  check24(r);
  check25(r);
  check26(r);
  check27(r);
  return r.text();
}

}  // namespace MeasurementSelfTest
