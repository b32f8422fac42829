/*
 * Reports how the summed output of a speaker array changes between separation 0 and separation 1.
 * Each programme is rendered twice with only the separation changed, the lanes are added into one
 * signal, and the two sums are compared in level, loudness and colouration. This is done for a
 * corpus over simple role sets, for two synthetic signals, and for a four-device layout, followed
 * by a lane-by-lane view of centred content. The report gives figures only and passes no verdict.
 */
#include "diagnostics/reports/ArraySumDiag.hpp"

#include <algorithm>
#include <cmath>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "diagnostics/rendercore/RealEngineFixtures.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "platform/ReportText.hpp"
#include "render/SignalLevel.hpp"

namespace HarnessSelfTest {

namespace {

constexpr int kFs = 48000;
constexpr int kSkip = 48000;  // one second into every programme
// Six seconds at 48 kHz, for the synthetic signals only.
constexpr int kClassLength = 288000;

constexpr const char* kColumns = "item              E0(dB)  E1(dB)   dE     LUFS0    LUFS1   dLUFS  colour";
// The values follow the order of the headings in kColumns, so the two constants and the argument
// list in row() have to change together.
constexpr const char* kRowFormat = "%-16@ %6.2f %6.2f %+7.2f %8.2f %8.2f %+7.2f %7.2f";

struct RoleRow {
  const char* label;  // 8 characters, trailing blanks included
  std::vector<RoleSet> roles;
};

// The array sums of one programme at separation 0 and 1, compared.
struct Comparison {
  // The suffixes 0 and 1 are the separation settings. Differences are always 1 minus 0, so -20 dB
  // becoming -18.5 dB gives dE = +1.5, a louder sum at full separation.
  double e0 = 0, e1 = 0, lufs0 = 0, lufs1 = 0, colour = 0;
  double dE() const { return e1 - e0; }
  double dLUFS() const { return lufs1 - lufs0; }
};

double loudness(const std::vector<float>& x) { return Harness::integratedLUFS({x}, std::nullopt, kFs); }

// The lanes are summed before anything is measured, so reinforcement and cancellation between them
// are part of the figures. Separate lane levels would not show either.
Comparison compare(const RenderLanes& sep0, const RenderLanes& sep1) {
  const std::vector<float> s0 = sumLanes(sep0), s1 = sumLanes(sep1);
  Comparison c;
  c.e0 = SignalLevel::levelDB(s0);
  c.e1 = SignalLevel::levelDB(s1);
  c.lufs0 = loudness(s0);
  c.lufs1 = loudness(s1);
  c.colour = Harness::colourationDB(s0, s1);
  return c;
}

std::string row(const std::string& name, const Comparison& c) {
  return ReportText::format(kRowFormat, name, c.e0, c.e1, c.dE(), c.lufs0, c.lufs1, c.dLUFS(), c.colour);
}

// Four tones of about 350, 620, 940 and 1900 Hz at 0.12 each, in single precision.
std::vector<float> centredMono() {
  constexpr float a1 = 2199.11474609375f, a2 = 3895.57470703125f, a3 = 5906.19384765625f,
                  a4 = 11938.0517578125f;
  std::vector<float> x(kClassLength);
  for (int k = 0; k < kClassLength; ++k) {
    const float t = float(k) / float(kFs);
    // The brackets fix the order of the additions, since regrouping single-precision sums can
    // change the last bits. Four tones at 0.12 can never exceed a peak of about 0.48.
    x[size_t(k)] = 0.12f * (((std::sin(a1 * t) + std::sin(a2 * t)) + std::sin(a3 * t)) + std::sin(a4 * t));
  }
  return x;
}

// The generator starts from the given state, so the same state gives the same noise in every run
// and the reports stay comparable.
std::vector<float> sideNoise(uint64_t state) {
  Harness::XorShift rng;
  rng.s = state;
  std::vector<float> x(kClassLength);
  for (float& v : x) v = 0.2f * rng.bipolar();
  return x;
}

ChannelRender chan(int index, RoleSet roles, double trimDB) { return ChannelRender{index, roles, trimDB}; }

// A two-channel device of the user topology: the standard fixture device with its own voicing.
DeviceRenderState topologyDevice(const std::string& uid, ChannelRender c0, ChannelRender c1, DSPParams dsp) {
  DeviceRenderState d = RealEngineFixtures::device(uid, {c0, c1});
  // Replaces the complete voicing of the fixture device; its other settings, such as room EQ on
  // and audible, stay as they are.
  d.dsp = dsp;
  return d;
}

// The user topology: a stereo pair, a surround pair, a portable speaker on the left rear and
// the built-in speakers on the right, two channels each.
std::vector<DeviceRenderState> userTopology() {
  // The values stand in the order loudness, bass, exciter, bleed, crossover, delay, centre. Three
  // devices share this voicing, and only the surround pair uses the plain one.
  const DSPParams voiced{0.7596273506637168, 1.5, 0.7079761246312685, 0, 119.976723820059, 8, 1};
  const DSPParams plain{1.0, 0.7, 0.5, 0, 140, 8, 1};
  // The order of devices and channels matters, because the labels in kTopologyLanes are matched by
  // index: lane 5 is the second channel of the third device.
  return {
      topologyDevice("btFront", chan(0, {Role::C, Role::L, Role::SUB}, 0),
                     chan(1, {Role::C, Role::R, Role::SUB}, 0), voiced),
      topologyDevice("btSurround", chan(0, {Role::RL, Role::SUB}, 0), chan(1, {Role::RR, Role::SUB}, 0), plain),
      topologyDevice("jblFlip7", chan(0, {Role::RL, Role::SUB}, 0.007903343023254905),
                     chan(1, {Role::RL, Role::SUB}, 0.0496002906976738), voiced),
      topologyDevice("BuiltInSpeakerDevice", chan(0, {Role::R, Role::RR}, 5.878179505813954),
                     chan(1, {Role::R, Role::RR}, 5.031159156976745), voiced),
  };
}

// Blanks pad the labels to one width, since the format that prints them sets none and the figures
// after them would otherwise not line up.
constexpr const char* kTopologyLanes[8] = {
    "btFront ch1 [C,L,SUB]", "btFront ch2 [C,R,SUB]", "btSurr  ch1 [RL,SUB] ", "btSurr  ch2 [RR,SUB] ",
    "JBL     ch1 [RL,SUB] ", "JBL     ch2 [RL,SUB] ", "builtin ch1 [R,RR]   ", "builtin ch2 [R,RR]   ",
};

}  // namespace

// Adds the lanes sample by sample without scaling, so the sum may exceed full scale. The result is
// as long as the shortest lane (lanes of 100 and 80 samples give 80), and no lanes give an empty
// signal.
std::vector<float> sumLanes(const std::vector<std::vector<float>>& lanes) {
  if (lanes.empty()) return {};
  size_t n = lanes.front().size();
  for (const auto& lane : lanes) n = std::min(n, lane.size());
  std::vector<float> out(n, 0.0f);
  for (const auto& lane : lanes)
    for (size_t i = 0; i < n; ++i) out[i] += lane[i];
  return out;
}

std::string arraySumDiag() {
  std::vector<std::string> out;
  out.push_back("ARRAYSUM_DIAG \u2014 array-sum conservation, sep 0 vs sep 1");
  const std::vector<Harness::Item> corpus = Harness::corpus(kFs);

  // 1. The corpus through three single-device role sets.
  const RoleRow roleRows[] = {
      {"LR only ", {{Role::L}, {Role::R}}},
      {"LRC     ", {{Role::L}, {Role::R}, {Role::C}}},
      {"LRC+RLRR", {{Role::L}, {Role::R}, {Role::C}, {Role::RL}, {Role::RR}}},
  };
  for (const RoleRow& rr : roleRows) {
    out.push_back("");
    out.push_back(std::string("== roles ") + rr.label + "  (mono acoustic sum of all lanes) ==");
    out.push_back(kColumns);
    double dE = 0, dLUFS = 0, colour = 0;
    for (const Harness::Item& item : corpus) {
      // Both renders take the same programme, roles and skip; separation is the only difference,
      // so every change in the row comes from it.
      const Comparison c = compare(render(item.l, item.r, rr.roles, 0.0, kSkip),
                                   render(item.l, item.r, rr.roles, 1.0, kSkip));
      out.push_back(row(item.name, c));
      dE += c.dE();
      dLUFS += c.dLUFS();
      colour += c.colour;
    }
    // The means are plain averages of dB differences, so opposite changes cancel: +2 dB and -2 dB
    // average to 0. The rows above are needed to see the spread.
    const double n = double(corpus.size());
    out.push_back(ReportText::format("MEAN                            dE %+6.2f   dLUFS %+6.2f   colour %6.2f",
                                     dE / n, dLUFS / n, colour / n));
  }

  // 2. Two content classes through L, R and C.
  const std::vector<RoleSet> lrc = {{Role::L}, {Role::R}, {Role::C}};
  // Kept outside the block below because the lane view in the last section uses the same signal.
  const std::vector<float> mono = centredMono();
  out.push_back("");
  out.push_back("== content class, roles LRC (mono array sum) ==");
  {
    // Two different start states give left and right their own noise, in contrast to the centred
    // case, where both sides are the same vector.
    const std::vector<float> sl = sideNoise(0xA11CE), sr = sideNoise(0xB0B);
    struct Class {
      const char* name;
      // References avoid copying the signals; the vectors they name outlive the loop.
      const std::vector<float>& l;
      const std::vector<float>& r;
    };
    for (const Class& k : {Class{"centred mono", mono, mono}, Class{"uncorr sides", sl, sr}}) {
      const double e0 = SignalLevel::levelDB(sumLanes(render(k.l, k.r, lrc, 0.0, kSkip)));
      const double e1 = SignalLevel::levelDB(sumLanes(render(k.l, k.r, lrc, 1.0, kSkip)));
      out.push_back(ReportText::format("%-14@ array sum  E0 %6.2f  E1 %6.2f  dE %+6.2f dB", k.name, e0, e1, e1 - e0));
    }
  }

  // 3. The corpus through the user topology.
  const std::vector<DeviceRenderState> topology = userTopology();
  out.push_back("");
  // The heading is fixed text: the roles and the rounded trims of 5.88 and 5.03 dB repeat values
  // from userTopology() and do not follow changes made there.
  out.push_back("== USER TOPOLOGY (btFront[C,L,SUB|C,R,SUB] btSurr[RL,SUB|RR,SUB]");
  out.push_back("   JBL[RL,SUB|RL,SUB] builtin[R,RR|R,RR] +5.88/+5.03 dB) ==");
  out.push_back(kColumns);
  for (const Harness::Item& item : corpus) {
    out.push_back(row(item.name, compare(renderArray(item.l, item.r, topology, 0.0, kSkip),
                                         renderArray(item.l, item.r, topology, 1.0, kSkip))));
  }

  // 4. How many lanes carry centred content, per lane and counted within 12 dB of the loudest.
  out.push_back("");
  out.push_back("== acoustic source count for CENTRED content (user topology) ==");
  const RenderLanes lanes0 = renderArray(mono, mono, topology, 0.0, kSkip);
  const RenderLanes lanes1 = renderArray(mono, mono, topology, 1.0, kSkip);
  // Limits the loops to lanes that exist in both renders and have a label, so no index runs past
  // any of the three.
  const size_t count = std::min({lanes0.size(), lanes1.size(), std::size(kTopologyLanes)});
  std::vector<double> e0(count), e1(count);
  // Starting value for the search for the loudest lane, far below normal signal levels.
  double max0 = -200, max1 = -200;
  for (size_t j = 0; j < count; ++j) {
    e0[j] = SignalLevel::levelDB(lanes0[j]);
    e1[j] = SignalLevel::levelDB(lanes1[j]);
    max0 = std::max(max0, e0[j]);
    max1 = std::max(max1, e1[j]);
  }
  int within0 = 0, within1 = 0;
  // A second pass is needed because the loudest level is known only once all lanes are measured.
  for (size_t j = 0; j < count; ++j) {
    out.push_back(ReportText::format("%@ sep0 %7.2f dB   sep1 %7.2f dB   %+6.2f", kTopologyLanes[j], e0[j], e1[j],
                                     e1[j] - e0[j]));
    // Each setting is judged against its own loudest lane. With a maximum of -20 dB, a lane at
    // -31.9 counts and one at exactly -32 does not.
    if (e0[j] > max0 - 12) ++within0;
    if (e1[j] > max1 - 12) ++within1;
  }
  out.push_back("lanes within 12 dB of the loudest lane: sep0 " + std::to_string(within0) + "/8   sep1 " +
                std::to_string(within1) + "/8");

  std::string text;
  // The line feed goes before every line but the first, so the report ends without one.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) text += '\n';
    text += out[i];
  }
  return text;
}

}  // namespace HarnessSelfTest
