// Checks of the per-device chain: the crossover sum (2), the exciter (6), centre and bass at
// full separation (13), array bass management (14), the limiter (16), delay changes (17),
// capability protection (22), the height cue (24) and the excursion high-pass (27).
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


// Renders `blocks` stereo blocks of 512 frames with left/right given per sample (right =
// left when absent) and collects global channel ch from block `from` on.
std::vector<float> renderCollect(OfflineRender& run, int blocks, int from, int ch,
                                 const std::function<double(int64_t)>& left,
                                 const std::function<double(int64_t)>& right = nullptr) {
  std::vector<float> out;
  run.render(
      blocks, [&](int, TestABL&) { run.fillStereo(left, right); },
      [&](int b, const TestABL&) {
        // Blocks before `from` still run through the engine; they are dropped here to keep latency
        // and settling gains out of the measurement.
        if (b < from) return;
        auto c = run.channel(ch);
        out.insert(out.end(), c.begin(), c.end());
      });
  return out;
}

}  // namespace

// One lane carries both C and SUB, so their two branches add up in a single output. The input is
// mono at 0.25, and a phase error between the branches near the crossover would show as a loss of
// level.
void crossoverSum(Report& r, int number, const std::string& title) {
  auto st = state({device("xDev", channels({RoleSet{Role::C, Role::SUB}}))});
  OfflineRender run(args(st, {{"xDev", 0}}), {{2, 512}}, {{4, 512}});
  auto out = renderCollect(run, 20, 10, 2,
                           [](int64_t n) { return 0.25 * std::sin(kTwoPi * 140 * double(n) / 48000); });
  // The factor 4 undoes the input amplitude of 0.25. The pair adds up to 0.25 + 0.25 = 0.5, which
  // reads as 20 * log10(2) = +6.02 dB.
  const double level = 20 * std::log10(4 * goertzelTail(out, 4800, 140));
  r.check(number, title, std::fabs(level - 6.02) < 1,
          Text::format("140 Hz through C+SUB: %+.2f dB (need +6.02 \u00b11, pair reference)", level));
}

// Feeds 45 Hz to a SUB lane and measures the third harmonic at 135 Hz, which the input does not
// contain. Plucked notes must gain a harmonic in proportion to their level, a sustained tone must
// have it ducked, and silence must stay silent.
void exciterContract(Report& r, int number, const std::string& title) {
  auto exDevice = [](const std::string& uid) {
    auto d = device(uid, channels({RoleSet{Role::SUB}}));
    d.dsp = DSPParams{1.0, 0.7, 0.5, 0.0, 140.0, 0.0, 1.0};
    return d;
  };
  auto h3 = [&](const std::string& uid, double level, bool plucked) {
    OfflineRender run(args(state({exDevice(uid)}), {{uid, 0}}), {{2, 512}}, {{4, 512}});
    auto out = renderCollect(run, 40, 20, 2, [&](int64_t n) {
      // A plucked note restarts every 0.25 s, or 12000 samples, and decays to exp(-3), about 5
      // percent, before the next. The measured tail covers samples 10880 to 20479, so an attack
      // falls inside it; a shorter run or a shifted window could miss it.
      const double t = std::fmod(double(n) / 48000.0, 0.25);
      const double env = plucked ? std::exp(-12 * t) : 1.0;
      return level * env * std::sin(kTwoPi * 45 * double(n) / 48000);
    });
    // 9600 samples hold 27 whole periods of 135 Hz and 9 of the 45 Hz fundamental, which keeps a
    // steady fundamental out of the reading.
    return goertzelTail(out, 9600, 135);
  };
  const double a = h3("exDev", 0.4, true);
  const double b = h3("exDev", 0.04, true);
  const double s = h3("exSus", 0.4, false);

  OfflineRender silent(args(state({exDevice("silDev")}), {{"silDev", 0}}), {{2, 512}}, {{4, 512}});
  float peak = 0;
  silent.render(8, nullptr, [&](int, const TestABL& out) {
    const AudioBuffer& buf = out.buffer(0);
    for (uint32_t i = 0; i < buf.sampleCount(); ++i) peak = std::max(peak, std::fabs(buf.data[i]));
  });

  const double r1 = 20 * std::log10(a / 0.4);
  const double r2 = 20 * std::log10(b / 0.04);
  // The floors keep this ratio finite when a harmonic is missing altogether. r1 and r2 need none:
  // a zero amplitude makes them minus infinity, but the tests a > 0.003 and b > 0.0003 have failed
  // by then.
  const double duck = 20 * std::log10(std::max(s, 1e-9) / std::max(a, 1e-9));
  const bool ok = a > 0.003 && b > 0.0003 && std::fabs(r1 - r2) < 4 && duck < -10 && peak == 0.f;
  r.check(number, title, ok,
          Text::format("h3/in %+.1f dB @0.4, %+.1f dB @0.04 (need |\u0394| < 4), sustained duck "
                       "%.1f dB (<-10), silence peak %.1e",
                       r1, r2, duck, double(peak)));
}

