// The tap channel-layout model: label tables, maps, indices, badges, layout choice, names and the
// negotiation report line. CTest names these "model.tap_layout.*".
#include <gtest/gtest.h>

#include <numeric>

#include "model/LayoutKernelState.hpp"
#include "model/Role.hpp"
#include "model/TapBadge.hpp"
#include "model/TapIndices.hpp"
#include "model/TapLayout.hpp"
#include "model/TapLayoutReport.hpp"
#include "model/TapMap.hpp"
#include "platform/AllocationProbe.hpp"
#include "support/AllocationProbeGuard.hpp"

using Labels = std::vector<std::uint32_t>;
using Row = TapMap::Row;

namespace {

Labels table(TapLayout layout) {
  // Keeping the result in one variable makes both iterators refer to the same table; two separate
  // calls could pair iterators from different objects.
  auto t = labelTable(layout);
  return Labels(t.begin(), t.end());
}

Labels identity(int n) {
  // Parentheses ask for n elements; braces would treat n as a single label. A negative n would
  // wrap to a huge size in the cast.
  Labels v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 1u);
  return v;
}

// Kept by hand: the tag loop in TagsAndDescriptions covers just what is listed here. channelBitmap
// and channelDescriptions stay out because labelsForTag gives nothing for them.
constexpr std::uint32_t kAllTags[] = {LayoutTag::mpeg51A,  LayoutTag::mpeg71C,  LayoutTag::atmos714,
                                      LayoutTag::atmos916, LayoutTag::atmos512, LayoutTag::atmos514,
                                      LayoutTag::atmos712};

}  // namespace

TEST(tap_layout, LabelTables) {
  // A label's position is its zero-based channel index, so order matters as much as content: 35
  // and 36 sit at 8 and 9, which become the wide pair of the 9.1.6 map.
  EXPECT_EQ(table(TapLayout::atmos916),
            (Labels{1, 2, 3, 4, 5, 6, 33, 34, 35, 36, 13, 15, 49, 51, 52, 54}));
  EXPECT_EQ(table(TapLayout::atmos714), (Labels{1, 2, 3, 4, 5, 6, 33, 34, 13, 15, 52, 54}));
}

TEST(tap_layout, Atmos714LabelsGiveTheLegacyMap) {
  auto m = TapMap::from(table(TapLayout::atmos714));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, TapMap::legacy714);
  EXPECT_EQ(TapMap::legacy714.center, 2);
  EXPECT_EQ(TapMap::legacy714.rearRight, 7);
  EXPECT_FALSE(TapMap::legacy714.wideLeft.has_value());
  // A row array runs front, middle, rear. The left labels 13 and 52 sit at 8 and 10 and there is
  // no 49, so the middle slot stays empty instead of closing up.
  EXPECT_EQ(TapMap::legacy714.topsLeft, (Row{8, std::nullopt, 10}));
  EXPECT_EQ(TapMap::legacy714.topsRight, (Row{9, std::nullopt, 11}));
  // The summary counts channels from 1 while the map counts from 0: center 2 prints as C3, and the
  // tops at 8 and 9 print as 9/10.
  EXPECT_EQ(TapMap::legacy714.summary(), "bed C3 LFE4 Ls5 Rs6, rears 7/8, tops 9/10 11/12");

  // Declared for 16 channels: 12 labels and four zeros, still the legacy map.
  auto declared = declaredLabels(TapLayout::atmos714, 16);
  ASSERT_TRUE(declared.has_value());
  ASSERT_EQ(declared->size(), 16u);
  EXPECT_EQ(Labels(declared->end() - 4, declared->end()), (Labels{0, 0, 0, 0}));
  auto onSixteen = TapMap::from(*declared);
  ASSERT_TRUE(onSixteen.has_value());
  EXPECT_EQ(*onSixteen, TapMap::legacy714);
  // TapIndices flattens the optionals to plain ints, with -1 for an absent channel. The empty
  // middle slot gives topL1 = -1, and topL2 keeps 10.
  TapIndices idx(*onSixteen);
  EXPECT_EQ(idx.wideLeft, -1);
  EXPECT_EQ(idx.topL0, 8);
  EXPECT_EQ(idx.topL1, -1);
  EXPECT_EQ(idx.topL2, 10);
  EXPECT_EQ(idx.bedWidth, 6);
}

