#include "render/LayoutRenderKernel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "model/LayoutKernelState.hpp"
#include "platform/dsp/Float4.hpp"
#include "render/BedFolds.hpp"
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
  // A glide that leaves a rest value (0, or 1 for a disengage) plays it on its first sample and
  // steps from the next one, so e reaches the other end exactly N samples after that first
  // sample; a flip mid-glide steps the other way from the flip's first sample on.
  const int goal = target ? n : 0;
  const int rest = n - goal;
  bool depart = front.layoutRampDepart;
  for (int i = 0; i < frames; ++i) {
    if (pos != goal && (!target || pos > 0 || ready)) {
      if (pos == rest && !depart) {
        depart = true;
      } else {
        pos += target ? 1 : -1;
        depart = false;
      }
    } else {
      depart = false;
    }
    e[i] = pos == n ? 1.f : float(pos) * inv;
    glided = glided || (pos > 0 && pos < n) || depart;
  }
  front.layoutRampDepart = depart;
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

  // The published block state (LayoutKernelState).
  const bool disc = front.discreteActive;
  LayoutKernelState ks = LayoutKernelState::warming;
  if (target) {
    if (disc) ks = LayoutKernelState::discreteWait;
    else if (pos == n) ks = LayoutKernelState::engaged;
    else if (pos > 0) ks = LayoutKernelState::glideIn;
  } else if (pos > 0) {
    ks = disc ? LayoutKernelState::discreteWaitGlideOut
              : (ready ? LayoutKernelState::glideOut : LayoutKernelState::warmingGlideOut);
  }
  front.layoutKernelByte.store(toRaw(ks), std::memory_order_release);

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
  // A failed device's lanes (their gains gliding to 0) take no place in the side counts while
  // another lane of the side plays, so the others' shares are those of the plan without them;
  // alone on a side they still take its residual as they fade.
  int failedL = 0, failedR = 0;
  for (const DevicePlan& dev : plan.devices) {
    for (const ChannelPlan& ch : dev.channels) {
      if (!ch.lf || ch.lf->ctr) continue;
      const bool failed = ch.state && ch.state->failedOut.load(std::memory_order_relaxed);
      (failed ? failedL : front.layoutLanesL) += ch.lf->engL;
      (failed ? failedR : front.layoutLanesR) += ch.lf->engR;
    }
  }
  if (front.layoutLanesL == 0 && failedL > 0) front.layoutLanesL = 1;
  if (front.layoutLanesR == 0 && failedR > 0) front.layoutLanesR = 1;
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
    if (std::fabs(cur - target) < kLayoutRowSnap) cur = target;
  }
  return cur;
}

// Whether any of x[0 .. n) is above 0: four lanes a step, one test per eight samples.
bool anyAboveZero(const float* x, int n) {
  int f = 0;
  for (; f + 8 <= n; f += 8) {
    const f4::Int4 above = (f4::load(x + f) > f4::zero()) | (f4::load(x + f + 4) > f4::zero());
    if ((above[0] | above[1] | above[2] | above[3]) != 0) return true;
  }
  for (; f < n; ++f) {
    if (x[f] > 0.f) return true;
  }
  return false;
}

// The rear-to-front diffuse floor on a rear or height lane (step-5 bit 2): the band-limited
// decorrelated residual of its side at the floor gain times the separation, added to its mix
// with weight e.
bool floorFeed(const RenderPlan& plan, const ChannelPlan& ch, RenderFrontEnd& front, int base,
               int n) {
  if (!(front.layoutStep5 & kStep5Floor)) return false;
  const RoleMix& m = ch.mix;
  const bool left = m.rl || m.tl, right = m.rr || m.tr;
  if (!left && !right) return false;
  ChannelDSPState& st = *ch.state;
  // Under the additive law a rear or height lane's own diffuse weight is 1 (no floor). A
  // plan without a layout status (the switch-off plan) keeps no floor either.
  if (!plan.layoutStatus) return false;
  const float own = plan.layoutStatus->additive ? 1.f : 0.f;
  // Blended in proportion to the separation, as every engaged lane's feed: at separation 0 the
  // floor lane plays the role map unchanged.
  const float sep = std::clamp(plan.separation, 0.f, 1.f);
  const float g = sep * LayoutDiffuse::floorGain(front.layoutFloorRho, own);
  if (g == 0.f || st.difCount == 0) return false;
  float* feed = front.layoutFeed.data();
  std::fill(feed, feed + n, 0.f);
  auto addSide = [&](const std::vector<float>& ring, float& lp, std::vector<float>& out) {
    LayoutDiffuse::apply(ring.data(), front.layoutDifAt, n, st.difD.data(), st.difGB.data(),
                         st.difCount, st.difSplit, st.difA, true, lp, out.data(),
                         front.layoutDifTail.data());
    for (int f = 0; f < n; ++f) feed[f] += g * out[size_t(f)];
  };
  if (left) addSide(front.layoutDifRingL, st.difLPL, front.layoutDifOutL);
  if (right) addSide(front.layoutDifRingR, st.difLPR, front.layoutDifOutR);
  const float* e = front.layoutRampE.data() + base;
  std::copy(e, e + n, front.layoutWeight.begin());
  return true;
}

}  // namespace

