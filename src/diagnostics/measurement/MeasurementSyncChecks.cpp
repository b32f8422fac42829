// Measurement self-test: the sync checks: lag recovery, pilot sync through music, clock skew and
// the clock filter, first arrivals, sub-sample and carrier ranging, window boundaries and dark-mode
// system identification.
#include "diagnostics/measurement/MeasurementSelfTestKit.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measure/ClockKF.hpp"
#include "measure/MeasureDSP.hpp"
#include "measure/SyncMath.hpp"
#include "measure/XorShift.hpp"
#include "model/Pilot.hpp"
#include "platform/MathConstants.hpp"
#include "platform/Text.hpp"

namespace MeasurementSelfTest {

namespace {

// Pilot capture frame shared by the pilot checks.
constexpr std::size_t kCaptureLen = 144000;
constexpr uint64_t kHost = 10000000000ULL;
// Stream position that coincides with the start of the capture, as both carry the time kHost. A
// burst scheduled at 514400 thus has zero lag at capture sample 14400; placed at 18576 it is 4176
// samples late, which is 87 ms.
constexpr int64_t kAnchorPos = 500000;
constexpr double kTicks = 1e9;

// Mixes in t shifted by half a sample, using the mean of neighbouring samples. Output k holds the
// value of t at k + 0.5, so the burst effectively starts at m - 0.5, and the expected lags of
// checks 9 and 10 count on that. The last sample of t has no neighbour and is left out.
void addHalfLate(Signal& x, const Signal& t, std::size_t m, float g) {
  for (std::size_t k = 0; k + 1 < t.size() && m + k < x.size(); ++k)
    x[m + k] += (t[k] + t[k + 1]) * 0.5f * g;
}

// The band is centred on the 18500 Hz pilot carrier and lies well above the music tones of check6,
// the highest of which is 5200 Hz.
Signal bandPassed(const Signal& x) { return SyncMath::bandPass(x, kSelfTestFs, 16800, 20200); }

// Holds the time frame and search limits constant, so the pilot checks differ only in capture,
// template, scheduled position and rivals. An empty result means that no reading was accepted. The
// checks that pass quad also pass a template filtered by bandPassed, like the capture.
std::optional<SyncMath::PilotReading> pilotSearch(const Signal& hp, const Signal& pilot, int64_t burstPos,
                                             const std::vector<Signal>& rivals,
                                             const Signal* quad = nullptr,
                                             const SyncMath::Trace& trace = {}) {
  return SyncMath::pilotLag(hp, kHost, pilot, burstPos, kAnchorPos, kHost, kTicks, kSelfTestFs, 350, 6,
                            rivals, quad, 18500, trace);
}

const Signal& pilotTemplate(int index, bool quadrature = false) {
  return Pilot::waveform(index, kSelfTestFs, 18500, quadrature);
}

// Writes 240000 samples into a ring of 262144, so it does not wrap and the rest stays zero. The
// 240000 must agree with the write positions that check5 hands to deviceLag.
Signal noiseRing(uint64_t seed) {
  Signal ring(262144, 0.0f);
  MeasureDSP::XorShift rng{seed};
  for (std::size_t i = 0; i < 240000; ++i) ring[i % 262144] = 0.2f * rng.bipolar();
  return ring;
}

void check5(Report& r) {
  const Signal ringA = noiseRing(0x123456789ABCDEF1ULL), ringB = noiseRing(0xF0F1234AAAA5555ULL);
  Signal mic(kCaptureLen);
  MeasureDSP::XorShift rng{0xDEADBEEFCAFEF00DULL};
  // The capture starts 3 s before kHost, so its first sample matches ring position 240000 - 144000
  // = 96000 at zero lag. Reading from 89424 instead is 6576 samples late (137 ms), and from 95424
  // it is 576 samples late (12 ms).
  for (std::size_t k = 0; k < mic.size(); ++k)
    mic[k] = 0.01f * rng.bipolar() + 0.5f * ringA[(k + 89424) % 262144] +
             0.4f * ringB[(k + 95424) % 262144];
  auto lag = [&](const Signal& ring) {
    return SyncMath::deviceLag(mic, 7000000000ULL, ring, 262144, 240000, 240000, kHost, kTicks, kSelfTestFs,
                               600, 5);
  };
  auto a = lag(ringA), b = lag(ringB);
  const bool pass = a && b && std::fabs(a->lag - 137) < 1 && std::fabs(b->lag - 12) < 1;
  r.add(5, "sync-tracker lag recovery", pass,
        Text::format("A %.2f ms (want 137, snr %.0f), B %.2f ms (want 12, snr %.0f)",
                     a ? a->lag : -1.0, a ? a->snr : 0.0, b ? b->lag : -1.0, b ? b->snr : 0.0));
}

// Steps an 8-bit feedback register from state 1 and returns the number of steps until 1 comes
// back. The longest possible period is 255, as the zero state cannot be left; falling into it
// returns 1. With mask 0x1D the first steps go 0x01, 0x80, 0x40. 512 means that the start state
// did not recur.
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
  // The pilots are far weaker than the tones, which together can reach 0.9. p0 starts 87 ms after
  // its scheduled sample 14400, and p1 starts 1104 samples (23 ms) after 43200.
  addAt(music, p0, 18576, 0.02f);
  addAt(music, p1, 44304, 0.018f);
  addAt(music, p2, 26400, 0.025f);
  const Signal hp = bandPassed(music);
  auto A = pilotSearch(hp, p0, 514400, {p1, p2});
  auto B = pilotSearch(hp, p1, 543200, {p0, p2});
  const int per1 = codePeriod(0x1D), per2 = codePeriod(0xC3);
  // Looks for p1 at the time scheduled for p0. The real p1 burst is 29904 samples (623 ms) away
  // from there, so a reading here would mean that one pilot was taken for another.
  auto cross = pilotSearch(hp, p1, 514400, {p0, p2});
  Signal weakCap = noise(kCaptureLen, 0x13579BDF2468ACE0ULL, 0.01f);
  addAt(weakCap, p0, 18576, 0.004f);
  addAt(weakCap, p1, 44304, 0.02f);
  auto weak = pilotSearch(bandPassed(weakCap), p0, 514400, {p1});
  // A weak pilot may go unreported, but a reported one must be right. The contested reading A is
  // judged in the same way, whereas B has to be found.
  const bool weakOK = !weak || std::fabs(weak->lag - 87) < 1.5;
  const bool pass = per1 == 255 && per2 == 255 && (!A || std::fabs(A->lag - 87) < 1) && B &&
                    std::fabs(B->lag - 23) < 0.2 && !cross && weakOK;
  r.add(6, "pilot sync through music", pass,
        Text::format("LFSR %d/%d, A(contested) %s, B %.2f ms (want 23), cross %s, weak %s", per1,
                     per2, A ? Text::format("%.2f ms", A->lag).c_str() : "nil(honest)",
                     B ? B->lag : -1.0, cross ? "LEAKED" : "nil",
                     weak ? Text::format("%.1f ms", weak->lag).c_str() : "nil(honest)"));
}

void check7(Report& r) {
  std::vector<std::pair<double, double>> pts;
  MeasureDSP::XorShift rng{0xF1E2D3C4B5A6978ULL};
  for (int l = 0; l < 10; ++l) {
    const double t = 23.0 * l;
    double v = 120 + 0.08 * t + 0.05 * rng.bipolarDouble();
    // One outlier among ten points spoils 9 of the 45 pairwise slopes, so a median over the pairs
    // barely moves.
    if (l == 6) v += 25;
    pts.emplace_back(t, v);
  }
  auto s = SyncMath::robustSlope(pts);
  // Three points are too few for a slope, so an empty result is required here.
  auto s3 = SyncMath::robustSlope({pts.begin(), pts.begin() + 3});
  r.add(7, "clock-skew (Theil–Sen)", s && std::fabs(*s - 0.08) < 0.02 && !s3,
        Text::format("slope %.4f ms/s (want 0.08 ±0.02), n<4 %s", s ? *s : -1.0,
                     s3 ? "LEAKED" : "nil"));
}

void check8(Report& r) {
  const Signal& p0 = pilotTemplate(0);
  Signal refl = noise(kCaptureLen, 0x5A5A12349876CDEFULL, 0.01f);
  // The direct sound arrives at 30 ms and a stronger bounce at 48 ms. Choosing the highest peak
  // would give 48, so the check passes only if the earlier, weaker arrival is chosen.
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

void check9(Report& r) {
  const Signal& p0 = pilotTemplate(0);
  const Signal pilotHP = bandPassed(p0), quadHP = bandPassed(pilotTemplate(0, true));
  // Both trace callbacks share ownership of this string, so the notes of the two searches end up
  // in one log, told apart by the H and W prefixes.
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
  // Collects the number after each "fusion " in the log. Moving past the key before the next find
  // keeps the loop advancing. Text that stod cannot read in full adds no figure, and the count
  // test below then fails the check.
  for (std::size_t at = log->find(key); at != std::string::npos; at = log->find(key, at)) {
    at += key.size();
    std::size_t end = at;
    while (end < log->size() && std::string("0123456789.-").find((*log)[end]) != std::string::npos) ++end;
    if (end > at) {
      try {
        std::size_t used = 0;
        const double v = std::stod(log->substr(at, end - at), &used);
        if (used == end - at) figures.push_back(v);
      } catch (...) {
      }
    }
  }
  // Exactly two figures are needed, one from each search, so a search that logs no fusion figure
  // fails even when its lag is right.
  const bool fusionOK = figures.size() == 2 && figures[0] < 0.1 && figures[1] < 0.1;
  // Position 15504.5 less 14400 is 1104.5 samples, or 23.0104 ms. The 0.007 ms tolerance is below
  // half a sample (0.0104 ms), so an answer rounded to a whole sample does not pass.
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
  // Difference between the lags of two bursts in one capture, in microseconds. The first is 1104
  // samples late; the second starts at 111505.5 against a scheduled 110400, so it is 1105.5 late.
  // The 1.5 samples between them are 31.25 µs.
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
  // A negative gain flips the polarity of both bursts. The difference must not change, because
  // both carry the same flip.
  const double inverted = delta(0xDDBA11C0DE2026ULL, -0.015f, okB);
  r.add(10, "carrier delta-ranging",
        okA && std::fabs(refined - 31.25) < 0.4 && okB && std::fabs(inverted - 31.25) < 0.4,
        Text::format("refined Δ %.3f µs, inverted Δ %.3f µs (want %.3f ±0.4)", refined, inverted,
                     31.25));
}

void check14(Report& r) {
  const Signal& p0 = pilotTemplate(0);
  const Signal pilotHP = bandPassed(p0), quadHP = bandPassed(pilotTemplate(0, true));
  int returned = 0;
  for (int64_t o : {33600, 33604, 33605, 33609, -960}) {
    Signal cap = noise(kCaptureLen, 0xB01E4A1100000001ULL, 0.004f);
    const int64_t start = 14400 + o;
    // A burst that would not fit inside the capture is left out, and the search then runs on noise
    // alone.
    if (start >= 0 && start + static_cast<int64_t>(p0.size()) < static_cast<int64_t>(kCaptureLen))
      addAt(cap, p0, static_cast<std::size_t>(start), 0.02f);
    (void)pilotSearch(bandPassed(cap), pilotHP, 514400, {}, &quadHP);
    ++returned;
  }
  // The check is that the searches return at all. Their readings are dropped, and a trap would end
  // the run before this line is added.
  r.add(14, "window-boundary survival", true,
        std::to_string(returned) + "/5 boundary captures returned without trapping");
}

void check11(Report& r) {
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
    // The true drift is 0.48 ms per 8 s step, or 0.06 ms/s, which is the frequency the filter has
    // to learn from a start at 0.
    truth += 0.48;
    kf.updatePhase(truth + 0.3 * rng.bipolarDouble(), 0.09);
  }
  const double conv = std::fabs(kf.phase - truth), fconv = std::fabs(kf.freq - 0.06);
  const double before = kf.phase;
  // A single reading 30 ms off must be refused and must leave the phase where it was.
  const bool accepted = kf.updatePhase(truth + 30, 0.09);
  const bool outlierOK = !accepted && std::fabs(kf.phase - before) < 0.01;
  kf.predict(8, 0);
  // Now the truth itself moves by 40 ms and stays there. By the second reading at the new level
  // the filter must be within 1 ms of it and must still hold the learned frequency.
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

// Median delay of the bands with coherence above 0.4, and how many there were. For an even count
// it takes the upper middle value, so four bands give the third. With none it returns -1 and 0,
// which the minimum of three bands in check13 rejects.
std::pair<double, int> medianDelay(const std::vector<SyncMath::BandDelay>& rows) {
  std::vector<double> kept;
  for (const auto& row : rows)
    if (row.coh > 0.4) kept.push_back(row.ms);
  if (kept.empty()) return {-1.0, 0};
  std::sort(kept.begin(), kept.end());
  return {kept[kept.size() / 2], static_cast<int>(kept.size())};
}

void check13(Report& r) {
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
  for (std::size_t n = 0; n < cap.size(); ++n) {
    float v = 0.02f * rng.bipolar();
    // Both references play at once, delayed by 240 samples (5 ms) and 576 samples (12 ms), so each
    // delay must be found while the other source interferes.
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

}  // namespace

// Calls follow the check numbers and not the order of definition (check14 is defined before
// check11), so the report lines come out ascending.
void syncChecks(Report& r) {
  check5(r);
  check6(r);
  check7(r);
  check8(r);
  check9(r);
  check10(r);
  check11(r);
  check13(r);
  check14(r);
}

}  // namespace MeasurementSelfTest
