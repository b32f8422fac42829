/*
 * Feeds synthetic tones and noise offline through a freshly built ExtractionBus for each pass and
 * returns the findings as text. run() makes nine pass/fail checks of separation, reconstruction,
 * block-size independence, bass fold and energy conservation, while diag() measures how a
 * synthetic vocal fares against a noise bed and gives no verdict. Both rely on runBus, which cuts
 * the input into blocks and gathers the left, right and centre lanes; checks that need another
 * lane or a longer settling time drive the bus themselves. The noise is seeded, so each run sees
 * the same stimuli.
 */
#include "render/ExtractionSelfTest.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/Text.hpp"
#include "render/ExtractionBus.hpp"
#include "render/SignalLevel.hpp"

namespace ExtractionSelfTest {

namespace {

constexpr int kFs = 48000;
constexpr float kPiF = 3.1415925f;  // the single-precision constant just below π

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Blocks of 512 from sample 0 while the block lies inside l; collects `lane` of the blocks
// that start after one second.
std::vector<float> collectLane(const std::vector<float>& l, const std::vector<float>& r,
                               float sep, int lane) {
  // A new bus for each call, so no smoothed spectra or overlap-add history carry over from an
  // earlier stimulus.
  auto bus = std::make_unique<ExtractionBus>(kFs);
  std::vector<float> got;
  const size_t n = std::min(l.size(), r.size());
  for (size_t s = 0; s + 512 <= n; s += 512) {
    bus->process(l.data() + s, r.data() + s, 512, sep);
    // The first block kept starts at sample 48128 (94 · 512), so an input shorter than 48640
    // samples yields an empty result.
    if (s > 48000) got.insert(got.end(), bus->lane(lane), bus->lane(lane) + 512);
  }
  return got;
}

// Skips the first half second, while the bus settles. The caller passes the same n for a lane and
// for its reference, so both sums cover the same span even where the lane is shorter.
double energyFrom(const std::vector<float>& x, size_t n) {
  double e = 0.0;
  for (size_t i = 24000; i < n && i < x.size(); ++i) e += double(x[i]) * double(x[i]);
  return e;
}

// The small terms keep silence finite: nothing against nothing reads 0 dB instead of NaN.
double db10(double num, double den) { return 10.0 * std::log10((num + 1e-30) / (den + 1e-30)); }

std::string line(int k, const char* title, bool pass, const std::string& detail) {
  return "[" + std::to_string(k) + "] " + Text::padRight(Text::truncate(title, 26), 26) + " " +
         (pass ? "PASS" : "FAIL") + "  (" + detail + ")";
}

}  // namespace

// A 64-bit xorshift generator, repeatable from its seed. The top 53 bits scaled by 2^-52 lie
// between 0 and 2, and subtracting 1 centres them, so samples span about -amp to amp. The seed
// must not be 0: the state would stay 0 and every sample would be -amp.
std::vector<float> noise(int n, uint64_t seed, float amp) {
  std::vector<float> out;
  if (n <= 0) return out;
  out.resize(size_t(n));
  uint64_t x = seed;
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const float u = float(double(x >> 11) * 0x1p-52);
    out[size_t(i)] = amp * (u - 1.0f);
  }
  return out;
}

// Processes whole blocks and drops the rest, so the lanes can be shorter than the input: 48000
// samples at block 512 give 93 blocks, or 47616 samples. A block size of zero or less returns
// empty lanes before the division below.
Lanes runBus(const std::vector<float>& l, const std::vector<float>& r, float sep, int block) {
  Lanes out;
  if (block <= 0) return out;
  const size_t m = std::min(l.size(), r.size());
  const size_t n = size_t(block) * (m / size_t(block));
  out.sl.assign(n, 0.0f);
  out.sr.assign(n, 0.0f);
  out.c.assign(n, 0.0f);
  auto bus = std::make_unique<ExtractionBus>(kFs);
  for (size_t c0 = 0; c0 < n; c0 += size_t(block)) {
    bus->process(l.data() + c0, r.data() + c0, block, sep);
    // Copied before the next process() call, since the bus's output buffers hold one call's
    // output.
    std::copy(bus->srcL(), bus->srcL() + block, out.sl.begin() + long(c0));
    std::copy(bus->srcR(), bus->srcR() + block, out.sr.begin() + long(c0));
    std::copy(bus->srcC(), bus->srcC() + block, out.c.begin() + long(c0));
  }
  return out;
}

