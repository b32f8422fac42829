/*
 * Holds the label tables of the two beds and answers the layout questions built on them. A table's
 * position is the tap channel and its length is the smallest channel count that can carry the bed,
 * so choice and declaredLabels both test against it. A chosen layout goes through declaredLabels
 * to become a full per-channel list; name works the other way and recognises such a list by
 * rebuilding it.
 */
#include "model/TapLayout.hpp"

#include <algorithm>
#include <array>

#include "platform/Text.hpp"

namespace {

// Order matters: TapMap takes a label's position as its tap channel, so label 13 means index 10
// here and index 8 in the shorter table.
constexpr std::array<std::uint32_t, 16> k916 = {1, 2, 3, 4, 5, 6, 33, 34, 35, 36, 13, 15, 49, 51, 52, 54};
constexpr std::array<std::uint32_t, 12> k714 = {1, 2, 3, 4, 5, 6, 33, 34, 13, 15, 52, 54};

}  // namespace

std::string_view toRaw(TapLayout layout) {
  return layout == TapLayout::atmos916 ? "9.1.6" : "7.1.4";
}

template <>
std::optional<TapLayout> fromRaw<TapLayout>(std::string_view text) {
  if (text == "9.1.6") return TapLayout::atmos916;
  if (text == "7.1.4") return TapLayout::atmos714;
  return std::nullopt;
}

std::span<const std::uint32_t> labelTable(TapLayout layout) {
  if (layout == TapLayout::atmos916) return k916;
  return k714;
}

std::optional<std::vector<std::uint32_t>> declaredLabels(TapLayout layout, int channels) {
  auto table = labelTable(layout);
  // The negative test must come before the cast, since -1 as size_t would be huge and pass the
  // size check.
  if (channels < 0 || static_cast<std::size_t>(channels) < table.size()) return std::nullopt;
  std::vector<std::uint32_t> out(table.begin(), table.end());
  // This can only lengthen the list, because shorter counts returned above: 7.1.4 on 14 channels
  // gives its 12 labels and then two zeros.
  out.resize(static_cast<std::size_t>(channels), ChannelLabel::unused);
  return out;
}

namespace TapLayouts {

std::optional<TapLayout> choice(int channels, std::optional<std::string_view> persisted) {
  if (persisted) {
    if (auto layout = fromRaw<TapLayout>(*persisted)) {
      // A persisted layout too big for the device falls through to the count rule: "9.1.6" on 12
      // channels yields 7.1.4, while "7.1.4" on 16 channels stays 7.1.4.
      if (channels >= 0 && static_cast<std::size_t>(channels) >= labelTable(*layout).size())
        return layout;
    }
  }
  if (channels > 15) return TapLayout::atmos916;
  if (channels >= 12) return TapLayout::atmos714;
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> labelsForTag(std::uint32_t tag) {
  const std::vector<std::uint32_t> bed = {1, 2, 3, 4, 5, 6};
  auto with = [&](std::initializer_list<std::uint32_t> more) {
    std::vector<std::uint32_t> v = bed;
    v.insert(v.end(), more);
    return v;
  };
  switch (tag) {
    case LayoutTag::mpeg51A: return bed;
    case LayoutTag::mpeg71C: return with({33, 34});
    case LayoutTag::atmos512: return with({49, 51});
    case LayoutTag::atmos514: return with({13, 15, 52, 54});
    case LayoutTag::atmos712: return with({33, 34, 49, 51});
    case LayoutTag::atmos714: return std::vector<std::uint32_t>(k714.begin(), k714.end());
    case LayoutTag::atmos916: return std::vector<std::uint32_t>(k916.begin(), k916.end());
    default: return std::nullopt;
  }
}

std::string name(std::uint32_t tag, std::span<const std::uint32_t> labelList) {
  switch (tag) {
    case LayoutTag::channelBitmap: return "bitmap";
    case LayoutTag::mpeg51A: return "5.1";
    case LayoutTag::mpeg71C: return "7.1";
    case LayoutTag::atmos714: return "Atmos 7.1.4";
    case LayoutTag::atmos916: return "Atmos 9.1.6";
    case LayoutTag::atmos512: return "Atmos 5.1.2";
    case LayoutTag::atmos514: return "Atmos 5.1.4";
    case LayoutTag::atmos712: return "Atmos 7.1.2";
    // Tag 0 carries no fixed name, so it leaves the switch and is named from its labels below.
    case LayoutTag::channelDescriptions: break;
    default: return Text::format("tag 0x%08X", static_cast<unsigned>(tag));
  }
  const int n = static_cast<int>(labelList.size());
  // The two tables already differ at index 8 (35 against 13), so no label list can match both;
  // below 12 labels neither is declared.
  for (TapLayout layout : {TapLayout::atmos916, TapLayout::atmos714}) {
    auto declared = declaredLabels(layout, n);
    if (declared && std::equal(declared->begin(), declared->end(), labelList.begin(), labelList.end()))
      return std::string(toRaw(layout)) + " table";
  }
  // The same limit as TapMap::isIdentityTable: 1 to 6 in order is a genuine 5.1 bed, so only
  // longer runs count as identity.
  bool identity = n >= 7;
  for (int i = 0; identity && i < n; ++i)
    identity = labelList[static_cast<std::size_t>(i)] == static_cast<std::uint32_t>(i + 1);
  if (identity) return "identity table (" + std::to_string(n) + " ch)";
  return "table, " + std::to_string(n) + " labels";
}

}  // namespace TapLayouts
