// Checks of network nodes and membership changes: a node renders as a full member (39), two
// nodes at once with their blocks, lane limit, staging and keep-alive (47), leave and join are
// additive (49), and a zone joins additively on L and R lanes (50).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "diagnostics/rendercore/RealEngineChecks.hpp"
#include "platform/MathConstants.hpp"
#include "diagnostics/rendercore/RealEngineSelfTest.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/Text.hpp"
#include "render/RenderKernel.hpp"

namespace RealEngineChecks {

using namespace RealEngineFixtures;

namespace {


// Returns a pointer into the plan, valid only as long as the caller keeps that plan alive, or
// nullptr when the uid has no device. Callers test for null before they read channels.
const DevicePlan* devicePlan(const RenderPlan& plan, const std::string& uid) {
  for (const DevicePlan& d : plan.devices) {
    if (d.uid == uid) return &d;
  }
  return nullptr;
}

// The two-tone source: 400 Hz on the left, 700 Hz on the right, 0.2 each, phases from 0.
struct TwoTone {
  // The phases live in the struct, so one TwoTone must serve a whole run; a new one per block
  // would break the tones at each boundary.
  double phaseL = 0, phaseR = 0;
  void fill(TestABL& input) {
    AudioBuffer& buf = input.buffer(0);
    const uint32_t ch = buf.numberChannels;
    for (uint32_t f = 0; f < buf.frames(); ++f) {
      buf.data[size_t(f) * ch] = float(0.2 * std::sin(phaseL));
      // A mono buffer gets the left tone only, but phaseR still advances below, so the two tones
      // keep their timing.
      if (ch > 1) buf.data[size_t(f) * ch + 1] = float(0.2 * std::sin(phaseR));
      phaseL += kTwoPi * 400 / 48000;
      phaseR += kTwoPi * 700 / 48000;
    }
  }
};

// Appends lane k of a stage buffer holding `frames` frames of `lanes` lanes.
void collectLane(std::vector<float>& into, const std::vector<float>& stage, int lanes, int k,
                 int frames) {
  // Stage buffers are interleaved: with 6 lanes, frame 2 of lane 1 is at 2 * 6 + 1 = 13. The lane
  // count passed must be that of the block, or samples of other lanes are mixed in.
  for (int f = 0; f < frames; ++f) into.push_back(stage[size_t(f) * size_t(lanes) + size_t(k)]);
}

// Gives 0 for an empty vector, which the lower bounds on the keep-alive then reject.
float peakOf(const std::vector<float>& x) {
  float p = 0;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

// The shortest decimal text that reads back as the same float, with ".0" on whole numbers.
std::string weightText(float v) {
  char buf[48];
  // Tries one digit more each time until the text parses back to the same float; nine significant
  // digits are enough for any finite one. A weight of 0.5 stops at one digit.
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, double(v));
    if (std::strtof(buf, nullptr) == v) break;
  }
  std::string s = buf;
  // The letter n in the search set covers "inf" and "nan", and e covers exponents, so only plain
  // whole numbers gain the suffix: 1 becomes "1.0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string keyList(const std::set<std::string>& keys) {
  std::string s = "[";
  bool first = true;
  for (const std::string& k : keys) {
    if (!first) s += ", ";
    s += "\"" + k + "\"";
    first = false;
  }
  return s + "]";
}

// The role weights of a channel a membership change must leave alone (15 values), optionally
// followed by its centre and LFE fold weights (17 values).
std::vector<float> roleWeights(const ChannelPlan& c, bool withFolds) {
  // The order is part of the output, since notes name a weight by its position: w0 is bedSideW and
  // w14 is gainTarget. The share and surround weights count only when the channel has that role. A
  // front that takes the surround fold carries it in dLsW without mix.rl, so it shows as 0 here
  // and as "ls" in folds().
  std::vector<float> w = {c.bedSideW, c.bedSideWR, c.pureSideW, c.pureSideWR, c.bedCtrW,
                          c.pureCtrW, c.mix.sub ? c.subShareW : 0.f, c.dLW, c.dRW, c.dCW,
                          c.dTLW, c.dTRW, c.mix.rl ? c.dLsW : 0.f, c.mix.rr ? c.dRsW : 0.f,
                          c.gainTarget};
  if (withFolds) {
    w.push_back(c.mix.cf ? c.cfGain : 0.f);
    w.push_back(c.dLFEW);
  }
  return w;
}

// The folds a channel takes for members that are missing, by key.
std::map<std::string, float> folds(const ChannelPlan& c) {
  // The surround entries use the opposite test to roleWeights: a weight on a channel without the
  // matching role is a fold. Together the two functions split dLsW and dRsW so that neither is
  // counted twice.
  std::map<std::string, float> f;
  if (c.mix.cf) f["cf"] = c.cfGain;
  if (c.dLFEW > 0) f["lfe"] = c.dLFEW;
  if (!c.mix.rl && c.dLsW > 0) f["ls"] = c.dLsW;
  if (!c.mix.rr && c.dRsW > 0) f["rs"] = c.dRsW;
  return f;
}

std::string joinNotes(const std::vector<std::string>& notes) {
  std::string s;
  for (size_t i = 0; i < notes.size(); ++i) s += (i ? "; " : "") + notes[i];
  return s;
}

// A standard device with one channel per role, channel i with roles [role i].
DeviceRenderState dev(const std::string& uid, std::initializer_list<Role> roles) {
  std::vector<ChannelRender> chans;
  int i = 0;
  // The channel index follows the order of the list, so {L, R} gives channel 0 the left role and
  // channel 1 the right.
  for (Role role : roles) chans.push_back(ChannelRender{i++, RoleSet{role}, 0.0});
  return device(uid, std::move(chans));
}

// The plan of the leave/join checks: separation 0.5, no sync tracking.
std::shared_ptr<const RenderPlan> memberPlan(std::vector<DeviceRenderState> devices,
                                             std::map<std::string, int> offsets, int total,
                                             std::map<std::string, int> netLanes,
                                             std::map<std::string, double> align) {
  auto st = state(std::move(devices));
  st.separation = 0.5;
  st.syncTracking = false;
  auto a = args(st, std::move(offsets));
  a.totalOutputChannels = total;
  a.netLanes = std::move(netLanes);
  a.alignmentMs = std::move(align);
  // A new CarriedStates for each plan makes the result depend on the arguments alone. Two plans
  // can then be compared without smoothing or history from an earlier one.
  CarriedStates carried;
  return buildRenderPlan(a, carried);
}

}  // namespace

