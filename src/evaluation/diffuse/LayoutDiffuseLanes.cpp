/*
 * Builds a single plan for a device list and flattens it into one record per output channel, in
 * plan order, without rendering audio. The filter data come from the channel's DSP state, the
 * engaged sides and pair gain from its layout row, and the side families from its mix. A floor
 * gain is worked out here for channels that belong to a family but have no row, and only when the
 * plan is engaged.
 */
#include "evaluation/diffuse/LayoutDiffuseLanes.hpp"

#include <cmath>

#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "render/LayoutDiffuse.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace HarnessSelfTest {

LayoutDiffuseLanes layoutDiffuseLanes(const std::vector<LayoutDev>& devs, double separation, bool force,
                                      std::optional<double> floorDB, LayoutMemory* memory) {
  const LayoutOffsets offsets = layoutOffsets(devs);
  RenderPlanArgs a = layoutPlanArgs(layoutState(devs, separation, false, false), offsets, 2, true, 0);
  a.layoutRender = true;
  a.layoutForce = force;
  // Starts empty, so no channel state is handed over from an earlier plan; memory is the one thing
  // a caller can carry between calls.
  CarriedStates carried;
  const std::shared_ptr<const RenderPlan> plan = buildRenderPlan(a, carried, memory, nullptr);

  // Decibels of power, hence the division by 10: −20 dB gives a ratio of 0.01.
  const float rho = floorDB ? float(std::pow(10.0, *floorDB / 10.0)) : LayoutDiffuse::rearFloorRho();
  LayoutDiffuseLanes out;
  out.engaged = plan->layoutEngaged;
  for (const DevicePlan& d : plan->devices) {
    for (const ChannelPlan& c : d.channels) {
      LayoutDiffuseLane lane;
      lane.uid = d.uid;
      lane.index = c.index;
      lane.key = d.uid + "#" + std::to_string(c.index);
      // A channel without state is still listed, with zero seed and length and empty tap lists.
      if (c.state) {
        const ChannelDSPState& s = *c.state;
        lane.seed = s.difSeed;
        lane.length = s.difLen;
        lane.split = s.difSplit;
        lane.lpA = s.difA;
        const auto take = [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Copies just the used taps: the count is raised to 0 if negative and capped at the
          // container's size.
          const size_t n = std::min(v.size(), size_t(std::max(s.difCount, 0)));
          return V(v.begin(), v.begin() + std::ptrdiff_t(n));
        };
        lane.delays = take(s.difD);
        lane.gainsFull = take(s.difG);
        lane.gainsBand = take(s.difGB);
      }
      lane.pureSideW = c.pureSideW;
      lane.pureSideWR = c.pureSideWR;
      lane.row = c.lf.has_value();
      if (c.lf) {
        lane.engL = c.lf->engL;
        lane.engR = c.lf->engR;
        lane.pairG = c.lf->pairG;
      }
      lane.leftFam = c.mix.l || c.mix.rl || c.mix.tl;
      lane.rightFam = c.mix.r || c.mix.rr || c.mix.tr;
      lane.floorLane = (lane.leftFam || lane.rightFam) && !lane.row && plan->layoutEngaged;
      if (lane.floorLane) {
        // A side outside the channel's family keeps its floor gain of 0.
        if (lane.leftFam) lane.floorGL = LayoutDiffuse::floorGain(rho, lane.pureSideW);
        if (lane.rightFam) lane.floorGR = LayoutDiffuse::floorGain(rho, lane.pureSideWR);
      }
      out.lanes.push_back(std::move(lane));
    }
  }
  return out;
}

}  // namespace HarnessSelfTest