// Sends a low and a high tone through one C+SUB lane at once, so that a branch lost at full
// separation shows as one missing tone. The mono pair sum of 0.5 lies inside both accepted ranges.
// 4800 samples hold 4 periods of 40 Hz and 200 of 2 kHz, so neither tone leaks into the other's
// reading.
void centreSubFullSeparation(Report& r, int number, const std::string& title) {
  auto st = state({device("mixDev", channels({RoleSet{Role::C, Role::SUB}}))});
  st.separation = 1.0;
  OfflineRender run(args(st, {{"mixDev", 0}}), {{2, 512}}, {{4, 512}});
  auto out = renderCollect(run, 20, 10, 2, [](int64_t n) {
    return 0.25 * std::sin(kTwoPi * 40 * double(n) / 48000) +
           0.25 * std::sin(kTwoPi * 2000 * double(n) / 48000);
  });
  const double a40 = goertzelTail(out, 4800, 40);
  const double a2k = goertzelTail(out, 4800, 2000);
  r.check(number, title, a40 > 0.4 && a40 < 0.65 && a2k > 0.3 && a2k < 0.55,
          Text::format("40 Hz %.3f (want ~0.35), 2 kHz %.3f (want ~0.25)", a40, a2k));
}

// A small speaker hands its bass to a woofer when the array has one and keeps it when it plays
// alone. The tone is on the left only, so the SUB role receives 0.7071 * 0.5, about 0.35, against
// the 0.25 required.
void arrayBassManagement(Report& r, int number, const std::string& title) {
  auto run40 = [&](OfflineRender& run, int ch) {
    // Restarts the tone at sample 0, since the array fixture is rendered twice and the counter
    // would otherwise carry on from the first run.
    run.sample = 0;
    auto out = renderCollect(
        run, 20, 10, ch, [](int64_t n) { return 0.5 * std::sin(kTwoPi * 40 * double(n) / 48000); },
        [](int64_t) { return 0.0; });
    return goertzelTail(out, 4800, 40);
  };
  auto arraySt = state({device("sat", channels({RoleSet{Role::L}})),
                        device("woof", channels({RoleSet{Role::SUB}}))});
  arraySt.separation = 1.0;
  auto soloSt = state({device("solo", channels({RoleSet{Role::L}}))});
  soloSt.separation = 1.0;
  OfflineRender arrayRun(args(arraySt, {{"sat", 0}, {"woof", 1}}), {{2, 512}}, {{4, 512}});
  const double sat = run40(arrayRun, 2);
  // The second run continues on the same plan and carried state, with a fresh front end.
  arrayRun.front = std::make_unique<RenderFrontEnd>(48000);
  const double woofer = run40(arrayRun, 3);
  OfflineRender soloRun(args(soloSt, {{"solo", 0}}), {{2, 512}}, {{4, 512}});
  const double solo = run40(soloRun, 2);
  r.check(number, title, sat < 0.05 && woofer > 0.25 && solo > 0.4,
          Text::format("sat %.3f (hp'd), woofer %.3f, solo %.3f", sat, woofer, solo));
}

// Drives the lane to 0.9 * 1.5 = 1.35 and expects the limiter to hold it at 0.9. The lower bound
// of 0.85 matters as much as the ceiling: a lane that is dead or limited far too hard also fails.
void truePeakLimiter(Report& r, int number, const std::string& title) {
  auto dev = device("lim", channels({RoleSet{Role::L}}));
  dev.dsp.loud = 1.5;
  OfflineRender run(args(state({dev}), {{"lim", 0}}), {{2, 512}}, {{4, 512}});
  auto out = renderCollect(
      run, 20, 10, 2, [](int64_t n) { return 0.9 * std::sin(kTwoPi * 440 * double(n) / 48000); },
      [](int64_t) { return 0.0; });
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  r.check(number, title, peak > 0.85f && peak <= 0.9f,
          Text::format("steady peak %.4f (want 0.85\u20260.90, pre-limiter 1.35)", double(peak)));
}

