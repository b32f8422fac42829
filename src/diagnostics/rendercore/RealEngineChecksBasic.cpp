// Checks 1 to 12 of the render-core self-test: role identities, the delay line, trim, the
// audibility gate, the channel map, room correction, the volume makeup rule, unity with
// compression off and the separation plumbing.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "diagnostics/rendercore/RealEngineChecks.hpp"
#include "platform/MathConstants.hpp"
#include "diagnostics/rendercore/RealEngineSelfTest.hpp"
#include "model/RoomEQLoader.hpp"
#include "platform/Text.hpp"
#include "render/RenderKernel.hpp"
#include "render/StereoRoles.hpp"
#include "render/TapVolumeMakeup.hpp"

namespace RealEngineChecks {

using namespace RealEngineFixtures;

namespace {


const char* onOff(bool b) { return b ? "on" : "off"; }

}  // namespace

// Exact equality is meant here: the identity roles must hand back their input bit for bit. In the
// first triple the centre, 0.11, differs from the plain mid (0.3 - 0.2) / 2 = 0.05, so a centre
// computed from left and right instead of taken from c would fail.
void roleMath(Report& r, int number, const std::string& title) {
  struct Triple {
    float l, rr, c;
  };
  const Triple triples[] = {{0.3f, -0.2f, 0.11f}, {1, 1, 1}, {-0.75f, 0.5f, -0.6f}, {0, 0, 0}};
  bool ok = true;
  for (const Triple& t : triples) {
    using StereoRoles::value;
    ok = ok && value(Role::L, t.l, t.rr, t.c) == t.l;
    ok = ok && value(Role::RL, t.l, t.rr, t.c) == t.l;
    ok = ok && value(Role::R, t.l, t.rr, t.c) == t.rr;
    ok = ok && value(Role::RR, t.l, t.rr, t.c) == t.rr;
    ok = ok && value(Role::C, t.l, t.rr, t.c) == t.c;
    // The sub is fed from the plain left and right, not from c. For the first triple that is
    // 0.7071 * 0.1, about 0.0707. The expected value is computed in float with the same
    // expression, because the comparison allows no rounding difference.
    ok = ok && value(Role::SUB, t.l, t.rr, t.c) == 0.7071f * (t.l + t.rr);
  }
  r.check(number, title, ok,
          std::string("L/R/RL/RR identity, C=srcC, SUB=0.7071(plainL+plainR): ") +
              (ok ? "ok" : "broken"));
}

// Sends a single 1 through a constant whole-sample delay of 37. The output must be exactly 1 at
// index 37 and exactly 0 at the other 99, so interpolation that smears the impulse, or a glide
// from another starting delay, fails.
void delayLineImpulse(Report& r, int number, const std::string& title) {
  DelayLine line(1000);
  bool ok = true;
  // Stays at -1 when nothing comes out within the 100 samples, and the report line then shows -1.
  int firstNonZero = -1;
  for (int i = 0; i < 100; ++i) {
    const float y = line.process(i == 0 ? 1.f : 0.f, 37.f);
    if (y != 0.f && firstNonZero < 0) firstNonZero = i;
    ok = ok && (i == 37 ? y == 1.f : y == 0.f);
  }
  r.check(number, title, ok,
          "impulse at sample " + std::to_string(firstNonZero) + ", expected 37");
}

// Renders a constant 0.8 on the left through an L lane trimmed by -6 dB and compares one settled
// sample with the exact product. The right input differs (0.1), so a lane that picked up the right
// channel would miss the 1 percent tolerance.
void trimMinus6(Report& r, int number, const std::string& title) {
  auto dev = device("trimDev", channels({RoleSet{Role::L}}));
  dev.channels[0].trimDB = -6.0;
  OfflineRender run(args(state({dev}), {{"trimDev", 0}}), {{2, 512}}, {{4, 512}});
  run.render(4, [&](int, TestABL&) { run.fillStereo([](int64_t) { return 0.8; },
                                                     [](int64_t) { return 0.1; }); },
             nullptr);
  // The output is interleaved with four channels per frame, so index 2046 = 511 * 4 + 2 is the
  // last frame of the last block, channel 2, which is the device's first channel after the two tap
  // channels. Reading the very last frame gives the path latency and any glide the longest time to
  // pass.
  const float out = run.output.buffer(0).data[2046];
  // 0.8 * 10^(-6/20) = 0.8 * 0.50119 = 0.40095.
  const double expected = 0.4009497869018178;
  const double err = std::fabs(double(out) - expected) / expected;
  r.check(number, title, err < 0.01,
          Text::format("out %.5f vs expected %.5f, err %.3f%%", double(out), expected, err * 100));
}

// An inaudible device must put out exact silence while a strong signal is fed in. Left and right
// are opposite in sign, so the input is pure side signal and both lanes would carry it at full
// separation if the gate were open.
void audibleGate(Report& r, int number, const std::string& title) {
  auto dev = device("gated", channels({RoleSet{Role::L}, RoleSet{Role::R}}));
  dev.dsp = DSPParams{1.0, 0.7, 0.5, 0.0, 120.0, 8.0, 1.0};
  dev.audible = false;
  auto st = state({dev});
  st.separation = 1.0;
  OfflineRender run(args(st, {{"gated", 0}}), {{2, 1024}}, {{4, 1024}});
  float peak = 0;
  run.render(
      3,
      [&](int, TestABL&) {
        AudioBuffer& in = run.input.buffer(0);
        for (uint32_t f = 0; f < in.frames(); ++f) {
          const float l = float(std::sin(kTwoPi * 220.0 * double(run.sample + f) / 48000.0));
          in.data[2 * f] = l;
          in.data[2 * f + 1] = -l;
        }
      },
      [&](int, const TestABL& out) {
        const AudioBuffer& b = out.buffer(0);
        // Walks the whole interleaved buffer of every block, so the two tap channels must be
        // silent as well as the gated device's lanes.
        for (uint32_t i = 0; i < b.sampleCount(); ++i) peak = std::max(peak, std::fabs(b.data[i]));
      });
  r.check(number, title, peak == 0.f, Text::format("output peak %.1e", double(peak)));
}

// Checks that a lane lands at global channel 2 + device offset + channel within the device,
// however the output is split into buffers. devA at offset 0 owns channels 2 and 3, devB at offset
// 2 owns 4 and 5. One plan renders both layouts, so the mapping must be resolved per call from the
// buffer list and not be baked into the plan.
void channelMap(Report& r, int number, const std::string& title) {
  auto devA = device("devA", channels({RoleSet{Role::L}, RoleSet{Role::R}}));
  auto devB = device("devB", channels({RoleSet{Role::RL}, RoleSet{Role::RR}}));
  auto a = args(state({devA, devB}), {{"devA", 0}, {"devB", 2}});
  a.totalOutputChannels = 6;
  CarriedStates carried;
  auto plan = buildRenderPlan(a, carried);
  RenderFrontEnd front(48000);

  auto near = [](float v, float want) { return std::fabs(v - want) < 1e-5f; };

  // Layout A: interleaved stereo in, three stereo buffers out.
  TestABL inA({{2, 256}});
  TestABL outA({{2, 256}, {2, 256}, {2, 256}});
  for (int f = 0; f < 256; ++f) {
    inA.buffer(0).data[2 * f] = 0.5f;
    inA.buffer(0).data[2 * f + 1] = -0.25f;
  }
  bool tapA = true;
  for (int i = 0; i < 8; ++i) {
    renderPlanBuffers(*plan, inA.view(), outA.view(), front, 0, true, false);
    // 512 floats are the 256 stereo frames of the tap's own buffer. They are tested after every
    // block, so the tap channels must stay at exact zero during the run-in too.
    for (int k = 0; k < 512; ++k) tapA = tapA && outA.buffer(0).data[k] == 0.f;
  }
  // Frame 255 of the eighth block, the latest sample rendered. Buffer 1 holds global channels 2
  // and 3, buffer 2 holds 4 and 5; L and RL must show the left input, R and RR the right.
  const float a2 = outA.buffer(1).data[255 * 2], a3 = outA.buffer(1).data[255 * 2 + 1];
  const float a4 = outA.buffer(2).data[255 * 2], a5 = outA.buffer(2).data[255 * 2 + 1];
  const bool passA = tapA && near(a2, 0.5f) && near(a3, -0.25f) && near(a4, 0.5f) &&
                     near(a5, -0.25f);

  // Layout B: two mono buffers in, one six-channel buffer out.
  TestABL inB({{1, 256}, {1, 256}});
  // The input is now planar, one buffer per channel, while the front end and carried states run on
  // from layout A. The input values are the same, so the lanes must settle to the same numbers.
  TestABL outB({{6, 256}});
  for (int f = 0; f < 256; ++f) {
    inB.buffer(0).data[f] = 0.5f;
    inB.buffer(1).data[f] = -0.25f;
  }
  bool tapB = true;
  for (int i = 0; i < 8; ++i) {
    renderPlanBuffers(*plan, inB.view(), outB.view(), front, 0, true, false);
    for (int f = 0; f < 256; ++f) {
      tapB = tapB && outB.buffer(0).data[f * 6] == 0.f && outB.buffer(0).data[f * 6 + 1] == 0.f;
    }
  }
  // Start of the last frame in the single buffer; from here the index equals the global channel
  // number.
  const float* last = outB.buffer(0).data + 255 * 6;
  const bool passB = tapB && near(last[2], 0.5f) && near(last[3], -0.25f) &&
                     near(last[4], 0.5f) && near(last[5], -0.25f);

  r.check(number, title, passA && passB,
          Text::format("A(3\u00d72ch): tap %s, ch2\u20265 = %.3f/%.3f/%.3f/%.3f; B(1\u00d76ch): tap "
                       "%s, ch2\u20265 = %.3f/%.3f/%.3f/%.3f",
                       tapA ? "silent" : "LEAK", double(a2), double(a3), double(a4), double(a5),
                       tapB ? "silent" : "LEAK", double(last[2]), double(last[3]),
                       double(last[4]), double(last[5])));
}

// Compares the rendered gain with the filter's own response plus the profile's trim, then sends
// the same section through the JSON loader. The section is a 6 dB boost centred on 1 kHz with
// unity gain at DC, so the derived trim must be close to -6 dB and the boosted peak must come out
// near 0 dB.
void roomEQ(Report& r, int number, const std::string& title) {
  const BiquadCoeffs section{1.0439531f, -1.8953208f, 0.8677223f, -1.8953208f, 0.9116754f};
  const RoomEQProfile profile = RoomEQProfile::make({section}, 48000);
  const float t = profile.trim;
  const double trimDB = 20.0 * std::log10(double(t));

  auto renderGainDB = [&](double freq, bool roomOn) {
    auto st = state({device("eqDev", channels({RoleSet{Role::L}}))});
    st.separation = 1.0;
    st.roomEQ = roomOn;
    auto a = args(st, {{"eqDev", 0}});
    a.roomEQ = {{"eqDev", profile}};
    OfflineRender run(a, {{2, 512}}, {{4, 512}});
    // The phase is kept outside the block callback so that the sine runs on without a step at
    // block borders.
    double phi = 0;
    const double step = kTwoPi * freq / 48000.0;
    std::vector<float> collected;
    run.render(
        30,
        [&](int, TestABL& in) {
          for (int f = 0; f < 512; ++f) {
            in.buffer(0).data[2 * f] = float(0.4 * std::sin(phi));
            in.buffer(0).data[2 * f + 1] = 0.f;
            phi += step;
          }
        },
        [&](int b, const TestABL&) {
          // Twenty blocks of run-in are dropped. The ten kept give 5120 samples, enough for a tail
          // of 4800, which holds 100 whole periods at 1 kHz and 30 at 300 Hz.
          if (b < 20) return;
          auto ch = run.channel(2);
          collected.insert(collected.end(), ch.begin(), ch.end());
        });
    // The reference is the RMS of the input sine, 0.4 / sqrt(2), so 0 dB means unity gain.
    return 20.0 * std::log10(rmsTail(collected, 4800) / 0.282842712474619);
  };

  const double g1k = renderGainDB(1000, true);
  const double g300 = renderGainDB(300, true);
  const double bypass = renderGainDB(300, false);
  // The angles are 2 * pi * f / 48000 for 1 kHz and 300 Hz. At 300 Hz the section still lifts by
  // about 0.6 dB, so the expected gain is roughly -5.4 dB.
  const double e1k = trimDB + 20.0 * std::log10(biquadMagnitude(section, 0.1308996938995747));
  const double e300 = trimDB + 20.0 * std::log10(biquadMagnitude(section, 0.039269908169872414));

  // Loader round trip through one temporary file.
  bool loaderOK = false;
  std::error_code ec;
  const auto path = std::filesystem::temp_directory_path(ec) / "selftest_speaker_eq.json";
  // An exception from writing, parsing or loading turns into a failed check instead of ending the
  // self-test.
  try {
    // Six numbers per section, with the leading denominator coefficient 1 in fourth place.
    nlohmann::json row = nlohmann::json::array(
        {section.b0, section.b1, section.b2, 1.0f, section.a1, section.a2});
    nlohmann::json doc = {{"mac", nlohmann::json::array({row})}};
    const std::string text = doc.dump();
    {
      // The inner scope closes the stream, and so flushes the text, before the loader opens the
      // file.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    const auto loaded = RoomEQLoader::load(path.string(), 48000);
    auto mac = loaded.find("mac");
    loaderOK = mac != loaded.end() && mac->second.sections.size() == 1 &&
               std::fabs(mac->second.trim - t) < 0.01f && loaded.count("jbl") == 0;
  } catch (...) {
    loaderOK = false;
  }
  std::filesystem::remove(path, ec);

  // The 0.2 dB ceiling on g1k stands beside the comparison with e1k: the trim has to keep the
  // boosted peak from rising above unity.
  const bool ok = std::fabs(trimDB + 6) < 0.3 && g1k <= 0.2 && std::fabs(g1k - e1k) < 0.5 &&
                  std::fabs(g300 - e300) < 0.5 && std::fabs(bypass) < 0.3 && loaderOK;
  r.check(number, title, ok,
          Text::format("trim %.2f dB; 1 kHz %+.2f (want %+.2f), 300 Hz %+.2f (want %+.2f), "
                       "bypass %+.2f dB; loader %s",
                       trimDB, g1k, e1k, g300, e300, bypass, loaderOK ? "ok" : "broken"));
}

// Half volume must be made up by about 12 dB, a factor of 4 or 1 / s^2 at s = 0.5 (20 * log10(4) =
// 12.04). The verdict rests on this value; the full-volume and muted factors are readings for the
// report line.
void volumeMakeup(Report& r, int number, const std::string& title) {
  const float g1 = TapVolumeMakeup::makeup(1.0f, false);
  const double m = 20.0 * std::log10(double(TapVolumeMakeup::makeup(0.5f, false)));
  const float gm = TapVolumeMakeup::makeup(0.5f, true);
  r.check(number, title, std::fabs(m - 12) < 0.1,
          Text::format("s=1 \u2192 %.3f, s=0.5 \u2192 %+.2f dB, muted \u2192 %.3f", double(g1), m,
                       double(gm)));
}

void compOffUnity(Report& r, int number, const std::string& title) {
  auto st = state({device("unityDev", channels({RoleSet{Role::L}}))});
  st.separation = 1.0;
  OfflineRender run(args(st, {{"unityDev", 0}}), {{2, 512}}, {{4, 512}});
  double phi = 0;
  std::vector<float> collected;
  run.render(
      20,
      [&](int, TestABL& in) {
        for (int f = 0; f < 512; ++f) {
          in.buffer(0).data[2 * f] = float(0.5 * std::sin(phi));
          in.buffer(0).data[2 * f + 1] = 0.f;
          // 2 * pi * 440 / 48000, a 440 Hz tone. The 4800 samples measured below hold 44 whole
          // periods, so the RMS does not depend on the phase.
          phi += 0.05759586531581288;
        }
      },
      [&](int b, const TestABL&) {
        if (b < 10) return;
        auto ch = run.channel(2);
        collected.insert(collected.end(), ch.begin(), ch.end());
      });
  // The divisor is 0.5 / sqrt(2), the input's RMS. The tolerance of 0.035 is about 0.3 dB.
  const double ratio = rmsTail(collected, 4800) / 0.35355339059327373;
  r.check(number, title, std::fabs(ratio - 1) < 0.035, Text::format("out/in ratio %.4f", ratio));
}

void separationPlumbing(Report& r, int number, const std::string& title) {
  auto st = state({device("p", channels({RoleSet{Role::L}}))});
  // 0.42 is neither end of the range, so a value replaced by 0 or 1 is noticed. The two switches
  // are set opposite to each other, so swapped fields are noticed too.
  st.separation = 0.42;
  st.roomEQ = false;
  st.comp = true;
  CarriedStates carried;
  auto plan = buildRenderPlan(args(st, {{"p", 0}}), carried);
  const bool ok = std::fabs(plan->separation - 0.42f) < 1e-6f && plan->comp && !plan->roomOn;
  r.check(number, title, ok,
          Text::format("separation %.3f, comp %s, roomEQ %s", double(plan->separation),
                       onOff(plan->comp), onOff(plan->roomOn)));
}

}  // namespace RealEngineChecks
