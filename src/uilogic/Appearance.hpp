#pragma once
// Appearance: the system's dark or light look, and the rule that picks one from what the
// desktop tells. Any thread.
#include <optional>
#include <string_view>

enum class Appearance { dark, light };

std::string_view toString(Appearance appearance);
std::optional<Appearance> appearanceFromString(std::string_view text);

// What the desktop says, in the order it is asked:
//   portalColorScheme  the desktop portal's "color-scheme" preference (1 dark, 2 light; 0 or
//                      anything else: no preference), absent when there is no portal;
//   windowLightness    the lightness (0 … 255) of the toolkit palette's window colour, absent
//                      when there is no palette.
// The portal's preference wins; without one, a palette darker than the middle is dark; anything
// else that tells neither gives the light appearance.
Appearance resolveAppearance(std::optional<unsigned> portalColorScheme, std::optional<int> windowLightness);

// The desktop portal's two motion settings: GNOME's "enable-animations" (false means reduce) and
// the standard appearance "reduced-motion" (1 means reduce, 0 no preference). Either asking for
// less motion reduces it; with no answer motion stays on.
bool resolveReduceMotion(std::optional<bool> enableAnimations, std::optional<unsigned> reducedMotion = std::nullopt);