TEST(tap_layout, Atmos916MapSummaryAndIndices) {
  auto m = TapMap::from(table(TapLayout::atmos916));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->center, 2);
  EXPECT_EQ(m->lfe, 3);
  EXPECT_EQ(m->leftSurround, 4);
  EXPECT_EQ(m->rightSurround, 5);
  EXPECT_EQ(m->rearLeft, 6);
  EXPECT_EQ(m->rearRight, 7);
  EXPECT_EQ(m->wideLeft, 8);
  EXPECT_EQ(m->wideRight, 9);
  EXPECT_EQ(m->topsLeft, (Row{10, 12, 14}));
  EXPECT_EQ(m->topsRight, (Row{11, 13, 15}));
  // Zero-based, so a highest index of 15 needs a tap of at least 16 channels.
  EXPECT_EQ(m->maxIndex(), 15);
  EXPECT_TRUE(m->hasWides());
  EXPECT_TRUE(m->hasRears());
  EXPECT_EQ(m->topCountLeft(), 3);
  EXPECT_EQ(m->topCountRight(), 3);
  EXPECT_EQ(m->summary(), "bed C3 LFE4 Ls5 Rs6, rears 7/8, wides 9/10, tops 11/12 13/14 15/16");

  TapIndices idx(*m);
  // Calling the lambda at once lets the expected value be const although its fields are set by
  // name. The comparison below then covers the fourteen indices and bedWidth together.
  const TapIndices want = [] {
    TapIndices t;
    t.center = 2, t.lfe = 3, t.leftSurround = 4, t.rightSurround = 5;
    t.rearLeft = 6, t.rearRight = 7, t.wideLeft = 8, t.wideRight = 9;
    t.topL0 = 10, t.topL1 = 12, t.topL2 = 14, t.topR0 = 11, t.topR1 = 13, t.topR2 = 15;
    t.bedWidth = 6;
    return t;
  }();
  EXPECT_EQ(idx, want);

  // A table longer than the channel count is refused, not cut short: 16 labels do not go on 15
  // channels. An exact fit comes back without padding.
  EXPECT_FALSE(declaredLabels(TapLayout::atmos916, 12).has_value());
  EXPECT_FALSE(declaredLabels(TapLayout::atmos916, 15).has_value());
  EXPECT_EQ(declaredLabels(TapLayout::atmos916, 16), table(TapLayout::atmos916));
  EXPECT_EQ(declaredLabels(TapLayout::atmos714, 12), table(TapLayout::atmos714));
}

TEST(tap_layout, SummaryListsOnlyCompletePairsAndRows) {
  TapMap m;  // bed 2…5, nothing else
  EXPECT_EQ(m.summary(), "bed C3 LFE4 Ls5 Rs6");
  m.rearLeft = 6;  // a lone rear is no pair
  m.wideLeft = 8;
  m.wideRight = 9;
  // The left side fills slots 0 and 1, the right side slots 1 and 2. Only slot 1 is complete,
  // pairing 11 with 12, which prints as tops 12/13.
  m.topsLeft = {10, 11, std::nullopt};
  m.topsRight = {std::nullopt, 12, 13};
  EXPECT_EQ(m.summary(), "bed C3 LFE4 Ls5 Rs6, wides 9/10, tops 12/13");
  EXPECT_FALSE(m.hasRears());
  // The counts look at each side alone, so both are 2 although just one row is complete. The
  // unpaired 13 counts towards maxIndex as well.
  EXPECT_EQ(m.topCountLeft(), 2);
  EXPECT_EQ(m.topCountRight(), 2);
  EXPECT_EQ(m.maxIndex(), 13);
}

