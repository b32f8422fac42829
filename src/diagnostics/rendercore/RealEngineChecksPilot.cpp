// Checks of the sync pilot: when it is emitted (18), that it rides the content's alignment
// delay (19), and which members get a pilot slot, with the sync note's wording (48).
#include <algorithm>
#include <cmath>

#include "diagnostics/rendercore/RealEngineChecks.hpp"
#include "diagnostics/common/TextMatch.hpp"
#include "model/Pilot.hpp"
#include "model/SyncNote.hpp"
#include "platform/Text.hpp"
#include "render/RenderKernel.hpp"

namespace RealEngineChecks {

using namespace RealEngineFixtures;

namespace {

// Finds a planned device by uid with a linear scan. The pointer refers into plan.devices, so it is
// valid only while the plan lives; nullptr means no such member, which callers must test first.
const DevicePlan* pilotDevicePlan(const RenderPlan& plan, const std::string& uid) {
  for (const DevicePlan& d : plan.devices) {
    if (d.uid == uid) return &d;
  }
  return nullptr;
}


}  // namespace

// Renders the same single-speaker scene three times, changing only the host time and the tracking
// switch, and compares RMS levels. The pilot must sound in the first case, then stop after its
// burst, and must be absent in the other two.
void pilotGating(Report& r, int number, const std::string& title) {
  // The burst length comes from the generator itself, so the measuring windows below follow it if
  // the waveform changes length.
  const int64_t burstLength = int64_t(Pilot::waveform(0, 48000, 18500, false).size());
  auto run = [&](bool hostTime, bool tracking) {
    auto st = state({device("pilotDev", channels({RoleSet{Role::L}}))});
    st.syncTracking = tracking;
    auto a = args(st, {{"pilotDev", 0}});
    a.pilotCarriers = {{"pilotDev", 18500.0}};
    OfflineRender render(a, {{2, 512}}, {{4, 512}});
    double burstSum = 0, quietSum = 0;
    int64_t burstCount = 0, quietCount = 0;
    for (int i = 0; i < 40; ++i) {
      // One block is rendered per call because OfflineRender::render keeps hostTime fixed for all
      // blocks of a call. Zero stands for the offline case, so live blocks count from 1000 upwards
      // and never pass 0.
      render.hostTime = hostTime ? uint64_t(i + 1) * 1000 : 0;
      render.render(1, nullptr, [&](int, const TestABL&) {
        // Global channel 2 is the first one after the two tap channels that args() sets; the
        // device sits there with offset 0 and channel index 0.
        const auto ch = render.channel(2);
        for (size_t f = 0; f < ch.size(); ++f) {
          // The read callback runs before render.sample advances, so the sum is the absolute
          // position of this frame, starting from 0 in each run.
          const int64_t s = render.sample + int64_t(f);
          const double v = double(ch[f]);
          // The last 256 samples of the burst are left out of the live window, and the quiet
          // window opens only 4800 samples (100 ms) after the burst. Samples in between count for
          // neither, so the burst's edge cannot blur either figure.
          if (s < burstLength - 256) {
            burstSum += v * v;
            ++burstCount;
          } else if (s > burstLength + 4800) {
            quietSum += v * v;
            ++quietCount;
          }
        }
      });
    }
    // An empty window has a sum of 0 and is divided by 1, which gives 0 instead of NaN.
    const double burst = std::sqrt(burstSum / double(burstCount < 2 ? 1 : burstCount));
    const double quiet = std::sqrt(quietSum / double(quietCount < 2 ? 1 : quietCount));
    return std::make_pair(burst, quiet);
  };
  const auto [live, after] = run(true, true);
  const double off = run(true, false).first;
  const double offline = run(false, true).first;
  // The live level has a lower and an upper bound, so a pilot that is too loud fails as well as a
  // missing one. The offline bound is a hundred times tighter than the one for tracking off.
  const bool ok = live > 0.006 && live < 0.012 && after < 1e-4 && off < 1e-4 && offline < 1e-6;
  r.check(number, title, ok,
          Text::format("live burst rms %.4f (want ~0.009), after-burst %.1e, tracking-off %.1e, "
                       "offline %.1e",
                       live, after, off, offline));
}

// Measures how far the pilot's delay departs from the content's delay, once with an unchanged
// channel set and once with the left channel dropped during the delay change. Both runs must give
// nearly the same figure, so a fixed offset common to both cancels out.
void pilotRidesDelay(Report& r, int number, const std::string& title) {
  auto skew = [](bool refMoves) -> int64_t {
    constexpr int64_t kLength = 125000, kImpulse = 115000;
    std::vector<float> recording(size_t(kLength), 0.f);
    TestABL input({{2, 512}});
    TestABL output({{4, 512}});
    RenderFrontEnd front(48000);
    // Both plans of a run are built with this one object and rendered through the same front end,
    // so the plan switch falls inside one continuous stream.
    CarriedStates carried;
    auto plan = [&](std::vector<ChannelRender> chans, double alignMs) {
      auto a = args(state({device("pilotDev", std::move(chans))}), {{"pilotDev", 0}});
      a.alignmentMs = {{"pilotDev", alignMs}};
      a.pilotCarriers = {{"pilotDev", 18500.0}};
      return buildRenderPlan(a, carried);
    };
    const ChannelRender left{0, RoleSet{Role::L}, 0.0}, right{1, RoleSet{Role::R}, 0.0};
    // With refMoves the device starts with left and right and loses left at the switch; otherwise
    // it has only right throughout. Both runs end on the same right-only plan.
    auto current = refMoves ? plan({left, right}, 20.0) : plan({right}, 20.0);
    for (int i = 0; int64_t(i) * 512 < kLength; ++i) {
      // Block 120 starts at sample 61440, well before the measured pilot and click. The delay goes
      // from 20.0 ms (960 samples) to 21.9 ms (about 1051), which is the 91-sample slew named in
      // the result.
      if (i == 120) current = plan({right}, 21.9);
      const int64_t start = int64_t(i) * 512;
      AudioBuffer& in = input.buffer(0);
      // The input buffer is reused, so it is cleared for each block; otherwise the impulse would
      // repeat in every later block.
      std::fill(in.data, in.data + in.sampleCount(), 0.f);
      // The impulse goes to the right input only. Sample 115000 lies in the block starting at
      // 114688, so it is frame 312 and lands at interleaved index 625.
      if (kImpulse >= start && kImpulse < start + 512) in.data[size_t(kImpulse - start) * 2 + 1] = 1.f;
      // Host time starts at 1000 because zero is the offline case, in which pilotGating expects no
      // pilot.
      renderPlanBuffers(*current, input.view(), output.view(), front, uint64_t(i + 1) * 1000, true,
                        false);
      const AudioBuffer& out = output.buffer(0);
      for (int64_t f = 0; f < 512 && start + f < kLength; ++f)
        recording[size_t(start + f)] = out.data[size_t(f) * 4 + 3];
    }
    // Gives the absolute index of the first sample whose magnitude exceeds the level, or -1 if the
    // window, cut at the end of the recording, has none.
    auto firstAbove = [&](int64_t from, int64_t count, float level) -> int64_t {
      for (int64_t s = from; s < from + count && s < kLength; ++s) {
        if (std::fabs(recording[size_t(s)]) > level) return s;
      }
      return -1;
    };
    // The search opens 500 samples before 96000, the nominal start of the burst, and uses a low
    // threshold because the pilot is quiet. The click has its own later window and a much higher
    // threshold.
    const int64_t pilotStart = firstAbove(95500, 5500, 0.0008f);
    const int64_t click = firstAbove(kImpulse, 4000, 0.1f);
    // A missing pilot or click returns a value far beyond any real skew. The caller tests each run
    // against 524288, because two failed runs would otherwise differ by 0 and pass.
    if (click < 0 || pilotStart < 1) return 1048576;
    // Content delay minus pilot delay. With a click at 116051 and a pilot at 97051 this is 1051 -
    // 1051 = 0; a pilot still at 960 samples would give 91.
    return (click - kImpulse) - (pilotStart - 96000);
  };
  const int64_t stable = skew(false), moved = skew(true);
  // The tolerance of 48 is about half the 91-sample slew, so a run in which only one of the two
  // signals followed the change stands out from a run in which both did.
  const bool ok = stable < 524288 && moved < 524288 && std::llabs(moved - stable) < 48;
  r.check(number, title, ok,
          "skew ref-stable " + std::to_string(stable) + " smp, ref-moved " + std::to_string(moved) +
              " smp (must match within 48 across a 91-smp slew)");
}

// Compares plans and slot maps with and without net nodes, then goes one member past the seven
// pilot slots, and last checks the note's text. Each part has its own flag, so the detail line
// shows which one failed.
void pilotSlots(Report& r, int number, const std::string& title) {
  auto stereoDevice = [](const std::string& uid) {
    return device(uid, channels({RoleSet{Role::L}, RoleSet{Role::R}}));
  };
  const auto nodeN = device("net:n", channels({RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::RL},
                                               RoleSet{Role::RR}}));
  // This node has only channel indices 2 and 3, so trimming it to two lanes leaves it in the
  // device list with no channels at all.
  const auto nodeM = device("net:m", {ChannelRender{2, RoleSet{Role::RL}, 0.0},
                                      ChannelRender{3, RoleSet{Role::RR}, 0.0}});
  const std::map<std::string, double> carriers = {{"w0", 18500}, {"w1", 17800}, {"w2", 18500}};
  // Builds a plan from fresh carried state each time, so no plan in this check can inherit
  // anything from an earlier one.
  auto build = [](const EngineState& st, std::map<std::string, int> offsets, int total,
                  std::map<std::string, double> pilotCarriers, std::map<std::string, int> lanes) {
    auto a = args(st, std::move(offsets));
    a.totalOutputChannels = total;
    a.pilotCarriers = std::move(pilotCarriers);
    a.netLanes = std::move(lanes);
    CarriedStates carried;
    return buildRenderPlan(a, carried);
  };