// Changes the delay in the middle of a 440 Hz tone and watches the largest difference between
// neighbouring output samples, once for a small change (100 to 148) and once for a large one (0 to
// 4800). Both must also arrive at the new delay by the end of the run.
void glitchFreeDelay(Report& r, int number, const std::string& title) {
  auto maxStep = [](float from, float to, int n) {
    DelayLine line(48000);
    double phi = 0;
    float prev = 0, step = 0, last = 0;
    for (int i = 0; i < n; ++i) {
      const float x = float(0.5 * std::sin(phi));
      phi += kTwoPi * 440 / 48000;
      const float y = line.process(x, i < 4800 ? from : to);
      if (i >= 4802) step = std::max(step, std::fabs(y - prev));
      prev = y;
      last = y;
    }
    // With the delay settled, the last output equals the input `to` samples earlier, at index n -
    // 1 - to. The run lengths must leave enough time for the change to finish before this sample.
    const bool settled =
        std::fabs(double(last) - 0.5 * std::sin(kTwoPi * 440 * double(n - 1 - double(to)) / 48000)) < 0.01;
    return std::make_pair(step, settled);
  };
  const auto slew = maxStep(100, 148, 80000);
  const auto jump = maxStep(0, 4800, 60000);
  // The tone's own steepest step is about 0.5 * 2 * pi * 440 / 48000 = 0.029, so the bound leaves
  // room for roughly 2.6 times that while the delay moves.
  const float bound = 0.074994825f;
  const bool ok = slew.first < bound && slew.second && jump.first < bound && jump.second;
  r.check(number, title, ok,
          Text::format("slew step %.4f, jump step %.4f (bound %.4f), settled %s/%s",
                       double(slew.first), double(jump.first), double(bound),
                       slew.second ? "y" : "n", jump.second ? "y" : "n"));
}

// Checks two uses of measured data: a speaker with a 150 Hz lower limit must be spared deep bass,
// and a device's bass polarity must reverse its output without changing its level.
void capabilityProtection(Report& r, int number, const std::string& title) {
  MeasureDSP::DeviceCapability cap;
  cap.fLo = 150.0;
  cap.nbd = 0.5;
  cap.sm = 0.9;
  // This is log10(150), so it has to change together with fLo above.
  cap.lfx = 2.1760912590556813;
  cap.score = 6.0;
  cap.compLFDB = 0;
  cap.relSensDB = 0;
  cap.transport = "usb";
  cap.dirSensDB.reset();
  cap.c50DB.reset();

  // Returns the lane's RMS and its correlation with the input. With subDev set, a second device w
  // joins at offset 1 and its lane, channel 3, is measured instead of p's on channel 2.
  auto laneRMS = [&](double freq, double polarity, Role role, bool subDev) {
    std::vector<DeviceRenderState> devs = {device("p", channels({RoleSet{role}}))};
    std::map<std::string, int> offsets = {{"p", 0}};
    if (subDev) {
      devs.push_back(device("w", channels({RoleSet{Role::L}})));
      offsets["w"] = 1;
    }
    auto a = args(state(devs), offsets);
    a.capability = {{"p", cap}};
    a.bassPolarity = {{"w", polarity}};
    OfflineRender run(a, {{2, 512}}, {{4, 512}});
    const int ch = subDev ? 3 : 2;
    double sq = 0, corr = 0;
    int count = 0;
    double phi = 0;
    std::vector<float> inBlock(512);
    run.render(
        30,
        [&](int, TestABL& in) {
          for (int f = 0; f < 512; ++f) {
            const float v = float(0.3 * std::sin(phi));
            phi += kTwoPi * freq / 48000;
            inBlock[size_t(f)] = v;
            in.buffer(0).data[2 * f] = v;
            in.buffer(0).data[2 * f + 1] = v;
          }
        },
        [&](int b, const TestABL&) {
          if (b < 20) return;
          auto out = run.channel(ch);
          for (int f = 0; f < 512; ++f) {
            sq += double(out[size_t(f)]) * double(out[size_t(f)]);
            // A raw sum of products against the undelayed input, usable for its sign alone. The
            // path shifts the phase equally for both polarities, so reversing the polarity
            // reverses the sign without any latency alignment.
            corr += double(out[size_t(f)]) * double(inBlock[size_t(f)]);
            ++count;
          }
        });
    return std::make_pair(std::sqrt(sq / std::max(count, 1)), corr);
  };
  const double ref = 0.3 / std::sqrt(2.0);
  // Gain against the input's RMS of about 0.212. The limit of -15 dB means less than about 0.038
  // may be left of the 40 Hz tone, while 500 Hz has to pass within 1.5 dB.
  const double p40 = 20 * std::log10(std::max(laneRMS(40, 1, Role::L, false).first, 1e-9) / ref);
  const double p500 = 20 * std::log10(std::max(laneRMS(500, 1, Role::L, false).first, 1e-9) / ref);
  const auto plus = laneRMS(60, 1, Role::L, true);
  const auto minus = laneRMS(60, -1, Role::L, true);
  // A negative product means that the two correlations have opposite signs.
  const bool flip = plus.second * minus.second < 0;
  const bool ok = p40 < -15 && std::fabs(p500) < 1.5 && plus.first > 0.05 &&
                  std::fabs(minus.first - plus.first) < 0.02 && flip;
  r.check(number, title, ok,
          Text::format("protect %.1f dB @40 (want <-15), %.1f @500; sub rms %.3f/%.3f, corr sign "
                       "flip %s",
                       p40, p500, plus.first, minus.first, flip ? "y" : "n"));
}

