// Checks of the discrete multichannel path and the height lanes: 28 to 38 and 51 to 54.
#include <cmath>
#include <set>

#include "diagnostics/rendercore/RealEngineChecks.hpp"
#include "platform/MathConstants.hpp"
#include "diagnostics/rendercore/RealEngineSelfTest.hpp"
#include "model/TapBadge.hpp"
#include "model/TapLayout.hpp"
#include "platform/Text.hpp"
#include "render/RenderKernel.hpp"

namespace RealEngineChecks {

using namespace RealEngineFixtures;

namespace {

// Indexed by tap channel, so a frequency found on a lane names the channel it came from. With 6
// channels, 700 is index 4 and shows up as Ls in the checks. Each value is a multiple of 10 Hz and
// so completes whole cycles in the 4800 frames that amp measures: 60 Hz gives 6 cycles in 0.1 s.
constexpr double kTones[16] = {300,  400,  500,  60,   700,  900,  1100, 1300,
                               1500, 1700, 1900, 2100, 2300, 2500, 2700, 2900};

// The discrete fixture: one single-channel device per role at offsets 0, 1, ...; a tap of n
// channels; separation 1; the tone table on every tap channel (silent ones written as 0 while
// their phases run on).
struct DiscreteRun {
  // Also the index of the first device lane in the output, because the tap channels come first.
  int n;
  std::vector<std::string> uids;
  std::unique_ptr<OfflineRender> run;
  // One entry per device, in the order of uids. Repeated render calls append here and never clear
  // it.
  std::vector<std::vector<float>> lanes;
  // Kept between render calls, so a later call carries the tones on without a jump.
  std::array<double, 16> phase{};

  // Builds the device state, the arguments and the offline run in one go. The order of devs fixes
  // everything after it: device i gets offset i, lane i and output channel n + i. Role strings
  // such as "dl" are just keys for amp and must be unique, since offsets is a map.
  DiscreteRun(int tapChannels, const std::vector<std::pair<std::string, Role>>& devs,
              const TapMap& map = TapMap::legacy714, double separation = 1.0)
      : n(tapChannels) {
    std::vector<DeviceRenderState> devices;
    std::map<std::string, int> offsets;
    for (size_t i = 0; i < devs.size(); ++i) {
      devices.push_back(device(devs[i].first, channels({RoleSet{devs[i].second}})));
      offsets[devs[i].first] = int(i);
      uids.push_back(devs[i].first);
    }
    auto st = state(devices);
    st.separation = separation;
    auto a = args(st, offsets);
    a.tapOutputChannels = n;
    // Each device has one channel, so 6 tap channels and 6 devices make 12 output channels. The
    // output shape below must carry the same total.
    a.totalOutputChannels = n + int(devs.size());
    a.tapMap = map;
    run = std::make_unique<OfflineRender>(
        a, std::vector<OwnedAudioBufferList::Shape>{{uint32_t(n), 512}},
        std::vector<OwnedAudioBufferList::Shape>{{uint32_t(n + int(devs.size())), 512}});
    lanes.resize(devs.size());
  }

  // Renders blocks blocks of the tone table (channels in silent written as 0) and collects
  // the lanes from block `from` on.
  void render(int blocks, int from, const std::set<int>& silent = {}) {
    // The input callback fills one interleaved buffer of 512 frames. The output callback runs for
    // the early blocks too, but they are dropped so that settling does not reach the measurement.
    // With render(40, 25), 15 blocks or 7680 frames are kept, more than the 4800 that amp needs.
    run->render(
        blocks,
        [&](int, TestABL& in) {
          float* d = in.buffer(0).data;
          for (int f = 0; f < 512; ++f) {
            for (int k = 0; k < n; ++k) {
              d[size_t(f) * size_t(n) + size_t(k)] =
                  silent.count(k) ? 0.f : float(0.2 * std::sin(phase[size_t(k)]));
              // Advances for silent channels as well, so a channel that is switched back on later
              // resumes in step with the others.
              phase[size_t(k)] += kTwoPi * kTones[k] / 48000;
            }
          }
        },
        [&](int b, const TestABL&) {
          if (b < from) return;
          for (size_t i = 0; i < lanes.size(); ++i) {
            auto c = run->channel(n + int(i));
            lanes[i].insert(lanes[i].end(), c.begin(), c.end());
          }
        });
  }

