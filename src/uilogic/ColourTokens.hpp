#pragma once
// The console's palette D: seventeen colour tokens. Twelve follow the appearance (a dark and a
// light value each); five are fixed colours of the always-dark room stage. Views take a token
// and apply any paler shade as an opacity where they use it.
//
// Every token is a compile-time constant: safe to read from any thread. Components are sRGB,
// 0 … 1, with their alpha.
#include <array>
#include <cstdint>
#include <string_view>

#include "uilogic/Appearance.hpp"

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
  constexpr bool operator==(const Rgba&) const = default;
};

// One token: its value in the dark and in the light appearance (equal for the fixed ones).
struct ColourToken {
  Rgba dark;
  Rgba light;

  // The value under an appearance: the dark one only for the dark appearance, the light one
  // for everything else.
  constexpr Rgba resolve(Appearance appearance) const { return appearance == Appearance::dark ? dark : light; }
  constexpr bool fixed() const { return dark == light; }
};

namespace D {

// 0xRRGGBB split into bytes, each divided by 255.
constexpr Rgba srgb(uint32_t rgb, double alpha) {
  return Rgba{double((rgb >> 16) & 0xFF) / 255.0, double((rgb >> 8) & 0xFF) / 255.0, double(rgb & 0xFF) / 255.0, alpha};
}

// An appearance-dependent token from two 0xRRGGBB values and their alphas.
constexpr ColourToken dyn(uint32_t dark, uint32_t light, double darkA, double lightA) {
  return ColourToken{srgb(dark, darkA), srgb(light, lightA)};
}

constexpr ColourToken fixedColour(Rgba value) { return ColourToken{value, value}; }

// Appearance-dependent.
inline constexpr ColourToken ground = dyn(0x000000, 0xF2F2F7, 1.0, 1.0);
inline constexpr ColourToken surface = dyn(0x1C1C1E, 0xFFFFFF, 1.0, 1.0);
inline constexpr ColourToken raised = dyn(0x2C2C2E, 0xE9E9EE, 1.0, 1.0);
inline constexpr ColourToken ink = dyn(0xFFFFFF, 0x000000, 1.0, 0.92);
inline constexpr ColourToken ink2 = dyn(0xFFFFFF, 0x000000, 0.6, 0.55);
inline constexpr ColourToken ink3 = dyn(0xFFFFFF, 0x000000, 0.3, 0.3);
inline constexpr ColourToken hair = dyn(0xFFFFFF, 0x000000, 0.12, 0.08);
inline constexpr ColourToken rail = dyn(0xFFFFFF, 0x000000, 0.25, 0.15);
inline constexpr ColourToken live = dyn(0x00C8D6, 0x00A8B5, 1.0, 1.0);
inline constexpr ColourToken position = dyn(0xFFB340, 0xE8940A, 1.0, 1.0);
inline constexpr ColourToken locked = dyn(0x34C759, 0x2FAE4F, 1.0, 1.0);
inline constexpr ColourToken alert = dyn(0xFF453A, 0xE5342A, 1.0, 1.0);

// Fixed: the room stage is dark in every appearance.
inline constexpr ColourToken stage = fixedColour(Rgba{0.039, 0.043, 0.051, 1.0});
inline constexpr ColourToken stageInk = fixedColour(Rgba{1, 1, 1, 1.0});
inline constexpr ColourToken stageInk2 = fixedColour(Rgba{1, 1, 1, 0.6});
inline constexpr ColourToken stageInk3 = fixedColour(Rgba{1, 1, 1, 0.32});
inline constexpr ColourToken stageLive = fixedColour(Rgba{0.0, 200.0 / 255.0, 214.0 / 255.0, 1.0});

struct NamedToken {
  std::string_view name;
  const ColourToken* token;
};

// Every token with its name, in the order of the palette's table.
inline constexpr std::array<NamedToken, 17> all{{
    {"ground", &ground},       {"surface", &surface},     {"raised", &raised},       {"ink", &ink},
    {"ink2", &ink2},           {"ink3", &ink3},           {"hair", &hair},           {"rail", &rail},
    {"live", &live},           {"position", &position},   {"locked", &locked},       {"alert", &alert},
    {"stage", &stage},         {"stageInk", &stageInk},   {"stageInk2", &stageInk2}, {"stageInk3", &stageInk3},
    {"stageLive", &stageLive},
}};

}  // namespace D
