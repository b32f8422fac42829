// The face beacon's URL, frame and wire bytes.
#include <gtest/gtest.h>

#include "remote/FaceBeacon.hpp"

TEST(FaceBeaconFrame, UrlFrameAndWire) {
  // The token goes in the fragment, which browsers keep to themselves and do not send in the page
  // request.
  const std::string url = FaceBeacon::url("192.168.1.3", 41110, "abc");
  EXPECT_EQ(url, "http://192.168.1.3:41110/face#t=abc");
  EXPECT_EQ(FaceBeacon::url("192.168.1.3", 41110, ""), "http://192.168.1.3:41110/face");

  // The input carries stale "v" and "face_url" values that the frame has to replace, and three
  // heavy keys that it has to drop.
  const nlohmann::json light = {{"title", "Song"}, {"v", 1},       {"art", "aGVsbG8="},
                                {"cut", "x"},      {"mark", "y"},  {"face_url", "old"},
                                {"speakers", {"A", "B"}}};
  const auto frame = FaceBeacon::frame(url, light);
  EXPECT_EQ(frame["v"], 2);
  EXPECT_TRUE(frame["v"].is_number_integer());
  EXPECT_EQ(frame["face_url"], url);
  EXPECT_EQ(frame["title"], "Song");
  EXPECT_EQ(frame["speakers"], light["speakers"]);
  for (const char* heavy : {"art", "cut", "mark"}) EXPECT_FALSE(frame.contains(heavy)) << heavy;

  const std::string j = frame.dump();
  const auto wire = FaceBeacon::wire(j);
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->size(), j.size() + 4);
  // The prefix is big-endian and counts the JSON alone, not its own four bytes: "{}" below is 00
  // 00 00 02 followed by 7B 7D.
  const uint32_t prefix = uint32_t((*wire)[0]) << 24 | uint32_t((*wire)[1]) << 16 | uint32_t((*wire)[2]) << 8 | (*wire)[3];
  EXPECT_EQ(prefix, j.size());
  EXPECT_EQ(nlohmann::json::parse(wire->begin() + 4, wire->end()), frame);

  EXPECT_EQ(*FaceBeacon::wire("{}"), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D}));
  // The keys to be dropped or replaced may be absent from the input.
  EXPECT_EQ(FaceBeacon::frame(url, nlohmann::json{{"v", 1}})["v"], 2);
}
