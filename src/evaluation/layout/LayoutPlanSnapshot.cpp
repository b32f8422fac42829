/*
 * Reduces a render plan to two hashes and a set of readable rows, and checks by name that each
 * stored plan field has been classified. layoutSnapshot makes one walk over the plan, feeding
 * numbers to a counting accumulator while it fills the rows, then feeds the strings to a separate
 * hash. The audit table repeats the same split as lists of names, which layoutAuditEntries
 * compares with the declared ones. layoutFieldsBeyondDesign reads the table's `beyond` lists to
 * work out how much of the count they account for. The feed and the table have to change together.
 */
#include "evaluation/layout/LayoutPlanSnapshot.hpp"

#include <algorithm>
#include <bit>
#include <set>

#include "platform/dsp/LayoutFNV.hpp"

namespace {

// The numeric accumulator with its field count.
struct NumericFeed {
  // The count lives in the hash object but is raised here, once per fed value, whatever that
  // value's width. The text hash in layoutSnapshot is a plain LayoutFNV and takes no part in this
  // count.
  LayoutFNV h;

  void u64(uint64_t v) {
    h.u64(v);
    ++h.count;
  }
  // Negative values wrap to their two's complement pattern, so -1 is fed as 2^64 - 1 and stays
  // distinct from any non-negative int64.
  void integer(int64_t v) { u64(uint64_t(v)); }
  // The bit pattern is hashed, not the value, so 0.0 and -0.0 count as different.
  void real(double v) { u64(std::bit_cast<uint64_t>(v)); }
  // Takes a float despite the name; a double passed here would be narrowed before it is hashed.
  void u32(float v) {
    h.f32(v);
    ++h.count;
  }
  void byte(bool b) {
    h.boolean(b);
    ++h.count;
  }
  void coeffs(const BiquadCoeffs& c) {
    u32(c.b0);
    u32(c.b1);
    u32(c.b2);
    u32(c.a1);
    u32(c.a2);
  }
  // The presence flag goes first, so an absent filter feeds 1 value and a present one 6. A filter
  // that is present with zero coefficients therefore differs from an absent one.
  void coeffs(const std::optional<BiquadCoeffs>& c) {
    byte(c.has_value());
    if (c) coeffs(*c);
  }
  // Feeds 15 values in this fixed order; reordering the list changes the hash of plans whose
  // indices differ from one another.
  void tap(const TapIndices& t) {
    for (int v : {t.center, t.lfe, t.leftSurround, t.rightSurround, t.rearLeft, t.rearRight,
                  t.wideLeft, t.wideRight, t.topL0, t.topL1, t.topL2, t.topR0, t.topR1, t.topR2,
                  t.bedWidth}) {
      integer(v);
    }
  }
};

// The label and the row count go in before the rows, so a row that moves from the stereo list to
// the discrete list changes the hash even if its text is the same.
void feedRows(LayoutFNV& t, const char* label, const std::vector<PlayingRow>& rows) {
  t.text(label);
  t.u64(uint64_t(rows.size()));
  for (const PlayingRow& r : rows) {
    t.text(r.code);
    t.text(r.detail);
    t.text(r.share);
  }
}

std::vector<std::string_view> names(std::initializer_list<std::string_view> list) { return list; }

// Copies the views out of the local `a`; the characters they refer to have to outlive this call.
template <class T>
std::vector<std::string_view> declared() {
  const auto a = T::fieldNames();
  return {a.begin(), a.end()};
}

std::string joined(const std::vector<std::string_view>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += v[i];
  }
  return out;
}

}  // namespace

