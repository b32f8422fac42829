#include "render/LayoutRenderKernel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "render/LayoutDiffuse.hpp"

void layoutGlideCall(const RenderPlan& plan, RenderFrontEnd& front, int frames, int64_t block) {
  auto& bus = front.bus;
  const bool target = plan.layoutEngaged;
  const bool ready = bus.secReadyHops() >= kLayoutReadyHops;
  const int n = std::max(1, front.layoutRampN);
  int pos = std::clamp(front.layoutRampPos, 0, n);
  const bool flipped = target != front.layoutRampTarget;
  front.layoutRampTarget = target;

  frames = std::clamp(frames, 0, int(front.layoutRampE.size()));
  const int before = pos;
  bool glided = false;
  float* e = front.layoutRampE.data();
  const float inv = 1.f / float(n);
  for (int i = 0; i < frames; ++i) {
    if (target) {
      if (pos < n && (pos > 0 || ready)) ++pos;
    } else if (pos > 0) {
      --pos;
    }
    e[i] = pos == n ? 1.f : float(pos) * inv;
    glided = glided || (pos > 0 && pos < n);
  }
  if (target && front.harnessRampFreeze) {
    std::fill(e, e + frames, *front.harnessRampFreeze);
    glided = true;
  }
  // A glide starts at the first call that moves e after a flip (an engage waits for the bus).
  const bool moved = pos != before;
  if (moved && (flipped || front.layoutGlidePending)) {
    front.layoutRampRecord = LayoutEngageRamp{true, !target, target, uint64_t(block)};
    front.layoutGlidePending = false;
  } else if (flipped) {
    front.layoutGlidePending = true;
  }
  front.layoutRampPos = pos;
  front.layoutBlockState = (pos == n && !glided) ? 1 : (glided || moved ? 2 : 0);

  // The sector lanes stay live through a disengage glide; they stop once e is 0.
  if (pos == 0 && !bus.sectorRenderFlag.load(std::memory_order_acquire) &&
      bus.sectorFlag.load(std::memory_order_relaxed)) {
    bus.sectorFlag.store(false, std::memory_order_release);
  }

  const float last = frames > 0 ? e[frames - 1] : (pos == n ? 1.f : float(pos) * inv);
  bus.kernelPlanGenWord.store(plan.layoutGen, std::memory_order_release);
  bus.kernelLayoutEBits.store(std::bit_cast<uint32_t>(last), std::memory_order_release);
  bus.kernelLayoutRampWord.store(front.layoutRampRecord.word(), std::memory_order_release);
}

void layoutPiecePrepare(const RenderPlan& plan, RenderFrontEnd& front, int base, int n) {
  front.layoutLanesL = front.layoutLanesR = 0;
  if (front.layoutRampPos == 0 && !plan.layoutEngaged) return;
  for (const DevicePlan& dev : plan.devices) {
    for (const ChannelPlan& ch : dev.channels) {
      if (!ch.lf || ch.lf->ctr) continue;
      front.layoutLanesL += ch.lf->engL;
      front.layoutLanesR += ch.lf->engR;
    }
  }
  (void)base;
  const int at = int(front.layoutDifPos % LayoutDiffuse::kRing);
  LayoutDiffuse::push(front.layoutDifRingL.data(), at, front.bus.srcDL(), n);
  LayoutDiffuse::push(front.layoutDifRingR.data(), at, front.bus.srcDR(), n);
  front.layoutDifAt = at;
  front.layoutDifPos += n;
}

namespace {

// A row weight's glide toward its target: the plan's one-pole, snapped within 1e-4; an unset
// weight (-1) takes its target at once.
inline float glideTo(float& cur, float target, float a) {
  if (cur < 0.f) cur = target;
  else if (cur != target) {
    cur = target + (cur - target) * a;
    if (std::fabs(cur - target) < 1e-4f) cur = target;
  }
  return cur;
}

}  // namespace