void nodeFullMember(Report& r, int number, const std::string& title) {
  auto st = state({device("rw", channels({RoleSet{Role::L}, RoleSet{Role::R}})),
                   device("net:x", channels({RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::SUB},
                                             RoleSet{Role::C}, RoleSet{Role::TL}, RoleSet{Role::TR}}))});
  OfflineRender run(args(st, {{"rw", 0}, {"net:x", 2}}), {{2, 512}}, {{4, 512}});
  // The leveler is off because a gain that moves with time would blur the comparison of levels
  // between the real lane and the node lanes.
  run.front->levelerEnabled = false;
  TwoTone tone;
  std::vector<float> realL, node0, node1;
  run.render(
      40, [&](int, TestABL& in) { tone.fill(in); },
      [&](int b, const TestABL&) {
        // The first 25 blocks let the render settle. The 15 that follow give 7680 samples per
        // lane, enough for the 4800-sample tail measured below.
        if (b < 25) return;
        const auto ch = run.channel(2);
        realL.insert(realL.end(), ch.begin(), ch.end());
        collectLane(node0, run.front->netStages[0], 6, 0, 512);
        collectLane(node1, run.front->netStages[0], 6, 1, 512);
      });
  // In 4800 samples, 100 ms, there are exactly 40 cycles of 400 Hz and 70 of 700 Hz. Each tone
  // therefore falls on a zero of the other's measurement, and the leak figure shows real crosstalk
  // rather than spill from the window.
  const double rl = goertzelTail(realL, 4800, 400), nl = goertzelTail(node0, 4800, 400),
               nr = goertzelTail(node1, 4800, 700), leak = goertzelTail(node0, 4800, 700);
  // The node's left lane must match the real left output within 10 percent, which shows an equal
  // share. The 0.01 floor keeps the leak limit above zero if the right lane is silent.
  const bool ok = run.plan->netActive && nl > 0.01 && nr > 0.01 &&
                  std::fabs(nl - rl) < 0.1 * std::max(nl, rl) && leak < 0.02 * std::max(nr, 0.01);
  r.check(number, title, ok,
          Text::format("L: real %.4f vs node %.4f (equal split); node R %.4f; R\u2192L leak %.5f", rl,
                       nl, nr, leak));
}