// With no net blocks, optional filters, room coefficients, pilot samples or layout rows, and not
// engaged, a plan with one two-channel device feeds 49 + 75 + 2 * 31 = 186 values. The 49 include
// the device count, and the 75 include the channel count.
LayoutPlanSnapshot layoutSnapshot(const RenderPlan& plan, bool prePart2) {
  LayoutPlanSnapshot s;
  NumericFeed n;
  LayoutFNV t;

  n.real(plan.sampleRate);
  n.integer(plan.tapOutputChannels);
  n.integer(plan.totalOutputChannels);
  n.u32(plan.separation);
  n.byte(plan.comp);
  n.byte(plan.roomOn);
  n.u32(plan.gainA);
  n.u32(plan.roomWetStep);
  n.byte(plan.heightsLeft);
  n.byte(plan.heightsRight);
  n.tap(plan.tapIdx);
  n.tap(plan.demoIdx);
  n.byte(plan.surroundLeft);
  n.byte(plan.surroundRight);
  n.byte(plan.netActive);
  // Each list's length is fed ahead of its elements, which fixes where one list ends and the next
  // field begins.
  n.integer(int64_t(plan.netBlocks.size()));
  for (const RenderPlan::NetBlock& b : plan.netBlocks) {
    n.integer(b.globalStart);
    n.integer(b.lanes);
    n.integer(b.slot);
  }
  n.byte(plan.auditionActive);
  n.byte(plan.auditionIsSub);
  n.byte(plan.lfeCinema);
  n.byte(plan.syncTracking);
  // Nothing is fed for a disengaged plan, not even a false byte. Such a plan without layout rows
  // has the same numeric hash and count for either value of prePart2.
  if (!prePart2 && plan.layoutEngaged) n.byte(true);

  n.integer(int64_t(plan.devices.size()));
  for (const DevicePlan& d : plan.devices) {
    n.integer(d.outputOffset);
    n.byte(d.roomEQOn);
    n.coeffs(d.presence);
    n.coeffs(d.cfComp);
    n.coeffs(d.cfShelf);
    n.u32(d.ambGain);
    n.byte(d.heightOn);
    n.coeffs(d.height7k);
    n.coeffs(d.height12k);
    n.coeffs(d.hpLow);
    n.byte(d.hpPinned);
    n.coeffs(d.hp);
    n.coeffs(d.subLP);
    n.u32(d.subPolarity);
    n.u32(d.subShelfGain);
    n.u32(d.centerGain);
    n.u32(d.exGain);
    n.coeffs(d.exSubLP);
    n.coeffs(d.exPostHP);
    n.coeffs(d.exPostLP);
    n.u32(d.bleed);
    n.integer(d.delaySamples);
    n.integer(int64_t(d.roomCoeffs.size()));
    for (const BiquadCoeffs& c : d.roomCoeffs) n.coeffs(c);
    n.u32(d.roomTrim);
    n.integer(int64_t(d.pilot.size()));
    for (float x : d.pilot) n.u32(x);
    n.integer(d.pilotOffset);
    n.integer(d.pilotCycle);
    n.u32(d.pilotGain);
    n.u32(d.trimVelPerSample);
    n.byte(d.duck);
    n.byte(d.keepAlive);
    n.coeffs(d.handLP);
    n.coeffs(d.handHP);
    n.u32(d.excursionFLo);
    n.coeffs(d.excFixed);
    n.byte(d.audible);
    n.integer(d.netSlot);
    n.integer(d.netLanes);

    // The readable row holds a selection of the device's values and has no effect on either hash.
    s.devices.push_back(LayoutDevRow{d.uid, d.outputOffset, d.ambGain, d.hp.has_value(),
                                     d.hpLow.has_value(), d.presence.has_value(), d.duck,
                                     d.keepAlive, d.delaySamples, d.subShelfGain, d.centerGain,
                                     d.exGain, d.bleed});

    n.integer(int64_t(d.channels.size()));
    for (const ChannelPlan& c : d.channels) {
      n.integer(c.index);
      const std::array<bool, 9> flags = {c.mix.l,  c.mix.r,  c.mix.c,  c.mix.sub, c.mix.rl,
                                         c.mix.rr, c.mix.tl, c.mix.tr, c.mix.cf};
      for (bool f : flags) n.byte(f);
      const std::array<float, 18> w = {c.gainTarget, c.cfGain,    c.bedSideW, c.bedSideWR,
                                       c.pureSideWR, c.bedCtrW,   c.pureSideW, c.pureCtrW,
                                       c.subShareW,  c.dLW,       c.dRW,      c.dLsW,
                                       c.dRsW,       c.dCW,       c.dLFEW,    c.dTLW,
                                       c.dTRW,       c.auditionGain};
      for (float x : w) n.u32(x);
      // These three are hashed after the 18 weights but stay out of the readable row, whose weight
      // array ends at auditionGain.
      n.u32(c.handSideW);
      n.u32(c.handSideWR);
      n.u32(c.handCtrW);
      s.rows.push_back(LayoutPlanRow{d.uid, c.index, flags, w});
      // An empty entry keeps `lf` parallel to `rows`, one element per channel. No absence byte is
      // fed, so a channel without a layout row adds nothing to the count here.
      if (!c.lf) {
        s.lf.emplace_back();
        continue;
      }
      const LayoutChannel& r = *c.lf;
      const std::array<float, 5> lw = {r.wM2, r.wM1, r.wZ, r.wP1, r.wP2};
      const std::array<bool, 7> lflags = {r.latR, r.engL, r.engR, r.addL, r.addR, r.ctr, r.cfS0};
      // prePart2 drops the group's 14 values from the hash (a marker byte, 5 weights, 7 flags,
      // pairG); the readable entry below is filled either way.
      if (!prePart2) {
        n.byte(true);
        for (float x : lw) n.u32(x);
        for (bool f : lflags) n.byte(f);
        n.u32(r.pairG);
      }
      s.lf.emplace_back(LayoutLaneEntry{d.uid, c.index, lw, lflags});
    }
  }

  // Net block and device uids go in without a length, since both list sizes are already in the
  // numeric hash.
  for (const RenderPlan::NetBlock& b : plan.netBlocks) t.text(b.uid);
  for (const DevicePlan& d : plan.devices) t.text(d.uid);
  // std::map walks its keys in ascending byte order.
  for (const auto& [uid, truth] : plan.truthByUID) {
    t.text(uid);
    feedRows(t, "stereo", truth.stereo);
    feedRows(t, "discrete", truth.discrete);
  }
  t.u64(uint64_t(plan.activeFolds.size()));
  for (const std::string& f : plan.activeFolds) t.text(f);

  s.numeric = n.h.hash;
  s.numericFields = n.h.count;
  s.text = t.hash;
  s.folds = plan.activeFolds;
  s.layoutEngaged = plan.layoutEngaged;
  return s;
}

