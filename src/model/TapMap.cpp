/*
 * Derives a map from channel labels and answers what the map covers. A layout tag is first turned
 * into its label table, then read by the same label reader as a described layout. Indices are
 * 0-based inside the map and become 1-based only in summary and unreadChannels. Rears and wides
 * are optional per side, and the methods differ in how they treat a lone side, so check each one
 * when changing that rule.
 */
#include "model/TapMap.hpp"

#include <algorithm>

#include "model/TapLayout.hpp"

namespace {

// The first match wins; a repeat of the label further on never enters the map.
std::optional<int> firstIndex(std::span<const std::uint32_t> labels, std::uint32_t label) {
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == label) return static_cast<int>(i);
  return std::nullopt;
}

std::string pair(int a, int b) { return std::to_string(a + 1) + "/" + std::to_string(b + 1); }

}  // namespace

bool TapMap::isIdentityTable(std::span<const std::uint32_t> labels) {
  if (labels.size() < 7) return false;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] != static_cast<std::uint32_t>(i + 1)) return false;
  return true;
}

std::optional<TapMap> TapMap::from(std::span<const std::uint32_t> labels) {
  namespace CL = ChannelLabel;
  // Must run before the bed checks: labels 1 to 8 in order would pass them and give a bed map from
  // what is only channel numbering.
  if (isIdentityTable(labels)) return std::nullopt;
  if (labels.size() < 2 || labels[0] != CL::left || labels[1] != CL::right) return std::nullopt;
  // Past the first two, the bed may come in any order: labels 1, 2, 5, 6, 3, 4 give centre 4, LFE
  // 5 and surrounds 2 and 3.
  auto c = firstIndex(labels, CL::center);
  auto l = firstIndex(labels, CL::lfe);
  auto ls = firstIndex(labels, CL::leftSurround);
  auto rs = firstIndex(labels, CL::rightSurround);
  if (!c || !l || !ls || !rs) return std::nullopt;
  TapMap map;
  map.center = *c;
  map.lfe = *l;
  map.leftSurround = *ls;
  map.rightSurround = *rs;
  map.rearLeft = firstIndex(labels, CL::rearLeft);
  map.rearRight = firstIndex(labels, CL::rearRight);
  map.wideLeft = firstIndex(labels, CL::wideLeft);
  map.wideRight = firstIndex(labels, CL::wideRight);
  auto rearTopL = firstIndex(labels, CL::topRearLeft);
  auto rearTopR = firstIndex(labels, CL::topRearRight);
  // Each side falls back on its own from the rear top label to the alternative one. The 9.1.6
  // table gives 10, 12, 14 here and 11, 13, 15 on the right.
  map.topsLeft = {firstIndex(labels, CL::topFrontLeft), firstIndex(labels, CL::topMiddleLeft),
                  rearTopL ? rearTopL : firstIndex(labels, CL::topBackLeft)};
  map.topsRight = {firstIndex(labels, CL::topFrontRight), firstIndex(labels, CL::topMiddleRight),
                   rearTopR ? rearTopR : firstIndex(labels, CL::topBackRight)};
  return map;
}

std::optional<TapMap> TapMap::from(std::uint32_t tag, std::uint32_t /*bitmap*/,
                                   std::span<const std::uint32_t> descriptionLabels) {
  if (tag == LayoutTag::channelDescriptions) return from(descriptionLabels);
  // The 5.1 table reads 1 to 6 but is under the identity limit of 7, so it still yields a map.
  if (auto table = TapLayouts::labelsForTag(tag)) return from(*table);
  return std::nullopt;
}

std::vector<std::pair<int, std::uint32_t>> TapMap::unreadChannels(
    std::span<const std::uint32_t> labels, const std::optional<TapMap>& map) {
  std::vector<int> used = {0, 1};
  if (map) {
    used.insert(used.end(), {map->center, map->lfe, map->leftSurround, map->rightSurround});
    // A lone rear or wide is not marked as used, so it is reported as unread. Tops below are
    // marked one by one, even without a partner.
    if (map->hasRears()) used.insert(used.end(), {*map->rearLeft, *map->rearRight});
    if (map->hasWides()) used.insert(used.end(), {*map->wideLeft, *map->wideRight});
    for (const Row* row : {&map->topsLeft, &map->topsRight})
      for (const auto& top : *row)
        if (top) used.push_back(*top);
  }
  std::vector<std::pair<int, std::uint32_t>> unread;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == ChannelLabel::unused) continue;
    // Compares indices, not labels, so a duplicate shows up: with 1 to 6, 33, 34, 33 the last
    // channel is reported as (9, 33).
    if (std::find(used.begin(), used.end(), static_cast<int>(i)) != used.end()) continue;
    unread.emplace_back(static_cast<int>(i) + 1, labels[i]);
  }
  return unread;
}

std::string TapMap::summary() const {
  std::string text = "bed C" + std::to_string(center + 1) + " LFE" + std::to_string(lfe + 1) +
                     " Ls" + std::to_string(leftSurround + 1) + " Rs" +
                     std::to_string(rightSurround + 1);
  if (hasRears()) text += ", rears " + pair(*rearLeft, *rearRight);
  if (hasWides()) text += ", wides " + pair(*wideLeft, *wideRight);
  std::string tops;
  for (std::size_t row = 0; row < 3; ++row) {
    // A row with one side is left out of the text although unreadChannels counts that side as
    // used.
    if (!topsLeft[row] || !topsRight[row]) continue;
    if (!tops.empty()) tops += " ";
    tops += pair(*topsLeft[row], *topsRight[row]);
  }
  if (!tops.empty()) text += ", tops " + tops;
  return text;
}

int TapMap::maxIndex() const {
  // Unlike summary, this counts lone sides too, since fitsWithin must cover every stored index.
  // The legacy map gives 11, so it fits 12 channels but not 11.
  int m = std::max({0, center, lfe, leftSurround, rightSurround});
  for (const auto& v : {rearLeft, rearRight, wideLeft, wideRight})
    if (v) m = std::max(m, *v);
  for (const Row* row : {&topsLeft, &topsRight})
    for (const auto& v : *row)
      if (v) m = std::max(m, *v);
  return m;
}

int TapMap::topCountLeft() const {
  return static_cast<int>(std::count_if(topsLeft.begin(), topsLeft.end(),
                                        [](const auto& v) { return v.has_value(); }));
}

int TapMap::topCountRight() const {
  return static_cast<int>(std::count_if(topsRight.begin(), topsRight.end(),
                                        [](const auto& v) { return v.has_value(); }));
}

// Looks at the bed alone, so the legacy map passes with 6 channels although its rears and tops lie
// beyond them.
bool TapMap::bedFits(int channels) const {
  return std::max({center, lfe, leftSurround, rightSurround}) < channels;
}
