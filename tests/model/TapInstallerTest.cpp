#include "model/TapInstaller.hpp"

#include <gtest/gtest.h>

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
