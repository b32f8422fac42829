/*
 * Checks how a DeviceCapability, and a map of them by uid, is written to JSON and read back.
 * Absent optional fields are left out when writing; a required field that is absent or of the
 * wrong type makes reading give no value. In a map only the bad entry is dropped.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/DeviceCapability.hpp"

using MeasureDSP::DeviceCapability;

namespace {
// The base value of these tests: the eight required fields are set and both optional ones are
// empty.
DeviceCapability satellite() {
  return DeviceCapability{150.0, 0.5, 0.9, 2.1760912590556813, 6.0, 0.0, 0.0, "usb",
                          std::nullopt, std::nullopt};
}
}  // namespace

TEST(DeviceCapability, JsonLeavesOutAbsentOptionalFields) {
  auto j = MeasureDSP::toJson(satellite());
  EXPECT_EQ(j.size(), 8u);
  for (const char* key : {"fLo", "nbd", "sm", "lfx", "score", "compLFDB", "relSensDB"})
    EXPECT_TRUE(j.at(key).is_number()) << key;
  EXPECT_EQ(j.at("transport"), "usb");
  EXPECT_FALSE(j.contains("dirSensDB"));
  EXPECT_FALSE(j.contains("c50DB"));
  // Compared exactly, so the number may not be rounded on its way into the JSON.
  EXPECT_EQ(j.at("lfx").get<double>(), 2.1760912590556813);

  auto full = satellite();
  full.dirSensDB = -1.25;
  full.c50DB = 4.5;
  auto jf = MeasureDSP::toJson(full);
  EXPECT_EQ(jf.size(), 10u);
  EXPECT_EQ(jf.at("dirSensDB").get<double>(), -1.25);
  EXPECT_EQ(jf.at("c50DB").get<double>(), 4.5);

  // Sets only the second optional field, to show that each is left out or written on its own.
  auto only = satellite();
  only.c50DB = 2.0;
  auto jo = MeasureDSP::toJson(only);
  EXPECT_FALSE(jo.contains("dirSensDB"));
  EXPECT_TRUE(jo.contains("c50DB"));
}

TEST(DeviceCapability, JsonRoundTripsAndRefusesIncompleteObjects) {
  auto full = satellite();
  full.dirSensDB = -1.25;
  for (const auto& c : {satellite(), full}) {
    EXPECT_EQ(MeasureDSP::capabilityFromJson(MeasureDSP::toJson(c)), c);
    EXPECT_EQ(MeasureDSP::capabilityFromJsonText(MeasureDSP::toJsonText(c)), c);
  }
  auto j = MeasureDSP::toJson(satellite());
  j.erase("score");
  EXPECT_FALSE(MeasureDSP::capabilityFromJson(j).has_value());
  j = MeasureDSP::toJson(satellite());
  j["transport"] = 3;
  EXPECT_FALSE(MeasureDSP::capabilityFromJson(j).has_value());
  j = MeasureDSP::toJson(satellite());
  // An explicit null reads like an absent key, so the result equals the value without c50DB.
  j["c50DB"] = nullptr;
  EXPECT_EQ(MeasureDSP::capabilityFromJson(j), satellite());
  EXPECT_FALSE(MeasureDSP::capabilityFromJson(nlohmann::json::array()).has_value());
  EXPECT_FALSE(MeasureDSP::capabilityFromJsonText("{not json").has_value());
}

TEST(DeviceCapability, MapByUidSkipsEntriesThatDoNotRead) {
  std::map<std::string, DeviceCapability> map = {{"a", satellite()}, {"net:b", satellite()}};
  map["net:b"].fLo = 45.0;
  auto j = MeasureDSP::toJson(map);
  EXPECT_EQ(j.at("net:b").at("fLo").get<double>(), 45.0);
  // This entry has one of the eight required fields, so it is skipped while the two good entries
  // still read.
  j["broken"] = nlohmann::json::object({{"fLo", 1}});
  EXPECT_EQ(MeasureDSP::capabilityMapFromJson(j), map);
  // JSON that is not an object gives an empty map, not an error.
  EXPECT_TRUE(MeasureDSP::capabilityMapFromJson(nlohmann::json("x")).empty());
}
