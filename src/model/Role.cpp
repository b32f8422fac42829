/*
 * Translates roles to codes and plain names through two tables indexed by the role's number, and
 * builds the combined texts on top of them. Both tables must therefore follow the case order of
 * Role.
 */
#include "model/Role.hpp"

namespace {
constexpr std::array<std::string_view, 8> kCodes = {"L", "C", "R", "SUB", "RL", "RR", "TL", "TR"};
constexpr std::array<std::string_view, 8> kPlainNames = {
    "front left", "voice",     "front right", "bass",
    "rear left",  "rear right", "height left", "height right"};
}  // namespace

std::string_view toRaw(Role role) { return kCodes[static_cast<std::size_t>(role)]; }

template <>
std::optional<Role> fromRaw<Role>(std::string_view text) {
  for (Role r : allRoles)
    if (kCodes[static_cast<std::size_t>(r)] == text) return r;
  return std::nullopt;
}

std::string_view plainName(Role role) { return kPlainNames[static_cast<std::size_t>(role)]; }

std::string plainTitle(Role role) {
  std::string text(plainName(role));
  // Every plain name begins with an ASCII letter.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  // Lower and upper case ASCII letters lie 32 apart: 'v' (118) becomes 'V' (86).
  return text;
}

std::string plainWithCode(Role role) {
  return std::string(plainName(role)) + " (" + std::string(toRaw(role)) + ")";
}

std::string plainNameForCode(std::string_view code) {
  // Only an exact code matches, so "sub" comes back as "sub" while "SUB" gives "bass".
  if (auto role = fromRaw<Role>(code)) return std::string(plainName(*role));
  return std::string(code);
}

std::string RoleSet::codes(std::string_view separator) const {
  std::string text;
  for (Role r : *this) {
    // Added only before the second and later codes; an empty set gives an empty text.
    if (!text.empty()) text += separator;
    text += toRaw(r);
  }
  return text;
}
