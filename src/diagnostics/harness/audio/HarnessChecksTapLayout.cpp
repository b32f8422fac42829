/*
 * Builds tap maps, declared layouts, names, badges and report lines from fixed inputs and compares
 * them with expected values. Each step appends a short label to one shared list when a comparison
 * fails, and no step stops the ones after it; the check passes only if that list is still empty at
 * the end. The steps share nothing else, so their order affects only the order of the labels.
 * Tables hold one speaker label per channel, counted from 1, while the maps hold channel indices
 * counted from 0.
 */
#include "diagnostics/harness/audio/HarnessChecksTapLayout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/TapBadge.hpp"
#include "model/TapIndices.hpp"
#include "model/TapLayout.hpp"
#include "model/TapLayoutReport.hpp"
#include "render/BedFolds.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace HarnessTapLayout {

namespace {

using Table = std::vector<std::uint32_t>;
using Row = TapMap::Row;
// Marks an empty place in a Row literal: {none, 8, none} is a side whose only top speaker sits in
// the middle place, on channel index 8.
constexpr auto none = std::nullopt;

// Fixed text, not built from the results, so a figure changed in a step has to be changed here as
// well. Its channel numbers count from 1: wides 9/10 here are indices 8 and 9 in map916.
const char kTapLayoutPassText[] =
    "9.1.6 wides 9/10 tops 11\u201316 (+ scalar indices), 7.1.4 == legacy map, 7 tags + descriptions, bitmap "
    "unread, Left+N = no map (1\u20266 is a bed), TopBack = rear row, unread channels by channel, pair law, badge "
    "grammar, choice law, table names, 7 report outcomes";

// Starts at 1 because label 0 stands for an unlabelled channel. identity(6) is therefore 1 to 6,
// which is also a real 5.1 bed.
Table identity(std::uint32_t n) {
  Table t(n);
  std::iota(t.begin(), t.end(), 1u);
  return t;
}

Table table(TapLayout layout) {
  const auto labels = labelTable(layout);
  return Table(labels.begin(), labels.end());
}

// The bitmap is 0 and the description list is empty, so the tag alone has to decide the map.
std::optional<TapMap> tagMap(std::uint32_t tag) { return TapMap::from(tag, 0, std::span<const std::uint32_t>{}); }

// On 16 channels the 7.1.4 table is its twelve labels followed by four zeros, and those zeros must
// not change the map. Without a table or a map the step returns early, since the later tests
// dereference both.
void declared714(Labels& fail) {
  const auto d = declaredLabels(TapLayout::atmos714, 16);
  const auto l = d ? TapMap::from(*d) : std::nullopt;
  if (!d || !l) {
    fail.push_back("714 nil");
    return;
  }
  if (!(*l == TapMap::legacy714)) fail.push_back("714 != legacy");
  // The size is tested first because end() - 4 is valid only on a table with at least four
  // entries.
  if (!(d->size() == 16 && std::all_of(d->end() - 4, d->end(), [](std::uint32_t x) { return x == 0; }))) {
    fail.push_back("714 table");
  }
  const TapIndices i(*l);
  // Absent speakers flatten to -1. Two top pairs fill places 0 and 2, so the left tops are at 8
  // and 10 and place 1 stays at -1 instead of closing up.
  if (!(i.wideLeft == -1 && i.topL0 == 8 && i.topL1 == -1 && i.topL2 == 10 && i.bedWidth == 6)) {
    fail.push_back("714 indices");
  }
}

// The 9.1.6 map reaches index 15, so twelve channels cannot hold it and nothing may be declared.
// The 7.1.4 table fits them exactly, with no zeros added.
void twelveChannels(Labels& fail) {
  if (declaredLabels(TapLayout::atmos916, 12)) fail.push_back("916 on 12 ch");
  const auto d = declaredLabels(TapLayout::atmos714, 12);
  if (!(d && d->size() == 12)) fail.push_back("714 on 12 ch");
}

// The expected indices follow from the channels in front of the tops. In 7.1.2 eight come first,
// so the left top is 8; in 5.1.2 six come first, so it is 6. A single pair takes the middle place,
// while the two pairs of 5.1.4 leave it empty.
void tags(Labels& fail) {
  const auto m916 = tagMap(LayoutTag::atmos916);
  if (!(m916 && m916->wideLeft == 8)) fail.push_back("916 tag");
  // Both sides are optionals, so a tag that gives no map compares unequal and is reported without
  // a separate test.
  if (tagMap(LayoutTag::atmos714) != std::optional<TapMap>(TapMap::legacy714)) fail.push_back("714 tag");
  const auto m712 = tagMap(LayoutTag::atmos712);
  if (!(m712 && m712->topsLeft == Row{none, 8, none})) fail.push_back("712 tag");
  const auto m514 = tagMap(LayoutTag::atmos514);
  if (!(m514 && m514->topsRight == Row{7, none, 9})) fail.push_back("514 tag");
  const auto m512 = tagMap(LayoutTag::atmos512);
  if (!(m512 && m512->topsLeft == Row{none, 6, none})) fail.push_back("512 tag");
  const auto m51 = tagMap(LayoutTag::mpeg51A);
  if (!(m51 && !m51->hasRears())) fail.push_back("51 tag");
  const auto m71 = tagMap(LayoutTag::mpeg71C);
  if (!(m71 && m71->rearRight == 7)) fail.push_back("71 tag");
}

void descriptionsAndBitmap(Labels& fail) {
  const Table t916 = table(TapLayout::atmos916);
  const auto described = TapMap::from(LayoutTag::channelDescriptions, 0, t916);
  if (!(described && described->wideLeft == 8)) fail.push_back("descriptions");
  if (TapMap::from(LayoutTag::channelBitmap, 0, std::span<const std::uint32_t>{})) fail.push_back("bitmap read");
}

// Six labels 1 to 6 must not be detected as an identity table, because a real 5.1 bed has the same
// labels.
void identityTables(Labels& fail) {
  if (!TapMap::isIdentityTable(identity(16))) fail.push_back("identity detect");
  if (TapMap::isIdentityTable(table(TapLayout::atmos714))) fail.push_back("714 as identity");
  if (TapMap::isIdentityTable(identity(6))) fail.push_back("5.1 as identity");
}

void refusedMaps(Labels& fail) {
  if (TapMap::from(identity(16))) fail.push_back("Left+N mapped");
  // Channels 11 and 12 carry the rear top pair of 7.1.4. Relabelled as top back they must stay in
  // the rear place, giving {8, none, 10}.
  Table topBack = table(TapLayout::atmos714);
  topBack[10] = ChannelLabel::topBackLeft;
  topBack[11] = ChannelLabel::topBackRight;
  const auto back = TapMap::from(topBack);
  if (!(back && back->topsLeft == Row{8, none, 10})) fail.push_back("TopBack");
  // A table whose first two labels are exchanged gives no map, and neither does one with only the
  // first two labels.
  if (TapMap::from(Table{2, 1, 3, 4, 5, 6})) fail.push_back("swapped LR");
  if (TapMap::from(Table{1, 2})) fail.push_back("stereo labels");
}

// The result pairs a channel number, counted from 1, with its label. Labels 33 and 34 on channels
// 9 and 10 are read, so 7 and 8 are left over on channels 7 and 8. The second 7, on channel 12, is
// listed separately, and channel 11 with label 0 is not listed.
void unread(Labels& fail) {
  const Table extras = {1, 2, 3, 4, 5, 6, 7, 8, 33, 34, 0, 7};
  const std::vector<std::pair<int, std::uint32_t>> wanted = {{7, 7}, {8, 8}, {12, 7}};
  if (TapMap::unreadChannels(extras, TapMap::from(extras)) != wanted) fail.push_back("unreadChannels");
  // Label 33 without its partner 34 makes no rear pair, so channel 7 counts as unread; the zero on
  // channel 8 does not.
  const Table loneRear = {1, 2, 3, 4, 5, 6, 33, 0};
  const auto got = TapMap::unreadChannels(loneRear, TapMap::from(loneRear));
  if (!(got.size() == 1 && got[0].first == 7)) fail.push_back("lone rear unread");
}

// A channel without its own speaker folds onto a pair at kFold each; equal power wants
// 2·kFold² = 1.
void bedAndPair(Labels& fail) {
  if (!(TapMap::legacy714.bedFits(6) && !TapMap::legacy714.bedFits(5))) fail.push_back("bedFits");
  const float deviation = std::fabs(2.f * BedFolds::kFold * BedFolds::kFold - 1.f);
  // Written as a negated comparison so that a NaN deviation also fails. The tolerance is there
  // because the squared fold is rounded in float.
  if (!(deviation <= 1e-6f)) fail.push_back("pairFold");
}

void heights(Labels& fail) {
  if (!(AppStoreRules::hasHeights("9.1.6") && !AppStoreRules::hasHeights("5.1"))) fail.push_back("hasHeights");
}

// With nothing persisted, 16 channels give 9.1.6 and 12 give 7.1.4. A persisted choice wins when
// it fits, so 7.1.4 holds on 16 channels, but 9.1.6 on 12 falls back to 7.1.4. Two channels give
// no choice.
void choices(Labels& fail) {
  using TapLayouts::choice;
  if (choice(16, std::nullopt) != TapLayout::atmos916) fail.push_back("choice 16");
  if (choice(12, std::nullopt) != TapLayout::atmos714) fail.push_back("choice 12");
  if (choice(16, "7.1.4") != TapLayout::atmos714) fail.push_back("choice persisted");
  if (choice(12, "9.1.6") != TapLayout::atmos714) fail.push_back("choice too wide");
  if (choice(2, std::nullopt)) fail.push_back("choice 2");
}

void names(Labels& fail) {
  // If the declaration fails, the empty table leads to a wrong name and thus a reported failure,
  // not to a dereference of nothing.
  const Table declared714 = declaredLabels(TapLayout::atmos714, 16).value_or(Table{});
  const std::vector<std::tuple<std::uint32_t, Table, std::string_view>> cases = {
      {LayoutTag::atmos916, {}, "Atmos 9.1.6"},
      {0, table(TapLayout::atmos916), "9.1.6 table"},
      {0, declared714, "7.1.4 table"},
      {0, identity(16), "identity table (16 ch)"},
      {0, identity(8), "identity table (8 ch)"},
      {0, {1, 2, 3, 4, 5, 6, 33, 34}, "table, 8 labels"},
  };
  // All rows share one label, so the first mismatch ends the step and the label is added once.
  for (const auto& [tag, labels, wanted] : cases) {
    if (TapLayouts::name(tag, labels) != wanted) {
      fail.push_back("names");
      return;
    }
  }
}

// Each text must appear in the line (case-sensitive).
bool holds(const std::string& line, std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (line.find(t) == std::string::npos) return false;
  }
  return true;
}

