/*
 * Maps appearance names to and from the enum and settles the desktop's optional answers into one
 * look and one motion choice, without keeping state.
 */
#include "uilogic/Appearance.hpp"

std::string_view toString(Appearance appearance) { return appearance == Appearance::dark ? "dark" : "light"; }

// Matches exactly: "Dark" gives nullopt, so the caller chooses the fallback.
std::optional<Appearance> appearanceFromString(std::string_view text) {
  if (text == "dark") return Appearance::dark;
  if (text == "light") return Appearance::light;
  return std::nullopt;
}

Appearance resolveAppearance(std::optional<unsigned> portalColorScheme, std::optional<int> windowLightness) {
  if (portalColorScheme == 1u) return Appearance::dark;
  if (portalColorScheme == 2u) return Appearance::light;
  // The split is at 128: 127 is dark, 128 light.
  if (windowLightness) return *windowLightness < 128 ? Appearance::dark : Appearance::light;
  return Appearance::light;
}

bool resolveReduceMotion(std::optional<bool> enableAnimations, std::optional<unsigned> reducedMotion) {
  return (enableAnimations.has_value() && !*enableAnimations) || reducedMotion == 1u;
}