// Measures the virtual height colouring tone by tone: a lift at 7 kHz, a cut at 12 kHz and no
// change at 500 Hz on a side lane, and a flat response with the cue switched off.
void heightCue(Report& r, int number, const std::string& title) {
  auto laneGainDB = [&](double freq, bool height, Role role) {
    auto a = args(state({device("ht", channels({RoleSet{role}}))}), {{"ht", 0}});
    a.heightVirtual = height;
    OfflineRender run(a, {{2, 512}}, {{4, 512}});
    auto out = renderCollect(run, 20, 12, 2,
                             [&](int64_t n) { return 0.2 * std::sin(kTwoPi * freq * double(n) / 48000); });
    return 20 * std::log10(goertzelTail(out, 4800, freq) / 0.2);
  };
  const double s7 = laneGainDB(7000, true, Role::L);
  const double s12 = laneGainDB(12000, true, Role::L);
  const double s500 = laneGainDB(500, true, Role::L);
  const double off = laneGainDB(7000, false, Role::L);
  // The centre must stay uncoloured. It reads +6.02 dB from the pair sum alone; with the 3.5 dB
  // lift added it would come to about +9.5 dB and fail.
  const double c = laneGainDB(7000, true, Role::C);
  const bool ok = std::fabs(s7 - 3.5) < 0.8 && std::fabs(s12 + 4) < 1.0 && std::fabs(s500) < 0.4 &&
                  std::fabs(off) < 0.3 && std::fabs(c - 6.02) < 0.5;
  r.check(number, title, ok,
          Text::format("sides %+.1f @7k (+3.5) %+.1f @12k (\u22124) %+.1f @500; off %+.1f; C %+.1f",
                       s7, s12, s500, off, c));
}

// The bass cut must grow with level: the same 50 Hz tone is rendered at 0.04 and at 0.6 through a
// speaker tuned to 180 Hz. The quiet tone has to lose more than 6 dB, the loud one more than 22 dB
// and at least 10 dB more than the quiet one.
void excursionHighPass(Report& r, int number, const std::string& title) {
  auto satGain = [&](double amp) {
    auto dev = device("sat", channels({RoleSet{Role::L}}));
    dev.tuneFLo = 180.0;
    OfflineRender run(args(state({dev}), {{"sat", 0}}), {{2, 512}}, {{4, 512}});
    // The long run-in of 40 blocks lets the level-dependent filter settle. The 30 blocks kept are
    // 15360 samples, exactly 16 periods of 50 Hz, so the plain mean square below is free of phase
    // error.
    auto out = renderCollect(run, 70, 40, 2,
                             [&](int64_t n) { return amp * std::sin(kTwoPi * 50 * double(n) / 48000); });
    double sum = 0;
    for (float v : out) sum += double(v) * double(v);
    // Output power relative to the input's, amp * 0.7071 being the RMS of the sine. This makes the
    // two levels directly comparable; the floor stops a silent lane from giving minus infinity.
    return 10 * std::log10(std::max(sum / double(out.size()), 1e-16)) - 20 * std::log10(amp * 0.7071);
  };
  const double quiet = satGain(0.04);
  const double loud = satGain(0.6);
  r.check(number, title, quiet < -6 && loud + 10 < quiet && loud < -22,
          Text::format("50 Hz rel gain quiet %.1f dB vs loud %.1f dB (\u0394 %.1f \u2265 10, both "
                       "protective)",
                       quiet, loud, quiet - loud));
}

}  // namespace RealEngineChecks

