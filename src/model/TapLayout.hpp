#pragma once
// TapLayout: the two multichannel beds the tap can be declared to carry ("9.1.6", "7.1.4"),
// their channel-label tables, and the helpers that name and choose channel layouts. Channel
// labels and layout tags are the platform's channel-layout numbers (see ChannelLabel and
// LayoutTag below). Pure; any thread but real-time (results allocate).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/RawValue.hpp"

// Channel-label numbers the tap model reads.
namespace ChannelLabel {
inline constexpr std::uint32_t unused = 0;
inline constexpr std::uint32_t left = 1;
inline constexpr std::uint32_t right = 2;
inline constexpr std::uint32_t center = 3;
inline constexpr std::uint32_t lfe = 4;
inline constexpr std::uint32_t leftSurround = 5;
inline constexpr std::uint32_t rightSurround = 6;
inline constexpr std::uint32_t topFrontLeft = 13;
inline constexpr std::uint32_t topFrontRight = 15;
inline constexpr std::uint32_t topBackLeft = 16;  // alternative rear top
inline constexpr std::uint32_t topBackRight = 18;
inline constexpr std::uint32_t rearLeft = 33;
inline constexpr std::uint32_t rearRight = 34;
inline constexpr std::uint32_t wideLeft = 35;
inline constexpr std::uint32_t wideRight = 36;
inline constexpr std::uint32_t topMiddleLeft = 49;
inline constexpr std::uint32_t topMiddleRight = 51;
inline constexpr std::uint32_t topRearLeft = 52;
inline constexpr std::uint32_t topRearRight = 54;
}  // namespace ChannelLabel

// Channel-layout tags the tap model knows (0 = the layout is a list of channel descriptions).
namespace LayoutTag {
inline constexpr std::uint32_t channelDescriptions = 0;
inline constexpr std::uint32_t channelBitmap = 0x10000;
inline constexpr std::uint32_t mpeg51A = 0x790006;
inline constexpr std::uint32_t mpeg71C = 0x800008;
inline constexpr std::uint32_t atmos714 = 0xC0000C;
inline constexpr std::uint32_t atmos916 = 0xC10010;
inline constexpr std::uint32_t atmos512 = 0xC20008;
inline constexpr std::uint32_t atmos514 = 0xC3000A;
inline constexpr std::uint32_t atmos712 = 0xC4000A;
}  // namespace LayoutTag

enum class TapLayout : std::uint8_t { atmos916, atmos714 };

// "9.1.6", "7.1.4".
std::string_view toRaw(TapLayout layout);
template <>
std::optional<TapLayout> fromRaw<TapLayout>(std::string_view text);

// The layout's label table (its `labels`) in tap-channel order: 16 labels for 9.1.6, 12 for 7.1.4.
std::span<const std::uint32_t> labelTable(TapLayout layout);
// None when channels is below the table size; else the table followed by label 0 for every
// further channel.
std::optional<std::vector<std::uint32_t>> declaredLabels(TapLayout layout, int channels);

namespace TapLayouts {

// A persisted raw value that names a layout wins when channels reaches its table size;
// otherwise more than 15 channels → 9.1.6, 12…15 → 7.1.4, fewer → none.
std::optional<TapLayout> choice(int channels, std::optional<std::string_view> persisted);
// The label table of one of the seven known layout tags (5.1 A, 7.1 C, Atmos 7.1.4, 9.1.6,
// 5.1.2, 5.1.4, 7.1.2); none for any other tag (tag 0 and the bitmap tag included).
std::optional<std::vector<std::uint32_t>> labelsForTag(std::uint32_t tag);
// A display name of a channel layout: the fixed name of a known tag ("bitmap", "5.1", "7.1",
// "Atmos 7.1.4", …); "tag 0x" + 8 upper-case hex digits for another non-zero tag; for tag 0 with
// n labels: "9.1.6 table" / "7.1.4 table" when they equal that layout's declared labels for n
// (9.1.6 tried first), else "identity table (n ch)" when n ≥ 7 and they read 1…n, else
// "table, n labels".
std::string name(std::uint32_t tag, std::span<const std::uint32_t> labels);

}  // namespace TapLayouts
