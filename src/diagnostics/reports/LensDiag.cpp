/*
 * Renders tones and scaled corpus programmes through hand-built device lists and mostly reduces
 * each render to one figure, the energy in dB of the sum of its lanes; the probes then print
 * differences between such figures. The full render turns a device list into plan arguments and
 * passes the block renderer a hook that can set the centre solo and swap the plan while blocks are
 * running. Most probes reach it through a short wrapper without a swap, while the mute and
 * failover probes call it directly and hand the lanes to the survivor analysis. Report lines
 * collect in one writer, whose text is the result.
 */
#include "diagnostics/reports/LensDiag.hpp"

#include <algorithm>
#include <cmath>

#include "evaluation/metrics/Harness.hpp"
#include "platform/ReportText.hpp"
#include "render/SignalLevel.hpp"

namespace LensDiag {

namespace {

constexpr int kFs = 48000;
// A quarter of a second at 48 kHz. survivorProbe subtracts the same value to turn input frames
// into lane positions, so the lanes it gets must have been rendered with this skip.
constexpr int kSkip = 12000;
// Two seconds, which leaves a second of tone on either side of the switch at frame 48,000 in probe
// (d).
constexpr int kToneLength = 96000;

// Devices and their channels keep the order of the list, and the fixture's audible flag is
// overwritten with the one given here.
std::vector<DeviceRenderState> deviceStates(const std::vector<D>& devs) {
  std::vector<DeviceRenderState> out;
  for (const D& d : devs) {
    std::vector<RoleSet> roles;
    for (const auto& chan : d.chans) {
      RoleSet set;
      for (Role role : chan) set.insert(role);
      roles.push_back(set);
    }
    DeviceRenderState s = RealEngineFixtures::device(d.uid, RealEngineFixtures::channels(roles));
    s.audible = d.audible;
    out.push_back(std::move(s));
  }
  return out;
}

EngineState lensState(const std::vector<D>& devs, double sep) {
  EngineState st = HarnessSelfTest::harnessState(deviceStates(devs), sep);
  // The probes compare output levels, which an automatic level control would shift.
  st.levelerOn = false;
  return st;
}

// The energy of the array sum of a render.
double E(const HarnessSelfTest::RenderLanes& lanes) { return energyDB(TopologyDiag::sum(lanes)); }

// A plain render: skip 12,000, nothing failed, no switch, no centre solo.
HarnessSelfTest::RenderLanes plain(const std::vector<float>& l, const std::vector<float>& r, const std::vector<D>& devs,
                                   double sep, bool soloC = false) {
  return render(l, r, devs, sep, {}, std::nullopt, std::nullopt, {}, soloC, kSkip);
}

std::vector<float> scaled(const std::vector<float>& x, float k) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * k;
  return out;
}

// Both ends are clamped to the signal, and to is never below from, so a window partly outside is
// shortened and one wholly outside is empty. From -100 to 50 gives the first 50 samples.
std::vector<float> slice(const std::vector<float>& x, long from, long to) {
  from = std::clamp(from, 0L, long(x.size()));
  to = std::clamp(to, from, long(x.size()));
  return std::vector<float>(x.begin() + from, x.begin() + to);
}

}  // namespace

// swapAt counts frames before trimming, while the returned lanes start after skip: with a skip of
// 12,000, a switch at 48,000 falls around lane sample 36,000.
HarnessSelfTest::RenderLanes render(const std::vector<float>& l, const std::vector<float>& r,
                                    const std::vector<D>& devs, double sep, const std::set<std::string>& failed,
                                    std::optional<int> swapAt, const std::optional<std::vector<D>>& swapDevs,
                                    const std::set<std::string>& swapFailed, bool soloC, int skip) {
  RenderPlanArgs args = HarnessSelfTest::harnessPlanArgs(lensState(devs, sep));
  args.failedOver = failed;
  // These live outside the hook because it is called repeatedly, and each action must happen only
  // once.
  bool started = false, swapped = false;
  HarnessSelfTest::RenderLanes lanes = HarnessSelfTest::renderBlocks(
      l, r, args, [&](int t, RealEngineFixtures::OfflineRender& off) {
        // The front end is reachable only through the hook's argument, so the solo switch is set
        // on the first call.
        if (!started) {
          off.front->soloCentre.store(soloC);
          started = true;
        }
        // Plans change only where the hook is called, so a swapAt inside a block takes effect at
        // the next call.
        if (swapAt && !swapped && t >= *swapAt) {
          RenderPlanArgs second = args;  // the first plan's offsets and total
          second.state = lensState(swapDevs ? *swapDevs : devs, sep);
          second.failedOver = swapFailed;
          // Passing the carried states lets processing go on from where it was; starting afresh
          // could add a transient of its own to the one being probed.
          off.plan = buildRenderPlan(second, off.carried);
          swapped = true;
        }
      });
  HarnessSelfTest::trimLanes(lanes, skip);
  return lanes;
}

