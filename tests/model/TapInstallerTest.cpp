#include "model/TapInstaller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(TapInstallerCurrent, OnlyTheCurrentUidOrWithoutUidTheCurrentNameIsCurrent) {
  using std::nullopt;
  struct Case {
    std::optional<std::string> name, uid;
    bool current;
  };
  const Case cases[] = {
      {nullopt, "QuillaryTap_UID", true},
      {"Tarnwick", "QuillaryTap_UID", true},  // a non-empty uid decides alone
      {"Quillary", "TarnwickTap_UID", false},
      {"Quillary", "QuillaryTap_2_UID", false},
      {"Quillary", "", true},
      {"Quillary", nullopt, true},
      {"Quillary Array", nullopt, false},
      {"Tarnwick", nullopt, false},
      {nullopt, "", false},
      {nullopt, nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TapInstaller::isCurrentTap(c.name, c.uid), c.current)
        << c.name.value_or("(none)") << " / " << c.uid.value_or("(none)");
  }
}

TEST(TapInstallerOwn, OwnTapsByUidThenByName) {
  using S = std::optional<std::string>;
  struct Row {
    S name, uid;
    bool own;
  };
  const Row rows[] = {
      {"Quillary", std::nullopt, true},
      {"Tarnwick", std::nullopt, true},
      {"Quillary Array", std::nullopt, false},
      {"Tarnwick 2", std::nullopt, false},
      {"BlackHole 2ch", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "QuillaryTap_UID", true},
      {std::nullopt, "TarnwickTap_UID", true},
      {"Quillary Mirror", "QuillaryTap_2_UID", true},
      {"Quillary", "com.quillary.array", false},  // a foreign uid overrides an own name
  };
  for (const auto& r : rows) {
    EXPECT_EQ(TapInstaller::isOwnTap(r.name, r.uid), r.own) << r.name.value_or("none") << ", " << r.uid.value_or("none");
  }
}