// One report is changed from step to step and fields keep their values in between. The order
// therefore matters: a moved or added step must reset whatever the earlier ones left set.
void reportOutcomes(Labels& fail) {
  using Outcome = TapLayoutReport::Outcome;
  TapLayoutReport r;
  r.readBack = "Atmos 9.1.6";
  r.channels = 16;
  r.outcome = Outcome::declared;
  r.requested = TapLayout::atmos916;
  r.writeOK = true;
  r.replaced = "identity table (16 ch)";

  // The report is captured by reference, so each call reads the line as it stands at that moment.
  // The extra condition serves for texts that must be absent.
  const auto step = [&](std::initializer_list<std::string_view> texts, const char* label, bool extra = true) {
    if (!(holds(r.line(), texts) && extra)) fail.push_back(label);
  };
  step({"asked 9.1.6", "declared", "write ok", "replaced identity table"}, "report declared",
       r.line().find("names no layout") == std::string::npos);
  // An empty write result means no write was made, which turns the same declared outcome into
  // "already in force".
  r.writeOK = std::nullopt;
  r.replaced = std::nullopt;
  step({"already in force"}, "report in force");
  r.outcome = Outcome::didNotTake;
  r.writeOK = true;
  step({"did not take", "write ok"}, "report did not take");
  r.outcome = Outcome::refused;
  r.writeOK = false;
  step({"write refused", "write failed"}, "report refused");
  r.outcome = Outcome::kept;
  r.requested = std::nullopt;
  r.writeOK = std::nullopt;
  step({"kept the table on the tap", "nothing asked"}, "report kept");
  r.ours = true;
  step({"kept our own earlier table"}, "report kept ours");
  // Cleared before the next flag is set, so the third-party wording is tested without the earlier
  // one.
  r.ours = false;
  r.thirdParty = true;
  step({"third-party tap"}, "report third party");
  r.thirdParty = false;
  r.outcome = Outcome::unreadable;
  step({"names no layout the engine reads"}, "report unreadable");
  r.outcome = Outcome::narrow;
  r.channels = 2;
  step({"2-channel tap, stereo only"}, "report narrow");
  // The two lists run in parallel: entry n of the labels belongs to entry n of the channels.
  r.unread = {7, 8};
  r.unreadLabels = {7, 8};
  step({"unread channels 7(label 7),8(label 8)"}, "report unread");
}

}  // namespace

