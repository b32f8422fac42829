// Checks of the per-device chain: the crossover sum (2), the exciter (6), centre and bass at
// full separation (13), array bass management (14), the limiter (16), delay changes (17),
// capability protection (22), the height cue (24) and the excursion high-pass (27).
#include <cmath>

#include "diagnostics/RealEngineChecks.hpp"
#include "diagnostics/RealEngineSelfTest.hpp"
#include "platform/Text.hpp"
#include "render/RenderKernel.hpp"

namespace RealEngineChecks {

using namespace RealEngineFixtures;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Renders `blocks` stereo blocks of 512 frames with left/right given per sample (right =
// left when absent) and collects global channel ch from block `from` on.
std::vector<float> renderCollect(OfflineRender& run, int blocks, int from, int ch,
                                 const std::function<double(int64_t)>& left,
                                 const std::function<double(int64_t)>& right = nullptr) {
  std::vector<float> out;
  run.render(
      blocks, [&](int, TestABL&) { run.fillStereo(left, right); },
      [&](int b, const TestABL&) {
        // Blocks count from 0, and the early ones are rendered but dropped so that filters and
        // gains settle before anything is measured. With 20 blocks from block 10, 10 x 512 = 5120
        // samples remain, just enough for a 4800-sample tail.
        if (b < from) return;
        auto c = run.channel(ch);
        out.insert(out.end(), c.begin(), c.end());
      });
  return out;
}

// Measures one tone's amplitude over the last w samples. Callers pair w with freq so that whole
// cycles fit at 48 kHz: 4800 samples hold 14 cycles of 140 Hz, and 9600 hold 27 cycles of 135 Hz.
// Keep that pairing when changing a frequency, or neighbouring tones leak into the reading.
double goertzelTail(const std::vector<float>& x, size_t w, double freq) {
  // Without this clamp a short capture would put the start pointer before the buffer. heightCue
  // asks for 4800 but collects 8 x 512 = 4096 samples, so it is measured over 4096.
  w = std::min(w, x.size());
  return RealEngineSelfTest::goertzelAmp(x.data() + (x.size() - w), w, freq);
}

}  // namespace

void crossoverSum(Report& r, int number, const std::string& title) {
  auto st = state({device("xDev", channels({RoleSet{Role::C, Role::SUB}}))});
  OfflineRender run(args(st, {{"xDev", 0}}), {{2, 512}}, {{4, 512}});
  auto out = renderCollect(run, 20, 10, 2,
                           [](int64_t n) { return 0.25 * std::sin(kTwoPi * 140 * double(n) / 48000); });
  // Multiplying by 4 divides by the 0.25 input amplitude, so level is a gain. An output of 0.5
  // reads +6.02 dB; the tolerance accepts roughly 0.446 to 0.561.
  const double level = 20 * std::log10(4 * goertzelTail(out, 4800, 140));
  r.check(number, title, std::fabs(level - 6.02) < 1,
          Text::format("140 Hz through C+SUB: %+.2f dB (need +6.02 \u00b11, pair reference)", level));
}

// Feeds 45 Hz and reads its third harmonic at 135 Hz. Harmonic output must scale with input level,
// drop when the note is held instead of plucked, and vanish for silent input.
void exciterContract(Report& r, int number, const std::string& title) {
  auto exDevice = [](const std::string& uid) {
    auto d = device(uid, channels({RoleSet{Role::SUB}}));
    // The values are positional, so they depend on the order in which DSPParams takes its
    // parameters.
    d.dsp = DSPParams{1.0, 0.7, 0.5, 0.0, 140.0, 0.0, 1.0};
    return d;
  };
  // Each call builds its own OfflineRender, so no envelope or filter state passes from one
  // measurement to the next, even where the uid repeats.
  auto h3 = [&](const std::string& uid, double level, bool plucked) {
    OfflineRender run(args(state({exDevice(uid)}), {{uid, 0}}), {{2, 512}}, {{4, 512}});
    auto out = renderCollect(run, 40, 20, 2, [&](int64_t n) {
      // The pluck restarts every 0.25 s, or 12000 samples, after decaying to exp(-3), about 5%.
      // The measured tail spans samples 10880 to 20479, so it contains the onset at 12000.
      const double t = std::fmod(double(n) / 48000.0, 0.25);
      const double env = plucked ? std::exp(-12 * t) : 1.0;
      return level * env * std::sin(kTwoPi * 45 * double(n) / 48000);
    });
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
  // The floors keep the logarithm finite when a harmonic is missing altogether. A duck below -10
  // dB means the sustained harmonic is under about 0.32 of the plucked one.
  const double duck = 20 * std::log10(std::max(s, 1e-9) / std::max(a, 1e-9));
  // Both minimum amplitudes are 0.75% of their input level, so the ratio test cannot pass on two
  // absent harmonics. Silence is compared exactly: even a tiny residue in any output sample fails.
  const bool ok = a > 0.003 && b > 0.0003 && std::fabs(r1 - r2) < 4 && duck < -10 && peak == 0.f;
  r.check(number, title, ok,
          Text::format("h3/in %+.1f dB @0.4, %+.1f dB @0.04 (need |\u0394| < 4), sustained duck "
                       "%.1f dB (<-10), silence peak %.1e",
                       r1, r2, duck, double(peak)));
}

// Sends a bass and a treble tone through one C+SUB channel together, so both halves of the
// crossover are measured in the same render. The upper limits matter as much as the lower ones,
// since they catch a path that is counted twice.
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

// Plays the same left-only 40 Hz tone through an L device paired with a SUB device and through an
// L device alone. The solo case shows that the bass loss on the satellite comes from the pairing
// and not from the L role itself.
void arrayBassManagement(Report& r, int number, const std::string& title) {
  auto run40 = [&](OfflineRender& run, int ch) {
    run.sample = 0;
    // The right signal is an explicit zero because leaving it out would copy the left one.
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

// Changes the delay while a 440 Hz tone is running, once by a little and once by a lot. The output
// must never step sharply and must end at exactly the new delay.
void glitchFreeDelay(Report& r, int number, const std::string& title) {
  auto maxStep = [](float from, float to, int n) {
    DelayLine line(48000);
    double phi = 0;
    float prev = 0, step = 0, last = 0;
    for (int i = 0; i < n; ++i) {
      const float x = float(0.5 * std::sin(phi));
      phi += kTwoPi * 440 / 48000;
      // The old delay is held for 4800 samples, so when the target becomes 4800 the line can
      // already reach back to input sample 0.
      const float y = line.process(x, i < 4800 ? from : to);
      if (i >= 4802) step = std::max(step, std::fabs(y - prev));
      prev = y;
      last = y;
    }
    // The last output must match the input from `to` samples earlier: for n = 80000 and to = 148
    // that is sample 79851. Both cases end near a zero crossing, where one sample of delay error
    // shifts the value by about 0.028 and fails the 0.01 tolerance. Other lengths or delays may
    // land near a crest and be far less sensitive.
    const bool settled =
        std::fabs(double(last) - 0.5 * std::sin(kTwoPi * 440 * double(n - 1 - double(to)) / 48000)) < 0.01;
    return std::make_pair(step, settled);
  };
  const auto slew = maxStep(100, 148, 80000);
  const auto jump = maxStep(0, 4800, 60000);
  // The tone's own largest step is about 0.5 x 0.0576 = 0.029 per sample, so the bound leaves room
  // for a moving delay while still rejecting a hard jump.
  const float bound = 0.074994825f;
  const bool ok = slew.first < bound && slew.second && jump.first < bound && jump.second;
  r.check(number, title, ok,
          Text::format("slew step %.4f, jump step %.4f (bound %.4f), settled %s/%s",
                       double(slew.first), double(jump.first), double(bound),
                       slew.second ? "y" : "n", jump.second ? "y" : "n"));
}

void capabilityProtection(Report& r, int number, const std::string& title) {
  MeasureDSP::DeviceCapability cap;
  cap.fLo = 150.0;
  cap.nbd = 0.5;
  cap.sm = 0.9;
  // Equals log10(150), matching fLo above; change the two together.
  cap.lfx = 2.1760912590556813;
  cap.score = 6.0;
  cap.compLFDB = 0;
  cap.relSensDB = 0;
  cap.transport = "usb";
  cap.dirSensDB.reset();
  cap.c50DB.reset();

  // Returns the RMS of one output lane and its correlation with the input. With subDev set, a
  // second device "w" joins and its lane is measured instead of that of "p". Polarity is keyed to
  // "w", so it has no device to act on in the single-device runs.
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
            // Relies on the fill and collect callbacks alternating block by block, so that inBlock
            // still holds the input of this block. The sum is not normalised; only its sign is
            // used.
            corr += double(out[size_t(f)]) * double(inBlock[size_t(f)]);
            ++count;
          }
        });
    return std::make_pair(std::sqrt(sq / std::max(count, 1)), corr);
  };
  const double ref = 0.3 / std::sqrt(2.0);
  const double p40 = 20 * std::log10(std::max(laneRMS(40, 1, Role::L, false).first, 1e-9) / ref);
  const double p500 = 20 * std::log10(std::max(laneRMS(500, 1, Role::L, false).first, 1e-9) / ref);
  const auto plus = laneRMS(60, 1, Role::L, true);
  const auto minus = laneRMS(60, -1, Role::L, true);
  // A negative product means the two correlations have opposite signs. The RMS comparison below
  // adds that polarity may turn the wave over but not change its level.
  const bool flip = plus.second * minus.second < 0;
  const bool ok = p40 < -15 && std::fabs(p500) < 1.5 && plus.first > 0.05 &&
                  std::fabs(minus.first - plus.first) < 0.02 && flip;
  r.check(number, title, ok,
          Text::format("protect %.1f dB @40 (want <-15), %.1f @500; sub rms %.3f/%.3f, corr sign "
                       "flip %s",
                       p40, p500, plus.first, minus.first, flip ? "y" : "n"));
}