// Each entry gives the name, the declared fields, then the numeric, text, never and beyond lists.
// The audit compares names alone and does not watch the feed, so a new plan field needs both a
// place in one of the lists here and, unless it is listed as never, a feed call in layoutSnapshot.
// A field of ours that the recorded format lacks also goes into the beyond list with the number of
// values it feeds.
std::vector<LayoutAuditEntry> layoutAuditTable() {
  return {
      {"RenderPlan", declared<RenderPlan>(),
       names({"sampleRate", "tapOutputChannels", "totalOutputChannels", "devices", "separation",
              "comp", "roomOn", "gainA", "roomWetStep", "heightsLeft", "heightsRight", "tapIdx",
              "demoIdx", "surroundLeft", "surroundRight", "netActive", "netBlocks",
              "auditionActive", "auditionIsSub", "lfeCinema", "layoutEngaged", "syncTracking"}),
       names({"truthByUID", "activeFolds"}), names({"tapMap", "layoutStatus", "layoutGen"}),
       {{"syncTracking"}}},
      {"RenderPlan.NetBlock", declared<RenderPlan::NetBlock>(),
       names({"globalStart", "lanes", "slot"}), names({"uid"}), {}, {}},
      {"DevicePlan", declared<DevicePlan>(),
       names({"outputOffset", "channels", "roomEQOn", "presence", "cfComp", "cfShelf", "ambGain",
              "heightOn", "height7k", "height12k", "hpLow", "hpPinned", "hp", "subLP",
              "subPolarity", "subShelfGain", "centerGain", "exGain", "exSubLP", "exPostHP",
              "exPostLP", "bleed", "delaySamples", "roomCoeffs", "roomTrim", "pilot",
              "pilotOffset", "pilotCycle", "pilotGain", "trimVelPerSample", "duck", "keepAlive",
              "handLP", "handHP", "excursionFLo", "excFixed", "audible", "netSlot", "netLanes"}),
       names({"uid"}), names({"velEpoch", "state"}),
       {{"handLP", 1, true}, {"handHP", 1, true}, {"excursionFLo"}, {"excFixed", 5}, {"audible"},
        {"netSlot"}, {"netLanes"}}},
      {"ChannelPlan", declared<ChannelPlan>(),
       names({"index", "mix", "gainTarget", "cfGain", "bedSideW", "bedSideWR", "pureSideWR",
              "bedCtrW", "pureSideW", "pureCtrW", "subShareW", "dLW", "dRW", "dLsW", "dRsW", "dCW",
              "dLFEW", "dTLW", "dTRW", "auditionGain", "lf", "handSideW", "handSideWR",
              "handCtrW"}),
       {}, names({"state"}), {{"handSideW"}, {"handSideWR"}, {"handCtrW"}}},
      {"LayoutChannel", declared<LayoutChannel>(),
       names({"wM2", "wM1", "wZ", "wP1", "wP2", "latR", "engL", "engR", "addL", "addR", "ctr",
              "cfS0", "pairG"}),
       {}, {}, {}},
      {"RoleMix", declared<RoleMix>(),
       names({"l", "r", "c", "sub", "rl", "rr", "tl", "tr", "cf"}), {}, {}, {}},
      {"TapIndices", declared<TapIndices>(),
       names({"center", "lfe", "leftSurround", "rightSurround", "rearLeft", "rearRight",
              "wideLeft", "wideRight", "topL0", "topL1", "topL2", "topR0", "topR1", "topR2",
              "bedWidth"}),
       {}, {}, {}},
      {"BiquadCoeffs", declared<BiquadCoeffs>(), names({"b0", "b1", "b2", "a1", "a2"}), {}, {}, {}},
  };
}

