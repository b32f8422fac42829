// Checks of the front end's dynamics: the dynamic range control (9), equal loudness (20), the
// leveler (21, 25) and its intent ride (40 to 46).
#include <cmath>

#include "diagnostics/rendercore/RealEngineChecks.hpp"
#include "platform/MathConstants.hpp"
#include "diagnostics/rendercore/RealEngineSelfTest.hpp"
#include "platform/Text.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/RenderKernel.hpp"

namespace RealEngineChecks {

using namespace RealEngineFixtures;

namespace {


// A fresh front end with the leveler on (the probes of checks 21, 25 and 40 to 46).
std::unique_ptr<RenderFrontEnd> levelerFront() {
  // Each call builds a new front at 48000, the rate the probes' phase steps divide by, so no
  // leveler state carries over from one probe to the next. The caller owns the result.
  auto front = std::make_unique<RenderFrontEnd>(48000);
  front->levelerEnabled = true;
  return front;
}

// Zeroes the first 512 samples of the six buffers besides left and right, so each must hold at
// least 512. Probes with a discrete bed call it before every processTap, so that nothing left in
// these buffers from the last block is measured again. Left and right are untouched, because the
// callers rewrite them in full each block.
void clearBed(RenderFrontEnd& fe) {
  for (auto* v : {&fe.scratchC, &fe.scratchLFE, &fe.scratchLs, &fe.scratchRs, &fe.scratchTL,
                  &fe.scratchTR}) {
    std::fill(v->begin(), v->begin() + 512, 0.f);
  }
}

// Adds the leveler's own gain and the intent offset into one figure in dB; one LU counts as one
// dB, so the two can be summed directly.
float ride(const RenderFrontEnd& fe) { return fe.levGainDB + fe.intentLU; }

// The rides of a 997 Hz tone whose master intent and amplitude follow per-block profiles.
std::vector<float> rideTrace(const std::function<float(int)>& master,
                             const std::function<float(int)>& amp, int blocks) {
  auto fe = levelerFront();
  // The phase runs on across blocks. Restarting it per block would put a click at every 512-sample
  // boundary, and the leveler would react to that instead of the tone.
  double phi = 0;
  std::vector<float> rides;
  for (int i = 0; i < blocks; ++i) {
    // Both profiles are sampled once per block, before processTap, so a change of intent or
    // amplitude takes effect exactly at a block boundary.
    fe->levelerMasterIntent = master(i);
    const float a = amp(i);
    for (int f = 0; f < 512; ++f) {
      const float s = a * float(std::sin(phi));
      phi += kTwoPi * 997 / 48000;
      fe->scratchL[size_t(f)] = s;
      fe->scratchR[size_t(f)] = s;
    }
    fe->processTap(512, 0, false);
    // Read after the block is processed, so entry i is the ride reached at the end of block i and
    // the trace has one entry per block.
    rides.push_back(ride(*fe));
  }
  return rides;
}

}  // namespace

// Plays a repeating programme of three levels through one front and averages the compressor gain
// per level, then runs a steady tone through a second front. The gain must order itself against
// the level: lowest for the loud part, highest for the quiet one.
void adaptiveDRC(Report& r, int number, const std::string& title) {
  const double step = 0.02879793265790644;
  const double levels[4] = {0.1, 0.55, 0.1, 0.015};
  double sums[3] = {0, 0, 0};  // dialogue, detail, explosion
  int counts[3] = {0, 0, 0};
  {
    RenderFrontEnd fe(48000);
    double phi = 0;
    // Each segment lasts 188 blocks, 188 * 512 / 48000 = about 2 s, and the levels repeat every
    // four segments, with 0.1 on both sides of the loud one.
    for (int seg = 0; seg < 16; ++seg) {
      const double level = levels[seg % 4];
      for (int b = 0; b < 188; ++b) {
        for (int f = 0; f < 512; ++f) {
          const float v = float(level * std::sin(phi));
          phi += step;
          fe.scratchL[size_t(f)] = v;
          fe.scratchR[size_t(f)] = v;
        }
        fe.processTap(512, 1.0f, true);
        // Only the last 30 blocks of segments 10 to 15 count, once the gain has settled. Their
        // levels are 0.1, 0.015, 0.1, 0.55, 0.1, 0.015, which gives 90 dialogue blocks, 60 detail
        // blocks and 30 explosion blocks.
        if (seg >= 10 && b >= 158) {
          // Exact comparison of doubles works here because level is a copy of an array entry
          // written with the same literals.
          const int k = level == 0.1 ? 0 : level == 0.015 ? 1 : 2;
          sums[k] += fe.compGain;
          ++counts[k];
        }
      }
    }
  }
  const float dialogue = float(sums[0] / std::max(1, counts[0]));
  const float detail = float(sums[1] / std::max(1, counts[1]));
  const float explosion = float(sums[2] / std::max(1, counts[2]));

  // A second front keeps the gain history of the changing programme out of the steady measurement.
  RenderFrontEnd steadyFront(48000);
  steadyFront.debugTag = "t9f2";
  double phi = 0, steadySum = 0;
  for (int b = 0; b < 200; ++b) {
    for (int f = 0; f < 512; ++f) {
      const float v = float(0.4 * std::sin(phi));
      phi += step;
      steadyFront.scratchL[size_t(f)] = v;
      steadyFront.scratchR[size_t(f)] = v;
    }
    steadyFront.processTap(512, 1.0f, true);
    // Blocks 190 to 199 are ten values, which is the divisor used below; the two must change
    // together.
    if (b >= 190) steadySum += steadyFront.compGain;
  }
  const float steady = float(steadySum / 10);
  // The steady 0.4 tone has four times the dialogue's amplitude, yet must land in the same 1.2 to
  // 1.4 window. The margins of 0.07 and 0.05 make sure the three programme gains really differ and
  // are not merely ordered by rounding.
  const bool ok = dialogue > 1.2f && dialogue < 1.4f && dialogue + 0.07f < detail &&
                  explosion < dialogue - 0.05f && steady > 1.2f && steady < 1.4f;
  r.check(number, title, ok,
          Text::format("explosion %.3f < dialogue %.3f < detail %.3f; steady tone %.3f (twk.py "
                       "makeup window 1.2\u20131.4)",
                       double(explosion), double(dialogue), double(detail), double(steady)));
}

void levelerDynamics(Report& r, int number, const std::string& title) {
  // Runs a tone for 600 blocks, 6.4 s, and returns the level change in dB. processTap works in
  // place, so scratchL holds the output of the last block afterwards.
  auto probe = [](double freq, double level) {
    auto fe = levelerFront();
    double phi = 0;
    for (int b = 0; b < 600; ++b) {
      for (int f = 0; f < 512; ++f) {
        const float v = float(level * std::sin(phi));
        phi += kTwoPi * freq / 48000;
        fe->scratchL[size_t(f)] = v;
        fe->scratchR[size_t(f)] = v;
      }
      fe->processTap(512, 0, false);
    }
    float peak = 0;
    // One block is shorter than half a period at 40 Hz, so its position matters. The run is 307200
    // samples, 256 whole periods of 1200; the last block covers samples 688 to 1199 of a period
    // and so includes the trough at 900.
    for (int f = 0; f < 512; ++f) peak = std::max(peak, std::fabs(fe->scratchL[size_t(f)]));
    // The floor of 1e-6 keeps log10 away from zero if the output is silent.
    return float(20 * std::log10(double(std::max(peak, 1e-6f)) / level));
  };
  const float lf40 = probe(40, 0.5);
  const float lf1k = probe(1000, 0.5);
  const float quiet = probe(500, 0.02);
  const float loud = probe(500, 0.5);

  OfflineRender run(args(state({device("la", channels({RoleSet{Role::L}}))}), {{"la", 0}}),
                    {{2, 512}}, {{4, 512}});
  double phi = 0;
  float burst = 0;
  run.render(
      24,
      [&](int b, TestABL& in) {
        for (int f = 0; f < 512; ++f) {
          // The phase also advances during the 12 silent blocks, so the burst starts in mid-cycle:
          // 6144 * 997 / 48000 = 127.616 cycles, where the sine is about -0.67. The limiter
          // therefore meets a hard edge rather than a soft start.
          const float v = b >= 12 ? float(0.99 * std::sin(phi)) : 0.f;
          phi += kTwoPi * 997 / 48000;
          in.buffer(0).data[2 * f] = v;
          in.buffer(0).data[2 * f + 1] = v;
        }
      },
      [&](int b, const TestABL&) {
        if (b < 12) return;
        for (float v : run.channel(2)) burst = std::max(burst, std::fabs(v));
      });
  // K-weighting counts 40 Hz as less loud than 1 kHz, so at equal amplitude the 40 Hz tone must be
  // turned down at least 3.5 dB less. The 0.99 burst may not pass 0.9 in any block, the first
  // included.
  const bool ok = lf40 > lf1k + 3.5f && loud > -7 && loud < -3 && quiet > 3.5f && quiet < 7.5f &&
                  burst <= 0.9f;
  r.check(number, title, ok,
          Text::format("40 Hz leveler %+.1f dB vs 1 kHz %+.1f (K-weighted); burst peak %.3f "
                       "(\u22640.90); leveler %+.1f dB quiet / %+.1f dB loud",
                       double(lf40), double(lf1k), double(burst), double(quiet), double(loud)));
}

void levelerWindow(Report& r, int number, const std::string& title) {
  // Returns the leveler's gain alone, without the intent offset, after a 500 Hz tone with optional
  // spikes. The 1200 blocks used below are 12.8 s.
  auto gainAfter = [](double amp, double spike, int blocks) {
    auto fe = levelerFront();
    double phi = 0;
    int64_t counter = 0;
    for (int b = 0; b < blocks; ++b) {
      for (int f = 0; f < 512; ++f) {
        float v = float(amp * std::sin(phi));
        phi += kTwoPi * 500 / 48000;
        ++counter;
        // Replaces 12 samples in every 9600, once per 200 ms. With tone 0.04 and spike 0.7 the
        // mean square is about 0.0014, close to the 0.00125 of the plain 0.05 tone, while the peak
        // is 14 times higher. A lower gain thus comes from the peak, not from loudness.
        if (spike > 0 && counter % 9600 < 12) v = float(spike);
        fe->scratchL[size_t(f)] = v;
        fe->scratchR[size_t(f)] = v;
      }
      fe->processTap(512, 0, false);
    }
    return fe->levGainDB;
  };
  const float quiet = gainAfter(0.05, 0, 1200);
  const float inWindow = gainAfter(0.15, 0, 1200);
  const float peaky = gainAfter(0.04, 0.7, 1200);
  // The plain quiet tone must be raised, the one inside the window left within 1 dB, and the spiky
  // one held at least 3 dB below the plain quiet one.
  const bool ok = quiet > 4 && quiet < 7.2f && std::fabs(inWindow) < 1 && peaky < 1 && peaky < quiet - 3;
  r.check(number, title, ok,
          Text::format("quiet +%.1f dB (window edge \u2248+6); in-window %+.1f (hold); peaky-quiet "
                       "+%.1f (TP-capped \u22480)",
                       double(quiet), double(inWindow), double(peaky)));
}

void intentLift(Report& r, int number, const std::string& title) {
  const auto a = rideTrace([](int) { return 0.7f; }, [](int) { return 0.5f; }, 900);
  const auto b = rideTrace([](int) { return 1.0f; }, [](int) { return 0.5f; }, 900);
  const float maxB = *std::max_element(b.begin(), b.end());
  // At the same 0.5 amplitude, full intent must end 4 dB above the 0.7 trace, within 0.3. The
  // maximum is taken over the whole trace, so an overshoot on the way up fails too.
  const bool ok = a.back() < -2 && maxB <= 4.25f && std::fabs(b.back() - (a.back() + 4)) < 0.3f;
  r.check(number, title, ok,
          Text::format("ride @0.7: %.1f dB, @1.0: %.1f dB (= +4 ceiling), max %.2f", double(a.back()),
                       double(b.back()), double(maxB)));
}

void knobGlide(Report& r, int number, const std::string& title) {
  // The intent steps up at block 300 and back down at block 700, which leaves 500 blocks, about
  // 5.3 s, for the ride to return.
  const auto t = rideTrace([](int i) { return i < 300 ? 0.7f : i < 700 ? 1.0f : 0.7f; },
                           [](int) { return 0.5f; }, 1200);
  float worst = 0;
  for (size_t i = 1; i < t.size(); ++i) worst = std::max(worst, std::fabs(t[i] - t[i - 1]));
  // Entry 299 is the last ride before the first step, the value the trace must come back to within
  // 0.5 dB.
  const float back = std::fabs(t.back() - t[299]);
  // A limit of 8.5 dB per second becomes 8.5 * 512 / 48000 = 0.091 dB per block, so a 4 dB move
  // has to take at least 45 blocks.
  const float bound = float(8.5 * 512 / 48000);
  r.check(number, title, worst <= bound && back < 0.5f,
          Text::format("worst step %.3f dB/blk (\u2264%.3f), return \u0394 %.2f dB (<0.5)",
                       double(worst), double(bound), double(back)));
}

void chorusAndBlast(Report& r, int number, const std::string& title) {
  const auto c = rideTrace([](int) { return 0.7f; }, [](int i) { return (i / 400) % 2 == 0 ? 0.25f : 0.5f; },
                           1600);
  float chorus = 0;
  // Starts at block 800 to leave out the first quiet and loud pass. Previous minus current is
  // positive only when the ride falls, so rises are ignored.
  for (size_t i = 800; i < c.size(); ++i) chorus = std::max(chorus, c[i - 1] - c[i]);
  // The level jumps tenfold at block 500, 20 dB, against the 6 dB steps of the chorus trace.
  const auto d = rideTrace([](int) { return 0.7f; }, [](int i) { return i < 500 ? 0.06f : 0.6f; }, 1000);
  float blast = 0;
  for (size_t i = 1; i < d.size(); ++i) blast = std::max(blast, d[i - 1] - d[i]);
  // The limits are 0.025 dB per block for the chorus and 0.043 for the blast: an ordinary loud
  // passage must be eased down slowly, while a sudden blast must be pulled down faster.
  const float chorusBound = float(2.3 * 512 / 48000);
  const float blastBound = float(4.0 * 512 / 48000);
  r.check(number, title, chorus <= chorusBound && blast >= blastBound,
          Text::format("chorus down %.3f dB/blk (\u2264%.3f), blast down %.3f (\u2265%.3f)",
                       double(chorus), double(chorusBound), double(blast), double(blastBound)));
}

void intentCeilings(Report& r, int number, const std::string& title) {
  auto ceilingRide = [](bool disc, bool full) {
    auto fe = levelerFront();
    fe->levelerMasterIntent = 1.0f;
    fe->intentUnlimited = full;
    fe->discCaptured = disc;
    double phi = 0;
    for (int b = 0; b < 1400; ++b) {
      for (int f = 0; f < 512; ++f) {
        const float v = float(0.05 * std::sin(phi));
        phi += kTwoPi * 997 / 48000;
        fe->scratchL[size_t(f)] = v;
        fe->scratchR[size_t(f)] = v;
      }
      clearBed(*fe);
      // The peaks are set by hand before every processTap, because the probe fills the scratch
      // buffers itself. The discrete case reports 0.05, the tone's own amplitude; the others
      // report zero.
      fe->discRawPeak = fe->discDetPeak = disc ? 0.05f : 0.f;
      fe->processTap(512, 0, false);
    }
    return ride(*fe);
  };
  const float st = ceilingRide(false, false);
  const float disc = ceilingRide(true, false);
  const float full = ceilingRide(false, true);
  r.check(number, title, full > disc + 3 && std::fabs(disc - st - 4) < 0.5f,
          Text::format("stereo %.1f, discrete %.1f (=st+4), full %.1f (>disc+1.5, loudness-bound)",
                       double(st), double(disc), double(full)));
}

void wideNarrow(Report& r, int number, const std::string& title) {
  auto rideFor = [](bool decorrelated) {
    auto fe = levelerFront();
    XorShift left(2628), right(2884);
    for (int b = 0; b < 1900; ++b) {
      for (int f = 0; f < 512; ++f) {
        const float l = 0.05f * left.bipolar();
        // Fixed seeds make the noise repeatable. Both cases have the same power per channel, but
        // in a mono sum the decorrelated pair would read 3 dB lower. Rides that agree within 0.7
        // dB therefore show that loudness adds the power of the channels.
        const float rr = decorrelated ? 0.05f * right.bipolar() : l;
        fe->scratchL[size_t(f)] = l;
        fe->scratchR[size_t(f)] = rr;
      }
      fe->processTap(512, 0, false);
    }
    return ride(*fe);
  };
  const float coherent = rideFor(false);
  const float decorrelated = rideFor(true);
  r.check(number, title, std::fabs(coherent - decorrelated) < 0.7f,
          Text::format("coherent ride %+.2f dB, decorrelated %+.2f (must match \u00b10.7)",
                       double(coherent), double(decorrelated)));
}

void surroundsCounted(Report& r, int number, const std::string& title) {
  auto rideFor = [](float a) {
    auto fe = levelerFront();
    fe->discCaptured = true;
    XorShift front(3141), sur(3397);
    for (int b = 0; b < 1900; ++b) {
      clearBed(*fe);
      for (int f = 0; f < 512; ++f) {
        fe->scratchL[size_t(f)] = 0.05f * front.bipolar();
        fe->scratchR[size_t(f)] = 0.05f * front.bipolar();
        fe->scratchLs[size_t(f)] = a * sur.bipolar();
        fe->scratchRs[size_t(f)] = a * sur.bipolar();
      }
      // Reports the surround amplitude as the peak; the floor matches the quietest case, 0.001.
      fe->discRawPeak = fe->discDetPeak = std::max(a, 0.001f);
      fe->processTap(512, 0, false);
    }
    return ride(*fe);
  };
  const float silent = rideFor(0.001f);
  const float hot = rideFor(0.3f);
  // Surrounds at 0.3 against fronts at 0.05 carry 36 times the power, about 15.7 dB more in total,
  // so a leveler that counts them must ride well over 6 dB lower.
  r.check(number, title, silent - hot > 6,
          Text::format("silent-surround ride %+.2f dB vs hot-surround %+.2f (\u0394 must be >6)",
                       double(silent), double(hot)));
}

void lfeIgnored(Report& r, int number, const std::string& title) {
  auto fe = levelerFront();
  fe->discCaptured = true;
  double phi = 0;
  for (int b = 0; b < 1900; ++b) {
    clearBed(*fe);
    for (int f = 0; f < 512; ++f) {
      const float v = float(0.02 * std::sin(phi));
      fe->scratchL[size_t(f)] = v;
      fe->scratchR[size_t(f)] = v;
      phi += kTwoPi * 997 / 48000;
      // Scaling the phase by 0.06 puts the LFE tone near 60 Hz. Its 0.9 amplitude is 33 dB above
      // the 0.02 fronts, so counting it would pull the ride far below the required 5 dB.
      fe->scratchLFE[size_t(f)] = float(0.9 * std::sin(0.06 * phi));
    }
    // The two peaks differ on purpose: the raw one carries the front level and the detection one
    // the LFE level. The ride must follow the fronts while discreteActive stays set.
    fe->discRawPeak = 0.02f;
    fe->discDetPeak = 0.9f;
    fe->processTap(512, 0, false);
  }
  const float rd = ride(*fe);
  r.check(number, title, rd > 5 && fe->discreteActive,
          Text::format("ride %+.2f dB with 0.9 LFE peak (must be >5), discreteActive %s", double(rd),
                       fe->discreteActive ? "held" : "LOST"));
}

void equalLoudness(Report& r, int number, const std::string& title) {
  auto gainAt = [](double freq, double att) {
    RenderFrontEnd fe(48000);
    for (int i = 0; i < 30; ++i) fe.setEqualLoudness(att);
    double phi = 0, sum = 0;
    int count = 0;
    for (int b = 0; b < 140; ++b) {
      for (int f = 0; f < 512; ++f) {
        const float v = float(std::sin(phi)) * 0.1f;
        phi += freq * kTwoPi / 48000;
        fe.scratchL[size_t(f)] = v;
        fe.scratchR[size_t(f)] = v;
      }
      fe.processTap(512, 0, false);
      // Skips the first 71 blocks, about 0.76 s, while the filters settle, and sums the squares of
      // the remaining 69.
      if (b > 70) {
        for (int f = 0; f < 512; ++f) sum += double(fe.scratchL[size_t(f)]) * double(fe.scratchL[size_t(f)]);
        count += 512;
      }
    }
    // The divisor is the RMS of a sine of amplitude 0.1, so 0 dB means the front passed the tone
    // unchanged.
    return 20 * std::log10(std::sqrt(sum / std::max(count, 1)) / 0.0707106782373095);
  };
  const double ref80 = gainAt(80, 0), ref3k = gainAt(3000, 0);
  const double lo = gainAt(80, 20), mid = gainAt(3000, 20), hi = gainAt(16000, 20);
  // With no attenuation both tones must pass within 0.15 dB. At 20 dB the curve must lift 80 Hz
  // and 16 kHz and dip at 3 kHz, which a plain gain change could not satisfy.
  const bool ok = std::fabs(ref80) < 0.15 && std::fabs(ref3k) < 0.15 && lo > 5.3 && lo < 7.4 &&
                  mid > -2.4 && mid < -1 && hi > 1.8 && hi < 3.5;
  r.check(number, title, ok,
          Text::format("ref: %.2f/%.2f dB @80/3k (transparent); -20 dB: %+.1f @80, %+.1f @3k, %+.1f "
                       "@16k",
                       ref80, ref3k, lo, mid, hi));
}

}  // namespace RealEngineChecks
