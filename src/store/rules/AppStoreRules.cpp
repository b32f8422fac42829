#include "store/rules/AppStoreRules.hpp"

#include "nodes/GradeSampling.hpp"
#include "platform/Text.hpp"

std::string AppStoreRules::shortName(std::string_view name) {
  constexpr std::size_t kWholeBelow = 19;
  constexpr std::size_t kKept = 16;
  if (Text::graphemeCount(name) < kWholeBelow) return std::string(name);
  return Text::graphemePrefix(name, kKept) + "\u2026";
}

GradeLink AppStoreRules::linkClass(const GradeSample& sample) { return GradeRules::linkClass(sample); }
Grade AppStoreRules::grade(const GradeSample& sample) { return GradeRules::grade(sample); }
std::map<std::string, std::string> AppStoreRules::gradeDict(const Grade& grade) { return GradeRules::gradeDict(grade); }
GradeSample::NodeSample AppStoreRules::nodeSample(const std::string& uid) { return GradeSampling::nodeSample(uid); }