// Level of the C lane after the first second; -120 stands for an input too short to leave a block
// to measure.
double centreEnergyDB(const std::vector<float>& l, const std::vector<float>& r, float sep) {
  const std::vector<float> got = collectLane(l, r, sep, ExtractionBus::C);
  if (got.empty()) return -120.0;
  return SignalLevel::levelDB(got);
}

std::string run() {
  std::vector<std::string> out;
  out.push_back("ExtractionBus offline self-test (twk.py CenterExtractor port)");
  int passed = 0;
  auto add = [&](int k, const char* title, bool pass, const std::string& detail) {
    if (pass) ++passed;
    out.push_back(line(k, title, pass, detail));
  };

  // Stimuli.
  std::vector<float> S(48000), Z(48000, 0.0f), negS(48000);
  // One second of a full-scale 440 Hz sine (2764.6 / 2π). Being steady, it has nearly the same
  // energy after the bus's delay, so checks 1 to 3 compare energies without aligning the signals.
  for (int i = 0; i < 48000; ++i) {
    S[size_t(i)] = float(std::sin((i * 2764.601535159018) / 48000.0));
    negS[size_t(i)] = -S[size_t(i)];
  }
  // Different seeds make the left and right noise practically uncorrelated.
  const std::vector<float> NL = noise(48000, 0x2545F4914F6CDD1DULL, 0.3f);
  const std::vector<float> NR = noise(48000, 0x9E3779B97F4A7C15ULL, 0.3f);

  auto centreDB = [&](const Lanes& x) {
    const size_t n = x.c.size();
    return db10(energyFrom(x.c, n), energyFrom(S, n));
  };

  {  // 1
    // Identical channels belong in the centre: more than -1 dB is at least 79% of one channel's
    // energy, and both sides together may keep less than 1% of it.
    Lanes x = runBus(S, S, 1.0f, 512);
    const size_t n = x.c.size();
    const double centre = centreDB(x);
    const double sides = db10(energyFrom(x.sl, n) + energyFrom(x.sr, n), energyFrom(S, n));
    add(1, "mono → center", centre > -1 && sides < -20,
        Text::format("center %+.2f dB (need > −1), sides %+.1f dB (need < −20)", centre, sides));
  }
  {  // 2
    Lanes x = runBus(S, Z, 1.0f, 512);
    const size_t n = x.c.size();
    const double sideL = db10(energyFrom(x.sl, n), energyFrom(S, n));
    const double centre = centreDB(x);
    add(2, "hard-pan → side", sideL > -3 && centre < -10,
        Text::format("sideL %+.2f dB (need > −3), center %+.1f dB (need < −10)", sideL, centre));
  }
  {  // 3
    // Equal level but opposite sign: level balance alone would call this central, so the check
    // shows that phase counts too. The limit of -30 dB is a thousandth of the energy.
    Lanes x = runBus(S, negS, 1.0f, 512);
    const double centre = centreDB(x);
    add(3, "anti-phase → no center", centre < -30,
        Text::format("center %+.1f dB (need < −30)", centre));
  }
  {  // 4
    Lanes x = runBus(NL, NR, 1.0f, 512);
    const size_t n = x.c.size();
    double err = 0, ref = 0;
    // The bus delays by 768 samples (16 ms), so output i is held against input i - 768. At full
    // separation the left side and the centre must still add up to the left input; 1e-4 is an
    // error 40 dB below the signal.
    for (size_t i = 768; i < n; ++i) {
      const double want = NL[i - 768];
      const double e = (double(x.sl[i]) + double(x.c[i])) - want;
      err += e * e;
      ref += want * want;
    }
    const double rel = err / (ref + 1e-30);
    add(4, "reconstruction", rel < 1e-4, Text::format("rel err %.2e (need < 1e−4)", rel));
  }
  // Kept outside the blocks because check 6 compares it with a second run.
  Lanes a512 = runBus(NL, NR, 1.0f, 512);
  {  // 5
    Lanes x = runBus(NL, NR, 0.0f, 512);
    const size_t n = x.c.size();
    double err = 0, ref = 0;
    // Starts at 0, unlike check 4, so the 768 samples of silence before the delayed input are
    // checked too. With separation 0 the sides must carry the full channels and C their mean.
    for (size_t i = 0; i < n; ++i) {
      const double dL = i >= 768 ? double(NL[i - 768]) : 0.0;
      const double dR = i >= 768 ? double(NR[i - 768]) : 0.0;
      const double mid = (dL + dR) * 0.5;
      const double eL = x.sl[i] - dL, eR = x.sr[i] - dR, eC = x.c[i] - mid;
      err += eL * eL + eR * eR + eC * eC;
      ref += dL * dL + dR * dR + mid * mid;
    }
    const double rel = err / (ref + 1e-30);
    add(5, "separation 0 = pure delay", rel < 1e-6, Text::format("rel err %.2e (need < 1e−6)", rel));
  }
  {  // 6
    Lanes b256 = runBus(NL, NR, 1.0f, 256);
    // The two runs differ in length, 47616 samples at block 512 and 47872 at block 256, so the
    // shared part is compared.
    const size_t m = std::min(a512.sl.size(), b256.sl.size());
    float d = 0.0f;
    for (size_t i = 0; i < m; ++i) {
      d = std::max(d, std::fabs(a512.sl[i] - b256.sl[i]));
      d = std::max(d, std::fabs(a512.sr[i] - b256.sr[i]));
      d = std::max(d, std::fabs(a512.c[i] - b256.c[i]));
    }
    add(6, "block-size robustness", d < 1e-7f,
        Text::format("max |diff| %.2e over %d samples", double(d), int(m)));
  }
  {  // 7
    const std::vector<float> W = noise(192000, 0x9E3779B97F4A7C15ULL, 0.2f);
    std::vector<float> Wd(W.size(), 0.0f), Wn(W.size());
    // A delay of 10 samples is about 0.21 ms. Left and right then have equal power but a phase
    // difference that grows with frequency, reaching opposition first at 2400 Hz.
    for (size_t i = 10; i < W.size(); ++i) Wd[i] = W[i - 10];
    for (size_t i = 0; i < W.size(); ++i) Wn[i] = -W[i];
    const double amplitude = centreEnergyDB(W, W, 1.0f);
    const double delayPanned = centreEnergyDB(W, Wd, 1.0f);
    const double antiPhase = centreEnergyDB(W, Wn, 1.0f);
    // Both limits are relative to the identical-channel case, so the noise level itself does not
    // matter: the delayed pair may lose up to 4.5 dB, the inverted pair must lose more than 25.
    add(7, "phase-difference compensation",
        delayPanned > amplitude - 4.5 && antiPhase < amplitude - 25,
        Text::format("centre energy: amplitude %.1f dB, delay-panned %.1f (want >%.1f), "
                     "anti-phase %.1f (want <%.1f)",
                     amplitude, delayPanned, amplitude - 4.5, antiPhase, amplitude - 25));
  }
  {  // 8
    std::vector<float> B(96000), negB(96000);
    for (int i = 0; i < 96000; ++i) {
      // Two seconds at 60 Hz, with an RMS of 0.3 / √2 ≈ 0.212. The mono limit of 0.2 in this check
      // therefore allows a loss of about half a decibel.
      B[size_t(i)] = 0.3f * std::sin(((float(i + i) * kPiF) * 60.0f) / 48000.0f);
      negB[size_t(i)] = -B[size_t(i)];
    }
    auto bsRMS = [](const std::vector<float>& l, const std::vector<float>& r) {
      const std::vector<float> got = collectLane(l, r, 1.0f, ExtractionBus::BS);
      return std::sqrt(SignalLevel::meanSquare(got));
    };
    const double mono = bsRMS(B, B), anti = bsRMS(B, negB);
    // The inverted pair must keep 70% of the mono RMS, about 3 dB down, where simply adding the
    // channels would cancel to nothing.
    add(8, "aligned bass fold (B20)", mono > 0.2 && anti > 0.7 * mono,
        Text::format("mono %.3f, anti %.3f (plain sum = 0)", mono, anti));
  }
  {  // 9
    std::vector<float> M(144000), Q(144000, 0.0f);
    for (int i = 0; i < 144000; ++i)
      M[size_t(i)] = 0.25f * std::sin(((float(i + i) * kPiF) * 500.0f) / 48000.0f);
    const std::vector<float> P = noise(144000, 0x781F1E1DULL, 0.2f);
    struct E4 {
      double l = 0, c = 0, r = 0, in = 0;
    };
    // Sums the energy of the three lanes and of both input channels over the blocks after the
    // first second. The input is taken undelayed, which is good enough for a steady tone or noise.
    auto lanes = [](const std::vector<float>& l, const std::vector<float>& r) {
      E4 e;
      auto bus = std::make_unique<ExtractionBus>(kFs);
      // Set before the first block so that the whole pass, settling included, runs in this mode.
      bus->trifieldOn.store(true);
      const size_t n = std::min(l.size(), r.size());
      for (size_t s = 0; s + 512 <= n; s += 512) {
        bus->process(l.data() + s, r.data() + s, 512, 0.0f);
        if (s <= 48000) continue;
        const float* L = bus->srcL();
        const float* C = bus->srcC();
        const float* R = bus->srcR();
        for (size_t k = 0; k < 512; ++k) {
          e.l += double(L[k] * L[k]);
          e.c += double(C[k] * C[k]);
          e.r += double(R[k] * R[k]);
          e.in += double(l[s + k] * l[s + k]) + double(r[s + k] * r[s + k]);
        }
      }
      return e;
    };
    const E4 mono = lanes(M, M), pan = lanes(P, Q);
    // The energy of all three lanes over that of both inputs; 0 dB means none gained or lost, and
    // the limit of 0.4 dB is about 10%.
    const double conserveMono = 10.0 * std::log10((mono.r + (mono.l + mono.c)) / mono.in);
    const double conservePan = 10.0 * std::log10((pan.r + (pan.l + pan.c)) / pan.in);
    // The floor on the side energy avoids a division by zero when the tone leaves the sides empty.
    const double monoCvsL = 10.0 * std::log10(mono.c / std::max(mono.l, 1e-12));
    const double panLvsR = 10.0 * std::log10(pan.l / std::max(pan.r, 1e-12));
    add(9, "Trifield bed (B25)",
        std::fabs(conserveMono) < 0.4 && std::fabs(conservePan) < 0.4 && monoCvsL > 5 &&
            panLvsR > 6,
        Text::format("conserve mono %+.2f / pan %+.2f dB; mono C-vs-L %+.1f dB; pan L-vs-R "
                     "%+.1f dB",
                     conserveMono, conservePan, monoCvsL, panLvsR));
  }

  // The 9 here and in the comparison is a literal, so adding or removing a check means changing
  // both, or a full pass would be reported as a failure.
  out.push_back("RESULT: " + std::to_string(passed) + "/9" +
                (passed == 9 ? " PASS" : " — FAILURES ABOVE"));
  return join(out);
}

