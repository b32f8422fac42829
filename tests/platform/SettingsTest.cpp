#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "platform/Settings.hpp"
#include "support/TempDir.hpp"

using json = nlohmann::json;

TEST(Settings, EveryValueKindRoundTripsThroughARealFile) {
  TempDir dir;
  auto file = dir / "defaults.json";
  {
    auto s = Settings::openFile(file);
    s->setBool("b.false", false);
    s->setBool("b.true", true);
    s->setInteger("i", -42);
    s->setInteger("big", int64_t(1) << 53);
    s->setDouble("d", 0.1);
    s->setDouble("d.whole", 30.0);
    s->setString("s", "Wohnzimmer \xE2\x80\x94 \"links\"\n");
    s->setData("data", {0, 1, 2, 254, 255});
    s->setDate("date", 1765555200.25);
    s->set("array", json::array({1, "two", 3.5, Settings::dataValueOf({9})}));
    s->set("dict", json{{"x", 0.25}, {"when", Settings::dateValueOf(12.5)}});
  }
  auto r = Settings::openFile(file);
  EXPECT_EQ(r->boolValue("b.false"), false);
  EXPECT_EQ(r->boolValue("b.true"), true);
  EXPECT_EQ(r->integerValue("i"), -42);
  EXPECT_EQ(r->integerValue("big"), int64_t(1) << 53);
  EXPECT_EQ(r->doubleValue("d"), 0.1);
  EXPECT_EQ(r->doubleValue("d.whole"), 30.0);
  EXPECT_EQ(r->stringValue("s"), "Wohnzimmer \xE2\x80\x94 \"links\"\n");
  EXPECT_EQ(r->dataValue("data"), (Settings::Bytes{0, 1, 2, 254, 255}));
  EXPECT_EQ(r->dateValue("date"), 1765555200.25);
  auto arr = r->object("array");
  ASSERT_TRUE(arr);
  EXPECT_EQ((*arr)[1], "two");
  EXPECT_EQ(Settings::bytesOf((*arr)[3]), (Settings::Bytes{9}));
  auto dict = r->object("dict");
  ASSERT_TRUE(dict);
  EXPECT_EQ(Settings::dateOf((*dict)["when"]), 12.5);
}

TEST(Settings, NeverStoredIsToldApartFromFalseAndZero) {
  auto s = Settings::inMemory();
  s->setBool("off", false);
  s->setInteger("zero", 0);
  EXPECT_EQ(s->boolValue("off"), false);
  EXPECT_EQ(s->boolValue("missing"), std::nullopt);
  EXPECT_EQ(s->integerValue("zero"), 0);
  EXPECT_EQ(s->integerValue("missing"), std::nullopt);
  EXPECT_FALSE(s->boolForKey("missing"));
  EXPECT_EQ(s->integerForKey("missing"), 0);
  EXPECT_TRUE(s->contains("off"));
  EXPECT_FALSE(s->contains("missing"));
  s->remove("off");
  EXPECT_FALSE(s->contains("off"));
}

TEST(Settings, IntegerReadingOfNumbersTruncatesAndPinsAtTheRangeEnds) {
  auto s = Settings::inMemory();
  const std::pair<double, int64_t> cases[] = {
      {2.9, 2}, {-2.9, -2}, {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {0x1p63, INT64_MAX}, {-0x1p63, INT64_MIN}};
  for (const auto& [stored, read] : cases) {
    s->setDouble("n", stored);
    EXPECT_EQ(s->integerForKey("n"), read) << stored;
  }
}

TEST(Settings, FileAndFolderAreOwnerOnlyAndWrittenAtOnce) {
  TempDir dir;
  auto file = dir / "nested" / "defaults.json";
  auto s = Settings::openFile(file);
  s->setString("remote.token", "0123456789abcdef");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A fresh reader sees the key without any explicit save.
  EXPECT_EQ(Settings::openFile(file)->stringValue("remote.token"), "0123456789abcdef");
}

TEST(Settings, DamagedFileIsKeptAsideAndDefaultsAreUsed) {
  TempDir dir;
  auto file = dir / "defaults.json";
  {
    std::ofstream out(file);
    out << "{\"tune.target\": \"flat\", ";  // cut off mid-document
  }
  auto s = Settings::openFile(file);
  EXPECT_FALSE(s->contains("tune.target"));
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("defaults.json.damaged-", 0) == 0) {
      ++aside;
      std::ifstream in(e.path());
      std::string kept((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(kept, "{\"tune.target\": \"flat\", ");
    }
  }
  EXPECT_EQ(aside, 1);
  s->setBool("setupDone", true);
  EXPECT_EQ(Settings::openFile(file)->boolValue("setupDone"), true);
}