TEST(tap_layout, TagsAndDescriptions) {
  // The labels are empty and the bitmap is zero, so a map can come only from the tag itself.
  auto tagMap = [](std::uint32_t tag) { return TapMap::from(tag, 0, Labels{}); };
  auto m916 = tagMap(LayoutTag::atmos916);
  ASSERT_TRUE(m916);
  EXPECT_EQ(m916->wideLeft, 8);
  EXPECT_EQ(tagMap(LayoutTag::atmos714), TapMap::legacy714);
  auto m712 = tagMap(LayoutTag::atmos712);
  ASSERT_TRUE(m712);
  // A single top pair goes into the middle row. Bed and rears take 0 to 7, so the left top is 8;
  // in 5.1.2 below, without rears, the same slot holds 6.
  EXPECT_EQ(m712->topsLeft, (Row{std::nullopt, 8, std::nullopt}));
  EXPECT_EQ(m712->rearRight, 7);
  auto m514 = tagMap(LayoutTag::atmos514);
  ASSERT_TRUE(m514);
  // Without rears the tops follow the bed directly: 6 and 7 in front, 8 and 9 at the rear, so the
  // right side holds 7 and 9.
  EXPECT_EQ(m514->topsRight, (Row{7, std::nullopt, 9}));
  auto m512 = tagMap(LayoutTag::atmos512);
  ASSERT_TRUE(m512);
  EXPECT_EQ(m512->topsLeft, (Row{std::nullopt, 6, std::nullopt}));
  auto m51 = tagMap(LayoutTag::mpeg51A);
  ASSERT_TRUE(m51);
  EXPECT_FALSE(m51->hasRears());
  EXPECT_EQ(m51->maxIndex(), 5);
  auto m71 = tagMap(LayoutTag::mpeg71C);
  ASSERT_TRUE(m71);
  EXPECT_EQ(m71->rearRight, 7);
  for (std::uint32_t tag : kAllTags) EXPECT_TRUE(TapLayouts::labelsForTag(tag).has_value()) << tag;

  // With this tag the passed labels are the source of the map, unlike the fixed-layout tags above,
  // which need none.
  auto described = TapMap::from(LayoutTag::channelDescriptions, 0, table(TapLayout::atmos916));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->wideLeft, 8);
  // A bitmap is never read, whatever the bitmap says; unknown tags give no map.
  EXPECT_FALSE(TapMap::from(LayoutTag::channelBitmap, 0x3F, table(TapLayout::atmos916)));
  EXPECT_FALSE(TapMap::from(0x650006, 0, Labels{}));
  EXPECT_FALSE(TapLayouts::labelsForTag(LayoutTag::channelBitmap));
  EXPECT_FALSE(TapLayouts::labelsForTag(LayoutTag::channelDescriptions));
}

TEST(tap_layout, RefusedLabelLists) {
  // An identity table merely numbers the channels 1, 2, 3 and so on. The boundary lies between six
  // and seven labels, because 1 to 6 is also a genuine 5.1 bed.
  EXPECT_TRUE(TapMap::isIdentityTable(identity(16)));
  EXPECT_TRUE(TapMap::isIdentityTable(identity(7)));
  EXPECT_FALSE(TapMap::isIdentityTable(identity(6)));  // a plain 5.1 bed
  EXPECT_FALSE(TapMap::isIdentityTable(table(TapLayout::atmos714)));

  struct Case {
    const char* what;
    Labels labels;
  };
  // A usable list starts with 1 and 2 in that order and holds a centre (3) and an LFE (4). The
  // identity tables are refused although their first six labels would form a valid bed.
  const Case refused[] = {
      {"identity 16", identity(16)},
      {"identity 8", identity(8)},
      {"swapped", {2, 1, 3, 4, 5, 6}},
      {"stereo", {1, 2}},
      {"one label", {1}},
      {"empty", {}},
      {"no LFE", {1, 2, 3, 5, 6, 33, 34}},
      {"no centre", {1, 2, 4, 5, 6}},
      {"left not first", {3, 1, 2, 4, 5, 6}},
  };
  for (const auto& c : refused) EXPECT_FALSE(TapMap::from(c.labels).has_value()) << c.what;

  // A plain 5.1 bed reads as labels 1…6 and is a bed, not an identity table.
  auto bed = TapMap::from(identity(6));
  ASSERT_TRUE(bed);
  EXPECT_EQ(bed->summary(), "bed C3 LFE4 Ls5 Rs6");

  // Top back labels stand in for the rear top row.
  Labels topBack = table(TapLayout::atmos714);
  // Positions 10 and 11 held 52 and 54. Labels 16 and 18 feed the same rear slots, so the rows
  // come out as before.
  topBack[10] = 16;
  topBack[11] = 18;
  auto tb = TapMap::from(topBack);
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->topsLeft, (Row{8, std::nullopt, 10}));
  EXPECT_EQ(tb->topsRight, (Row{9, std::nullopt, 11}));

  // The first occurrence of a label wins; rear top labels win over top back ones.
  auto dup = TapMap::from(Labels{1, 2, 3, 4, 5, 6, 3, 16, 52});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->center, 2);
  // Label 16 sits at 7 and 52 at 8; the slot takes 8 although 16 comes earlier in the list.
  EXPECT_EQ(dup->topsLeft[2], 8);
}

