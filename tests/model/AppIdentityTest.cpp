// The app identity: the one support folder, the earlier product's places, the user agent and
// the bundle information of a development build.
#include "model/AppIdentity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "model/BundleInfo.hpp"
#include "model/Maker.hpp"
#include "platform/Paths.hpp"

namespace {

// Puts a bundle map in force for one scope. The override is set through a static call and outlives
// the object that set it, so without the destructor's nullopt a version from one test would still
// be read by the next.
struct BundleOverride {
  explicit BundleOverride(BundleInfo::Map m) { BundleInfo::overrideForTesting(std::move(m)); }
  ~BundleOverride() { BundleInfo::overrideForTesting(std::nullopt); }
};

TEST(AppIdentity, UserAgentCarriesTheShortVersionOrDev) {
  const std::string maker = " (https://quillary.example)";
  {
    // An empty map is in force here, so the version key is absent and the agent falls back to
    // "dev".
    BundleOverride none{{}};
    EXPECT_EQ(AppIdentity::userAgent(), "Quillary/dev" + maker);
  }
  {
    // A key that is present with empty text counts as no version too; otherwise the agent would
    // end in a bare slash.
    BundleOverride empty{{{BundleInfo::kShortVersion, ""}}};
    EXPECT_EQ(AppIdentity::userAgent(), "Quillary/dev" + maker);
  }
  {
    // Both version keys are set to show which one is used: "1.4.2" appears in the agent, "88" does
    // not.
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

TEST(AppIdentity, AboutCreditsSayWhatTheTapIsAndNameTheLinkedLibraries) {
  const std::string credits(Maker::aboutCredits);
  // Three paragraphs: the tap, the libraries, the crash reports.
  std::vector<std::string> paragraphs;
  // Cuts the text at each blank line. For the last paragraph find gives npos, and npos minus start
  // is still at least the rest of the length, so substr runs to the end; the piece is stored
  // before the loop stops.
  for (std::size_t start = 0;;) {
    const std::size_t end = credits.find("\n\n", start);
    paragraphs.push_back(credits.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_EQ(paragraphs.size(), 3u) << credits;
  // Searching backwards from position 0 can match only at position 0, which makes this a test of
  // how the paragraph starts.
  EXPECT_EQ(paragraphs[0].rfind("The system-audio tap is a PipeWire virtual sink that Quillary sets up", 0), 0u);
  EXPECT_NE(paragraphs[0].find("To remove it: Engineer \u203A Setup extras."), std::string::npos);
  // Names that end in an open bracket require that something in brackets follows the library but
  // leave its wording free; the others fix the licence text as well.
  for (const char* library : {"Qt (LGPL 3)", "PipeWire (MIT)", "KissFFT (BSD)", "OpenSSL (Apache 2.0)",
                              "libcurl (curl licence)", "nlohmann/json (MIT)", "ICU (", "libpng (", "libjpeg-turbo (",
                              "libsndfile (", "libsamplerate (", "Expat (", "Avahi (", "libqrencode (", "x264 (",
                              "sdbus-c++ (", "libplist (", "FreeType (", "Fontconfig ("}) {
    EXPECT_NE(paragraphs[1].find(library), std::string::npos) << library;
  }
  EXPECT_EQ(paragraphs[2],
            "If Quillary ever crashes, it saves a report on this computer. Nothing is sent unless you press Send on "
            "the next launch.");
  // No claim that the tap derives from anybody's driver.
  for (const char* claim : {"modified version", "GNU GPL version 3", "derive", "\u00A9", "published at"}) {
    EXPECT_EQ(credits.find(claim), std::string::npos) << claim;
  }
}

// Every library the program's folders link (the imported targets of src/CMakeLists.txt) is
// named in About; a library linked later without a line there fails here.
TEST(AppIdentity, AboutNamesEveryLibraryTheProgramLinks) {
  // Maps each imported target to the text About must contain. An empty text means the target is
  // known and needs no mention, and two targets of one library may share a text, as ICU::uc and
  // ICU::i18n do.
  const std::map<std::string, std::string> shown = {
      {"Threads::Threads", ""},  // the C library's threads
      {"nlohmann_json::nlohmann_json", "nlohmann/json ("}, {"PkgConfig::KISSFFT", "KissFFT ("},
      {"OpenSSL::Crypto", "OpenSSL ("}, {"CURL::libcurl", "libcurl ("}, {"PkgConfig::PIPEWIRE", "PipeWire ("},
      {"ICU::uc", "ICU ("}, {"ICU::i18n", "ICU ("}, {"PNG::PNG", "libpng ("}, {"JPEG::JPEG", "libjpeg-turbo ("},
      {"PkgConfig::AVAHI_CLIENT", "Avahi ("}, {"PkgConfig::QRENCODE", "libqrencode ("}, {"PkgConfig::X264", "x264 ("},
      {"SDBusCpp::sdbus-c++", "sdbus-c++ ("}, {"PkgConfig::SNDFILE", "libsndfile ("},
      {"PkgConfig::SAMPLERATE", "libsamplerate ("}, {"PkgConfig::EXPAT", "Expat ("}, {"PkgConfig::PLIST", "libplist ("},
      {"PkgConfig::FREETYPE", "FreeType ("}, {"PkgConfig::FONTCONFIG", "Fontconfig ("}, {"Qt6::Widgets", "Qt ("}, {"Qt6::DBus", "Qt ("},
  };
  const auto root = Paths::sourceRoot();
  ASSERT_FALSE(root.empty()) << "a development build knows its source tree";
  std::ifstream in(root / "src/CMakeLists.txt");
  ASSERT_TRUE(in) << root;
  const std::string credits(Maker::aboutCredits);
  // The part after the colons also allows plus, dot and hyphen, without which SDBusCpp::sdbus-c++
  // would be cut short and not be found in the table.
  const std::regex target(R"([A-Za-z0-9_]+::[A-Za-z0-9_+.-]+)");
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    // Drops a CMake comment, so a target named only there does not count as linked. Without a '#'
    // find gives npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    for (std::sregex_iterator it(line.begin(), line.end(), target), end; it != end; ++it) {
      ++found;
      const auto known = shown.find(it->str());
      ASSERT_NE(known, shown.end()) << it->str() << " is linked: name it in About and in this table";
      if (!known->second.empty()) {
        EXPECT_NE(credits.find(known->second), std::string::npos) << it->str();
      }
    }
  }
  // Keeps the test from passing on nothing: if no target were recognised, the loop above would
  // check nothing. Every mention counts, repeats included.
  EXPECT_GT(found, 20) << "the link lines were not found";
}

}  // namespace