// Checks the height shaping at three frequencies on a side lane, then with the option off, then on
// the centre. The centre must stay at the plain +6.02 dB of two equal inputs summed; the sides'
// +3.5 dB on top would give about +9.5 and fail.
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
  const double c = laneGainDB(7000, true, Role::C);
  const bool ok = std::fabs(s7 - 3.5) < 0.8 && std::fabs(s12 + 4) < 1.0 && std::fabs(s500) < 0.4 &&
                  std::fabs(off) < 0.3 && std::fabs(c - 6.02) < 0.5;
  r.check(number, title, ok,
          Text::format("sides %+.1f @7k (+3.5) %+.1f @12k (\u22124) %+.1f @500; off %+.1f; C %+.1f",
                       s7, s12, s500, off, c));
}

// Compares the gain of a quiet and a loud 50 Hz tone on a device tuned to 180 Hz. A fixed filter
// would give both the same relative gain, so the required 10 dB gap shows that the protection
// depends on level.
void excursionHighPass(Report& r, int number, const std::string& title) {
  auto satGain = [&](double amp) {
    auto dev = device("sat", channels({RoleSet{Role::L}}));
    dev.tuneFLo = 180.0;
    OfflineRender run(args(state({dev}), {{"sat", 0}}), {{2, 512}}, {{4, 512}});
    auto out = renderCollect(run, 70, 40, 2,
                             [&](int64_t n) { return amp * std::sin(kTwoPi * 50 * double(n) / 48000); });
    double sum = 0;
    for (float v : out) sum += double(v) * double(v);
    // Output RMS in dB minus input RMS in dB. The 30 collected blocks are 15360 samples, exactly
    // 16 cycles of 50 Hz, so no partial cycle skews the mean. The floor limits silence to -160 dB.
    return 10 * std::log10(std::max(sum / double(out.size()), 1e-16)) - 20 * std::log10(amp * 0.7071);
  };
  const double quiet = satGain(0.04);
  const double loud = satGain(0.6);
  // For example, quiet -10 with loud -25 passes, while quiet -15 with loud -23 fails because the
  // gap is only 8 dB.
  r.check(number, title, quiet < -6 && loud + 10 < quiet && loud < -22,
          Text::format("50 Hz rel gain quiet %.1f dB vs loud %.1f dB (\u0394 %.1f \u2265 10, both "
                       "protective)",
                       quiet, loud, quiet - loud));
}

}  // namespace RealEngineChecks
