/*
 * Pins down what a plan snapshot contains: a numeric hash with its field count, a text hash, and
 * readable lists of rows, devices, layout entries and folds. Plans come from build, which runs the
 * real builder on a room, or from oneChannelPlan, which is small enough to count by hand.
 * partFormula and ourCount work out the expected field count from the plan alone, apart from the
 * snapshot code. The last test covers the audit that compares declared fields with the lists
 * saying how each is treated.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "evaluation/LayoutGoldenRooms.hpp"
#include "evaluation/layout/LayoutPlanCopy.hpp"
#include "evaluation/layout/LayoutPlanSnapshot.hpp"
#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "platform/dsp/LayoutFNV.hpp"
#include "render/RenderPlanBuilder.hpp"

namespace {

// Every call starts from new carried states, so two plans built from equal arguments have no
// earlier build in common.
std::shared_ptr<const RenderPlan> build(const std::vector<LayoutDev>& devs, double separation,
                                        bool layoutOn = false, bool presence = false) {
  RenderPlanArgs a = HarnessSelfTest::layoutPlanArgs(
      HarnessSelfTest::layoutState(devs, separation, presence, false), HarnessSelfTest::layoutOffsets(devs), 2,
      true, 0);
  a.layoutRender = layoutOn;
  CarriedStates carried;
  return buildRenderPlan(a, carried);
}

// The recorded format's count, without the fields our plan types add.
int partFormula(const RenderPlan& p, const LayoutPlanSnapshot& s) {
  // The engaged flag and the 14 fields per row are fed only when layoutSnapshot's second argument
  // is false, so the formula fits snapshots taken that way.
  int n = 48 + 3 * int(p.netBlocks.size()) + (s.numericFields > 0 && p.layoutEngaged ? 1 : 0);
  for (const DevicePlan& d : p.devices) {
    const int present = int(d.presence.has_value()) + int(d.hpLow.has_value()) + int(d.hp.has_value());
    int l = 0;
    for (const ChannelPlan& c : d.channels) l += c.lf ? 1 : 0;
    // A device with one channel and no filters, room coefficients, pilot or row adds 64 + 28 = 92,
    // which with the 48 of the plan makes 140.
    n += 64 + 5 * present + 5 * int(d.roomCoeffs.size()) + int(d.pilot.size()) +
         28 * int(d.channels.size()) + 14 * l;
  }
  return n;
}
// Ours: the same plus 1, plus 11 per device (5 more per present hand-over filter), plus 3 per
// channel.
int ourCount(const RenderPlan& p, const LayoutPlanSnapshot& s) {
  // For the one-channel plan this is 140 + 1 + 11 + 3 = 155.
  int n = partFormula(p, s) + 1;
  for (const DevicePlan& d : p.devices) {
    n += 11 + 5 * (int(d.handLP.has_value()) + int(d.handHP.has_value())) + 3 * int(d.channels.size());
  }
  return n;
}

RenderPlan oneChannelPlan() {
  RenderPlan p = RenderPlan::make(48000, TapMap::legacy714);
  DevicePlan d;
  d.uid = "dev";
  d.channels.push_back(ChannelPlan{});
  p.devices.push_back(d);
  return p;
}

}  // namespace

TEST(LayoutPlanSnapshot, FieldCounts) {
  const RenderPlan empty = RenderPlan::make(48000, TapMap::legacy714);
  const LayoutPlanSnapshot e = layoutSnapshot(empty, false);
  EXPECT_EQ(e.numericFields, 48 + 1);
  EXPECT_TRUE(e.rows.empty() && e.devices.empty() && e.lf.empty());

  const LayoutPlanSnapshot one = layoutSnapshot(oneChannelPlan(), false);
  EXPECT_EQ(one.numericFields, 140 + 1 + 11 + 3);
  ASSERT_EQ(one.lf.size(), 1u);
  // lf has an entry for each channel, left empty when the channel has no row, so it can be read in
  // step with rows.
  EXPECT_FALSE(one.lf[0]);
  // The second argument makes no difference to a plan that is not engaged.
  EXPECT_EQ(layoutSnapshot(oneChannelPlan(), true), one);

  // Presence and hand-over filters add their five coefficients each.
  RenderPlan filters = oneChannelPlan();
  // Presence counts, not value: an all-zero filter feeds its five coefficients too, so the two
  // filters raise 155 to 165.
  filters.devices[0].presence = BiquadCoeffs{0, 0, 0, 0, 0};
  filters.devices[0].handLP = BiquadCoeffs{};
  const LayoutPlanSnapshot f = layoutSnapshot(filters, false);
  EXPECT_EQ(f.numericFields, one.numericFields + 10);
  EXPECT_NE(f.numeric, one.numeric);
  EXPECT_TRUE(f.devices[0].hasPresence);
  EXPECT_FALSE(f.devices[0].hasHP || f.devices[0].hasHPLow);
}

// Every plan of the golden rooms keeps the relation of our count to the recorded formula.
TEST(LayoutPlanSnapshot, CountsFollowTheFormulaOnEveryRoom) {
  for (const auto& [id, devs] : layout_rooms::golden()) {
    for (double sep : {0.0, 0.5, 1.0}) {
      for (bool presence : {false, true}) {
        const auto plan = build(devs, sep, false, presence);
        const LayoutPlanSnapshot s = layoutSnapshot(*plan, false);
        EXPECT_EQ(s.numericFields, ourCount(*plan, s)) << id << " " << sep;
        // layoutFieldsBeyondDesign must remove exactly what ourCount adds to partFormula, which
        // ties the two counts together.
        EXPECT_EQ(s.numericFields - layoutFieldsBeyondDesign(*plan), partFormula(*plan, s)) << id << " " << sep;
        EXPECT_EQ(s.rows.size(), s.lf.size());
      }
    }
  }
  // The loop above builds with the layout off, so the terms for the engaged flag and the rows are
  // exercised here.
  const auto engaged = build(layout_rooms::r5(), 1.0, true);
  ASSERT_TRUE(engaged->layoutEngaged);
  const LayoutPlanSnapshot s = layoutSnapshot(*engaged, false);
  EXPECT_EQ(s.numericFields, ourCount(*engaged, s));
  EXPECT_EQ(s.numericFields - layoutFieldsBeyondDesign(*engaged), partFormula(*engaged, s));

  // Each present hand-over filter feeds five coefficients more.
  for (int present = 0; present <= 2; ++present) {
    RenderPlan p = oneChannelPlan();
    if (present >= 1) p.devices[0].handLP = BiquadCoeffs{};
    if (present >= 2) p.devices[0].handHP = BiquadCoeffs{};
    const LayoutPlanSnapshot h = layoutSnapshot(p, false);
    // With both filters present this is 1 + 11 + 10 + 3 = 25.
    EXPECT_EQ(layoutFieldsBeyondDesign(p), 1 + 11 + 5 * present + 3);
    EXPECT_EQ(h.numericFields - layoutFieldsBeyondDesign(p), partFormula(p, h));
  }
}

TEST(LayoutPlanSnapshot, EngagedPlanFeedsItsLayoutFieldsUnlessPrePart2) {
  const auto plan = build(layout_rooms::r5(), 1.0, true);
  ASSERT_TRUE(plan->layoutEngaged);
  const LayoutPlanSnapshot full = layoutSnapshot(*plan, false);
  const LayoutPlanSnapshot pre = layoutSnapshot(*plan, true);
  int rows = 0;
  for (const auto& e : full.lf) rows += e ? 1 : 0;
  EXPECT_GT(rows, 0);
  // Five rows, for instance, would make a gap of 1 + 70 = 71 fields.
  EXPECT_EQ(full.numericFields, pre.numericFields + 1 + 14 * rows);
  EXPECT_NE(full.numeric, pre.numeric);
  // Only the numeric feed leaves the layout out. The text hash, the lists and the engaged flag
  // still describe the plan as it is.
  EXPECT_EQ(full.text, pre.text);
  EXPECT_EQ(full.rows, pre.rows);
  EXPECT_EQ(full.devices, pre.devices);
  EXPECT_EQ(full.lf, pre.lf);
  EXPECT_TRUE(pre.layoutEngaged);
  // An entry carries the channel's uid and index, the five weights and seven flags.
  const ChannelPlan& c0 = plan->devices[0].channels[0];
  // Both optionals are dereferenced below, so the test has to stop here if either is empty.
  ASSERT_TRUE(c0.lf && full.lf[0]);
  EXPECT_EQ(full.lf[0]->uid, "L");
  EXPECT_EQ(full.lf[0]->w, (std::array<float, 5>{c0.lf->wM2, c0.lf->wM1, c0.lf->wZ, c0.lf->wP1, c0.lf->wP2}));

  // Not engaged: the same snapshot either way.
  const auto off = build(layout_rooms::r5(), 1.0, false);
  EXPECT_EQ(layoutSnapshot(*off, true), layoutSnapshot(*off, false));
}

TEST(LayoutPlanSnapshot, EncodingEdges) {
  RenderPlan pos = oneChannelPlan(), neg = oneChannelPlan();
  pos.devices[0].channels[0].cfGain = 0.0f;
  neg.devices[0].channels[0].cfGain = -0.0f;
  // The two zeros compare equal as floats, so the hash has to work on their bits to tell them
  // apart.
  EXPECT_NE(layoutSnapshot(pos, false).numeric, layoutSnapshot(neg, false).numeric);

  RenderPlan renamed = oneChannelPlan();
  renamed.devices[0].uid = "other";
  const LayoutPlanSnapshot a = layoutSnapshot(oneChannelPlan(), false), b = layoutSnapshot(renamed, false);
  // A uid belongs to the text feed and the lists, so renaming a device must leave the numeric hash
  // and its count alone.
  EXPECT_EQ(a.numeric, b.numeric);
  EXPECT_EQ(a.numericFields, b.numericFields);
  EXPECT_NE(a.text, b.text);
  EXPECT_EQ(b.rows[0].uid, "other");
  EXPECT_EQ(b.devices[0].uid, "other");

  RenderPlan absent = oneChannelPlan(), zero = oneChannelPlan();
  zero.devices[0].hp = BiquadCoeffs{0, 0, 0, 0, 0};
  const LayoutPlanSnapshot sa = layoutSnapshot(absent, false), sz = layoutSnapshot(zero, false);
  // A missing filter and one with five zeros must not hash alike, or a filter that appears with
  // zero coefficients would go unnoticed.
  EXPECT_NE(sa.numeric, sz.numeric);
  EXPECT_EQ(sz.numericFields, sa.numericFields + 5);
}

TEST(LayoutPlanSnapshot, TextFeed) {
  RenderPlan first = RenderPlan::make(48000, TapMap::legacy714), second = first;
  const RenderPlan::Truth t1{{PlayingRow{"L", "left side", "1\u00d7"}}, {}};
  const RenderPlan::Truth t2{{}, {PlayingRow{"C", "voice", "0.5\u00d7"}}};
  // The same two entries go in as b, a here and as a, b below. The text hash must not depend on
  // the order of insertion.
  first.truthByUID.emplace("b", t1);
  first.truthByUID.emplace("a", t2);
  second.truthByUID.emplace("a", t2);
  second.truthByUID.emplace("b", t1);
  EXPECT_EQ(layoutSnapshot(first, false).text, layoutSnapshot(second, false).text);

  // A key with empty row lists feeds the key, both labels and two zero counts; then the folds.
  RenderPlan bare = RenderPlan::make(48000, TapMap::legacy714);
  bare.truthByUID["k"] = {};
  bare.activeFolds = {"LFE \u2192 fronts, split"};
  // The expected hash is fed by hand, and FNV depends on order, so this fixes the sequence as well
  // as the content. The counts mark where each list ends: zero rows under each label, then one
  // fold and its text.
  LayoutFNV want;
  want.text("k");
  want.text("stereo");
  want.u64(0);
  want.text("discrete");
  want.u64(0);
  want.u64(1);
  want.text("LFE \u2192 fronts, split");
  const LayoutPlanSnapshot s = layoutSnapshot(bare, false);
  EXPECT_EQ(s.text, want.hash);
  EXPECT_EQ(s.folds, bare.activeFolds);
}

TEST(LayoutPlanSnapshot, FreshBuildsAndIdentityCopiesAreEqual) {
  for (const auto& [id, devs] : layout_rooms::golden()) {
    const auto a = build(devs, 0.5), b = build(devs, 0.5);
    // Equal snapshots also mean that nothing tied to one build, such as the address of a state
    // object, gets into the comparison.
    EXPECT_EQ(layoutSnapshot(*a, false), layoutSnapshot(*b, false)) << id;
    EXPECT_EQ(layoutSnapshot(layoutCopy(*a, nullptr), false), layoutSnapshot(*a, false)) << id;
  }
  const auto e1 = build(layout_rooms::r5(), 1.0, true), e2 = build(layout_rooms::r5(), 1.0, true);
  EXPECT_EQ(layoutSnapshot(*e1, false), layoutSnapshot(*e2, false));
  EXPECT_EQ(layoutSnapshot(layoutCopy(*e1, nullptr), false), layoutSnapshot(*e1, false));
}

// A type declared through the same list machinery, for the audit's failure lines.
#define AUDIT_PROBE_FIELDS(F) LAYOUT_CHANNEL_FIELDS(F) F(float, wExtra, = 0)
// Has the fields of LayoutChannel and one more, wExtra, which no audit list names.
struct AuditProbe {
  DECLARED_FIELDS(AUDIT_PROBE_FIELDS)
};
#undef AUDIT_PROBE_FIELDS

TEST(LayoutPlanSnapshot, FieldAudit) {
  EXPECT_EQ(layoutFieldAudit(RenderPlan{}), (LayoutFieldAudit{false, 0, "no device"}));
  RenderPlan bare = RenderPlan::make(48000, TapMap::legacy714);
  bare.devices.push_back(DevicePlan{});
  EXPECT_EQ(layoutFieldAudit(bare), (LayoutFieldAudit{false, 0, "no device"}));

  for (const auto& [id, devs] : layout_rooms::golden()) {
    // The count covers the declared fields of the eight structs, so it does not vary with the
    // room.
    EXPECT_EQ(layoutFieldAudit(*build(devs, 0)),
              (LayoutFieldAudit{true, 140, "8 structs, 140 stored fields, every one hashed, text or excluded by name"}))
        << id;
  }

  std::vector<LayoutAuditEntry> table = layoutAuditTable();
  ASSERT_EQ(table.size(), 8u);
  // The edits below address entries by position, so the name is checked before entry 4 is changed.
  ASSERT_EQ(table[4].name, "LayoutChannel");
  const auto probe = AuditProbe::fieldNames();
  table[4].declared.assign(probe.begin(), probe.end());
  table[1].numeric.push_back("ghost");
  const LayoutFieldAudit bad = layoutAuditEntries(table);
  EXPECT_FALSE(bad.ok);
  // wExtra raises the 140 declared fields to 141. The ghost name is merely listed, not declared,
  // so it adds nothing.
  EXPECT_EQ(bad.fields, 141);
  // "unlisted" holds fields that are declared but in no list, "absent" names that are listed but
  // not declared. Failing structs appear in table order, so entry 1 comes before entry 4.
  EXPECT_EQ(bad.detail, "RenderPlan.NetBlock unlisted [] absent [ghost]; LayoutChannel unlisted [wExtra] absent []");

  std::vector<LayoutAuditEntry> unfed = layoutAuditTable();
  // A name in beyond has to be one that is fed, and this one is not, which gives a message of its
  // own.
  unfed[0].beyond.push_back({"ghost"});
  EXPECT_EQ(layoutAuditEntries(unfed).detail, "RenderPlan beyond not fed [ghost]");

  std::vector<LayoutAuditEntry> dup = layoutAuditTable();
  // b0 is then listed twice. It is neither unlisted nor absent, so the struct fails with both
  // brackets empty.
  dup[7].text.push_back("b0");
  EXPECT_EQ(layoutAuditEntries(dup).detail, "BiquadCoeffs unlisted [] absent []");
}