TEST(tap_layout, UnreadChannels) {
  using Pairs = std::vector<std::pair<int, std::uint32_t>>;
  // The rears come from 33 and 34, so labels 7 and 8 are unread. Channel 11 carries 0 and is
  // skipped, and the second 7 is reported again. A pair holds the channel counted from 1, then its
  // label.
  const Labels extras = {1, 2, 3, 4, 5, 6, 7, 8, 33, 34, 0, 7};
  EXPECT_EQ(TapMap::unreadChannels(extras, TapMap::from(extras)), (Pairs{{7, 7}, {8, 8}, {12, 7}}));
  // Label 33 without 34 makes no rear pair, so channel 7 is reported as unread.
  const Labels loneRear = {1, 2, 3, 4, 5, 6, 33, 0};
  EXPECT_EQ(TapMap::unreadChannels(loneRear, TapMap::from(loneRear)), (Pairs{{7, 33}}));
  // Without a map only the front pair counts as read.
  EXPECT_EQ(TapMap::unreadChannels(Labels{1, 2, 3, 0, 42}, std::nullopt), (Pairs{{3, 3}, {5, 42}}));
  EXPECT_TRUE(TapMap::unreadChannels(table(TapLayout::atmos916),
                                     TapMap::from(table(TapLayout::atmos916)))
                  .empty());
  // Indices are what count, not labels: the 9.1.6 table read through the legacy map uses
  // channels 1…12 and leaves the last four unread.
  EXPECT_EQ(TapMap::unreadChannels(table(TapLayout::atmos916), TapMap::legacy714),
            (Pairs{{13, 49}, {14, 51}, {15, 52}, {16, 54}}));
}

TEST(tap_layout, BedFitsAndBoundsOnANarrowTap) {
  // The bed ends at index 5 and so needs six channels; the whole map ends at 11 and needs twelve.
  EXPECT_TRUE(TapMap::legacy714.bedFits(6));
  EXPECT_FALSE(TapMap::legacy714.bedFits(5));
  EXPECT_FALSE(TapMap::legacy714.fitsWithin(11));
  EXPECT_TRUE(TapMap::legacy714.fitsWithin(12));

  // The legacy map stays in force on a stereo tap: every index must be dropped before use.
  TapIndices stereo = TapIndices(TapMap::legacy714).limitedTo(2);
  // limitedTo turns an index at or above the width into -1. The centre at 2 is the lowest index in
  // the map and already lies outside channels 0 and 1.
  for (int v : {stereo.center, stereo.lfe, stereo.leftSurround, stereo.rightSurround,
                stereo.rearLeft, stereo.rearRight, stereo.wideLeft, stereo.wideRight, stereo.topL0,
                stereo.topL1, stereo.topL2, stereo.topR0, stereo.topR1, stereo.topR2})
    EXPECT_EQ(v, -1);
  EXPECT_FALSE(stereo.hasBed());

  // An 8-channel tap keeps the bed and the rears, loses the tops.
  TapIndices eight = TapIndices(TapMap::legacy714).limitedTo(8);
  EXPECT_TRUE(eight.hasBed());
  EXPECT_EQ(eight.rearRight, 7);
  EXPECT_EQ(eight.topL0, -1);
  EXPECT_EQ(eight.topR2, -1);
  EXPECT_EQ(TapIndices(TapMap::legacy714).limitedTo(12), TapIndices(TapMap::legacy714));
}

TEST(tap_layout, BadgeGrammar) {
  // Hides the file-level Row alias inside this test, so Row means a table entry here and not a row
  // of tops.
  struct Row {
    bool rears, wides;
    int rows;
    const char* badge;
  };
  // The first digit is 9 with wides, even without rears, otherwise 7 with rears, otherwise 5. The
  // last is twice the row count held within 0 to 3: 7 rows give 6, while 0 and -1 drop the digit.
  const Row rows[] = {
      {false, false, 0, "5.1"},   {true, false, 0, "7.1"},   {true, true, 0, "9.1"},
      {false, true, 0, "9.1"},    {false, false, 1, "5.1.2"}, {true, false, 2, "7.1.4"},
      {true, true, 3, "9.1.6"},   {true, false, 3, "7.1.6"}, {false, false, 7, "5.1.6"},
      {false, false, -1, "5.1"},
  };
  for (const auto& r : rows) EXPECT_EQ(TapBadge::code(r.rears, r.wides, r.rows), r.badge);
}