// ---------------------------------------------------------------------------------------------
// Diagnosis.

namespace {

// One second-order section with coefficients already divided by a0. z1 and z2 are its running
// state, so a section serves one signal and starts from silence.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double z1 = 0, z2 = 0;
};

double rms(const float* x, size_t n) {
  if (n == 0) return 0.0;
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(x[i]) * double(x[i]);
  return std::sqrt(s / double(n));
}
double rms(const std::vector<float>& x) { return rms(x.data(), x.size()); }

// Mean square from the settle point (sample 48000); 0 when nothing lies beyond it.
double settledMS(const std::vector<float>& x) {
  if (x.size() <= 48000) return 0.0;
  const double r = rms(x.data() + 48000, x.size() - 48000);
  return r * r;
}
double settledRMS(const std::vector<float>& x) {
  if (x.size() <= 48000) return 0.0;
  return rms(x.data() + 48000, x.size() - 48000);
}

// Fourth-order Butterworth edges, each built from two second-order sections in series. A limit of
// 0 leaves that edge out: (0, 8000) is a plain low-pass. The filter starts from rest, so the first
// output samples include its own transient.
std::vector<float> butterBand(const std::vector<float>& x, double lo, double hi, double fs) {
  std::vector<Biquad> sections;
  auto make = [&](double f, double div, bool high) {
    const double w = f * 6.283185307179586 / fs;
    // div is 1/Q of the section; 1.0823922 and 2.61312592 are the pair a fourth-order Butterworth
    // needs (with alpha = sin w / 2Q, div = 2Q).
    const double alpha = std::sin(w) / div, a0 = 1 + alpha, cw = std::cos(w);
    Biquad q;
    if (high) {
      q.b0 = q.b2 = ((1 + cw) * 0.5) / a0;
      q.b1 = -(1 + cw) / a0;
    } else {
      q.b0 = q.b2 = ((1 - cw) * 0.5) / a0;
      q.b1 = (1 - cw) / a0;
    }
    q.a1 = (-2 * cw) / a0;
    q.a2 = (1 - alpha) / a0;
    sections.push_back(q);
  };
  if (lo > 0) {
    make(lo, 1.0823922, true);
    make(lo, 2.61312592, true);
  }
  if (hi > 0) {
    make(hi, 1.0823922, false);
    make(hi, 2.61312592, false);
  }
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    for (Biquad& q : sections) {
      // Transposed direct form II: the output comes first because both state updates use it, and
      // z1 must take the old z2 before z2 is overwritten.
      const double o = q.b0 * v + q.z1;
      q.z1 = q.z2 + (q.b1 * v - q.a1 * o);
      q.z2 = q.b2 * v - q.a2 * o;
      v = o;
    }
    y[i] = float(v);
  }
  return y;
}

}  // namespace