void twoNodes(Report& r, int number, const std::string& title) {
  auto st = state({device("rw", channels({RoleSet{Role::L}, RoleSet{Role::R}})),
                   device("net:a", channels({RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::SUB},
                                             RoleSet{Role::C}, RoleSet{Role::TL}, RoleSet{Role::TR}})),
                   device("net:b", channels({RoleSet{Role::R}, RoleSet{Role::R}, RoleSet{Role::L}}))});
  st.syncTracking = false;
  auto a = args(st, {{"rw", 0}, {"net:a", 2}, {"net:b", 8}});
  // Limits net:b to two of its three channels. Both that remain have role R, so the left channel
  // listed last must drop out of the plan.
  a.netLanes = {{"net:b", 2}};
  OfflineRender run(a, {{2, 512}}, {{4, 512}});
  const RenderPlan& plan = *run.plan;

  const DevicePlan* b = devicePlan(plan, "net:b");
  const auto& nb = plan.netBlocks;
  // A block holds uid, global start, lane count and slot. The starts are the device offsets plus
  // 2: offset 2 gives 4 and offset 8 gives 10, right after the six lanes of net:a. The null test
  // on b comes before its channels are read.
  const bool blocks = nb.size() == 2 && nb[0] == RenderPlan::NetBlock{"net:a", 4, 6, 0} &&
                      nb[1] == RenderPlan::NetBlock{"net:b", 10, 2, 1} && b &&
                      b->channels.size() == 2;

  run.front->levelerEnabled = false;
  auto senderA = NetNodeSender::forNode("net:t47-a");
  auto senderB = NetNodeSender::forNode("net:t47-b");
  // The sender index is the block's slot, so sender 0 belongs to net:a and sender 1 to net:b, as
  // do the stages of the same index.
  run.front->netSenders[0] = senderA;
  run.front->netSenders[1] = senderB;
  // Taken before rendering so that only the frames staged in this run are counted, whatever the
  // senders held before.
  const int64_t stagedA0 = senderA->stagedFrames(), stagedB0 = senderB->stagedFrames();

  TwoTone tone;
  std::vector<float> a0, a1, b0, b1;
  for (int n = 0; n < 40; ++n) {
    // Blocks are rendered one at a time so that hostTime can move forward before each, from 1000
    // to 40000.
    run.hostTime = uint64_t(n + 1) * 1000;
    run.render(1, [&](int, TestABL& in) { tone.fill(in); }, [&](int, const TestABL&) {
      if (n < 25) return;
      collectLane(a0, run.front->netStages[0], 6, 0, 512);
      collectLane(a1, run.front->netStages[0], 6, 1, 512);
      // Stages of net:b have a stride of 2 lanes, not 6. Both lanes should carry the right tone.
      collectLane(b0, run.front->netStages[1], 2, 0, 512);
      collectLane(b1, run.front->netStages[1], 2, 1, 512);
    });
  }
  const double aL = goertzelTail(a0, 4800, 400), aR = goertzelTail(a1, 4800, 700),
               aLeak = goertzelTail(a0, 4800, 700), bR0 = goertzelTail(b0, 4800, 700),
               bR1 = goertzelTail(b1, 4800, 700), bLeak = goertzelTail(b0, 4800, 400);
  // For net:b the roles of the tones swap: 700 Hz is the signal and 400 Hz the leak. Its first
  // lane must also match the right lane of net:a within 10 percent, so the two nodes share the
  // right side equally.
  const bool levels = aL > 0.01 && aR > 0.01 && aLeak < 0.02 * aR && bR0 > 0.01 && bR1 > 0.01 &&
                      bLeak < 0.02 * bR0 && std::fabs(aR - bR0) < 0.1 * std::max(aR, bR0);
  // 40 blocks of 512 frames are 20480. A skipped block or one staged twice would change the
  // difference.
  const bool staging = senderA->stagedFrames() - stagedA0 == 20480 &&
                       senderB->stagedFrames() - stagedB0 == 20480;

  // Silent input: each node's lane 0 carries the keep-alive, lane 1 nothing.
  std::vector<float> kaA0, kaA1, kaB0, kaB1;
  for (int n = 0; n < 60; ++n) {
    // Continues from the 40000 reached by the tone run, so host time never steps back on the same
    // front.
    run.hostTime = 41000 + uint64_t(n) * 1000;
    run.render(1, [](int, TestABL& in) {
      AudioBuffer& buf = in.buffer(0);
      std::fill(buf.data, buf.data + buf.sampleCount(), 0.f);
    }, [&](int, const TestABL&) {
      // Waits 45 blocks, 0.48 s, so that what is left of the tones has died away before the peaks
      // are taken.
      if (n < 45) return;
      collectLane(kaA0, run.front->netStages[0], 6, 0, 512);
      collectLane(kaA1, run.front->netStages[0], 6, 1, 512);
      collectLane(kaB0, run.front->netStages[1], 2, 0, 512);
      collectLane(kaB1, run.front->netStages[1], 2, 1, 512);
    });
  }
  const float pA0 = peakOf(kaA0), pA1 = peakOf(kaA1), pB0 = peakOf(kaB0), pB1 = peakOf(kaB1);
  // Detaches the senders from the front once the last block is rendered; senderA and senderB still
  // hold them until the function returns.
  run.front->netSenders[0].reset();
  run.front->netSenders[1].reset();

  // The keep-alive must lie between 1e-5 and 1e-4, which is -100 to -80 dB of full scale: present,
  // but far below programme level. Lane 1 must stay under 1e-6, -120 dB.
  const bool ok = blocks && levels && staging && pA0 > 1e-5f && pA0 < 1e-4f && pA1 < 1e-6f &&
                  pB0 > 1e-5f && pB0 < 1e-4f && pB1 < 1e-6f;
  r.check(number, title, ok,
          Text::format("blocks %s; A: L %.4f R %.4f leak %.5f; B: R %.4f/%.4f, A-leak %.5f; staged "
                       "%s; keep-alive A %.1e/%.1e B %.1e/%.1e",
                       blocks ? "ok" : "BAD", aL, aR, aLeak, bR0, bR1, bLeak,
                       staging ? "ok" : "BAD", double(pA0), double(pA1), double(pB0), double(pB1)));
}