  // Renders blocks blocks with centre(block) as every frame of tap channel 2 (C), the other tap
  // channels silent, and returns the first device lane over all blocks.
  template <class Centre>
  std::vector<float> renderCentre(int blocks, Centre&& centre) {
    // Collects from block 0, unlike render, so start-up and transitions stay visible to the
    // caller. The lanes member is not touched, which means amp cannot be used on this result.
    std::vector<float> out;
    run->render(
        blocks,
        [&](int b, TestABL& in) {
          float* x = in.buffer(0).data;
          for (int f = 0; f < 512; ++f) {
            for (int k = 0; k < n; ++k) x[f * n + k] = 0.f;
            // centre is called once per frame, 512 times with the same block number, so a caller's
            // lambda can advance its own phase on each call. Index 2 requires a tap of at least 3
            // channels.
            x[f * n + 2] = centre(b);
          }
        },
        [&](int, const TestABL&) {
          auto v = run->channel(n);
          out.insert(out.end(), v.begin(), v.end());
        });
    return out;
  }

  // Measures the end of the lane, where the render has had the longest time to settle. The uid
  // must be one given to the constructor, because the index is used unchecked, and render must
  // have collected something first.
  double amp(const std::string& uid, double freq) const {
    const size_t i = size_t(std::find(uids.begin(), uids.end(), uid) - uids.begin());
    const auto& x = lanes[i];
    // A lane shorter than 4800 frames is measured whole; the tones may then no longer fit a whole
    // number of cycles.
    const size_t w = std::min<size_t>(4800, x.size());
    return RealEngineSelfTest::goertzelAmp(x.data() + (x.size() - w), w, freq);
  }
  // Gives the live state, so the flags read through it are those left by the latest render.
  const RenderFrontEnd& front() const { return *run->front; }
};

const char* detectorWord(const RenderFrontEnd& fe) { return fe.discreteActive ? "engaged" : "OFF"; }

// Falls back to the legacy map when the labels do not parse, so that a DiscreteRun can still be
// built. The parsed flag keeps that fallback from passing as a success in map916.
TapMap parse916(bool& parsed) {
  const auto labels = labelTable(TapLayout::atmos916);
  auto map = TapMap::from(labels);
  parsed = map.has_value();
  return map ? *map : TapMap::legacy714;
}

// Uses the latched row count rather than the active one, so the height digit holds while a row is
// only briefly silent. badgeLatch checks the difference.
std::string badgeOf(const RenderFrontEnd& fe) {
  return TapBadge::code(fe.rearsActive, fe.widesActive, fe.topRowsLatched);
}

// Both bounds are exclusive, and a NaN fails because its comparisons are false.
bool inBand(double x, double lo, double hi) { return x > lo && x < hi; }

}  // namespace

// Gives each of the six channels a device of its own role and expects its tone there, with
// neighbouring tones at least 8 times weaker on the lanes tested for leakage.
void discreteMapping(Report& r, int number, const std::string& title) {
  DiscreteRun d(6, {{"dl", Role::L}, {"dr", Role::R}, {"dc", Role::C}, {"dsb", Role::SUB},
                    {"dls", Role::RL}, {"drs", Role::RR}});
  d.render(40, 25);
  const double c500 = d.amp("dc", 500), leakC = std::max(d.amp("dc", 300), d.amp("dc", 700));
  const double ls700 = d.amp("dls", 700), leakLs = std::max(d.amp("dls", 500), d.amp("dls", 900));
  const double rs900 = d.amp("drs", 900), sub60 = d.amp("dsb", 60);
  const double l300 = d.amp("dl", 300), leakL = d.amp("dl", 500);
  // The floor of 1e-6 makes a dead lane fail: with own tone and leak both 0, the test 8e-6 < 0 is
  // false. For an own tone of 0.2 the leak has to stay below 0.025. A 6-channel tap must also
  // leave rearsActive off.
  const bool ok = d.front().discreteActive && !d.front().rearsActive &&
                  8 * std::max(leakC, 1e-6) < c500 && 8 * std::max(leakLs, 1e-6) < ls700 &&
                  rs900 > 0.1 && sub60 > 0.05 && 8 * std::max(leakL, 1e-6) < l300;
  r.check(number, title, ok,
          Text::format("C@500 %.3f (leak %.4f), Ls@700 %.3f, Rs@900 %.3f, SUB@60 %.3f, L@300 %.3f "
                       "\u2014 detector %s",
                       c500, leakC, ls700, rs900, sub60, l300, detectorWord(d.front())));
}

// Renders the same stereo signal through a 2-channel and a 6-channel tap whose extra channels are
// zero, and compares the left lane sample by sample. Silent extra channels must not change the
// sound.
void silentWideTap(Report& r, int number, const std::string& title) {
  auto runTap = [&](int n) {
    auto st = state({device("m", channels({RoleSet{Role::L}, RoleSet{Role::R}}))});
    st.separation = 1.0;
    auto a = args(st, {{"m", 0}});
    a.tapOutputChannels = n;
    a.totalOutputChannels = n + 2;
    OfflineRender run(a, {{uint32_t(n), 512}}, {{uint32_t(n + 2), 512}});
    double phi = 0;
    std::vector<float> out;
    run.render(
        20,
        [&](int, TestABL& in) {
          float* d = in.buffer(0).data;
          for (int f = 0; f < 512; ++f) {
            for (int k = 0; k < n; ++k) d[size_t(f * n + k)] = 0.f;
            const float v = float(0.2 * std::sin(phi));
            d[size_t(f * n)] = v;
            // Right is the exact negative of left, so the two cancel when summed and the signal is
            // pure side content.
            d[size_t(f * n + 1)] = -v;
            phi += kTwoPi * 440 / 48000;
          }
        },
        [&](int b, const TestABL&) {
          if (b < 10) return;
          // Output channel n is the device's first channel, the L role, for both tap widths.
          auto c = run.channel(n);
          out.insert(out.end(), c.begin(), c.end());
        });
    return out;
  };
  const auto a = runTap(2), b = runTap(6);
  // Both runs keep 10 blocks, so 5120 samples are compared by position. This relies on both runs
  // starting from the same phase and block.
  float worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  r.check(number, title, worst < 1e-5f, Text::format("worst sample delta %.2e (<1e-5)", double(worst)));
}

// Starts a tone on C after 20 silent blocks and looks for a click, measured as the largest
// difference between neighbouring output samples.
void discreteCrossfade(Report& r, int number, const std::string& title) {
  DiscreteRun d(6, {{"xc", Role::C}});
  double phi = 0;
  const std::vector<float> c = d.renderCentre(40, [&](int b) {
    // phi stays at 0 during the silence, so the tone enters at a zero crossing and the input
    // itself has no jump.
    if (b < 20) return 0.f;
    const float x = float(0.25 * std::sin(phi));
    phi += kTwoPi * 500 / 48000;
    return x;
  });
  // The tone alone moves at most 0.25 * 2 * pi * 500 / 48000, about 0.016, per sample. The limit
  // of 0.05 leaves about three times that, so a larger step comes from the render and not from the
  // tone.
  float worst = 0;
  for (size_t i = 1; i < c.size(); ++i) worst = std::max(worst, std::fabs(c[i] - c[i - 1]));
  bool tail = false;
  // A lane that stayed silent would have no steps at all, so the last 2000 of the 20480 samples
  // must also reach 0.1.
  for (size_t i = c.size() - 2000; i < c.size(); ++i) tail = tail || std::fabs(c[i]) > 0.1f;
  r.check(number, title, worst < 0.05f && tail,
          Text::format("worst step %.4f (<0.05), tail present", double(worst)));
}

// Plays a 6-channel tap into L and R devices only. The left lane must pick up C, LFE and Ls
// besides its own tone, while Rs at 900 Hz belongs on the right and serves as the leak measure on
// the left.
void discreteFoldDown(Report& r, int number, const std::string& title) {
  DiscreteRun d(6, {{"fl", Role::L}, {"fr", Role::R}});
  d.render(40, 25);
  const double l300 = d.amp("fl", 300), ls700 = d.amp("fl", 700), lfe60 = d.amp("fl", 60);
  const double c500 = d.amp("fl", 500), leak = d.amp("fl", 900), rs900 = d.amp("fr", 900);
  const bool ok = d.front().discreteActive && l300 > 0.1 && ls700 > 0.07 && lfe60 > 0.04 &&
                  c500 > 0.03 && rs900 > 0.07 && leak < 0.02;
  r.check(number, title, ok,
          Text::format("L@300 %.3f, Ls@700 %.3f, LFE@60 %.3f, C@500 %.3f, Rs@900 R %.3f / L-leak "
                       "%.4f \u2014 detector %s",
                       l300, ls700, lfe60, c500, rs900, leak, detectorWord(d.front())));
}

// Without rear or height devices, the rears and tops must land on the surround lane of their own
// side. On the left that is 700 plus 1100, 1500 and 1900; the right-hand tones 1300 and 1700 are
// the crosstalk measures.
void rearHeightFold(Report& r, int number, const std::string& title) {
  DiscreteRun d(12, {{"sl", Role::RL}, {"sr", Role::RR}, {"fl", Role::L}, {"fr", Role::R}});
  d.render(40, 25);
  const double ls700 = d.amp("sl", 700), rls = d.amp("sl", 1100), rrs = d.amp("sr", 1300);
  const double cross1 = d.amp("sl", 1300), ltf = d.amp("sl", 1500), ltr = d.amp("sl", 1900);
  const double rtr = d.amp("sr", 2100), cross2 = d.amp("sl", 1700);
  const RenderFrontEnd& fe = d.front();
  const bool ok = fe.discreteActive && fe.rearsActive && fe.heightsActive && ls700 > 0.1 &&
                  rls > 0.1 && rrs > 0.1 && ltf > 0.1 && ltr > 0.1 && rtr > 0.1 && cross1 < 0.02 &&
                  cross2 < 0.02;
  r.check(number, title, ok,
          Text::format("Ls@700 %.3f, Rls@1100\u2192Ls %.3f, Rrs@1300\u2192Rs %.3f (cross %.4f); heights "
                       "Ltf@1500 %.3f Ltr@1900 %.3f Rtr@2100 %.3f (cross %.4f) \u2014 rears %s heights %s",
                       ls700, rls, rrs, cross1, ltf, ltr, rtr, cross2, fe.rearsActive ? "ok" : "MISSED",
                       fe.heightsActive ? "ok" : "MISSED"));
}

// Feeds one block of NaN on C and requires that no output sample is NaN or infinite, and that the
// tone is back at the end. A NaN kept in any filter or gain state would otherwise spread to later
// blocks.
void nanRecovery(Report& r, int number, const std::string& title) {
  DiscreteRun d(6, {{"nc", Role::C}});
  double phi = 0;
  const std::vector<float> c = d.renderCentre(40, [&](int b) {
    // The phase runs on through block 8, so the tone resumes where it would have been.
    const float x = b == 8 ? std::numeric_limits<float>::quiet_NaN() : float(0.25 * std::sin(phi));
    phi += kTwoPi * 500 / 48000;
    return x;
  });
  bool finite = true;
  for (float v : c) finite = finite && std::isfinite(v);
  // The window starts at sample 15680, and the NaN block ended at 4608, which leaves about 11000
  // samples for recovery.
  const double tail = RealEngineSelfTest::goertzelAmp(c.data() + c.size() - 4800, 4800, 500);
  r.check(number, title, tail > 0.1 && finite,
          Text::format("all finite %s, tail C@500 %.3f (>0.1)", finite ? "YES" : "NO", tail));
}

// The counterpart of rearHeightFold: with TL and TR devices present, the tops must go to those
// lanes and leave the surrounds. The rear channel at 1100 Hz still folds into RL, so only the
// height fold may switch off.
void heightLanesCarryTops(Report& r, int number, const std::string& title) {
  DiscreteRun d(12, {{"hl", Role::L}, {"hr", Role::R}, {"hc", Role::C}, {"hs", Role::SUB},
                     {"hrl", Role::RL}, {"hrr", Role::RR}, {"htl", Role::TL}, {"htr", Role::TR}});
  d.render(40, 25);
  const double tl1500 = d.amp("htl", 1500), tl1900 = d.amp("htl", 1900);
  const double tr1700 = d.amp("htr", 1700), tr2100 = d.amp("htr", 2100);
  const double rlOwn = d.amp("hrl", 700), rlRear = d.amp("hrl", 1100);
  const double rlLeak = std::max(d.amp("hrl", 1500), d.amp("hrl", 1900));
  const double tlCross = d.amp("htl", 1700);
  const bool ok = d.front().discreteActive && d.front().heightsActive && tl1500 > 0.1 &&
                  tl1900 > 0.1 && tr1700 > 0.1 && tr2100 > 0.1 && rlOwn > 0.1 && rlRear > 0.1 &&
                  rlLeak < 0.02 && tlCross < 0.02;
  r.check(number, title, ok,
          Text::format("TL@1500 %.3f TL@1900 %.3f TR@1700 %.3f TR@2100 %.3f; RL own %.3f rear %.3f "
                       "height-leak %.4f (want <0.02); TL cross %.4f",
                       tl1500, tl1900, tr1700, tr2100, rlOwn, rlRear, rlLeak, tlCross));
}

// Plays a left-only tone from a stereo tap with and without a TL device. Adding TL must not take
// level from L, and TL must play at about the same level as L alone.
void heightLaneAdditive(Report& r, int number, const std::string& title) {
  auto leftLane = [&](bool withHeight) {
    std::vector<DeviceRenderState> devs = {device("cl", channels({RoleSet{Role::L}})),
                                           device("cr", channels({RoleSet{Role::R}}))};
    std::map<std::string, int> offsets = {{"cl", 0}, {"cr", 1}};
    if (withHeight) {
      devs.push_back(device("ct", channels({RoleSet{Role::TL}})));
      offsets["ct"] = 2;
    }
    auto a = args(state(devs), offsets);
    // Two tap channels plus two or three device channels. TL has offset 2, so its lane is output
    // channel 4.
    a.totalOutputChannels = withHeight ? 5 : 4;
    OfflineRender run(a, {{2, 512}}, {{uint32_t(a.totalOutputChannels), 512}});
    double phi = 0;
    std::vector<float> l, tl;
    run.render(
        30,
        [&](int, TestABL& in) {
          for (int f = 0; f < 512; ++f) {
            in.buffer(0).data[2 * f] = float(0.3 * std::sin(phi));
            in.buffer(0).data[2 * f + 1] = 0.f;
            phi += kTwoPi * 440 / 48000;
          }
        },
        [&](int b, const TestABL&) {
          if (b < 15) return;
          auto x = run.channel(2);
          l.insert(l.end(), x.begin(), x.end());
          if (withHeight) {
            auto y = run.channel(4);
            tl.insert(tl.end(), y.begin(), y.end());
          }
        });
    const double al = RealEngineSelfTest::goertzelAmp(l.data() + l.size() - 4800, 4800, 440);
    const double at = withHeight ? RealEngineSelfTest::goertzelAmp(tl.data() + tl.size() - 4800, 4800, 440) : 0;
    return std::make_pair(al, at);
  };
  const double lone = leftLane(false).first;
  const auto [l, tl] = leftLane(true);
  // The tolerance is relative to the run without TL: a lone level of 0.20 allows 0.18 to 0.22. The
  // absolute floor on tl rejects a match between near-silent lanes.
  const bool ok = tl > 0.01 && std::fabs(l - lone) < 0.1 * lone && std::fabs(tl - lone) < 0.1 * lone;
  r.check(number, title, ok,
          Text::format("lone L %.3f; with TL: L %.3f, TL %.3f (both want \u2248 lone, \u00b110%%)", lone,
                       l, tl));
}

// Only the left side has a height device, so routing must be decided per side: left tops go to TL,
// while right tops fold into RR. A single switch for both sides would lose the right tops or put
// the left ones on RL as well.
void asymmetricHeights(Report& r, int number, const std::string& title) {
  DiscreteRun d(12, {{"al", Role::RL}, {"ar", Role::RR}, {"at", Role::TL}});
  d.render(40, 25);
  const double tl1500 = d.amp("at", 1500), tl1900 = d.amp("at", 1900);
  const double rr1700 = d.amp("ar", 1700), rr2100 = d.amp("ar", 2100);
  const double tlWrong = std::max(d.amp("at", 1700), d.amp("at", 2100));
  const double rlWrong = std::max(d.amp("al", 1500), d.amp("al", 1900));
  const bool ok = tl1500 > 0.1 && tl1900 > 0.1 && rr1700 > 0.1 && rr2100 > 0.1 && tlWrong < 0.02 &&
                  rlWrong < 0.02;
  r.check(number, title, ok,
          Text::format("TL: 1500 %.3f 1900 %.3f; RS fold: 1700 %.3f 2100 %.3f; wrong-side %.4f/%.4f "
                       "(<0.02)",
                       tl1500, tl1900, rr1700, rr2100, tlWrong, rlWrong));
}

// Uses all 16 channels with the 9.1.6 map: 1500 and 1700 are the wides, and the three top rows are
// the pairs 1900/2100, 2300/2500 and 2700/2900.
void map916(Report& r, int number, const std::string& title) {
  bool parsed = false;
  const TapMap map = parse916(parsed);
  DiscreteRun d(16, {{"ql", Role::L}, {"qr", Role::R}, {"qc", Role::C}, {"qs", Role::SUB},
                     {"qrl", Role::RL}, {"qrr", Role::RR}, {"qtl", Role::TL}, {"qtr", Role::TR}},
                map);
  d.render(40, 25);
  const RenderFrontEnd& fe = d.front();
  const std::string badge = badgeOf(fe);
  auto a = [&](const char* uid, double f) { return d.amp(uid, f); };
  const double lOwn = a("ql", 300), rOwn = a("qr", 400), rlOwn = a("qrl", 700), rrOwn = a("qrr", 900);
  const double lWide = a("ql", 1500), rWide = a("qr", 1700);
  const double tl1 = a("qtl", 1900), tl2 = a("qtl", 2300), tl3 = a("qtl", 2700);
  const double tr1 = a("qtr", 2100), tr2 = a("qtr", 2500), tr3 = a("qtr", 2900);
  // With surrounds present a wide is shared between front and surround on its side, so 1500 is
  // expected on both L and RL.
  const double rlRear = a("qrl", 1100), rlWide = a("qrl", 1500);
  const double rrRear = a("qrr", 1300), rrWide = a("qrr", 1700);
  const double lWrong = a("ql", 1700), rWrong = a("qr", 1500);
  const double lTops = std::max({a("ql", 1900), a("ql", 2300), a("ql", 2700)});
  const double tlCross = std::max({a("qtl", 2100), a("qtl", 2500), a("qtl", 2900)});
  const double tlWide = std::max(a("qtl", 1500), a("qtl", 1700));
  const double trCross = std::max({a("qtr", 1900), a("qtr", 2300), a("qtr", 2700)});
  const double trWide = std::max(a("qtr", 1500), a("qtr", 1700));
  const double rlWrong = a("qrl", 1700), rrWrong = a("qrr", 1500);
  const double rlHeight = std::max({a("qrl", 1900), a("qrl", 2300), a("qrl", 2700)});
  const double cWide = std::max(a("qc", 1500), a("qc", 1700));
  bool ok = parsed && fe.discreteActive && fe.rearsActive && fe.widesActive &&
            fe.activeTopRows == 3 && fe.topRowsLatched == 3 && badge == "9.1.6";
  for (double own : {lOwn, rOwn, rlOwn, rrOwn}) ok = ok && inBand(own, 0.17, 0.22);
  // The band is centred on 0.2 * 0.707, about 0.141. A wide at that level on two lanes keeps its
  // power: 2 * 0.141 squared is about 0.04, the same as 0.2 squared.
  for (double fold : {lWide, rWide, tl1, tl2, tl3, tr1, tr2, tr3, rlRear, rlWide, rrRear, rrWide}) {
    ok = ok && inBand(fold, 0.127, 0.156);
  }
  for (double leak : {lWrong, rWrong, lTops, tlCross, tlWide, trCross, trWide, rlWrong, rrWrong,
                      rlHeight, cWide}) {
    ok = ok && leak < 0.02;
  }
  r.check(number, title, ok,
          Text::format("badge %s (rows %d, latched %d); L own %.3f +wide %.3f (wrong %.4f, tops %.4f) "
                       "R own %.3f +wide %.3f; TL rows %.3f/%.3f/%.3f TR %.3f/%.3f/%.3f cross "
                       "%.4f/%.4f wide-leak %.4f/%.4f; RL own %.3f rear %.3f wide %.3f RR own %.3f "
                       "rear %.3f wide %.3f (wrong %.4f/%.4f) height-leak %.4f; C wide-leak %.4f; map "
                       "%s (folds 0.127\u20260.156, own 0.17\u20260.22)",
                       badge.c_str(), fe.activeTopRows.load(), fe.topRowsLatched.load(), lOwn, lWide, lWrong, lTops,
                       rOwn, rWide, tl1, tl2, tl3, tr1, tr2, tr3, tlCross, trCross, tlWide, trWide,
                       rlOwn, rlRear, rlWide, rrOwn, rrRear, rrWide, rlWrong, rrWrong, rlHeight, cWide,
                       map.summary().c_str()));
}

// Runs four phases on one engine to separate the active row count, which follows the signal, from
// the latched count, which feeds the badge. The order matters, because each phase starts from the
// latch state the one before it left.
void badgeLatch(Report& r, int number, const std::string& title) {
  bool parsed = false;
  const TapMap map = parse916(parsed);
  DiscreteRun d(16, {{"ll", Role::L}, {"lr", Role::R}, {"lc", Role::C}, {"ls", Role::SUB},
                     {"lrl", Role::RL}, {"lrr", Role::RR}, {"ltl", Role::TL}, {"ltr", Role::TR}},
                map);
  const RenderFrontEnd& fe = d.front();
  auto phase = [&](int blocks, const std::set<int>& silent) {
    // The collecting start equals the block count, so lanes stays empty and only the front-end
    // flags are compared.
    d.render(blocks, blocks, silent);  // nothing collected
    return std::make_tuple(fe.topRowsLatched.load(), fe.activeTopRows.load(), badgeOf(fe), fe.heightsActive.load());
  };
  const auto [lA, rA, bA, hA] = phase(40, {});
  // 563 blocks of 512 frames are about 6 s at 48 kHz. Only channels 14 and 15 still play, so the
  // active count falls to 1, but the latch must hold 3 and the badge 9.1.6 while any top row
  // sounds.
  const auto [lB, rB, bB, hB] = phase(563, {10, 11, 12, 13});
  // With all tops silent for the same 6 s the latch must release to 0, which turns the badge into
  // 9.1.
  const auto [lC, rC, bC, hC] = phase(563, {10, 11, 12, 13, 14, 15});
  // Channels 12 and 13 return alone. The latch must count afresh and give 1, not go back to the
  // earlier 3.
  const auto [lD, rD, bD, hD] = phase(40, {10, 11, 14, 15});
  (void)hA;
  (void)hD;
  const bool ok = lA == 3 && rA == 3 && bA == "9.1.6" && lB == 3 && rB == 1 && bB == "9.1.6" && hB &&
                  lC == 0 && rC == 0 && bC == "9.1" && !hC && lD == 1 && rD == 1 && bD == "9.1.2" &&
                  fe.discreteActive && fe.widesActive && fe.rearsActive;
  auto tf = [](bool b) { return b ? "true" : "false"; };
  r.check(number, title, ok,
          Text::format("A %d/%d %s; B rear-only 6 s %d/%d %s heights %s; C tops silent 6 s %d/%d %s "
                       "heights %s; D middle alone %d/%d %s",
                       lA, rA, bA.c_str(), lB, rB, bB.c_str(), tf(hB), lC, rC, bC.c_str(), tf(hC), lD, rD,
                       bD.c_str()));
}

// With no surround devices there is nothing to share a wide with, so it must reach the front lane
// at full level, about 0.2, instead of the 0.141 expected in map916.
void wideWithoutSurround(Report& r, int number, const std::string& title) {
  bool parsed = false;
  const TapMap map = parse916(parsed);
  DiscreteRun d(16, {{"ul", Role::L}, {"ur", Role::R}, {"uc", Role::C}, {"us", Role::SUB},
                     {"utl", Role::TL}, {"utr", Role::TR}},
                map);
  d.render(40, 25);
  const double own = d.amp("ul", 300), wideL = d.amp("ul", 1500), wideR = d.amp("ur", 1700);
  const bool sl = d.run->plan->surroundLeft, sr = d.run->plan->surroundRight;
  const bool ok = !sl && !sr && inBand(own, 0.17, 0.21) && inBand(wideL, 0.17, 0.21) &&
                  inBand(wideR, 0.17, 0.21);
  r.check(number, title, ok,
          Text::format("L own %.3f wide %.3f, R wide %.3f (unity 0.17\u20260.21, the double path would "
                       "read 0.231); carriers L %s R %s",
                       own, wideL, wideR, sl ? "yes" : "no", sr ? "yes" : "no"));
}

// Keeps the middle top row silent from the start. It must not be counted, so two rows latch and
// the badge reads 9.1.4, while the rows on either side keep their normal fold level.
void silentMiddleRow(Report& r, int number, const std::string& title) {
  bool parsed = false;
  const TapMap map = parse916(parsed);
  DiscreteRun d(16, {{"wl", Role::L}, {"wr", Role::R}, {"wc", Role::C}, {"ws", Role::SUB},
                     {"wrl", Role::RL}, {"wrr", Role::RR}, {"wtl", Role::TL}, {"wtr", Role::TR}},
                map);
  d.render(40, 25, {12, 13});
  const RenderFrontEnd& fe = d.front();
  const double tlF = d.amp("wtl", 1900), tlM = d.amp("wtl", 2300), tlR = d.amp("wtl", 2700);
  const double trF = d.amp("wtr", 2100), trR = d.amp("wtr", 2900);
  const std::string badge = badgeOf(fe);
  std::string rows;
  // Writes the flags front to rear, so "101" also proves which row is missing, which a count of 2
  // could not.
  for (bool b : fe.topRowsActive) rows += b ? "1" : "0";
  const bool ok = fe.discreteActive && fe.widesActive && rows == "101" && fe.topRowsLatched == 2 &&
                  badge == "9.1.4" && inBand(tlF, 0.127, 0.156) && inBand(tlR, 0.127, 0.156) &&
                  inBand(trF, 0.127, 0.156) && inBand(trR, 0.127, 0.156) && tlM < 0.02;
  r.check(number, title, ok,
          Text::format("badge %s rows %s latched %d; TL front %.3f middle %.4f rear %.3f; TR front %.3f "
                       "rear %.3f",
                       badge.c_str(), rows.c_str(), fe.topRowsLatched.load(), tlF, tlM, tlR, trF, trR));
}

// Builds a plan without rendering audio and checks that its descriptive rows and fold lines agree
// with the routing for a C and a TL device on a 12-channel tap.
void renderTruth(Report& r, int number, const std::string& title) {
  auto st = state({device("tc", channels({RoleSet{Role::C}})), device("tt", channels({RoleSet{Role::TL}}))});
  st.separation = 1.0;
  auto a = args(st, {{"tc", 0}, {"tt", 1}});
  a.tapOutputChannels = 12;
  a.totalOutputChannels = 14;
  CarriedStates carried;
  auto plan = buildRenderPlan(a, carried);
  // The pointer leads into the plan and is valid only while the plan lives. An unknown uid gives
  // null, which leaves the flags false and fails the check.
  auto rows = [&](const std::string& uid) -> const RenderPlan::Truth* {
    auto it = plan->truthByUID.find(uid);
    return it == plan->truthByUID.end() ? nullptr : &it->second;
  };
  const std::string one = "1\u00d7";
  bool cRow = false, tlRow = false, sideRow = false, folds = false;
  if (const auto* t = rows("tc")) {
    for (const auto& row : t->discrete) cRow = cRow || (row.code == "C" && row.share == one);
  }
  if (const auto* t = rows("tt")) {
    for (const auto& row : t->discrete) {
      tlRow = tlRow || (row.code == "TL" && row.detail.find("height") != std::string::npos && row.share == one);
    }
    // In the stereo case there is no height channel to play, so the TL device must name L as its
    // source.
    for (const auto& row : t->stereo) sideRow = sideRow || row.code == "L";
  }
  for (const auto& line : plan->activeFolds) {
    // Stays false unless some fold line mentions the tops; the plan must then also mark a height
    // lane on at least one side.
    if (line.find("tops") != std::string::npos) folds = plan->heightsLeft || plan->heightsRight;
  }
  r.check(number, title, cRow && tlRow && sideRow && folds,
          std::string("C row ") + (cRow ? "ok" : "MISSING") + ", TL row " + (tlRow ? "ok" : "MISSING") +
              ", stereo side row " + (sideRow ? "ok" : "MISSING") + ", folds " + (folds ? "ok" : "WRONG"));
}

// Auditions the C device with no input signal supplied, then measures 600 Hz on both lanes. The
// tone must stay on the chosen device, and the second run without audition shows that it comes
// from nowhere else.
void seatAudition(Report& r, int number, const std::string& title) {
  auto runAudition = [&](bool audition) {
    auto st = state({device("ac", channels({RoleSet{Role::C}})), device("al", channels({RoleSet{Role::L}}))});
    st.separation = 1.0;
    if (audition) {
      st.auditionUID = "ac";
      st.auditionRole = Role::C;
    }
    OfflineRender run(args(st, {{"ac", 0}, {"al", 1}}), {{2, 512}}, {{4, 512}});
    std::vector<float> target, other;
    run.render(20, nullptr, [&](int b, const TestABL&) {
      if (b < 10) return;
      // The tap takes channels 0 and 1, so "ac" is at 2 and "al" at 3. Ten kept blocks give 5120
      // samples, enough for the 4800 measured below.
      auto x = run.channel(2), y = run.channel(3);
      target.insert(target.end(), x.begin(), x.end());
      other.insert(other.end(), y.begin(), y.end());
    });
    return std::make_pair(RealEngineSelfTest::goertzelAmp(target.data() + target.size() - 4800, 4800, 600),
                          RealEngineSelfTest::goertzelAmp(other.data() + other.size() - 4800, 4800, 600));
  };
  const auto [target, other] = runAudition(true);
  const double without = runAudition(false).first;
  r.check(number, title, target > 0.05 && other < 0.005 && without < 0.005,
          Text::format("tone on C lane %.3f (want >0.05), L leak %.4f, without audition %.4f (both "
                       "<0.005)",
                       target, other, without));
}

}  // namespace RealEngineChecks
