/*
 * Turns device names, role sets and layout names into short text, stage positions and device
 * kinds. These methods keep no state and do not call one another. The grading functions pass
 * straight through to GradeRules and GradeSampling, so a change of grading belongs there.
 */
#include "store/rules/AppStoreRules.hpp"

#include <algorithm>
#include <charconv>

#include "nodes/find/GradeSampling.hpp"
#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"

std::string AppStoreRules::shortName(std::string_view name) {
  // A name of 18 characters stays whole; one of 19 becomes 16 plus the ellipsis, 17 in all.
  constexpr std::size_t kWholeBelow = 19;
  constexpr std::size_t kKept = 16;
  // A cluster takes at least one byte: a name shorter in bytes is whole without counting.
  if (name.size() < kWholeBelow || Text::graphemeCount(name) < kWholeBelow) return std::string(name);
  return Text::graphemePrefix(name, kKept) + "\u2026";
}

GradeLink AppStoreRules::linkClass(const GradeSample& sample) { return GradeRules::linkClass(sample); }
Grade AppStoreRules::grade(const GradeSample& sample) { return GradeRules::grade(sample); }
std::map<std::string, std::string> AppStoreRules::gradeDict(const Grade& grade) { return GradeRules::gradeDict(grade); }
GradeSample::NodeSample AppStoreRules::nodeSample(const std::string& uid) { return GradeSampling::nodeSample(uid); }

std::optional<StageLayout::Point> AppStoreRules::roleSlot(RoleSet roles) {
  if (roles.empty()) return std::nullopt;
  auto has = [&](Role r) { return roles.contains(r); };
  double x = 0.5;
  // Roles from both sides centre the device: L with R gives 0.5, L alone or with RL gives 0.2. RL
  // with RR alone matches no branch and keeps 0.5.
  if (has(Role::L)) {
    x = (has(Role::R) || has(Role::RR)) ? 0.5 : 0.2;
  } else if (has(Role::R)) {
    x = has(Role::RL) ? 0.5 : 0.8;
  } else if (has(Role::RL) && !has(Role::RR)) {
    x = 0.2;
  } else if (has(Role::RR) && !has(Role::RL)) {
    x = 0.8;
  }
  double y = 0.56;
  // The order decides mixed sets: C with L gives 0.42 even when RL is present, and L with RL gives
  // 0.86 because that test precedes the one for L.
  if (has(Role::C) && (has(Role::L) || has(Role::R))) {
    y = 0.42;
  } else if (has(Role::RL) || has(Role::RR)) {
    y = 0.86;
  } else if (has(Role::C)) {
    y = 0.52;
  } else if (has(Role::L) || has(Role::R)) {
    y = 0.34;
  }
  return StageLayout::Point{x, y};
}

bool AppStoreRules::hasHeights(std::string_view layoutName) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= layoutName.size()) {
    std::size_t dot = layoutName.find('.', start);
    if (dot == std::string_view::npos) dot = layoutName.size();
    // Empty pieces are dropped, so "7..1.4" still has "4" as its third piece.
    if (dot > start) pieces.push_back(layoutName.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() < 3) return false;
  std::string_view third = pieces[2];
  // from_chars takes no leading plus, so one is removed here.
  if (third.starts_with('+')) third.remove_prefix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(third.data(), third.data() + third.size(), value);
  return error == std::errc() && end == third.data() + third.size() && !third.empty() && value > 0;
}

DeviceKind AppStoreRules::inferKind(std::string_view name) {
  std::string lower = Text::lowercased(name);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  // Words match anywhere in the name and earlier groups win: "JBL Bar" is a soundbar, since "bar"
  // is tested before "jbl".
  if (any({"sub", "woofer", "bass"})) return DeviceKind::woofer;
  if (any({"macbook", "built-in"})) return DeviceKind::laptop;
  if (any({"homepod"})) return DeviceKind::homepod;
  if (any({"bar", "arc", "theater"})) return DeviceKind::soundbar;
  if (any({"flip", "charge", "boom", "jbl", "dmx"})) return DeviceKind::portable;
  return DeviceKind::mini;
}