void leaveJoinAdditive(Report& r, int number, const std::string& title) {
  const auto rw = dev("rw", {Role::L, Role::R});
  const auto bt = dev("bt", {Role::RL, Role::RR});
  const auto nc = dev("net:c", {Role::L, Role::R, Role::SUB, Role::C});
  auto plan = [](std::vector<DeviceRenderState> devices) {
    // The offsets list all three devices even when one is absent, so a device keeps its lanes in
    // every plan and any change in weights comes from the membership alone.
    return memberPlan(std::move(devices), {{"rw", 0}, {"bt", 2}, {"net:c", 4}}, 10, {}, {});
  };
  struct Scenario {
    std::string name;
    std::vector<DeviceRenderState> before, after;
    std::vector<std::string> stay;
    // Holds the folds each staying device must gain, not all it ends up with; an empty set means
    // that nothing new may appear.
    std::map<std::string, std::set<std::string>> expectFolds;
  };
  const std::vector<Scenario> scenarios = {
      {"node leaves", {rw, bt, nc}, {rw, bt}, {"rw", "bt"}, {{"rw", {"cf", "lfe"}}, {"bt", {}}}},
      {"bluetooth leaves", {rw, bt, nc}, {rw, nc}, {"rw", "net:c"},
       {{"rw", {"ls", "rs"}}, {"net:c", {"ls", "rs"}}}},
      {"node joins", {rw, bt}, {rw, bt, nc}, {"rw", "bt"}, {{"rw", {}}, {"bt", {}}}},
  };

  int lanes = 0, appeared = 0, retired = 0;
  std::vector<std::string> notes;
  for (const Scenario& sc : scenarios) {
    const auto pb = plan(sc.before), pa = plan(sc.after);
    for (const std::string& u : sc.stay) {
      const DevicePlan* db = devicePlan(*pb, u);
      const DevicePlan* da = devicePlan(*pa, u);
      // The loop below pairs channels by position, which needs equal counts. A mismatch is noted
      // and the device skipped, so its lanes are missing from the total as well.
      if (!db || !da || db->channels.size() != da->channels.size()) {
        notes.push_back(sc.name + ": " + u + " lanes");
        continue;
      }
      if (db->delaySamples != da->delaySamples) notes.push_back(sc.name + ": " + u + " delay moved");
      auto expected = sc.expectFolds.find(u);
      const std::set<std::string> e =
          expected == sc.expectFolds.end() ? std::set<std::string>{} : expected->second;
      std::set<std::string> gained;
      for (size_t i = 0; i < db->channels.size(); ++i) {
        const ChannelPlan& cb = db->channels[i];
        const ChannelPlan& ca = da->channels[i];
        ++lanes;
        // Folds are left out here, because they are allowed to change when a member leaves or
        // joins; they are compared separately below.
        const auto wb = roleWeights(cb, false), wa = roleWeights(ca, false);
        for (size_t k = 0; k < wb.size(); ++k) {
          if (std::fabs(wb[k] - wa[k]) > 1e-6f) {
            notes.push_back(sc.name + ": " + u + "[" + std::to_string(cb.index) + "] role w" +
                            std::to_string(k) + " " + weightText(wb[k]) + " -> " + weightText(wa[k]));
          }
        }
        const auto fb = folds(cb), fa = folds(ca);
        std::set<std::string> added;
        for (const auto& [key, v] : fa) {
          if (!fb.count(key)) added.insert(key);
        }
        for (const auto& [key, v] : fb) {
          if (!fa.count(key)) ++retired;
        }
        appeared += int(added.size());
        gained.insert(added.begin(), added.end());
        // std::includes needs sorted ranges, which std::set provides. One channel may gain only
        // part of the device's folds: when bt leaves, the left front takes "ls" alone, which is
        // within {"ls", "rs"}.
        if (!std::includes(e.begin(), e.end(), added.begin(), added.end())) {
          notes.push_back(sc.name + ": " + u + "[" + std::to_string(cb.index) + "] folds " +
                          keyList(added) + " want " + keyList(e));
        }
        // A fold present both before and after must keep its level; one that only appeared or
        // retired is not compared.
        for (const auto& [key, v] : fb) {
          auto other = fa.find(key);
          if (other != fa.end() && std::fabs(v - other->second) > 1e-6f) {
            notes.push_back(sc.name + ": " + u + "[" + std::to_string(cb.index) + "] fold " + key +
                            " moved");
          }
        }
      }
      // The union over the channels must match exactly, so a fold that no channel picked up is
      // caught here, although the subset test on each channel would pass.
      if (gained != e) {
        notes.push_back(sc.name + ": " + u + " folds " + keyList(gained) + " want " + keyList(e));
      }
    }
  }

  // Fold levels: the surround fold at -3 dB, the centre and LFE folds at unity.
  bool levels = true;
  // Without bt there are no surround members, so the left front must carry the surround fold at
  // 0.7071; the second plan has rears but no centre or sub, so cfGain and dLFEW must both be 1.
  const auto withNode = plan({rw, nc});
  const DevicePlan* front = devicePlan(*withNode, "rw");
  levels = levels && front && !front->channels.empty() &&
           std::fabs(front->channels[0].dLsW - 0.7071f) < 0.001f;
  const auto withRears = plan({rw, bt});
  const DevicePlan* front2 = devicePlan(*withRears, "rw");
  levels = levels && front2 && !front2->channels.empty() &&
           std::fabs(front2->channels[0].cfGain - 1.f) < 1e-6f &&
           std::fabs(front2->channels[0].dLFEW - 1.f) < 1e-6f;
  if (!levels) notes.push_back("fold levels");
  if (!withNode->lfeCinema) notes.push_back("lfe cinema default off");

  // The lanes are 4 + 6 + 4 = 14. Folds appear on 4 lanes' worth when bt leaves and as two each on
  // both rw lanes when the node leaves, 8 in all; the same 4 on rw retire when the node joins. The
  // counts keep the check from passing on plans where nothing happened.
  const bool ok = notes.empty() && lanes == 14 && appeared == 8 && retired == 4;
  const std::string detail =
      notes.empty()
          ? "3 scenarios, " + std::to_string(lanes) +
                " bystander lanes: every role weight and gain identical; " +
                std::to_string(appeared) +
                " folds appeared (cf + LFE on the fronts when the node's C/SUB left; the \u22123 dB "
                "surround fold when Bluetooth left), " +
                std::to_string(retired) + " retired when the node joined; nothing taken"
          : joinNotes(notes);
  r.check(number, title, ok, detail);
}