std::vector<float> tone(int n, float f, float amp) {
  // A negative n would otherwise convert to a huge size_t; here it gives an empty tone.
  std::vector<float> out(size_t(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out[size_t(i)] = amp * std::sin(f * 6.283185f * float(i) / 48000.0f);
  return out;
}

double energyDB(const std::vector<float>& x) { return x.empty() ? -999.0 : SignalLevel::levelDB(x); }

// Positions in the lanes are input frames minus the skip, so the switch sits at e, which is 36,000
// for b = 48,000. The first lane is searched for its largest sample-to-sample jump near e, and
// that jump is set against a baseline from steady play earlier in the same lane. Without lanes the
// probe runs on an empty signal and the figures fall back to their start values.
void survivorProbe(TopologyDiag::LineWriter& p, const std::string& name, const HarnessSelfTest::RenderLanes& lanes,
                   int b) {
  const std::vector<float> s = lanes.empty() ? std::vector<float>{} : lanes.front();
  const long len = long(s.size());
  const long e = long(b) - kSkip;

  float step = 0;
  long iStep = 0;
  // Covers 2,000 samples before the switch and almost 4,000 after it: lane samples 34,000 to
  // 39,999 for b = 48,000. The lower bound of 1 keeps the read of sample i - 1 inside the lane.
  for (long i = std::max(long(b) - 14000, 1L); i < std::min(long(b) - 8000, len); ++i) {
    const float d = std::fabs(s[size_t(i)] - s[size_t(i - 1)]);
    if (d > step) {
      step = d;
      iStep = i;
    }
  }
  float baseStep = 0, basePeak = 0;
  // This window is fixed and does not move with b. It ends at lane sample 19,999, or input frame
  // 31,999, so b must lie well beyond that for the baseline to show play before the switch.
  for (long j = 2000; j < std::min(20000L, len); ++j) {
    baseStep = std::max(baseStep, std::fabs(s[size_t(j)] - s[size_t(j - 1)]));
    basePeak = std::max(basePeak, std::fabs(s[size_t(j)]));
  }
  // The two level windows leave out the stretch searched for the step, so the transition does not
  // colour them: for b = 48,000 they are lane samples 16,000 to 34,000 and 40,000 to 56,000, each
  // end exclusive.
  const double before = energyDB(slice(s, long(b) - 32000, long(b) - 14000));
  const double after = energyDB(slice(s, long(b) - 8000, long(b) + 8000));
  // The floor keeps a silent baseline from causing a division by zero, here and in the next ratio.
  const float ratio = step / std::max(baseStep, 1e-9f);
  const float stepPeak = step / std::max(basePeak, 1e-9f);
  p(ReportText::format("(d) %@ survivor: level %.2f\u2192%.2f dB (%+.2f); max |\u0394sample| %.5f vs %.5f baseline "
                       "(%.1f\u00D7), step/peak %.3f at %+d samples",
                       name, before, after, after - before, step, baseStep, ratio, stepPeak, int(iStep - e)));

  const std::vector<float> total = TopologyDiag::sum(lanes);
  std::string windows;
  // Seventeen adjoining windows of 220 samples, from 880 before the switch to 2,860 after it.
  // Windows that reach outside the sum are left out, so a short render prints fewer entries.
  for (int j = -4; j <= 12; ++j) {
    const long start = e + 220L * j;
    if (start < 0 || start + 220 >= long(total.size())) continue;
    float peak = 0;
    for (long i = start; i < start + 220; ++i) peak = std::max(peak, std::fabs(total[size_t(i)]));
    if (!windows.empty()) windows += " ";
    windows += ReportText::format("%+d:%.4f", j, peak);
  }
  p("      array-sum peak per 4.6 ms window: " + windows);
}

std::string run() {
  TopologyDiag::LineWriter p;
  p.keep("LENS_DIAG");
  using R = Role;
  const std::vector<float> tone440 = tone(kToneLength, 440, 0.25f), silence(kToneLength, 0.0f);
  const std::vector<float> tone220 = tone(kToneLength, 220, 0.2f);
  const std::vector<float> tone50 = tone(kToneLength, 50, 0.25f), tone1k = tone(kToneLength, 1000, 0.25f);
  const std::vector<float> tone500 = tone(kToneLength, 500, 0.2f);
  const std::vector<Harness::Item> corpus = Harness::corpus(kFs);
  // Both channels get the same factor, about -9.1 dB, so their balance holds. An unknown name
  // gives an item with empty channels.
  auto item = [&](const std::string& name) {
    for (const Harness::Item& it : corpus)
      if (it.name == name) return Harness::Item{it.name, scaled(it.l, 0.35f), scaled(it.r, 0.35f)};
    return Harness::Item{};
  };

  // (0) The same roles spread over k devices or held by one device with k lanes.
  p("(0) device-count sweep \u2014 array-sum energy, coherent 440 Hz");
  for (int k = 1; k <= 8; ++k) {
    std::vector<D> spread;
    D solo{"solo", {}, true};
    for (int j = 0; j < k; ++j) {
      // Roles alternate, so k = 3 gives L, R, L, and an odd k has one more left lane than right.
      // Both layouts get the same role sequence, so a gap between their figures comes from how
      // lanes are grouped into devices.
      const R role = j % 2 == 0 ? R::L : R::R;
      spread.push_back(D{"d" + std::to_string(j), {{role}}, true});
      solo.chans.push_back({role});
    }
    p(ReportText::format("    k=%d: %d devices \u2192 %.2f dB | 1 device \u00D7 %d lanes \u2192 %.2f dB", k, k,
                         E(plain(tone440, tone440, spread, 0)), k, E(plain(tone440, tone440, {solo}, 0))));
  }

  // (a) Asymmetric roles against three clean lanes.
  for (const Harness::Item& it : corpus) {
    if (it.name != "dialogueFilm" && it.name != "hardPanned") continue;
    const Harness::Item x = item(it.name);
    // Three left lanes, one right and two centre, set against one lane of each role.
    const std::vector<D> asym = {D{"a", {{R::L}, {R::L}, {R::L}, {R::R}, {R::C}, {R::C}}, true}};
    const std::vector<D> three = {D{"b", {{R::L}, {R::R}, {R::C}}, true}};
    const auto a0 = plain(x.l, x.r, asym, 0), a1 = plain(x.l, x.r, asym, 1);
    const auto t0 = plain(x.l, x.r, three, 0), t1 = plain(x.l, x.r, three, 1);
    const double lu0 = Harness::integratedLUFS({TopologyDiag::sum(a0)}, std::nullopt, kFs);
    const double lu1 = Harness::integratedLUFS({TopologyDiag::sum(a1)}, std::nullopt, kFs);
    // The first figure is the loudness change of the uneven set between the two separations; the
    // other two are its energy excess over the three-lane set at the same separation.
    p(ReportText::format("(a) %@: asym sep0\u21921 %+.2f LU | asym-vs-3lane sep0 %+.2f dB sep1 %+.2f dB", x.name,
                         lu1 - lu0, E(a0) - E(t0), E(a1) - E(t1)));
  }

  // (b) A mono lane beside a stereo pair.
  for (double sep : {0.0, 1.0}) {
    const std::vector<D> mono = {D{"m", {{R::L, R::R}}, true}};
    const std::vector<D> pair = {D{"s", {{R::L}, {R::R}}, true}};
    const std::vector<D> both = {D{"s", {{R::L}, {R::R}}, true}, D{"m", {{R::L, R::R}}, true}};
    // Each input side is driven alone, so the single lane carrying both roles can be compared with
    // the pair separately for left and right content.
    const double a = E(plain(tone440, silence, mono, sep)), b = E(plain(silence, tone440, mono, sep));
    const double c = E(plain(tone440, silence, pair, sep)), d = E(plain(silence, tone440, pair, sep));
    const double f = E(plain(tone440, silence, both, sep)), g = E(plain(silence, tone440, both, sep));
    p(ReportText::format("(b) sep%.0f  mono[L+R] alone: L-in %.2f (pair %.2f, \u0394%+.2f) R-in %.2f (pair %.2f, "
                         "\u0394%+.2f)",
                         sep, a, c, a - c, b, d, b - d));
    // Here the pair is the reference too, so the deltas show what adding the mono lane changes.
    p(ReportText::format("        + real L,R lanes:  L-in %.2f (\u0394%+.2f)  R-in %.2f (\u0394%+.2f)", f, f - c, g,
                         g - d));
  }

  // (c) The centre folded into a front lane.
  const Harness::Item film = item("dialogueFilm");
  for (double sep : {0.0, 1.0}) {
    const auto folded = plain(film.l, film.r, {D{"x", {{R::C, R::L}, {R::R}}, true}}, sep);
    // The array with a lane of its own for the centre is the reference for both folded layouts:
    // one puts the centre into the left lane only, the other into both.
    const auto flat = plain(film.l, film.r, {D{"y", {{R::L}, {R::R}, {R::C}}, true}}, sep);
    const auto bar = plain(film.l, film.r, {D{"x", {{R::C, R::L}, {R::C, R::R}}, true}}, sep);
    p(ReportText::format("(c) sep%.0f [C+L],[R] \u0394 %+.2f dB, colour %.2f | bar[C+L][C+R] \u0394 %+.2f dB", sep,
                         E(folded) - E(flat), Harness::colourationDB(TopologyDiag::sum(flat), TopologyDiag::sum(folded)),
                         E(bar) - E(flat)));
  }

  // (d) What the surviving lane does when its neighbour is muted or failed over in mid-play.
  {
    // Both devices hold the same role, so l1 still plays that role once l2 drops out. It is listed
    // first because survivorProbe reads the front lane.
    const std::vector<D> pairL = {D{"l1", {{R::L}}, true}, D{"l2", {{R::L}}, true}};
    const std::vector<D> muted = {D{"l1", {{R::L}}, true}, D{"l2", {{R::L}}, false}};
    survivorProbe(p, "MUTE", render(tone220, tone220, pairL, 0, {}, 48000, muted, {}, false, kSkip), 48000);
    // No second device list is given, so the devices stay as they were and only l2's failover
    // differs from the first plan. The switch frame is passed twice, to the render and to the
    // probe, and the two must agree.
    survivorProbe(p, "FAILOVER", render(tone220, tone220, pairL, 0, {}, 48000, std::nullopt, {"l2"}, false, kSkip), 48000);
  }

  // (e) Bass-only and centre-only lanes.
  const Harness::Item orch = item("orchestralWide");
  for (double sep : {0.0, 1.0}) {
    const double sub1 = E(plain(orch.l, orch.r, {D{"s", {{R::SUB}}, true}}, sep));
    // Two identical lanes at unchanged gain would add 6.02 dB to the sum, so the delta shows how
    // far the gain is shared out between them.
    const double sub2 = E(plain(orch.l, orch.r, {D{"s", {{R::SUB}, {R::SUB}}, true}}, sep));
    const double c1 = E(plain(orch.l, orch.r, {D{"c", {{R::C}}, true}}, sep));
    const double c2 = E(plain(orch.l, orch.r, {D{"c", {{R::C}, {R::C}}, true}}, sep));
    const double pr = E(plain(orch.l, orch.r, {D{"p", {{R::L}, {R::R}}, true}}, sep));
    p(ReportText::format("(e) sep%.0f SUB-only 1/2 lanes %.2f/%.2f (\u0394%+.2f) | C-only 1/2 lanes %.2f/%.2f "
                         "(\u0394%+.2f) | C-only vs L,R pair %+.2f dB",
                         sep, sub1, sub2, sub2 - sub1, c1, c2, c2 - c1, c1 - pr));
  }

  // A hard-panned input into a centre-only array.
  for (double sep : {0.0, 1.0}) {
    // The centre lane is measured with a signal in the left channel only, against a stereo pair
    // fed the same input.
    const double e1 = E(plain(tone440, silence, {D{"c", {{R::C}}, true}}, sep));
    const double e2 = E(plain(tone440, silence, {D{"p", {{R::L}, {R::R}}, true}}, sep));
    p(ReportText::format("    sep%.0f hard-panned-L into a C-ONLY array: %.2f dB vs stereo pair %.2f dB (\u0394%+.2f)",
                         sep, e1, e2, e1 - e2));
  }

  // (f) Low against high frequency.
  struct Lens {
    const char* label;  // 24 characters
    std::vector<D> devs;
  };
  const Lens lenses[] = {
      {"[L],[R] no sub          ", {D{"x", {{R::L}, {R::R}}, true}}},
      {"[L,SUB],[R,SUB]         ", {D{"x", {{R::L, R::SUB}, {R::R, R::SUB}}, true}}},
      {"[L],[R] + dedicated SUB ", {D{"x", {{R::L}, {R::R}}, true}, D{"w", {{R::SUB}}, true}}},
      {"[L],[R] + 2 SUB lanes   ", {D{"x", {{R::L}, {R::R}}, true}, D{"w", {{R::SUB}, {R::SUB}}, true}}},
      {"[C,SUB] alone           ", {D{"x", {{R::C, R::SUB}}, true}}},
  };
  for (const Lens& lens : lenses) {
    // Both tones have amplitude 0.25, so the printed difference reflects how the role set treats
    // bass against midrange and not a difference in the input.
    const double lf = E(plain(tone50, tone50, lens.devs, 0)), hf = E(plain(tone1k, tone1k, lens.devs, 0));
    p(ReportText::format("(f) %@: 50 Hz %.2f dB, 1 kHz %.2f dB, LF-HF %+.2f dB", lens.label, lf, hf, lf - hf));
  }

  // (g) Centred mono through rears, fronts and a centre.
  for (double sep : {0.0, 1.0}) {
    // The same tone in both channels stands for centred content. Only the rear and front pairs
    // enter the printed difference; the layout with a centre lane is shown as a level.
    const double rears = E(plain(tone500, tone500, {D{"r", {{R::RL}, {R::RR}}, true}}, sep));
    const double fronts = E(plain(tone500, tone500, {D{"f", {{R::L}, {R::R}}, true}}, sep));
    const double withC = E(plain(tone500, tone500, {D{"c", {{R::L}, {R::R}, {R::C}}, true}}, sep));
    p(ReportText::format("(g) sep%.0f centred mono: [RL],[RR] %.2f dB | [L],[R] %.2f dB | [L],[R],[C] %.2f dB "
                         "(rear-vs-front %+.2f)",
                         sep, rears, fronts, withC, rears - fronts));
  }

  // (h) The centre-solo switch.
  for (double sep : {0.0, 0.5, 1.0}) {
    const std::vector<D> three = {D{"x", {{R::L}, {R::R}, {R::C}}, true}};
    const std::vector<D> subs = {D{"x", {{R::L, R::SUB}, {R::R, R::SUB}, {R::C}}, true}};
    // The first two figures share one device list and differ only in the solo switch; the third
    // keeps the switch on and adds the SUB role to the front lanes.
    p(ReportText::format("(h) sep%.1f soloCentre L,R,C %.2f dB (normal %.2f) | with SUB roles %.2f dB", sep,
                         E(plain(film.l, film.r, three, sep, true)), E(plain(film.l, film.r, three, sep, false)),
                         E(plain(film.l, film.r, subs, sep, true))));
  }
  return p.text();
}

}  // namespace LensDiag