std::string diag() {
  std::vector<std::string> out;
  const int n = 384000;
  const double twoPi = 6.283185307179586;

  // 1. Vocal.
  std::vector<float> V(static_cast<size_t>(n));
  double phi = 0;
  for (int i = 0; i < n; ++i) {
    // The pitch swings 3% around 160 Hz, 5.5 times a second. Summing phase increments keeps the
    // wave continuous while the frequency moves.
    phi = phi + ((((std::sin((double(i) / 48000.0) * 34.55751918948772) * 0.03) + 1.0) * 160.0) *
                 twoPi) /
                    48000.0;
    double s = std::sin(phi) + 0.0;
    s = s + std::sin(phi + phi) * 0.5;
    // The twelfth harmonic stays below 2 kHz, so the vocal's energy in the 4-10 kHz band comes
    // mainly from the noise bursts added next.
    for (int k = 3; k <= 12; ++k) s = s + std::sin(phi * k) / k;
    V[size_t(i)] = float(s);
  }
  // 2. Sibilance bursts.
  const double r0 = rms(V);
  const std::vector<float> N =
      butterBand(noise(n, 0xC0FFEE12345678ULL, 1.0f), 6000, 10000, 48000);
  const double rN = settledRMS(N);
  // Brings the burst noise to the RMS of the harmonic part. It is then added for 1440 of every
  // 19200 samples, or 30 ms every 400 ms.
  const float sib = float(r0 / std::max(rN, 1e-12));
  for (int i = 0; i < n; ++i)
    if (i % 19200 < 1440) V[size_t(i)] = V[size_t(i)] + N[size_t(i)] * sib;
  // 3. Level.
  const float lv = float(0.1 / std::max(rms(V), 1e-12));
  for (float& v : V) v = v * lv;
  // Measured again after scaling, about 0.1 (-20 dBFS); the bed is calibrated against this value.
  const double S = rms(V);
  // 4. Bed.
  std::vector<float> BL = butterBand(noise(n, 0x2545F4914F6CDD1DULL, 1.0f), 0, 8000, 48000);
  std::vector<float> BR = butterBand(noise(n, 0x9E3779B97F4A7C15ULL, 1.0f), 0, 8000, 48000);
  {
    const double rl = rms(BL), rr = rms(BR);
    // Matches the bed's summed power of both channels to the vocal's, 2·S². With S = 0.1 the
    // target is √0.02 ≈ 0.141, about 0.1 per channel. One gain for both sides leaves their balance
    // alone.
    const float g = float(std::sqrt(S * (S + S)) / std::max(std::sqrt(rl * rl + rr * rr), 1e-12));
    for (float& v : BL) v = v * g;
    for (float& v : BR) v = v * g;
  }
  // 5. Passes.
  std::vector<float> mixL(static_cast<size_t>(n)), mixR(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    mixL[size_t(i)] = V[size_t(i)] + BL[size_t(i)];
    mixR[size_t(i)] = V[size_t(i)] + BR[size_t(i)];
  }
  // Three separate passes are needed because the bus's mask follows its input: the mix output is
  // not simply the solo and bed outputs added.
  const Lanes solo = runBus(V, V, 1.0f, 512);
  const Lanes bed = runBus(BL, BR, 1.0f, 512);
  const Lanes mix = runBus(mixL, mixR, 1.0f, 512);
  struct Band {
    const char* name;
    double lo, hi;
  };
  const Band bands[3] = {{"100-1k ", 100, 1000}, {"1k-4k  ", 1000, 4000}, {"4k-10k ", 4000, 10000}};
  const Lanes* passes[3] = {&solo, &bed, &mix};
  const char* passNames[3] = {"pass1 vocal-only", "pass2 bed-only  ", "pass3 mix       "};
  const char* laneNames[3] = {"srcC", "srcL", "srcR"};
  // Mean squares indexed by pass, lane and band, kept as power rather than dB so that passes can
  // be subtracted.
  double P[3][3][3];
  for (int p = 0; p < 3; ++p) {
    const std::vector<float>* lanes[3] = {&passes[p]->c, &passes[p]->sl, &passes[p]->sr};
    for (int l = 0; l < 3; ++l)
      for (int b = 0; b < 3; ++b)
        P[p][l][b] = settledMS(butterBand(*lanes[l], bands[b].lo, bands[b].hi, 48000));
  }

  out.push_back(
      "EXTRACT_DIAG — real ExtractionBus, separation=1, fs=48000, 8 s per pass, 1.0 s settle");
  out.push_back("bands: A=100-1000 Hz  B=1000-4000 Hz  C=4000-10000 Hz (4th-order Butterworth)");
  out.push_back(Text::format("calibration: vocal RMS/ch %.4f (%.1f dBFS), bed RMS/ch L %.4f R %.4f "
                             "(total bed power = total vocal power)",
                             S, 20 * std::log10(std::max(S, 1e-12)), rms(BL), rms(BR)));
  out.push_back("");
  out.push_back("per-pass bus band RMS in dBFS (columns: 100-1k / 1k-4k / 4k-10k):");
  for (int p = 0; p < 3; ++p)
    for (int l = 0; l < 3; ++l) {
      std::string row = std::string("  ") + passNames[p] + "  " + laneNames[l] + ": ";
      for (int b = 0; b < 3; ++b) {
        if (b) row += " ";
        row += Text::format("%7.1f", 20 * std::log10(std::max(std::sqrt(P[p][l][b]), 1e-12)));
      }
      out.push_back(row);
    }
  out.push_back("");
  out.push_back("voice-through-C per band (0 dB = vocal fully survives the mix mask):");
  for (int b = 0; b < 3; ++b) {
    // What the vocal adds to C in the mix, taking vocal and bed as uncorrelated so that their
    // powers add. With mix 5e-3, bed 1e-3 and solo 4e-3 the vocal's share is 4e-3, or 0 dB. If the
    // mix holds less than the bed alone, the share is held at 0 and the result falls to a huge
    // negative number.
    const double a = std::max(P[2][0][b] - P[1][0][b], 0.0);
    const double vtc = 10 * std::log10((a + 1e-30) / (P[0][0][b] + 1e-30));
    out.push_back(std::string("  ") + bands[b].name + ": " +
                  Text::format("%+7.2f dB  (mix-attributable %.3e vs solo %.3e)", vtc, a,
                               P[0][0][b]));
  }

  // 8. Topology arithmetic.
  auto channel = [](const Lanes& x, bool user) {
    // Rebuilds the left output channel from the lanes under one of the two gain sets, without
    // running the bus again.
    std::vector<float> y(x.c.size());
    for (size_t i = 0; i < y.size(); ++i)
      y[i] = user ? (x.sl[i] + x.sl[i]) + (x.c[i] * 0.55f) : x.sl[i] + x.c[i];
    return y;
  };
  const std::vector<float> uSolo = channel(solo, true), uBed = channel(bed, true);
  const std::vector<float> tSolo = channel(solo, false), tBed = channel(bed, false);
  out.push_back("");
  out.push_back("topology arithmetic — voice-to-bed power ratio in the rendered channel:");
  out.push_back(
      "  user     s = 2*srcL + 0.55*srcC (roles [C,L,RL,SUB] double the side residual, center "
      "gain 0.55)");
  out.push_back("  intended s = 1*srcL + 1.00*srcC");
  // Takes RMS values, hence the factor 20.
  auto ratio = [](double a, double b) { return 20 * std::log10((a + 1e-12) / (b + 1e-12)); };
  const char* topoFmt = "user %+6.2f dB   intended %+6.2f dB   delta %+6.2f dB";
  for (int b = 0; b < 3; ++b) {
    auto rho = [&](const std::vector<float>& x) {
      return std::sqrt(settledMS(butterBand(x, bands[b].lo, bands[b].hi, 48000)));
    };
    // Voice and bed come from their separate passes, so this compares the effect of the gains with
    // each signal under its own mask, not under the mask of the mix.
    const double user = ratio(rho(uSolo), rho(uBed));
    const double intended = ratio(rho(tSolo), rho(tBed));
    out.push_back(std::string("  ") + bands[b].name + ": " +
                  Text::format(topoFmt, user, intended, user - intended));
  }
  {
    const double user = ratio(settledRMS(uSolo), settledRMS(uBed));
    const double intended = ratio(settledRMS(tSolo), settledRMS(tBed));
    out.push_back("  broadband: " + Text::format(topoFmt, user, intended, user - intended));
  }

  // 9. Mask attack.
  std::vector<float> AL(BL.begin(), BL.begin() + 288000), AR(BR.begin(), BR.begin() + 288000);
  // Six seconds of bed, with the vocal entering at 2 s (sample 96000) and running to the end:
  // 96000 + 192000 fills the 288000 samples exactly.
  for (int j = 0; j < 192000; ++j) {
    AL[size_t(96000 + j)] = AL[size_t(96000 + j)] + V[size_t(j)];
    AR[size_t(96000 + j)] = AR[size_t(96000 + j)] + V[size_t(j)];
  }
  const Lanes att = runBus(AL, AR, 1.0f, 512);
  const std::vector<float> K = butterBand(att.c, 1000, 4000, 48000);
  const size_t kn = K.size();
  // The last second, long after the onset, is the steady level; the bed-only level is taken from
  // the second just before the onset. Inputs too short for either fall back to the whole signal
  // and to 0.
  const double steady = kn >= 48000 ? rms(K.data() + (kn - 48000), 48000) : rms(K);
  const double bedOnly = kn >= 96000 ? rms(K.data() + 48000, 48000) : 0.0;
  double attack = -1;
  if (kn > 96959) {
    // Slides a 20 ms window in 1 ms steps from the onset and stops at the first one reaching 80%
    // of the steady RMS. Time is read at the window's centre, so the earliest possible answer is
    // 10 ms; a start at sample 96480 gives 20 ms. If none qualifies, attack stays at -1 and the
    // warning is printed.
    for (size_t s = 96000; s + 960 <= kn; s += 48) {
      if (0.8 * steady <= rms(K.data() + s, 960)) {
        attack = (double(s + 480) - 96000.0) / 48000.0 * 1000.0;
        break;
      }
    }
  }
  out.push_back("");
  out.push_back(Text::format(
      "mask attack: C 1-4 kHz RMS — bed-only %.5f (%.1f dBFS), steady with vocal %.5f (%.1f dBFS)",
      bedOnly, 20 * std::log10(std::max(bedOnly, 1e-12)), steady,
      20 * std::log10(std::max(steady, 1e-12))));
  if (attack >= 0) {
    out.push_back(Text::format("  80%% of steady reached %.1f ms after vocal onset "
                               "(window-centred; includes the bus's fixed 16 ms latency)",
                               attack));
  } else {
    out.push_back("  WARNING: 80% threshold never reached — the C bus never recovers the vocal");
  }
  return join(out);
}

}  // namespace ExtractionSelfTest