// Compares, per entry, the set of declared names with the union of the three lists. Declared {a,
// c} against listed {a, b} gives "unlisted [c] absent [b]". One entry can add two failures, since
// the beyond check runs on its own.
LayoutFieldAudit layoutAuditEntries(const std::vector<LayoutAuditEntry>& entries) {
  LayoutFieldAudit out;
  std::vector<std::string> failures;
  for (const LayoutAuditEntry& e : entries) {
    out.fields += int(e.declared.size());
    std::vector<std::string_view> listed = e.numeric;
    listed.insert(listed.end(), e.text.begin(), e.text.end());
    listed.insert(listed.end(), e.never.begin(), e.never.end());
    const std::set<std::string_view> have(e.declared.begin(), e.declared.end());
    const std::set<std::string_view> want(listed.begin(), listed.end());
    // A set drops repeats, so a size below the vector's shows a name given twice. Such an entry
    // fails even when the sets are equal, and then both brackets print empty.
    const bool dupes = have.size() != e.declared.size() || want.size() != listed.size();
    std::vector<std::string_view> unfed;
    for (const LayoutBeyondField& b : e.beyond)
      if (std::find(e.numeric.begin(), e.numeric.end(), b.name) == e.numeric.end()) unfed.push_back(b.name);
    if (!unfed.empty()) failures.push_back(e.name + " beyond not fed [" + joined(unfed) + "]");
    if (have == want && !dupes) continue;
    std::vector<std::string_view> unlisted, absent;
    // set_difference needs sorted ranges, which the two std::set objects supply; the printed names
    // are therefore in ascending order, not in declaration order.
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(unlisted));
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(absent));
    failures.push_back(e.name + " unlisted [" + joined(unlisted) + "] absent [" + joined(absent) + "]");
  }
  if (failures.empty()) {
    out.ok = true;
    out.detail = std::to_string(entries.size()) + " structs, " + std::to_string(out.fields) +
                 " stored fields, every one hashed, text or excluded by name";
    return out;
  }
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i) out.detail += "; ";
    out.detail += failures[i];
  }
  return out;
}

LayoutFieldAudit layoutFieldAudit(const RenderPlan& plan) {
  // The plan serves only for this check; the audit itself works on the types and gives the same
  // result for any plan that has a first device with a channel.
  if (plan.devices.empty() || plan.devices.front().channels.empty()) return {false, 0, "no device"};
  return layoutAuditEntries(layoutAuditTable());
}

int layoutFieldsBeyondDesign(const RenderPlan& plan) {
  // The values one entry's beyond fields feed; an optional one feeds 6 when `present` says so.
  auto fed = [](const LayoutAuditEntry& e, auto present) {
    int n = 0;
    // An optional field ignores its `fed` number and counts 6 or 1 by presence; the others add
    // `fed` as listed, such as 5 for excFixed.
    for (const LayoutBeyondField& b : e.beyond) n += b.optional ? (present(b.name) ? 6 : 1) : b.fed;
    return n;
  };
  const std::vector<LayoutAuditEntry> table = layoutAuditTable();
  auto entry = [&](std::string_view name) -> const LayoutAuditEntry& {
    // The result is dereferenced without a test, so `name` has to match an entry of the table
    // exactly.
    return *std::find_if(table.begin(), table.end(), [&](const LayoutAuditEntry& e) { return e.name == name; });
  };
  const LayoutAuditEntry& planEntry = entry("RenderPlan");
  const LayoutAuditEntry& deviceEntry = entry("DevicePlan");
  const LayoutAuditEntry& channelEntry = entry("ChannelPlan");
  // Two stereo devices without hand-over filters give 1 + 2 * 11 + 4 * 3 = 35; one present handLP
  // makes it 40.
  int n = fed(planEntry, [](std::string_view) { return false; });
  for (const DevicePlan& d : plan.devices) {
    n += fed(deviceEntry, [&](std::string_view name) {
      return name == "handLP" ? d.handLP.has_value() : name == "handHP" ? d.handHP.has_value() : false;
    });
    n += int(d.channels.size()) * fed(channelEntry, [](std::string_view) { return false; });
  }
  return n;
}