  const auto stateA = state({stereoDevice("w0"), stereoDevice("w1"), stereoDevice("w2")});
  const auto stateB = state({stereoDevice("w0"), nodeN, stereoDevice("w1"), stereoDevice("w2")});
  const auto planA = build(stateA, {{"w0", 0}, {"w1", 2}, {"w2", 4}}, 8, carriers, {});
  const auto planB =
      build(stateB, {{"w0", 0}, {"net:n", 6}, {"w1", 2}, {"w2", 4}}, 8, carriers, {{"net:n", 2}});
  const std::map<std::string, int> expected = {{"w0", 0}, {"w1", 1}, {"w2", 2}};

  // 1. The acoustic trio is identical with and without the node.
  bool trio = true;
  std::vector<int> offsetsA;
  for (const std::string uid : {"w0", "w1", "w2"}) {
    const DevicePlan* a = pilotDevicePlan(*planA, uid);
    const DevicePlan* b = pilotDevicePlan(*planB, uid);
    // A missing member fails the part and is skipped, since the comparison below dereferences both
    // pointers.
    if (!a || !b) {
      trio = false;
      continue;
    }
    // The pilot must be non-empty as well as equal, because two silent plans would also match. The
    // cycle is three slots of 48000 samples, hence 144000.
    trio = trio && !a->pilot.empty() && a->pilot == b->pilot && a->pilotOffset == b->pilotOffset &&
           a->pilotCycle == 144000 && b->pilotCycle == 144000;
    offsetsA.push_back(a->pilotOffset);
  }
  // Slots follow each other at 48000 samples: slot 0 at 0, slot 1 at 48000, slot 2 at 96000. With
  // a cycle of 144000 the bursts take turns.
  trio = trio && offsetsA == std::vector<int>{0, 48000, 96000};