TEST(tap_layout, ChoiceTable) {
  struct Row {
    int channels;
    std::optional<std::string_view> persisted;
    std::optional<TapLayout> want;
  };
  // The width sets the ceiling: 9.1.6 from 16 channels, 7.1.4 from 12 to 15, nothing below. A
  // persisted value can lower the choice but not raise it: "7.1.4" holds on 16, "9.1.6" on 12
  // becomes 7.1.4. With "auto" the width decides.
  const Row rows[] = {
      {16, std::nullopt, TapLayout::atmos916}, {24, std::nullopt, TapLayout::atmos916},
      {15, std::nullopt, TapLayout::atmos714}, {12, std::nullopt, TapLayout::atmos714},
      {11, std::nullopt, std::nullopt},        {2, std::nullopt, std::nullopt},
      {16, "7.1.4", TapLayout::atmos714},      {12, "9.1.6", TapLayout::atmos714},
      {15, "9.1.6", TapLayout::atmos714},      {16, "9.1.6", TapLayout::atmos916},
      {11, "7.1.4", std::nullopt},             {16, "auto", TapLayout::atmos916},
      {12, "7.1.4 ", TapLayout::atmos714},     {0, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows)
    EXPECT_EQ(TapLayouts::choice(r.channels, r.persisted), r.want)
        << r.channels << " " << r.persisted.value_or("(none)");
}

TEST(tap_layout, NameForTag) {
  struct Row {
    std::uint32_t tag;
    Labels labels;
    const char* name;
  };
  // An unknown nonzero tag prints as eight hex digits even when labels come with it, as for 0xAB.
  // With tag 0 the labels decide: a known table, ignoring trailing zeros, an identity run of seven
  // or more, or else a plain count.
  const Row rows[] = {
      {LayoutTag::atmos916, {}, "Atmos 9.1.6"},
      {LayoutTag::atmos714, {}, "Atmos 7.1.4"},
      {LayoutTag::atmos512, {}, "Atmos 5.1.2"},
      {LayoutTag::atmos514, {}, "Atmos 5.1.4"},
      {LayoutTag::atmos712, {}, "Atmos 7.1.2"},
      {LayoutTag::mpeg51A, {}, "5.1"},
      {LayoutTag::mpeg71C, {}, "7.1"},
      {LayoutTag::channelBitmap, {}, "bitmap"},
      {0x650006, {}, "tag 0x00650006"},
      {0xAB, {1, 2}, "tag 0x000000AB"},
      {0, table(TapLayout::atmos916), "9.1.6 table"},
      {0, *declaredLabels(TapLayout::atmos714, 16), "7.1.4 table"},
      {0, table(TapLayout::atmos714), "7.1.4 table"},
      {0, identity(16), "identity table (16 ch)"},
      {0, identity(8), "identity table (8 ch)"},
      {0, identity(7), "identity table (7 ch)"},
      {0, identity(6), "table, 6 labels"},
      {0, {1, 2, 3, 4, 5, 6, 33, 34}, "table, 8 labels"},
      {0, {}, "table, 0 labels"},
  };
  for (const auto& r : rows) EXPECT_EQ(TapLayouts::name(r.tag, r.labels), r.name) << r.name;
}

TEST(tap_layout, ReportLineForEveryOutcome) {
  TapLayoutReport fresh;
  EXPECT_EQ(fresh.outcome, TapLayoutReport::Outcome::notStarted);
  // The legacy summary is the default, so a line printed before any negotiation still names a map.
  EXPECT_EQ(fresh.map, TapMap::legacy714.summary());
  EXPECT_EQ(fresh.line(),
            "tap layout: nothing asked, not started, device reports , map bed C3 LFE4 Ls5 Rs6, "
            "rears 7/8, tops 9/10 11/12 (0 ch)");

  using O = TapLayoutReport::Outcome;
  // This one report is changed step by step down to the end of the test. A field stays set until
  // it is reset, so moving a block changes what later lines expect.
  TapLayoutReport r;
  r.readBack = "Atmos 9.1.6";
  r.channels = 16;
  r.outcome = O::declared;
  r.requested = TapLayout::atmos916;
  r.writeOK = true;
  r.replaced = "identity table (16 ch)";
  r.map = "M";
  EXPECT_EQ(r.line(),
            "tap layout: asked 9.1.6, declared, device reports Atmos 9.1.6, map M (16 ch), write "
            "ok, replaced identity table (16 ch)");
  // writeOK has three states: true adds "write ok", false adds "write failed", empty adds nothing.
  // For a declared layout, empty also brings the words "already in force".
  r.writeOK.reset();
  r.replaced.reset();
  EXPECT_EQ(r.line(),
            "tap layout: asked 9.1.6, declared (already in force), device reports Atmos 9.1.6, "
            "map M (16 ch)");
  r.outcome = O::didNotTake;
  r.writeOK = true;
  EXPECT_EQ(r.outcomePhrase(), "write accepted but did not take \u2014 following the device");
  EXPECT_NE(r.line().find("did not take"), std::string::npos);
  EXPECT_NE(r.line().find(", write ok"), std::string::npos);
  r.outcome = O::refused;
  r.writeOK = false;
  EXPECT_EQ(r.line(),
            "tap layout: asked 9.1.6, write refused \u2014 following the device, device reports "
            "Atmos 9.1.6, map M (16 ch), write failed");
  r.outcome = O::kept;
  r.requested.reset();
  r.writeOK.reset();
  EXPECT_EQ(r.line(),
            "tap layout: nothing asked, kept the table on the tap, device reports Atmos 9.1.6, "
            "map M (16 ch)");
  // ours and thirdParty refine the phrase for a kept table. Both are cleared again before the next
  // outcome is tried.
  r.ours = true;
  EXPECT_EQ(r.outcomePhrase(), "kept our own earlier table");
  r.thirdParty = true;  // third party wins over ours
  EXPECT_EQ(r.outcomePhrase(), "kept the table on this third-party tap (not written automatically)");
  r.ours = false;
  r.thirdParty = false;
  r.outcome = O::unreadable;
  EXPECT_EQ(r.outcomePhrase(), "names no layout the engine reads \u2014 legacy 7.1.4 map in force");
  r.outcome = O::narrow;
  // The width shows twice in the line, in the phrase "2-channel tap" and in the closing "(2 ch)".
  r.channels = 2;
  EXPECT_EQ(r.line(),
            "tap layout: nothing asked, 2-channel tap, stereo only, device reports Atmos 9.1.6, "
            "map M (2 ch)");
  r.unread = {7, 8};
  r.unreadLabels = {7, 8};
  EXPECT_NE(r.line().find(", unread channels 7(label 7),8(label 8)"), std::string::npos);
  // The two lists run in parallel, so they need the same length and order: channel 9 goes with
  // label 35, 10 with 36, 13 with 49.
  r.unread = {9, 10, 13};
  r.unreadLabels = {35, 36, 49};
  EXPECT_TRUE(r.line().ends_with("(2 ch), unread channels 9(label 35),10(label 36),13(label 49)"));
}

// What the render kernel touches per cycle (indices, role sets, kernel state bytes) must not
// allocate.
TEST(tap_layout, RealTimeReadsDoNotAllocate) {
  REQUIRE_ALLOCATION_PROBE();
  // Both objects are built before the counter is read, so their construction is not measured.
  const TapIndices full(TapMap::legacy714);
  const RoleSet roles{Role::C, Role::SUB, Role::TR};
  int sum = 0;
  const auto before = AllocationProbe::threadCount();
  for (int channels : {2, 6, 8, 12, 16}) {
    TapIndices idx = full.limitedTo(channels);
    // Width 2 adds -1 - 1 + 0 = -2, width 12 adds 2 + 11 + 1 = 14.
    sum += idx.center + idx.topR2 + (idx.hasBed() ? 1 : 0);
  }
  for (Role r : roles) sum += static_cast<int>(r);
  sum += roles.size() + (roles.contains(Role::L) ? 1 : 0);
  // Either answer is accepted for a raw byte; the point is that the conversion does not allocate,
  // not which bytes are valid.
  for (int b = 0; b < 10; ++b)
    sum += layoutKernelStateFromRaw(static_cast<std::uint8_t>(b)).has_value() ? 1 : 0;
  EXPECT_EQ(AllocationProbe::threadCount() - before, 0u);
  // Checking the sum keeps the reads above in use, so the compiler cannot drop them as dead code.
  EXPECT_NE(sum, 0);
}