bool layoutChannelFeed(const RenderPlan& plan, const ChannelPlan& ch, RenderFrontEnd& front,
                       int base, int n) {
  if (!ch.state) return false;
  const float* e = front.layoutRampE.data() + base;
  const bool any = anyAboveZero(e, n);
  ChannelDSPState& st = *ch.state;
  if (!ch.lf) return any && floorFeed(plan, ch, front, base, n);
  if (!any) {
    if (st.lfE != 0.f || st.lfW0 >= 0.f) st.lfClear();
    return false;
  }
  const LayoutChannel& row = *ch.lf;
  const auto& bus = front.bus;
  const float* s[5] = {bus.srcSector(-2), bus.srcSector(-1), bus.srcSector(0), bus.srcSector(1),
                       bus.srcSector(2)};
  const float* sl = bus.srcSL();
  const float* sr = bus.srcSR();
  const float* sc = bus.srcSC();
  const float sep = std::clamp(plan.separation, 0.f, 1.f);
  const float* dl = bus.srcDL();
  const float* dr = bus.srcDR();
  const uint8_t bits = front.layoutStep5;
  const bool decorrelate = (bits & kStep5Decorrelator) != 0;
  const bool pair = (bits & kStep5Pair) != 0 && row.pairG != 0.f;
  const bool takeL = row.engL && !row.ctr && front.layoutLanesL > 0;
  const bool takeR = row.engR && !row.ctr && front.layoutLanesR > 0;
  const float nL = float(std::max(front.layoutLanesL, 1)), nR = float(std::max(front.layoutLanesR, 1));
  // Under the additive law every lane plays its side's residual whole, as the role map plays
  // its side on every speaker of that side; otherwise the side's lanes share it.
  const bool additive = !plan.layoutStatus || plan.layoutStatus->additive;
  const float gL = additive ? 1.f : (decorrelate ? 1.f / std::sqrt(nL) : 1.f / nL);
  const float gR = additive ? 1.f : (decorrelate ? 1.f / std::sqrt(nR) : 1.f / nR);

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

  st.lfDirty = true;
  // Entry: a lane that enters with its engage glide (e still 0 on the piece's first sample) or
  // under a plan that is not engaged (e only falls there) follows e; one that enters an
  // engaged plan where e is already above 0 (an engaged call, a row gained mid-glide) ramps
  // in on its own entry mix from 0, so it never steps in at e.
  const bool entering = st.lfE == 0.f;
  if (entering && (e[0] == 0.f || !plan.layoutEngaged)) st.lfE = 1.f;
  const float a = plan.gainA;
  float* feed = front.layoutFeed.data();
  float* weight = front.layoutWeight.data();
  float* cf = front.layoutCf.data();
  const bool viaPhantom = ch.mix.cf && ch.cfGain != 0.f;
  // The part of the centre share that goes through the phantom block glides with the weights
  // when the plan moves the share between the block and the lane's own feed (a centre joining
  // or failing over), so the share never switches route within one sample.
  const float viaTarget = viaPhantom ? 1.f : 0.f;
  // The block's own input holds the centre once per front leg; the lane's share replaces it.
  const float cfLegs = BedFolds::phantomLegs(ch.mix);
  front.layoutCfDrain = false;
  // The decorrelated copies are incoherent with the D the role map plays, so they take the
  // separation law of a decorrelated term at the lane's weight x = sep·e·lfE: the mix holds
  // (1 − x)·D + gD(x)·H·D. The feed is scaled by sep and weighted by e·lfE afterwards, so the
  // copies carry gD(x) / x; at rest (e·lfE = 1) that is one figure per call, 1 at sep 1.
  const bool hd = decorrelate && st.difCount > 0;
  const auto hdScale = [](float x) { return x > 0.f ? LayoutDiffuse::sepGain(x) / x : 0.f; };
  const float hdRest = hd ? hdScale(sep) : 1.f;
  for (int f = 0; f < n; ++f) {
    if (st.lfE < 1.f) {
      st.lfE = 1.f - (1.f - st.lfE) * a;
      if (st.lfE > kLayoutEntrySnap) st.lfE = 1.f;
    }
    weight[f] = e[f] * st.lfE;
    const float w0 = glideTo(st.lfW0, row.wM2, a), w1 = glideTo(st.lfW1, row.wM1, a),
                w2 = glideTo(st.lfW2, row.wZ, a), w3 = glideTo(st.lfW3, row.wP1, a),
                w4 = glideTo(st.lfW4, row.wP2, a);
    float direct = 2.f * (w0 * s[0][f] + w1 * s[1][f] + w3 * s[3][f] + w4 * s[4][f]);
    // A lane of a phantom-centre pair carries its centre share through the phantom block
    // (whose input becomes 2·w·S0); every other lane carries it directly. While the route
    // glides, the share is split between the two (v through the block).
    const float v = glideTo(st.lfCfW, viaTarget, a);
    const float s0 = 2.f * w2 * s[2][f];
    if (viaPhantom) {
      cf[f] = sep * (v * s0 - cfLegs * sc[f]);
    } else {
      cf[f] = sep * v * s0;
      front.layoutCfDrain = front.layoutCfDrain || v != 0.f;
    }
    if (v != 1.f) direct += (1.f - v) * s0;
    float difL = takeL ? gL * dOutL[f] : 0.f;
    float difR = takeR ? gR * dOutR[f] : 0.f;
    if (pair) {
      direct = st.prS0.process(direct, row.pairG);
      if (takeL) difL = st.prL.process(difL, row.pairG);
      if (takeR) difR = st.prR.process(difR, row.pairG);
    }
    if (hd) {
      const float k = weight[f] == 1.f ? hdRest : hdScale(sep * weight[f]);
      difL *= k;
      difR *= k;
    }
    // Blended in proportion to the separation, against what the role map takes from the
    // separated lanes: at separation 0 the role map plays unchanged.
    const float shippedSep = ch.bedSideW * sl[f] + ch.bedSideWR * sr[f] + ch.bedCtrW * 2.f * sc[f];
    feed[f] = sep * (direct + difL + difR - shippedSep);
  }
  return true;
}
