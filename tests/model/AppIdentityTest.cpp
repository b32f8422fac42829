// The app identity: the one support folder, the earlier product's places, the user agent and
// the bundle information of a development build.
#include "model/AppIdentity.hpp"

#include <gtest/gtest.h>

#include "model/BundleInfo.hpp"
#include "model/Maker.hpp"
#include "platform/Paths.hpp"

namespace {

struct BundleOverride {
  explicit BundleOverride(BundleInfo::Map m) { BundleInfo::overrideForTesting(std::move(m)); }
  ~BundleOverride() { BundleInfo::overrideForTesting(std::nullopt); }
};

TEST(AppIdentity, UserAgentCarriesTheShortVersionOrDev) {
  const std::string maker = " (https://quillary.example)";
  {
    BundleOverride none{{}};
    EXPECT_EQ(AppIdentity::userAgent(), "Quillary/dev" + maker);
  }
  {
    BundleOverride empty{{{BundleInfo::kShortVersion, ""}}};
    EXPECT_EQ(AppIdentity::userAgent(), "Quillary/dev" + maker);
  }
  {
    BundleOverride packaged{{{BundleInfo::kShortVersion, "1.4.2"}, {BundleInfo::kVersion, "88"}}};
    EXPECT_EQ(AppIdentity::userAgent(), "Quillary/1.4.2" + maker);
  }
}

TEST(AppIdentity, DevelopmentBuildHasNoBundleKeys) {
  EXPECT_TRUE(BundleInfo::build().empty());
  EXPECT_FALSE(BundleInfo::value(BundleInfo::kIdentifier));
}

TEST(AppIdentity, OneSupportFolderAndTheEarlierPlaces) {
  EXPECT_EQ(AppIdentity::supportDir(), Paths::supportDir());
  EXPECT_EQ(AppIdentity::supportDir().filename(), "Quillary");
  EXPECT_EQ(AppIdentity::legacySupportDir().filename(), "Tarnwick");
  EXPECT_EQ(AppIdentity::legacySupportDir().parent_path(), Paths::dataHomeDir());
  EXPECT_TRUE(AppIdentity::legacyDefaultsPlist().string().ends_with(
      "/Library/Preferences/com.halvect.tarnwick.array.plist"));
}

TEST(AppIdentity, AboutCreditsCarryTheTapNotice) {
  std::string credits(Maker::aboutCredits);
  for (const char* part : {"BlackHole", "GNU GPL", "Existential Audio", "crash", "\u00A9 2019", "Setup extras"}) {
    EXPECT_NE(credits.find(part), std::string::npos) << part;
  }
  EXPECT_NE(credits.find("\n\n"), std::string::npos);
}

}  // namespace