bool layoutChannelFeed(const RenderPlan& plan, const ChannelPlan& ch, RenderFrontEnd& front,
                       int base, int n) {
  if (!ch.lf || !ch.state) return false;
  const float* e = front.layoutRampE.data() + base;
  bool any = false;
  for (int f = 0; f < n && !any; ++f) any = e[f] > 0.f;
  ChannelDSPState& st = *ch.state;
  if (!any) {
    if (st.lfE != 0.f || st.lfW0 >= 0.f) st.lfClear();
    return false;
  }
  const LayoutChannel& row = *ch.lf;
  const auto& bus = front.bus;
  const float* s[5] = {bus.srcSector(-2), bus.srcSector(-1), bus.srcSector(0), bus.srcSector(1),
                       bus.srcSector(2)};
  const float* dl = bus.srcDL();
  const float* dr = bus.srcDR();
  const uint8_t bits = front.layoutStep5;
  const bool decorrelate = (bits & kStep5Decorrelator) != 0;
  const bool pair = (bits & kStep5Pair) != 0 && row.pairG != 0.f;
  const bool takeL = row.engL && !row.ctr && front.layoutLanesL > 0;
  const bool takeR = row.engR && !row.ctr && front.layoutLanesR > 0;
  const float nL = float(std::max(front.layoutLanesL, 1)), nR = float(std::max(front.layoutLanesR, 1));
  const float gL = decorrelate ? 1.f / std::sqrt(nL) : 1.f / nL;
  const float gR = decorrelate ? 1.f / std::sqrt(nR) : 1.f / nR;

  // The decorrelated diffuse copies of this lane.
  const float* dOutL = dl;
  const float* dOutR = dr;
  if (decorrelate && st.difCount > 0) {
    if (takeL) {
      LayoutDiffuse::apply(front.layoutDifRingL.data(), front.layoutDifAt, n, st.difD.data(),
                           st.difG.data(), st.difCount, st.difSplit, st.difA, false, st.difLPL,
                           front.layoutDifOutL.data(), front.layoutDifTail.data());
      dOutL = front.layoutDifOutL.data();
    }
    if (takeR) {
      LayoutDiffuse::apply(front.layoutDifRingR.data(), front.layoutDifAt, n, st.difD.data(),
                           st.difG.data(), st.difCount, st.difSplit, st.difA, false, st.difLPR,
                           front.layoutDifOutR.data(), front.layoutDifTail.data());
      dOutR = front.layoutDifOutR.data();
    }
  }

  // Entry: inside an engaged call a new lane ramps in; during a glide it follows e.
  const bool entering = st.lfE == 0.f;
  if (entering && e[0] < 1.f) st.lfE = 1.f;
  const float a = plan.gainA;
  float* feed = front.layoutFeed.data();
  float* weight = front.layoutWeight.data();
  for (int f = 0; f < n; ++f) {
    const float w0 = glideTo(st.lfW0, row.wM2, a), w1 = glideTo(st.lfW1, row.wM1, a),
                w2 = glideTo(st.lfW2, row.wZ, a), w3 = glideTo(st.lfW3, row.wP1, a),
                w4 = glideTo(st.lfW4, row.wP2, a);
    float direct = 2.f * (w0 * s[0][f] + w1 * s[1][f] + w2 * s[2][f] + w3 * s[3][f] + w4 * s[4][f]);
    float difL = takeL ? gL * dOutL[f] : 0.f;
    float difR = takeR ? gR * dOutR[f] : 0.f;
    if (pair) {
      direct = st.prS0.process(direct, row.pairG);
      if (takeL) difL = st.prL.process(difL, row.pairG);
      if (takeR) difR = st.prR.process(difR, row.pairG);
    }
    feed[f] = direct + difL + difR;
    if (st.lfE < 1.f) {
      st.lfE = 1.f - (1.f - st.lfE) * a;
      if (st.lfE > 0.99999f) st.lfE = 1.f;
    }
    weight[f] = e[f] * st.lfE;
  }
  return true;
}
