/*
 * Pins the fixed preference lists and how pick turns a candidate list into the index of the chosen
 * entry, or nothing. Aggregate and unusable candidates are passed over. The others rank by
 * uids[0], uids[1], names[0], names[1], on exact matches, and the first of equals wins.
 */
#include <gtest/gtest.h>

#include "model/TapPreference.hpp"

using TapPreference::Candidate;

namespace {
Candidate c(std::optional<std::string> uid, std::optional<std::string> name, bool aggregate = false,
            bool usable = true) {
  // The two flags are positional: swapping them would still compile but leave ordinary candidates
  // unusable.
  return Candidate{std::move(uid), std::move(name), aggregate, usable};
}
}  // namespace

TEST(tap_layout, TapPreferenceLists) {
  // Position is rank here, so reordering uids or names changes what pick returns.
  EXPECT_EQ(TapPreference::uids[0], "QuillaryTap_UID");
  EXPECT_EQ(TapPreference::uids[1], "TarnwickTap_UID");
  EXPECT_EQ(TapPreference::names[0], "Quillary");
  EXPECT_EQ(TapPreference::names[1], "Tarnwick");
  EXPECT_EQ(TapPreference::mirrorUIDs[0], "QuillaryTap_2_UID");
  EXPECT_EQ(TapPreference::mirrorUIDs[1], "TarnwickTap_2_UID");
  EXPECT_EQ(TapPreference::mirrorNames[0], "Quillary Mirror");
  EXPECT_EQ(TapPreference::mirrorNames[1], "TarnwickTap Mirror");
}

TEST(tap_layout, TapPreferencePickPriorities) {
  struct Case {
    const char* what;
    std::vector<Candidate> list;
    std::optional<std::size_t> want;
  };
  // Rank goes before list position: in the second case entry 0 matches a name, entry 1 the earlier
  // uid and entry 2 the current uid, so 2 is returned.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"current uid beats everything before it",
       {c("x", "Tarnwick"), c("TarnwickTap_UID", "Tarnwick"), c("QuillaryTap_UID", "Whatever")},
       2},
      {"earlier uid beats names", {c("a", "Quillary"), c("TarnwickTap_UID", std::nullopt)}, 1},
      {"current name beats earlier name", {c("a", "Tarnwick"), c("b", "Quillary")}, 1},
      {"earlier name", {c(std::nullopt, "Speakers"), c(std::nullopt, "Tarnwick")}, 1},
      {"first of equals", {c("QuillaryTap_UID", "A"), c("QuillaryTap_UID", "B")}, 0},
      {"aggregates never", {c("QuillaryTap_UID", "Quillary", true), c("b", "Tarnwick")}, 1},
      {"unusable never", {c("QuillaryTap_UID", "Quillary", false, false)}, std::nullopt},
      {"names are exact", {c("a", "quillary"), c("b", "Quillary "), c("c", "Quillary Mirror")},
       std::nullopt},
      {"uids are exact", {c("quillarytap_uid", std::nullopt), c("QuillaryTap_2_UID", std::nullopt)},
       std::nullopt},
      {"no uid and no name", {c(std::nullopt, std::nullopt)}, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(TapPreference::pick(k.list), k.want) << k.what;
}