  // 2. The node plays no pilot and keeps only the lanes it streams.
  const DevicePlan* node = pilotDevicePlan(*planB, "net:n");
  const bool nodeSilent = node && node->pilot.empty() && node->channels.size() == 2;

  // 3. The slot map skips the node.
  const bool map = Pilot::slotMap(stateA.devices) == expected &&
                   Pilot::slotMap(stateB.devices) == expected &&
                   Pilot::acousticUIDs(stateB.devices).size() == 3;

  // 4. A lane trim that empties a node changes nothing in the slot map.
  const auto stateC = state({stereoDevice("w0"), nodeM, stereoDevice("w1"), stereoDevice("w2")});
  // Lanes 2 and 3 lie beyond the two-lane limit, so the node becomes empty. The slot map must be
  // the same from the trimmed and the untrimmed list, or two users of it would disagree about
  // whose turn it is.
  const auto trimmed = stateC.trimmingNetLanes({{"net:m", 2}});
  auto trimmedNode = std::find_if(trimmed.devices.begin(), trimmed.devices.end(),
                                  [](const DeviceRenderState& d) { return d.uid == "net:m"; });
  const bool shear = trimmedNode != trimmed.devices.end() && trimmedNode->channels.empty() &&
                     Pilot::slotMap(stateC.devices) == expected &&
                     Pilot::slotMap(trimmed.devices) == expected &&
                     Pilot::acousticUIDs(stateC.devices).size() ==
                         Pilot::acousticUIDs(trimmed.devices).size();