void zoneJoins(Report& r, int number, const std::string& title) {
  const auto rw = dev("rw", {Role::L, Role::R});
  const auto bt = dev("bt", {Role::RL, Role::RR});
  const auto nc = dev("net:c", {Role::L, Role::R, Role::SUB, Role::C});
  const auto nz = dev("net:z", {Role::L, Role::R});
  auto plan = [](std::vector<DeviceRenderState> devices, std::map<std::string, double> align) {
    return memberPlan(std::move(devices), {{"rw", 0}, {"bt", 2}, {"net:c", 4}, {"net:z", 10}}, 14,
                      {{"net:z", 2}}, std::move(align));
  };
  const auto p0 = plan({rw, bt, nc}, {});
  // Only the zone has an alignment, 30 ms, so any delay change on the other devices would have
  // spread from it.
  const auto pz = plan({rw, bt, nc, nz}, {{"net:z", 30.0}});

  std::vector<std::string> notes;
  int lanes = 0;
  for (const std::string u : {"rw", "bt", "net:c"}) {
    const DevicePlan* d0 = devicePlan(*p0, u);
    const DevicePlan* dz = devicePlan(*pz, u);
    if (!d0 || !dz || d0->channels.size() != dz->channels.size()) {
      notes.push_back(u + " lanes");
      continue;
    }
    if (d0->delaySamples != dz->delaySamples) notes.push_back(u + " delay moved");
    for (size_t i = 0; i < d0->channels.size(); ++i) {
      ++lanes;
      // Folds are included this time: the zone brings only L and R, which fill no missing role, so
      // even the centre and LFE folds must stay as they were.
      const auto w0 = roleWeights(d0->channels[i], true), wz = roleWeights(dz->channels[i], true);
      for (size_t k = 0; k < w0.size(); ++k) {
        if (std::fabs(w0[k] - wz[k]) > 1e-6f) {
          notes.push_back(u + "[" + std::to_string(d0->channels[i].index) + "] w" +
                          std::to_string(k) + " " + weightText(w0[k]) + " -> " + weightText(wz[k]));
        }
      }
    }
  }

  const DevicePlan* z = devicePlan(*pz, "net:z");
  // Returns early because the tests below read both zone channels; the check is still reported, as
  // failed.
  if (!z || z->channels.size() != 2) {
    r.check(number, title, false, "zone plan missing");
    return;
  }
  const ChannelPlan& z0 = z->channels[0];
  const ChannelPlan& z1 = z->channels[1];
  // Lane 0 must be left only and lane 1 right only. At least one of the bed and pure side weights
  // must be above zero on the proper side, and both must be exactly zero on the other side.
  const bool lr = z0.mix.l && !z0.mix.r && !z0.mix.c && !z0.mix.sub && z1.mix.r && !z1.mix.l &&
                  !z1.mix.c && !z1.mix.sub && (z0.bedSideW > 0 || z0.pureSideW > 0) &&
                  std::max(z1.bedSideWR, z1.pureSideWR) > 0 && z0.bedSideWR == 0 &&
                  z0.pureSideWR == 0 && z1.bedSideW == 0 && z1.pureSideW == 0;
  if (!lr) notes.push_back("zone lanes are not L / R");
  const DevicePlan* front = devicePlan(*pz, "rw");
  if (front && !front->channels.empty()) {
    const ChannelPlan& f0 = front->channels[0];
    // The zone's left lane must have the same weights as the front's. Since the front is also
    // unchanged from the plan without the zone, the zone is added at full share and takes nothing
    // from it.
    if (std::fabs(f0.bedSideW - z0.bedSideW) > 1e-6f || std::fabs(f0.pureSideW - z0.pureSideW) > 1e-6f)
      notes.push_back("zone L share differs from the front's");
  }
  // 30 ms at 48 samples per ms is 1440 samples.
  if (z->delaySamples != 1440) notes.push_back("zone delay " + std::to_string(z->delaySamples));
  const auto& bz = pz->netBlocks;
  const auto& b0 = p0->netBlocks;
  // The zone's block starts at its offset 10 plus 2, which is 12. The block of net:c must have the
  // same start and lane count in both plans, so the join does not move a node that is already
  // playing.
  const bool blocks = bz.size() == 2 && bz[0].uid == "net:c" && bz[0].slot == 0 &&
                      bz[1].uid == "net:z" && bz[1].slot == 1 && bz[1].globalStart == 12 &&
                      bz[1].lanes == 2 && b0.size() == 1 && b0[0].uid == "net:c" &&
                      b0[0].globalStart == bz[0].globalStart && b0[0].lanes == bz[0].lanes;
  if (!blocks) {
    std::string list = "[";
    for (size_t i = 0; i < bz.size(); ++i) {
      list += (i ? ", \"" : "\"") + bz[i].uid + "@" + std::to_string(bz[i].globalStart) + "x" +
              std::to_string(bz[i].lanes) + "\"";
    }
    notes.push_back("blocks " + list + "]");
  }

  // The three staying devices have 2 + 2 + 4 = 8 lanes; the count fails the check if one of them
  // was skipped.
  const bool ok = notes.empty() && lanes == 8;
  const std::string detail =
      notes.empty()
          ? std::to_string(lanes) +
                " bystander lanes: every role weight, gain and delay identical with the zone in; "
                "the zone's 2 lanes carry L / R at the front's full share, delay " +
                std::to_string(z->delaySamples) + " fr (30 ms), block slot 1 @ 12 \u00d7 2"
          : joinNotes(notes);
  r.check(number, title, ok, detail);
}

}  // namespace RealEngineChecks
