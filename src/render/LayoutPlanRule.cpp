#include "render/LayoutPlanRule.hpp"

#include "render/RenderPlanBuilder.hpp"

LayoutChannel layoutChannelOf(const LayoutLaneRow& row, bool additive) {
  LayoutChannel c;
  c.wM2 = float(row.w[0]);
  c.wM1 = float(row.w[1]);
  c.wZ = float(row.w[2]);
  c.wP1 = float(row.w[3]);
  c.wP2 = float(row.w[4]);
  c.latR = row.t > 0;
  // A lane takes its side's diffuse residual only when it carries some direction and is not
  // a centre device: a lane that joins outside every direction's bracket changes nothing.
  bool carries = false;
  for (double w : row.w) carries = carries || w > 0;
  c.engL = carries && !row.centre && row.t <= 0;
  c.engR = carries && !row.centre && row.t >= 0;
  c.addL = additive && c.engL;
  c.addR = additive && c.engR;
  c.ctr = row.centre;
  c.cfS0 = row.w[2] > 0;
  c.pairG = row.pairG;
  return c;
}

namespace {

using Rows = std::map<std::string, std::map<int, LayoutChannel>>;

void setRows(RenderPlan& plan, const Rows& rows) {
  for (DevicePlan& dev : plan.devices) {
    auto d = rows.find(dev.uid);
    for (ChannelPlan& ch : dev.channels) {
      ch.lf.reset();
      if (d == rows.end()) continue;
      if (auto c = d->second.find(ch.index); c != d->second.end()) ch.lf = c->second;
    }
  }
}

}  // namespace

void applyLayoutRule(RenderPlan& plan, const RenderPlanArgs& a, LayoutMemory* memory,
                     LayoutRampMemory* ramp) {
  Rows rows;
  if (a.layoutRender) {
    LayoutPlanDecision d =
        layoutDecide(a.state, a.failedOver, a.additive, a.layoutForce, memory, LayoutLaw::kGateOpen);
    plan.layoutStatus = d.status;
    plan.layoutEngaged = d.engaged;
    if (d.engaged) {
      for (const LayoutLaneRow& r : d.rows) {
        if (r.sounding) rows[r.uid][r.index] = layoutChannelOf(r, a.additive);
      }
    }
  }

  if (!ramp) {
    if (plan.layoutEngaged) {
      setRows(plan, rows);
      plan.layoutGen = 1;
    }
    return;
  }
  if (plan.layoutEngaged) {
    // A failed device the plan keeps while its gains glide to 0 keeps its last engaged rows, so
    // its lanes duck whole instead of dropping their layout feed at once.
    for (const DevicePlan& dev : plan.devices) {
      if (!a.failedOver.count(dev.uid)) continue;
      if (auto last = ramp->rows.find(dev.uid); last != ramp->rows.end()) rows[dev.uid] = last->second;
    }
    ++ramp->gen;
    ramp->rows = rows;
    ramp->carried = false;
    ramp->lastEngagedGen = ramp->gen;
    setRows(plan, rows);
  } else if (!ramp->rows.empty()) {
    // The kernel may still be gliding the rows out while its report names a plan from the last
    // engaged one up to, not including, the latest build (it has not rendered that build yet,
    // so its e is already old), or while its e is above 0. A report that names no plan of
    // this line judges by its e alone.
    const LayoutKernelReport& k = a.layoutRampKernel;
    const bool behind = k.gen >= ramp->lastEngagedGen && k.gen < ramp->gen;
    const bool glideRunning = ramp->carried && (behind || k.e > 0);
    ++ramp->gen;
    if (!ramp->carried || glideRunning) {
      // The fade-out plan: the last engaged rows glide out on it.
      ramp->carried = true;
      setRows(plan, ramp->rows);
    } else {
      ramp->rows.clear();
      ramp->carried = false;
    }
  } else if (a.layoutRender) {
    ++ramp->gen;
  }
  plan.layoutGen = ramp->gen;
}