  // 5. An eighth acoustic member keeps slot 7 but finds no pilot; the cycle stays at 7 slots.
  std::vector<DeviceRenderState> eight;
  std::map<std::string, int> eightOffsets;
  std::map<std::string, double> eightCarriers;
  for (int i = 0; i < 8; ++i) {
    const std::string uid = "w" + std::to_string(i);
    eight.push_back(stereoDevice(uid));
    eightOffsets[uid] = 2 * i;
    eightCarriers[uid] = 18500;
  }
  eight.push_back(nodeN);
  eightOffsets["net:n"] = 16;
  const auto stateE = state(eight);
  // Eight stereo members take offsets 0 to 15 and the node's two lanes take 16 and 17; with the
  // two tap channels that makes 20 positions, while the total given here is 18.
  const auto planE = build(stateE, eightOffsets, 18, eightCarriers, {{"net:n", 2}});
  const auto slotsE = Pilot::slotMap(stateE.devices);
  // The count test comes first because at() throws for a missing key.
  bool eighth = slotsE.count("w7") && slotsE.at("w7") == 7 && !slotsE.count("net:n");
  for (int i = 0; i < 7; ++i) {
    const DevicePlan* d = pilotDevicePlan(*planE, "w" + std::to_string(i));
    eighth = eighth && d && !d->pilot.empty();
  }
  const DevicePlan* w7 = pilotDevicePlan(*planE, "w7");
  // Seven slots of 48000 samples make 336000, so the eighth member must not lengthen the cycle to
  // 384000.
  eighth = eighth && w7 && w7->pilot.empty() && w7->pilotCycle == 336000;

  // 6. The sync note's wording.
  const std::string note1 = SyncNote::text(0, 7, 8, 8, 1, 0, 0, 0);
  const std::string note2 = SyncNote::text(0, 3, 3, 3, 0, 0, 0, 0);
  const std::string note3 = SyncNote::text(2, 7, 8, 7, 0, 1, 0, 0);
  // The second note is compared as a whole, so any extra clause fails it; the other two are only
  // searched for the phrases they must or must not hold.
  const bool badge = contains(note1, "1 by content") && contains(note1, "7 pilot slots") &&
                     contains(note1, "pilot 7/8") && !contains(note1, "unheard") &&
                     note2 == " \u00b7 pilot" && contains(note3, "(2 unverifiable)") &&
                     contains(note3, "1 past the pilot slots not tracked") &&
                     !contains(note3, "by content") && !contains(note3, "unheard");

  auto okBad = [](bool v) { return v ? "ok" : "BAD"; };
  const std::string detail = std::string("trio \u00b1node identical ") + okBad(trio) +
                             ", node silent " + okBad(nodeSilent) + ", map " + okBad(map) +
                             ", trim shear " + okBad(shear) + ", 8th member " +
                             (eighth ? "content-tracked" : "BAD") + ", badge " + okBad(badge) +
                             ": '" + note1 + "'";
  r.check(number, title, trio && nodeSilent && map && shear && eighth && badge, detail);
}

}  // namespace RealEngineChecks
