// The tap installer's pure rules: which devices are this application's own taps.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/TapInstaller.hpp"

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
