/*
 * Reads the shipped fragment line by line into a map of its args block, then compares that map
 * with the backend's property table; a second test takes channel labels through positions and
 * back.
 */
#include "platform/audio/TapNodeProperties.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

// The shipped fragment declares the installed tap with exactly the properties the PipeWire
// backend gives a tap it creates, and its own version.
TEST(TapNodeProperties, ShippedFragmentMatchesTheBackendTable) {
  std::ifstream in(std::string(QUILLARY_SOURCE_DIR) + "/tools/tap/quillary-tap.conf");
  ASSERT_TRUE(in);
  std::map<std::string, std::string> fragment;
  bool inArgs = false, adapter = false;
  // Quotes around a value stay out of the capture, so audio.channels = "16" and audio.channels =
  // 16 both store 16.
  const std::regex property(R"re(^\s*([A-Za-z0-9_.-]+)\s*=\s*"?([^"]*?)"?\s*$)re");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("factory = adapter") != std::string::npos) adapter = true;
    if (line.find("args = {") != std::string::npos) {
      inArgs = true;
      continue;
    }
    if (inArgs && line.find('}') != std::string::npos) inArgs = false;
    std::smatch m;
    if (inArgs && std::regex_match(line, m, property)) fragment[m[1]] = m[2];
  }
  EXPECT_TRUE(adapter);
  // A missing key reads as empty and fails here; the erase below also removes the entry such a
  // lookup inserts.
  EXPECT_FALSE(fragment["quillary.tap.version"].empty());
  fragment.erase("quillary.tap.version");
  const auto table = TapNodeProperties::installed();
  const std::map<std::string, std::string> expected(table.begin(), table.end());
  EXPECT_EQ(fragment, expected);
  EXPECT_EQ(fragment["audio.channels"], "16");
  EXPECT_EQ(fragment["node.name"], "QuillaryTap_UID");
}

TEST(TapNodeProperties, PositionsRoundTrip) {
  for (uint32_t label : {1u, 4u, 13u, 33u, 7u}) EXPECT_EQ(TapNodeProperties::labelOf(TapNodeProperties::positionOf(label)), label);
  EXPECT_EQ(TapNodeProperties::joinPositions(TapNodeProperties::defaultLabels(3)), "FL,FR,FC");
}