void map916(const std::optional<TapMap>& map, Labels& fail) {
  if (!map) {
    fail.push_back("916 nil");
    return;
  }
  const TapMap& m = *map;
  if (!(m.center == 2 && m.lfe == 3 && m.leftSurround == 4 && m.rightSurround == 5)) fail.push_back("916 bed");
  if (!(m.rearLeft == 6 && m.rearRight == 7)) fail.push_back("916 rears");
  if (!(m.wideLeft == 8 && m.wideRight == 9)) fail.push_back("916 wides");
  // Left and right tops alternate from index 10, so the left side takes the even indices and the
  // right side the odd ones.
  if (!(m.topsLeft == Row{10, 12, 14} && m.topsRight == Row{11, 13, 15})) fail.push_back("916 tops");
  if (!(m.maxIndex() == 15 && m.hasWides() && m.topCountLeft() == 3 && m.topCountRight() == 3)) {
    fail.push_back("916 shape");
  }
  const TapIndices i(m);
  if (!(i.center == 2 && i.rearRight == 7 && i.wideLeft == 8 && i.topL1 == 12 && i.topR2 == 15 && i.bedWidth == 6)) {
    fail.push_back("916 indices");
  }
}

void badges(const BadgeRule& code, Labels& fail) {
  struct Case {
    bool rears, wides;
    int rows;
    const char* badge;
  };
  // Each top row adds two speakers, so 2 rows end in .4, and anything above three rows is held at
  // .6, as the row with 7 shows. Wides give 9.1 even without rears.
  static const Case kCases[] = {
      {false, false, 0, "5.1"},   {true, false, 0, "7.1"},   {true, true, 0, "9.1"},
      {false, true, 0, "9.1"},    {false, false, 1, "5.1.2"}, {true, false, 2, "7.1.4"},
      {true, true, 3, "9.1.6"},   {true, false, 3, "7.1.6"}, {false, false, 7, "5.1.6"},
  };
  for (const Case& c : kCases) {
    if (code(c.rears, c.wides, c.rows) != c.badge) fail.push_back(std::string("badge ") + c.badge);
  }
}

}  // namespace HarnessTapLayout

namespace HarnessChecks {

HarnessSelfTest::Outcome tapLayout() {
  using namespace HarnessTapLayout;
  Labels fail;
  map916(TapMap::from(table(TapLayout::atmos916)), fail);
  declared714(fail);
  twelveChannels(fail);
  tags(fail);
  descriptionsAndBitmap(fail);
  identityTables(fail);
  refusedMaps(fail);
  unread(fail);
  bedAndPair(fail);
  badges(TapBadge::code, fail);
  heights(fail);
  choices(fail);
  names(fail);
  reportOutcomes(fail);
  if (!fail.empty()) return {false, HarnessText::failures(fail), {}};
  return {true, kTapLayoutPassText, {}};
}

}  // namespace HarnessChecks
