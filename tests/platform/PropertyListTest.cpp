/*
 * Checks the conversion between JSON dictionaries and property lists in both directions, through
 * files and in memory. Only a dictionary is accepted as the root, and refusals come back as an
 * empty result that the tests read as false. Further cases cover skipped value kinds, nesting
 * depth and a binary list kept as a corpus file.
 */
#include "platform/PropertyList.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.hpp"

TEST(PropertyList, WrittenDictionaryReadsBackWithItsTypes) {
  TempDir dir;
  const nlohmann::json dict = {{"CFBundleVersion", "4"},  {"Count", 12},     {"Negative", -3},
                               {"Ratio", 0.25},           {"On", true},      {"Off", false},
                               {"List", {"a", 1, false}}, {"Nested", {{"k", "v"}}}};
  ASSERT_TRUE(PropertyList::writeXML(dir / "Info.plist", dict));
  auto back = PropertyList::readDictionary(dir / "Info.plist");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dict);
  EXPECT_TRUE((*back)["CFBundleVersion"].is_string());
  // JSON equality compares numbers by value, so 12 and 12.0 would pass the check above; the type
  // has to be asked for separately.
  EXPECT_TRUE((*back)["Count"].is_number_integer());
  EXPECT_TRUE((*back)["Ratio"].is_number_float());
}

TEST(PropertyList, RefusesWhatIsNoDictionary) {
  const std::string xmlArray =
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array><string>a</string></array></plist>)";
  // The array is a valid list with the wrong root, and the last entry is a binary header with no
  // body.
  const std::string cases[] = {"", "not a plist", xmlArray, "<plist><dict><key>a</key>", "bplist00"};
  for (const auto& bytes : cases) EXPECT_FALSE(PropertyList::parse(bytes)) << bytes;
  EXPECT_FALSE(PropertyList::readDictionary("/nonexistent/Info.plist"));
  EXPECT_FALSE(PropertyList::xml(nlohmann::json::array()));
  // Null has no counterpart among property list types, so the whole conversion is refused.
  EXPECT_FALSE(PropertyList::xml({{"a", nullptr}}));
}

TEST(PropertyList, SkipsDatesAndDataAndRefusesDeepNesting) {
  const std::string withDate = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>When</key><date>2020-01-01T00:00:00Z</date><key>Blob</key><data>AAEC</data>
<key>Name</key><string>x</string></dict></plist>)";
  auto dict = PropertyList::parse(withDate);
  ASSERT_TRUE(dict);
  EXPECT_EQ(*dict, nlohmann::json({{"Name", "x"}}));

  std::string deep = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
  // With the root this makes 41 nested dictionaries. The tags balance, so depth is the only reason
  // to refuse.
  for (int i = 0; i < 40; ++i) deep += "<key>k</key><dict>";
  for (int i = 0; i < 40; ++i) deep += "</dict>";
  deep += "</dict></plist>";
  EXPECT_FALSE(PropertyList::parse(deep));
}

TEST(PropertyList, RefusesABinaryListWhoseKeyHoldsNul) {
  // A damaged bundle's binary list: one dictionary key carries a NUL byte.
  std::ifstream in(std::string(QUILLARY_SOURCE_DIR) + "/tests/fuzz/corpus/PropertyList/nul-in-key.bplist",
                   std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A corpus file that could not be opened gives empty bytes, which parse would refuse as well;
  // this check keeps that from passing as success.
  ASSERT_TRUE(bytes.starts_with("bplist00"));
  EXPECT_FALSE(PropertyList::parse(bytes));
}
