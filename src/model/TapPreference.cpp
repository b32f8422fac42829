/*
 * Tries each uid over the whole candidate list before any name, so a uid match late in the list
 * beats a name match at its start; a candidate lacking the field compared is passed over.
 */
#include "model/TapPreference.hpp"

namespace TapPreference {

std::optional<std::size_t> pick(const std::vector<Candidate>& candidates) {
  auto firstWhere = [&](auto matches) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      if (c.usable && !c.isAggregate && matches(c)) return i;
    }
    return std::nullopt;
  };
  for (std::string_view uid : uids)
    if (auto i = firstWhere([&](const Candidate& c) { return c.uid && *c.uid == uid; })) return i;
  for (std::string_view name : names)
    if (auto i = firstWhere([&](const Candidate& c) { return c.name && *c.name == name; }))
      return i;
  return std::nullopt;
}

}  // namespace TapPreference
