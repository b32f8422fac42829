#pragma once
// TapMap: where the bed's surround channels sit in the tap input (0-based tap input channels),
// derived from the tap's channel labels. A map may name channels the tap does not have (the
// legacy 7.1.4 map stays in force on a stereo tap): consumers check indices against the tap's
// input channel count (fitsWithin, bedFits, TapIndices::limitedTo) before reading a channel.
// Pure value; any thread but real-time (the static readers allocate).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct TapMap {
  using Row = std::array<std::optional<int>, 3>;  // front, middle, rear top row

  int center = 2;
  int lfe = 3;
  int leftSurround = 4;
  int rightSurround = 5;
  std::optional<int> rearLeft;
  std::optional<int> rearRight;
  std::optional<int> wideLeft;
  std::optional<int> wideRight;
  Row topsLeft{};
  Row topsRight{};

  bool operator==(const TapMap&) const = default;

  // The fixed legacy 7.1.4 map: centre 2, LFE 3, surrounds 4/5, rears 6/7, no wides,
  // tops left [8, none, 10], right [9, none, 11].
  static const TapMap legacy714;

  // The map of per-channel labels (channel order). None for an identity table of 7 or more
  // labels, for fewer than 2 labels, when the first two are not 1 and 2, or when any of 3, 4,
  // 5, 6 is missing. Otherwise the first index of each label gives its channel; tops are
  // [13, 49, 52 else 16] on the left and [15, 51, 54 else 18] on the right.
  static std::optional<TapMap> from(std::span<const std::uint32_t> labels);
  // The map of a channel-layout tag: tag 0 reads descriptionLabels; the seven known tags read
  // their fixed tables; every other tag (the bitmap tag included) gives none. bitmap is unused.
  static std::optional<TapMap> from(std::uint32_t tag, std::uint32_t bitmap,
                                    std::span<const std::uint32_t> descriptionLabels);

  // True for 7 or more labels where label i is i + 1.
  static bool isIdentityTable(std::span<const std::uint32_t> labels);
  // (channel counted from 1, label) of every channel whose label is not 0 and whose index the
  // map does not use, in channel order. Always used: 0 and 1; with a map also centre, LFE,
  // surrounds, both rears (only when both present), both wides (likewise) and every present top.
  static std::vector<std::pair<int, std::uint32_t>> unreadChannels(
      std::span<const std::uint32_t> labels, const std::optional<TapMap>& map);

  // "bed C3 LFE4 Ls5 Rs6, rears 7/8, wides 9/10, tops 11/12 13/14 15/16" (channels from 1;
  // rears, wides only when both present; tops only rows with both sides present).
  std::string summary() const;
  // The largest index the map uses (0 when none).
  int maxIndex() const;
  bool hasRears() const { return rearLeft && rearRight; }
  bool hasWides() const { return wideLeft && wideRight; }
  int topCountLeft() const;
  int topCountRight() const;
  // True when the largest of centre, LFE and surround indices is below channels.
  bool bedFits(int channels) const;
  // True when every index the map uses is below channels.
  bool fitsWithin(int channels) const { return maxIndex() < channels; }
};

inline constexpr TapMap TapMap::legacy714 = {
    2, 3, 4, 5, 6, 7, std::nullopt, std::nullopt, {8, std::nullopt, 10}, {9, std::nullopt, 11}};