namespace RealEngineChecks {

using namespace RealEngineFixtures;

// First measures a real centre at 2.5 kHz, where presence must add 2.5 dB to the pair sum: 6.02 +
// 2.5 = 8.52 dB. Then it fails the centre over and checks that the fronts carry a phantom centre
// with the same kind of lift and with decorrelated highs.
void centrePresenceAndPhantom(Report& r, int number, const std::string& title) {
  constexpr double kTwoPi = 6.283185307179586;
  auto run2k5 = [&](bool presence) {
    auto dev = device("pres", channels({RoleSet{Role::C}}));
    dev.presence = presence;
    OfflineRender run(args(state({dev}), {{"pres", 0}}), {{2, 512}}, {{4, 512}});
    std::vector<float> out;
    run.render(
        20, [&](int, TestABL&) { run.fillStereo([](int64_t n) { return 0.25 * std::sin(kTwoPi * 2500 * double(n) / 48000); }); },
        [&](int b, const TestABL&) {
          if (b < 10) return;
          auto c = run.channel(2);
          out.insert(out.end(), c.begin(), c.end());
        });
    return RealEngineSelfTest::goertzelAmp(out.data() + out.size() - 4800, 4800, 2500);
  };
  const double on = 20 * std::log10(4 * run2k5(true));
  const double off = 20 * std::log10(4 * run2k5(false));

  // Phantom: the centre speaker has failed; the fronts carry the centre.
  auto fL = device("fL", channels({RoleSet{Role::L}}));
  fL.presence = true;
  auto fR = device("fR", channels({RoleSet{Role::R}}));
  fR.presence = true;
  auto cDead = device("cDead", channels({RoleSet{Role::C}}));
  auto st = state({fL, fR, cDead});
  st.separation = 1.0;
  auto a = args(st, {{"fL", 0}, {"fR", 1}, {"cDead", 2}});
  // The dead device stays in the device list and keeps its channel 4, so the plan still needs five
  // output channels; the failover set alone marks it as failed.
  a.failedOver = {"cDead"};
  a.totalOutputChannels = 5;
  OfflineRender run(a, {{2, 512}}, {{5, 512}});
  XorShift noise(53010);
  std::vector<float> va, vb, vc;
  run.render(
      60,
      [&](int b, TestABL& in) {
        for (int f = 0; f < 512; ++f) {
          float v;
          // The run has two halves of 30 blocks. Identical noise on both inputs serves the
          // correlation test, then two equal tones at 2.5 kHz and 500 Hz serve the tilt test. Each
          // half is measured from its 15th block on, after the change has settled.
          if (b < 30) {
            v = noise.bipolar() * 0.2f;
          } else {
            const double n = double(run.sample + f);
            v = float(0.15 * std::sin(kTwoPi * 2500 * n / 48000)) + float(0.15 * std::sin(kTwoPi * 500 * n / 48000));
          }
          in.buffer(0).data[2 * f] = v;
          in.buffer(0).data[2 * f + 1] = v;
        }
      },
      [&](int b, const TestABL&) {
        if (b >= 15 && b < 30) {
          auto x = run.channel(2), y = run.channel(3);
          va.insert(va.end(), x.begin(), x.end());
          vb.insert(vb.end(), y.begin(), y.end());
        }
        if (b >= 45) {
          auto x = run.channel(2);
          vc.insert(vc.end(), x.begin(), x.end());
        }
      });
  const double g2500 = RealEngineSelfTest::goertzelAmp(vc.data() + vc.size() - 4800, 4800, 2500);
  const double g500 = RealEngineSelfTest::goertzelAmp(vc.data() + vc.size() - 4800, 4800, 500);
  // Both tones enter at 0.15, so the ratio of their output amplitudes is the lane's own tilt.
  const double tilt = 20 * std::log10(std::max(g2500, 1e-9) / std::max(g500, 1e-9));
  // Normalised correlation of two lanes within one band. The floor in the denominator makes silent
  // lanes give 0 instead of a division by zero.
  auto corr = [](const std::vector<float>& x, const std::vector<float>& y, bool highPass, float k) {
    auto filter = [&](const std::vector<float>& in) {
      std::vector<float> out(in.size());
      float s[4] = {0, 0, 0, 0};
      for (size_t i = 0; i < in.size(); ++i) {
        float v = in[i];
        // Four one-pole low-passes in a row, each smoothing the output of the one before. The high
        // band is the input minus the last stage, so both bands come from one filter. At 48 kHz, k
        // = 0.17 puts each pole near 1.4 kHz and k = 0.062 near 490 Hz.
        for (float& st : s) {
          st = st + k * (v - st);
          v = st;
        }
        out[i] = highPass ? in[i] - s[3] : s[3];
      }
      return out;
    };
    const auto fa = filter(x), fb = filter(y);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < fa.size(); ++i) {
      ab += double(fa[i] * fb[i]);
      aa += double(fa[i] * fa[i]);
      bb += double(fb[i] * fb[i]);
    }
    return ab / std::max(std::sqrt(aa * bb), 1e-12);
  };
  // The inputs are identical, so plain copies of the centre in both fronts would correlate at 1.
  // The highs must fall below 0.75 while the deep bass stays closely correlated and keeps adding
  // up.
  const double hiCorr = corr(va, vb, true, 0.17f);
  const double loCorr = corr(va, vb, false, 0.062f);
  const bool ok = std::fabs(on - 8.52) < 0.5 && std::fabs(off - 6.02) < 0.4 && tilt > 2 &&
                  hiCorr < 0.75 && loCorr > 0.8;
  r.check(number, title, ok,
          Text::format("real-C 2.5k %+.2f dB (\u2248+2.5)/%+.2f dB (flat); phantom tilt %+.1f dB (>2), "
                       "corr HF %.2f (<0.75) deep-LF %.2f (>0.85)",
                       on, off, tilt, hiCorr, loCorr));
}

