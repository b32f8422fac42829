/*
 * Measures whether single-value edits of a render plan show up in its numeric fingerprint. Each
 * audit hashes an unedited base plan, walks its devices and channels by position, builds one
 * edited copy per step and compares that copy's hash with the base. The overload taking devices
 * builds a plan and passes it to the one taking a plan. A changed count below its total means that
 * some edit left the fingerprint as it was.
 */
#include "evaluation/layout/LayoutPlanSensitivity.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "evaluation/layout/LayoutPlanCopy.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace HarnessSelfTest {

namespace {

// Callers pass an empty `carried`, and the null pointers leave out the layout and ramp memories,
// so no earlier build feeds the result.
std::shared_ptr<const RenderPlan> basePlan(const std::vector<LayoutDev>& devs, double separation,
                                           bool layoutOn, bool force, CarriedStates& carried) {
  RenderPlanArgs a = layoutPlanArgs(layoutState(devs, separation, false, false), layoutOffsets(devs), 2,
                                    true, 0);
  a.layoutRender = layoutOn;
  a.layoutForce = force;
  return buildRenderPlan(a, carried, nullptr, nullptr);
}

// The false argument keeps the engaged byte and the layout weights in the hash; without them the
// edits of layoutLfSensitivity would go unseen.
uint64_t numeric(const RenderPlan& p) { return layoutSnapshot(p, false).numeric; }

// A copy in which only the channel at (d, c) is replaced by edit(channel).
template <class Edit>
RenderPlan editChannel(const RenderPlan& plan, int d, int c, Edit edit) {
  return layoutCopy(plan, [&](int dd, int cc, const ChannelPlan& ch) {
    return dd == d && cc == c ? edit(ch) : ch;
  });
}

// `i` runs from 0 to 8 in the order in which layoutSnapshot feeds the role flags. The reference
// points into `m`, so the caller's flip lands in its own copy.
bool& flagAt(RoleMix& m, int i) {
  bool* const f[9] = {&m.l, &m.r, &m.c, &m.sub, &m.rl, &m.rr, &m.tl, &m.tr, &m.cf};
  return *f[i];
}

}  // namespace

float ulpUp(float x) { return std::nextafter(x, std::numeric_limits<float>::infinity()); }

LayoutSensitivity layoutPlanSensitivity(const std::vector<LayoutDev>& devs, double separation) {
  CarriedStates carried;
  return layoutPlanSensitivity(*basePlan(devs, separation, false, false, carried));
}

LayoutSensitivity layoutPlanSensitivity(const RenderPlan& plan) {
  LayoutSensitivity s;
  const uint64_t base = numeric(plan);

  s.identity = numeric(layoutCopy(plan, nullptr)) == base;
  for (size_t d = 0; d < plan.devices.size(); ++d) {
    const DevicePlan& dev = plan.devices[d];
    const int n = int(dev.channels.size());
    s.total += 27 * n;
    s.indexTotal += n;
    for (int c = 0; c < n; ++c) {
      for (int t = 0; t < 27; ++t) {
        const RenderPlan copy = editChannel(plan, int(d), c, [t](const ChannelPlan& ch) {
          std::array<float, 18> w = layoutWeights(ch);
          RoleMix mix = ch.mix;
          // Edits 0 to 17 raise a weight and 18 to 26 flip a role flag: t = 20 gives flagAt index
          // 2, which is mix.c.
          if (t < 18) w[size_t(t)] = ulpUp(w[size_t(t)]);
          else flagAt(mix, t - 18) = !flagAt(mix, t - 18);
          return layoutChannel(ch, mix, w);
        });
        if (numeric(copy) != base) ++s.changed;
      }
      const RenderPlan moved = editChannel(plan, int(d), c, [](const ChannelPlan& ch) {
        return layoutChannel(ch, ch.mix, layoutWeights(ch), ch.index + 1);
      });
      if (numeric(moved) != base) ++s.indexChanged;
    }
    const std::string uid = dev.uid;
    // The gain callback receives a device and no position, so the uid picks the one to edit; other
    // devices return their own gain.
    const RenderPlan amb = layoutCopy(plan, nullptr, [&](const DevicePlan& x) {
      return x.uid == uid ? ulpUp(x.ambGain) : x.ambGain;
    });
    if (numeric(amb) != base) ++s.deviceChanged;
    const RenderPlan ex = layoutCopy(plan, nullptr, nullptr, [&](const DevicePlan& x) {
      return x.uid == uid ? ulpUp(x.exGain) : x.exGain;
    });
    if (numeric(ex) != base) ++s.deviceChanged;
    s.deviceTotal += 2;
  }
  const RenderPlan sep = layoutCopy(plan, nullptr, nullptr, nullptr, ulpUp(plan.separation));
  s.planChanged = numeric(sep) != base ? 1 : 0;
  s.planTotal = 1;
  s.audit = layoutFieldAudit(plan);
  return s;
}

LayoutLfSensitivity layoutLfSensitivity(const std::vector<LayoutDev>& devs, bool force) {
  LayoutLfSensitivity s;
  CarriedStates carried;
  const auto planRef = basePlan(devs, 1.0, true, force, carried);
  const RenderPlan& plan = *planRef;
  const uint64_t base = numeric(plan);
  for (size_t d = 0; d < plan.devices.size(); ++d) {
    for (size_t c = 0; c < plan.devices[d].channels.size(); ++c) {
      // A channel without a layout row has nothing to edit and adds nothing to the total.
      if (!plan.devices[d].channels[c].lf) continue;
      s.total += 13;
      for (int p = 0; p < 13; ++p) {
        const RenderPlan copy = editChannel(plan, int(d), int(c), [p](const ChannelPlan& ch) {
          ChannelPlan out = ch;
          LayoutChannel& r = *out.lf;
          float* const w[5] = {&r.wM2, &r.wM1, &r.wZ, &r.wP1, &r.wP2};
          bool* const f[7] = {&r.latR, &r.engL, &r.engR, &r.addL, &r.addR, &r.ctr, &r.cfS0};
          // Five weights, seven flags and pairG make the 13 edits: p = 4 raises wP2, p = 5 flips
          // latR, p = 11 flips cfS0 and p = 12 raises pairG.
          if (p < 5) *w[p] = ulpUp(*w[p]);
          else if (p < 12) *f[p - 5] = !*f[p - 5];
          else r.pairG = ulpUp(r.pairG);
          return out;
        });
        if (numeric(copy) != base) ++s.changed;
      }
    }
  }
  // The engaged byte is fed only when the flag is true, so the flip adds or removes one fed value.
  // It runs even when no channel has a layout row.
  const RenderPlan flipped = layoutCopy(plan, nullptr, nullptr, nullptr, std::nullopt, !plan.layoutEngaged);
  if (numeric(flipped) != base) ++s.changed;
  s.total += 1;
  s.engaged = plan.layoutEngaged;
  return s;
}

}  // namespace HarnessSelfTest
