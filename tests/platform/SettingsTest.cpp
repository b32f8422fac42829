/*
 * Checks a key-value store kept in a JSON file or in memory. The readings named ...Value return
 * nothing for a missing key, while boolForKey, integerForKey and doubleForKey give plain values
 * and convert between types. Several objects may be open on one file: each write reaches the file
 * at once, and each read takes in what others wrote. The last tests cover the process-wide
 * standard domain and how long a replaced one lives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Settings.hpp"
#include "support/TempDir.hpp"

using json = nlohmann::json;

TEST(Settings, EveryValueKindRoundTripsThroughARealFile) {
  TempDir dir;
  auto file = dir / "defaults.json";
  {
    // The inner scope drops the writing object, so the readings below come from a second one that
    // knows only the file.
    auto s = Settings::openFile(file);
    s->setBool("b.false", false);
    s->setBool("b.true", true);
    s->setInteger("i", -42);
    // Up to 2^53 a double still holds every whole number exactly.
    s->setInteger("big", int64_t(1) << 53);
    s->setDouble("d", 0.1);
    s->setDouble("d.whole", 30.0);
    s->setString("s", "Wohnzimmer \xE2\x80\x94 \"links\"\n");
    s->setData("data", {0, 1, 2, 254, 255});
    s->setDate("date", 1765555200.25);
    // Bytes and dates have no JSON type of their own, so inside arrays and dictionaries they are
    // wrapped here and unwrapped with bytesOf and dateOf.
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
  // A missing key gives an empty optional, which differs from a stored false. The ForKey readings
  // below cannot show that difference.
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
  // The value 2^63 is one more than INT64_MAX and gets pinned, while -2^63 is exactly INT64_MIN.
  // Converting an out-of-range double directly is undefined in C++, so the range has to be tested
  // first.
  const std::pair<double, int64_t> cases[] = {
      {2.9, 2}, {-2.9, -2}, {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {0x1p63, INT64_MAX}, {-0x1p63, INT64_MIN}};
  for (const auto& [stored, read] : cases) {
    s->setDouble("n", stored);
    EXPECT_EQ(s->integerForKey("n"), read) << stored;
  }
}

TEST(Settings, FileAndFolderAreOwnerOnlyAndWrittenAtOnce) {
  TempDir dir;
  // The folder "nested" does not exist yet, so the store has to create it on the way to the first
  // write.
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
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (e.path().filename().string().rfind("defaults.json.damaged-", 0) == 0) {
      ++aside;
      std::ifstream in(e.path());
      std::string kept((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(kept, "{\"tune.target\": \"flat\", ");
    }
  }
  EXPECT_EQ(aside, 1);
  // After the damaged file has been moved aside, the original name is free again and takes new
  // values.
  s->setBool("setupDone", true);
  EXPECT_EQ(Settings::openFile(file)->boolValue("setupDone"), true);
  // Said once, for the application to name in its lifecycle log and activity list.
  const auto notes = Settings::takeDamageNotes();
  // Taking the notes empties a list shared by the whole process, so a count of one also requires
  // that earlier tests left none behind.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(file.string() + " was damaged; it was kept as defaults.json.damaged-"), std::string::npos);
  EXPECT_TRUE(Settings::takeDamageNotes().empty());
}

TEST(Settings, StaleTemporariesOfUnfinishedWritesAreRemovedOnOpen) {
  TempDir dir;
  auto file = dir / "defaults.json";
  const auto write = [](const std::filesystem::path& path) { std::ofstream(path) << "{\"half\":"; };
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {"defaults.json.tmp-Ab12Cd", true, true},    // left by a write that was killed
      {"defaults.json.tmp-Fresh1", false, false},  // may be a write in flight
      {"other.json.tmp-Ab12Cd", true, false},      // another domain's
      {"defaults.json.bak", true, false},
  };
  for (const auto& c : cases) {
    write(dir / c.name);
    // Removal needs both a matching name and age. The row with a fresh time and the rows with
    // other names each fail one of the two conditions.
    if (c.old)
      std::filesystem::last_write_time(dir / c.name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  auto s = Settings::openFile(file);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  s->setBool("setupDone", true);
  EXPECT_TRUE(Settings::openFile(file)->boolForKey("setupDone"));
}

// The plain readings of a value stored with another type than the reading asks for.
TEST(SettingsReadings, TypedAndPlainReadingsOfStoredValues) {
  auto s = Settings::inMemory();
  s->setString("separation", "0.4");
  s->setInteger("seven", 7);
  s->setDouble("half", 0.5);
  s->set("mixed", json::array({"a", 1}));
  s->set("texts", json::array({"a", "b"}));
  s->set("list", json::array({1, 2}));
  s->set("dict", json{{"k", "v"}});
  s->setData("bytes", {1, 2});

  // The typed reading refuses a text that looks like a number; the plain one on the next line
  // converts it.
  EXPECT_EQ(s->doubleValue("separation"), std::nullopt);
  EXPECT_DOUBLE_EQ(s->doubleForKey("separation"), 0.4);
  EXPECT_EQ(s->stringForKey("seven"), "7");
  EXPECT_EQ(s->stringForKey("half"), "0.5");
  EXPECT_EQ(s->stringForKey("separation"), "0.4");
  EXPECT_EQ(s->stringForKey("texts"), std::nullopt);
  EXPECT_EQ(s->stringForKey("missing"), std::nullopt);
  // One element that is no text makes the whole array unreadable as texts, rather than being left
  // out.
  EXPECT_EQ(s->stringArrayForKey("mixed"), std::nullopt);
  EXPECT_EQ(s->stringArrayForKey("texts"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->dictionaryForKey("list"), std::nullopt);
  // Stored bytes are told apart from a dictionary.
  EXPECT_EQ(s->dictionaryForKey("bytes"), std::nullopt);
  EXPECT_EQ(s->dictionaryForKey("dict"), (json{{"k", "v"}}));

  struct Case {
    const char* text;
    bool expected;
  };
  // In these cases blanks, a sign and zeros are passed over and the next character decides: "
  // +0yes" comes down to y and is true, "  00" leaves nothing and is false, and "x1" stops at x
  // and is false.
  for (const Case& c : {Case{"  +0yes", true}, Case{"T", true}, Case{"true", true}, Case{"YES", true},
                        Case{"-1", true}, Case{"9", true}, Case{"no", false}, Case{"0", false},
                        Case{"", false}, Case{"  00", false}, Case{"false", false}, Case{"x1", false}}) {
    s->setString("flag", c.text);
    EXPECT_EQ(s->boolForKey("flag"), c.expected) << '"' << c.text << '"';
  }
}

TEST(SettingsOutside, ReadsSeeAnotherWriterAndWritesKeepItsKeys) {
  TempDir dir;
  auto file = dir / "defaults.json";
  auto a = Settings::openFile(file);
  auto b = Settings::openFile(file);
  // Both objects were opened before this write, so b can only see the value by looking at the file
  // again.
  a->setInteger("ab.gen", 1);
  EXPECT_EQ(b->integerValue("ab.gen"), 1);
  b->setInteger("ab.gen", 7);
  EXPECT_EQ(a->integerValue("ab.gen"), 7);
  // Object a must merge its key into the file's current content. Writing back what it knew earlier
  // would turn ab.gen from 7 back into 1.
  a->setString("x", "y");
  auto fresh = Settings::openFile(file);
  EXPECT_EQ(fresh->integerValue("ab.gen"), 7);
  EXPECT_EQ(fresh->stringValue("x"), "y");
  // A file removed by someone else leaves an empty domain.
  std::filesystem::remove(file);
  // Object a wrote x itself, so a copy kept in memory must give way to the missing file.
  EXPECT_FALSE(a->contains("x"));
}

TEST(SettingsOutside, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  auto file = dir / "defaults.json";
  auto s = Settings::openFile(file);
  auto other = Settings::openFile(file);  // a second writer on the same file
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Threads 0 and 2 share one object, 1 and 3 the other, so writes compete both within an
      // object and between two objects on the same file.
      auto& target = (t % 2 == 0) ? s : other;
      for (int i = 0; i < 200; ++i) target->setInteger("k." + std::to_string(t) + "." + std::to_string(i), i);
    });
  }
  int reads = 0;
  // Reads run against the writers; the count is not checked because the key may not have been
  // written yet.
  for (int i = 0; i < 200; ++i) reads += s->contains("k.0.0") ? 1 : 0;
  for (auto& w : writers) w.join();
  auto check = Settings::openFile(file);
  // Four threads with 200 distinct keys each make 800. A write based on an outdated copy of the
  // file would drop keys and lower the number.
  EXPECT_EQ(check->keys().size(), 800u);
  (void)reads;
}

// Replacing the standard domain hands back the one it replaced, which can be put back.
TEST(SettingsStandard, ReplacingHandsBackThePreviousDomain) {
  auto first = Settings::inMemory();
  auto second = Settings::inMemory();
  Settings::setStandard(first);
  auto replaced = Settings::setStandard(second);
  EXPECT_EQ(replaced, first);
  EXPECT_EQ(&Settings::standard(), second.get());
  // The previous domain goes back in as it was handed out, and the call returns the one it
  // displaces.
  EXPECT_EQ(Settings::setStandard(std::move(replaced)), second);
  EXPECT_EQ(&Settings::standard(), first.get());
  // Passing null takes the test's domain out again, so it does not stay behind as the standard for
  // later tests.
  EXPECT_EQ(Settings::setStandard(nullptr), first);
}

// Background work may still hold the reference standard() gave it when the domain is
// replaced; the replaced domain stays usable instead of being freed under it.
TEST(SettingsStandard, AReferenceToAReplacedDomainStaysUsable) {
  // A weak pointer shows whether the domain is still alive without keeping it alive itself.
  std::weak_ptr<Settings> watched;
  {
    auto first = Settings::inMemory();
    watched = first;
    // Moving gives away the only strong reference held here, so whatever keeps the domain alive
    // afterwards is on the side of Settings.
    Settings::setStandard(std::move(first));
  }
  Settings& inUse = Settings::standard();
  // Replaced twice, so keeping just the latest predecessor would not be enough to pass.
  Settings::setStandard(Settings::inMemory());
  Settings::setStandard(nullptr);
  EXPECT_FALSE(watched.expired());
  inUse.setString("still", "here");
  EXPECT_EQ(inUse.stringValue("still"), "here");
}