// Speech in the middle must push the side signal down when the enhancer is on, and the sides must
// return once it stops. The render is done with the enhancer on and off; the difference of the two
// level changes removes what speech does to the lane by itself.
void dialogueRebalance(Report& r, int number, const std::string& title) {
  auto sideGain = [&](float enhance) {
    auto st = state({device("dlg", channels({RoleSet{Role::L}, RoleSet{Role::C}}))});
    st.separation = 1.0;
    OfflineRender run(args(st, {{"dlg", 0}}), {{2, 512}}, {{4, 512}});
    run.front->dialogEnhance = enhance;
    // Fixed seeds give both renders the same input. Side and speech draw from separate generators,
    // so speech, which draws numbers just while it is talking, does not shift the side sequence.
    XorShift side(3354), dlg(3355);
    double during = 0, without = 0;
    int nd = 0, nw = 0;
    run.render(
        520,
        [&](int b, TestABL& in) {
          const bool talking = b >= 100 && b < 250;
          for (int f = 0; f < 512; ++f) {
            const float s = 0.12f * side.bipolar();
            const float d = talking ? 0.25f * dlg.bipolar() : 0.f;
            // Speech goes in with equal sign on both channels and the side noise with opposite
            // sign, so the two can be told apart as middle and side.
            in.buffer(0).data[2 * f] = s + d;
            in.buffer(0).data[2 * f + 1] = d - s;
          }
        },
        [&](int b, const TestABL&) {
          double e = 0;
          for (float v : run.channel(2)) e += double(v) * double(v);
          // The measurement starts 100 blocks into the speech, and the idle one below 230 blocks
          // after its end, so that slow gains have settled in both.
          if (b >= 200 && b < 250) {
            during += e;
            ++nd;
          }
          if (b >= 480) {
            without += e;
            ++nw;
          }
        });
    return std::make_pair(during / std::max(nd, 1), without / std::max(nw, 1));
  };
  const auto [don, won] = sideGain(1.0f);
  const auto [doff, woff] = sideGain(0.0f);
  const double rawOn = 10 * std::log10(don / std::max(won, 1e-12));
  const double rawOff = 10 * std::log10(doff / std::max(woff, 1e-12));
  const double delta = rawOn - rawOff;
  // Compares the idle levels with the enhancer on and off: close to 0 dB means that the duck has
  // been released and no lasting gain change is left.
  const double idle = 10 * std::log10(won / std::max(woff, 1e-12));
  r.check(number, title, delta < -8 && std::fabs(idle) < 2,
          Text::format("duck delta %+.1f dB (want <-8); idle sides %+.1f dB (want ~0); raw on/off "
                       "%+.1f/%+.1f",
                       delta, idle, rawOn, rawOff));
}

// Stops a noise input abruptly and listens to what remains. The surround lanes must ring on with a
// decaying, mutually decorrelated tail, the front lane must stay at least 20 dB below it, and with
// the amount at zero the surrounds must fall silent.
void ambienceBed(Report& r, int number, const std::string& title) {
  struct Tail {
    double tailA, tailB, front, corr, late;
  };
  auto runBed = [&](double amount) {
    auto st = state({device("srr", channels({RoleSet{Role::RL}, RoleSet{Role::RR}})),
                     device("frt", channels({RoleSet{Role::L}}))});
    st.separation = 1.0;
    auto a = args(st, {{"srr", 0}, {"frt", 2}});
    a.ambienceAmount = amount;
    a.totalOutputChannels = 5;
    OfflineRender run(a, {{2, 512}}, {{5, 512}});
    run.front->levelerEnabled = false;
    // The plan's amount and the front end's flag are set separately, so both have to follow the
    // same argument for the bed to be fully on or off.
    run.front->ambActive = amount > 0;
    XorShift noise(659739);
    double sa = 0, sb = 0, sf = 0, sab = 0, sl = 0;
    int n1 = 0, n2 = 0;
    run.render(
        140,
        [&](int b, TestABL& in) {
          for (int f = 0; f < 512; ++f) {
            float l = 0, rr = 0;
            if (b <= 92) {
              l = 0.25f * noise.bipolar();
              rr = 0.25f * noise.bipolar();
            }
            in.buffer(0).data[2 * f] = l;
            in.buffer(0).data[2 * f + 1] = rr;
          }
        },
        [&](int b, const TestABL&) {
          // Noise ends with block 92, at sample 47616, and this window opens at sample 50176. The
          // gap of 2560 samples is longer than the path's latency, so the direct sound has left
          // the lanes and only the tail is measured. Moving the window earlier would let direct
          // sound in.
          if (b >= 98 && b <= 106) {
            auto A = run.channel(2), B = run.channel(3), F = run.channel(4);
            for (int f = 0; f < 512; ++f) {
              sa += double(A[size_t(f)]) * A[size_t(f)];
              sb += double(B[size_t(f)]) * B[size_t(f)];
              sf += double(F[size_t(f)]) * F[size_t(f)];
              sab += double(A[size_t(f)]) * B[size_t(f)];
              ++n1;
            }
          }
          // The same length of window 22 blocks later; the left surround must have dropped by more
          // than 2 dB, which shows a decaying tail and not a constant hum.
          if (b >= 120 && b <= 128) {
            for (float v : run.channel(2)) {
              sl += double(v) * v;
              ++n2;
            }
          }
        });
    Tail t;
    // Mean power in dB relative to full scale, with a floor at -140 dB for empty lanes.
    t.tailA = 10 * std::log10(std::max(sa / n1, 1e-14));
    t.tailB = 10 * std::log10(std::max(sb / n1, 1e-14));
    t.front = 10 * std::log10(std::max(sf / n1, 1e-14));
    t.corr = sab / std::max(std::sqrt(sa * sb), 1e-12);
    t.late = 10 * std::log10(std::max(sl / n2, 1e-14));
    return t;
  };
  const Tail on = runBed(1.0);
  const Tail off = runBed(0.0);
  const bool ok = on.tailA > -55 && on.tailB > -55 && on.front < on.tailA - 20 &&
                  std::fabs(on.corr) < 0.5 && on.late + 2 < on.tailA && off.tailA < -70;
  r.check(number, title, ok,
          Text::format("tail RL %.1f/RR %.1f dBFS, front %.1f, corr %.2f, decay %+.1f dB, off %.1f",
                       on.tailA, on.tailB, on.front, on.corr, on.tailA - on.late, off.tailA));
}

}  // namespace RealEngineChecks
