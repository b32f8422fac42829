// The one-time settings migration over temporary folders and an in-memory settings domain.
#include "appservices/Migration.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "appservices/FileText.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The default system clock time point is 1970-01-01T00:00:00Z, which makes the marker text written
// by a run predictable.
const auto kEpoch0 = std::chrono::system_clock::time_point{};

// Creates the parent folders first, since opening the stream does not. The stream is a temporary,
// so the file is flushed and closed before the function returns and a migration can read it at
// once.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Writes dict as a binary property list and frees it.
void writeBinaryPlist(const fs::path& file, plist_t dict) {
  char* bin = nullptr;
  uint32_t n = 0;
  plist_to_bin(dict, &bin, &n);
  // The length must come from n, because a binary property list can hold zero bytes and would be
  // cut short if read as a C string.
  writeText(file, std::string(bin, n));
  std::free(bin);
  plist_free(dict);
}

// The seven-key preferences of the earlier product that the harness check writes.
plist_t sevenKeyFixture() {
  // Each item set into a dictionary or appended to an array becomes owned by that container, so
  // the caller frees only the returned root; writeBinaryPlist does that. Six of the seven keys are
  // expected to be copied, as permScreenRecordingAsked is on the not-carried list.
  plist_t d = plist_new_dict();
  const char bytes[] = {1, 2, 3, 4};
  plist_dict_set_item(d, "scenes.v1", plist_new_data(bytes, 4));
  // The first host names the earlier node and must be rewritten. The second is a plain address and
  // must come through with its zone flag intact.
  plist_dict_set_item(d, "netnode.hosts",
                      plist_new_string(R"([{"host_or_ip":"twk-node","name":"Samsung Q700C soundbar · Pi node","uid":"net:twk-node"},{"host_or_ip":"192.168.1.42","name":"S23","uid":"net:s23-bf4aee","zone":true}])"));
  // Stored as a real although the value is whole, so the test can tell whether the number type
  // survives the copy.
  plist_dict_set_item(d, "link.budget.mbps", plist_new_real(80.0));
  plist_dict_set_item(d, "remote.token", plist_new_string("abc"));
  plist_t nested = plist_new_dict();
  plist_dict_set_item(nested, "a", plist_new_uint(1));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_string("x"));
  plist_array_append_item(list, plist_new_string("y"));
  plist_dict_set_item(nested, "b", list);
  plist_dict_set_item(d, "nested", nested);
  // This key is copied like the others, and its value must then also appear under the rewritten
  // host name.
  plist_dict_set_item(d, "node.ip.twk-node.local", plist_new_string("192.168.1.16"));
  plist_dict_set_item(d, "permScreenRecordingAsked", plist_new_bool(1));
  return d;
}

struct MigrationFixture : ::testing::Test {
  TempDir dir{"qy-migration"};
  // Members are built in declaration order: defaults dereferences settings, and nowhere is built
  // from dir, so neither pair can be swapped.
  std::shared_ptr<Settings> settings = Settings::inMemory();
  SettingsMigrationDefaults defaults{*settings};
  // This folder is not created, so paths below it stand for sources that do not exist.
  fs::path nowhere = dir / "none";

  // Fixes the new host name to quill-node and the clock to the epoch unless a test passes its own
  // time, so results can be compared as exact values.
  Migration::Report runWith(const fs::path& plist, const fs::path& legacy, const fs::path& fresh,
                            std::chrono::system_clock::time_point now = kEpoch0) {
    return Migration::run(defaults, plist, legacy, fresh, "quill-node", now);
  }
  Migration::Report runOnNothing() { return runWith(nowhere / "x.plist", nowhere / "Tarnwick", nowhere / "Quillary"); }
};

TEST_F(MigrationFixture, FirstRunOverTheEarlierProductsFilesCarriesEverythingOnce) {
  writeBinaryPlist(dir / "prefs.plist", sevenKeyFixture());
  writeText(dir / "Tarnwick/nodes/net:twk-node.key", "dphz");
  writeText(dir / "Tarnwick/lifecycle.log", "launched pid 1\n");

  auto r = runWith(dir / "prefs.plist", dir / "Tarnwick", dir / "Quillary");

  Migration::Report expected;
  expected.ran = true;
  expected.plistFound = true;
  // Seven keys in the file less the one that is not carried.
  expected.keysCopied = 6;
  expected.movedSupport = true;
  expected.hostsRewritten = 1;
  expected.addressesCarried = 1;
  expected.piHostname = "quill-node";
  // Comparing the whole report also checks that the fields not set above keep their defaults, such
  // as no kept keys and no support error.
  EXPECT_EQ(r, expected);

  EXPECT_EQ(settings->dataValue("scenes.v1"), (Settings::Bytes{1, 2, 3, 4}));
  auto budget = settings->object("link.budget.mbps");
  ASSERT_TRUE(budget);
  // Checked apart from the value, since an integer 80 would also convert to 80.0.
  EXPECT_TRUE(budget->is_number_float());
  EXPECT_EQ(budget->get<double>(), 80.0);
  EXPECT_EQ(settings->stringValue("remote.token"), "abc");
  EXPECT_EQ(settings->object("nested"), json::parse(R"({"a":1,"b":["x","y"]})"));
  EXPECT_EQ(settings->stringValue("migration.quillary.v1"), "1970-01-01T00:00:00Z");
  EXPECT_FALSE(settings->contains("permScreenRecordingAsked"));
  // The address was stored under node.ip.twk-node.local. With the host renamed, a lookup by the
  // new name would find nothing unless the value is carried over.
  EXPECT_EQ(settings->stringValue("node.ip.quill-node.local"), "192.168.1.16");

  auto hosts = NetNode::parseHosts(settings->stringValue("netnode.hosts"));
  ASSERT_EQ(hosts.size(), 2u);
  // The uid stays net:twk-node although the host changes, which matches the key file below that is
  // still named after the uid.
  EXPECT_EQ(hosts[0].uid, "net:twk-node");
  EXPECT_EQ(hosts[0].hostOrIP, "quill-node");
  EXPECT_EQ(hosts[0].name, "Samsung Q700C soundbar · Pi node");
  EXPECT_EQ(hosts[1].uid, "net:s23-bf4aee");
  EXPECT_EQ(hosts[1].hostOrIP, "192.168.1.42");
  EXPECT_TRUE(hosts[1].zone);

  EXPECT_EQ(readText(dir / "Quillary/nodes/net:twk-node.key"), "dphz");
  EXPECT_EQ(readText(dir / "Quillary/lifecycle.log"), "launched pid 1\n");
  // With no new folder in the way the whole tree is moved, so the earlier one is gone afterwards.
  EXPECT_FALSE(fs::exists(dir / "Tarnwick"));

  // The line names only what happened: merged and kept entries are zero here and do not appear,
  // while counts() below still lists them with 0.
  EXPECT_EQ(r.line(),
            "migrated settings from com.halvect.tarnwick.array (6 keys), moved Application Support, "
            "node host twk-node \u2192 quill-node (1), last-known address carried (1)");
  auto counts = r.counts();
  EXPECT_EQ(counts, (std::map<std::string, double>{
                        {"keys", 6}, {"kept", 0}, {"moved", 1}, {"merged", 0}, {"hosts", 1}, {"addrs", 1}}));

  // Second launch: the marker alone decides, even with a new earlier key and folder.
  auto keys = settings->keys().size();
  plist_t late = plist_new_dict();
  plist_dict_set_item(late, "late.key", plist_new_uint(1));
  writeBinaryPlist(dir / "prefs.plist", late);
  writeText(dir / "Tarnwick/lifecycle.log", "again");
  // A different time is passed on purpose: a run that got past the marker would have new input to
  // copy and move. The empty report and the unchanged files on both sides show that it stopped
  // first.
  auto again = runWith(dir / "prefs.plist", dir / "Tarnwick", dir / "Quillary", std::chrono::system_clock::now());
  // A default report has ran false, so a skipped run differs from one that ran and found nothing.
  EXPECT_EQ(again, Migration::Report{});
  EXPECT_EQ(settings->keys().size(), keys);
  EXPECT_FALSE(settings->contains("late.key"));
  EXPECT_EQ(readText(dir / "Tarnwick/lifecycle.log"), "again");
  EXPECT_EQ(readText(dir / "Quillary/lifecycle.log"), "launched pid 1\n");
}

TEST_F(MigrationFixture, FreshMachineGetsTheMarkerOnly) {
  auto r = runOnNothing();
  EXPECT_TRUE(r.ran);
  EXPECT_FALSE(r.plistFound);
  EXPECT_EQ(r.keysCopied, 0);
  EXPECT_FALSE(r.movedSupport);
  EXPECT_EQ(r.piHostname, "quill-node");
  // The marker is written even when there was nothing to migrate, so a preferences file that turns
  // up later is not picked up.
  EXPECT_EQ(settings->keys(), std::vector<std::string>{"migration.quillary.v1"});
  // Neither the earlier nor the new support folder may be created as a side effect.
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_EQ(r.line(), "no settings from com.halvect.tarnwick.array to migrate");
}

TEST_F(MigrationFixture, NotCarriedKeysAndKeysAlreadySetCountApart) {
  plist_t d = plist_new_dict();
  // Seven ordinary keys, one of which the settings already hold, so six are copied and one is
  // kept.
  for (const char* k : {"k1", "k2", "k3", "k4", "k5", "k6", "set.already"}) plist_dict_set_item(d, k, plist_new_string("old"));
  // The file brings its own marker with a 2020 date. It must be neither copied nor counted, or the
  // stored marker would not show the time of this run.
  plist_dict_set_item(d, "migration.quillary.v1", plist_new_string("2020-01-01T00:00:00Z"));
  plist_dict_set_item(d, "permScreenRecordingAsked", plist_new_bool(1));
  writeBinaryPlist(dir / "p.plist", d);
  // Set before the run, so the value in the file meets an existing one and has to give way.
  settings->setString("set.already", "mine");

  // 1741370651 seconds after the epoch is 2025-03-07T18:04:11Z, the marker text expected below.
  auto r = runWith(dir / "p.plist", nowhere / "T", nowhere / "Q", std::chrono::system_clock::time_point{std::chrono::seconds(1741370651)});
  EXPECT_EQ(r.keysCopied, 6);
  EXPECT_EQ(r.keysKept, 1);
  EXPECT_EQ(settings->stringValue("set.already"), "mine");
  EXPECT_FALSE(settings->contains("permScreenRecordingAsked"));
  EXPECT_EQ(settings->stringValue("migration.quillary.v1"), "2025-03-07T18:04:11Z");
  EXPECT_EQ(r.line(), "migrated settings from com.halvect.tarnwick.array (6 keys, 1 already set kept)");
  EXPECT_TRUE(Migration::notCarried().count("permScreenRecordingAsked"));
}

TEST_F(MigrationFixture, PreferencesFileFormats) {
  struct Case {
    const char* what;
    std::string bytes;
    bool found;
    int copied;
  };
  // Of the three keys two are usable, hence a count of 2. The bad bytes sit in an ordinary literal
  // joined between the raw ones, because a raw string would keep \xff as four plain characters.
  const std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
      R"(<key>a</key><integer>-3</integer><key>d</key><date>2001-01-01T00:01:00Z</date>)"
      R"(<key>bad</key><string>)" + std::string("\xff\xfe") + R"(</string></dict></plist>)";
  const std::vector<Case> cases = {
      {"XML dictionary (a text that is not UTF-8 is left out)", xml, true, 2},
      {"XML array at the top", R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)", false, 0},
      {"not a property list", "hello world", false, 0},
      {"empty file", "", false, 0},
  };
  for (const auto& c : cases) {
    // Each case needs its own settings: the marker left by the first case would stop all later
    // runs.
    auto settingsHere = Settings::inMemory();
    SettingsMigrationDefaults d(*settingsHere);
    writeText(dir / "c.plist", c.bytes);
    auto r = Migration::run(d, dir / "c.plist", nowhere / "T", nowhere / "Q", "quill-node", kEpoch0);
    EXPECT_EQ(r.plistFound, c.found) << c.what;
    EXPECT_EQ(r.keysCopied, c.copied) << c.what;
    // Only the XML dictionary copies two keys, so the value checks apply to that case alone.
    if (c.copied == 2) {
      EXPECT_EQ(settingsHere->integerValue("a"), -3);
      // The date is kept as seconds since 1970: 2001-01-01T00:00:00Z is 978307200, and one minute
      // more gives 978307260.
      EXPECT_EQ(settingsHere->dateValue("d"), 978307260.0);
      EXPECT_FALSE(settingsHere->contains("bad"));
    }
  }
}

TEST(MigrationPreferences, BinaryValuesKeepTheirExactValues) {
  plist_t d = plist_new_dict();
  // Values that a detour through short decimal text would damage: 0.1 and 1/3 have no exact binary
  // form, and 1.7976931348623157e308 is the largest finite double. They are compared below without
  // a tolerance.
  const std::vector<double> reals = {0.1, 1e-300, 1.7976931348623157e308, -2.5, 1.0 / 3.0};
  plist_t list = plist_new_array();
  for (double r : reals) plist_array_append_item(list, plist_new_real(r));
  plist_dict_set_item(d, "reals", list);
  plist_dict_set_item(d, "big", plist_new_uint(uint64_t(INT64_MAX)));
  // The cast wraps -7 to 2^64 - 7. The reader must take those 64 bits as signed and give back -7,
  // not a huge positive number.
  plist_dict_set_item(d, "negative", plist_new_uint(uint64_t(-7)));
  // Property-list dates count from 2001-01-01, here 600000000 seconds plus 250000 microseconds.
  // The check below adds 978307200 to reach the 1970 epoch and expects the quarter second to
  // survive.
  plist_dict_set_item(d, "when", plist_new_date(600000000, 250000));
  plist_dict_set_item(d, "text", plist_new_string("caf\u00E9 <&> \u2192"));
  char* bin = nullptr;
  uint32_t n = 0;
  plist_to_bin(d, &bin, &n);
  plist_free(d);
  auto dict = Migration::readLegacyPreferences(std::string(bin, n));
  std::free(bin);
  ASSERT_TRUE(dict);
  const auto& got = (*dict)["reals"];
  // Must stop the test on a mismatch, since the loop below indexes got by the size of reals.
  ASSERT_EQ(got.size(), reals.size());
  for (std::size_t i = 0; i < reals.size(); ++i) EXPECT_EQ(got[i].get<double>(), reals[i]) << i;
  EXPECT_EQ((*dict)["big"], json(INT64_MAX));
  EXPECT_EQ((*dict)["negative"], json(-7));
  EXPECT_EQ(Settings::dateOf((*dict)["when"]), 978307200.0 + 600000000.25);
  EXPECT_EQ((*dict)["text"], json("caf\u00E9 <&> \u2192"));
}

TEST(MigrationPreferences, DamagedBinaryListsAreReadWithoutAborting) {
  // A dictionary whose key is a number, and a key with a zero byte inside: the property-list
  // library aborts on both when its key accessor meets them.
  for (const char* name : {"dict-with-number-key.plist", "key-with-zero-byte.plist"}) {
    std::string bytes;
    ASSERT_TRUE(Paths::readFile(fs::path(QUILLARY_SOURCE_DIR) / "tests/fuzz/corpus/LegacyPreferences" / name, bytes));
    auto dict = Migration::readLegacyPreferences(bytes);
    // Both outcomes are accepted: no dictionary, or one with the readable part. If there is one,
    // every value must be dumpable, because dump() throws on text that is not valid UTF-8.
    if (dict) {
      for (const auto& [key, value] : *dict) EXPECT_NO_THROW((void)value.dump()) << key;
    }
  }
}

TEST_F(MigrationFixture, ExistingFolderIsMergedAndNothingReplaced) {
  // The new folder has no nodes folder, so that one moves over as a single entry; lifecycle.log
  // exists on both sides and stays. This gives one merged and one kept.
  writeText(dir / "old5/nodes/net:s23.key", "k");
  writeText(dir / "old5/lifecycle.log", "old");
  writeText(dir / "new5/lifecycle.log", "new");
  auto r = runWith(nowhere / "x.plist", dir / "old5", dir / "new5");
  EXPECT_TRUE(r.ran);
  // The flag stands for a move of the whole folder only; a merge is reported through the two entry
  // counts instead.
  EXPECT_FALSE(r.movedSupport);
  EXPECT_EQ(r.mergedEntries, 1);
  EXPECT_EQ(r.keptEntries, 1);
  EXPECT_EQ(readText(dir / "new5/lifecycle.log"), "new");
  EXPECT_EQ(readText(dir / "new5/nodes/net:s23.key"), "k");
  EXPECT_EQ(readText(dir / "old5/lifecycle.log"), "old");
  EXPECT_NE(r.line().find("merged Application Support (1 moved, 1 left in Tarnwick)"), std::string::npos);
}

TEST_F(MigrationFixture, DirectoryBothHoldIsMergedFileByFile) {
  // Both sides hold nodes, so its files are decided one by one: the twk-node key moves, while the
  // phone key exists in the new folder and stays.
  writeText(dir / "old6/nodes/net:twk-node.key", "pi");
  writeText(dir / "old6/nodes/net:phone.key", "oldphone");
  writeText(dir / "old6/marks/a.json", "mark");
  writeText(dir / "new6/nodes/net:phone.key", "newphone");
  // An empty marks folder on the new side forces a merge into it, where a missing one would let
  // the folder move whole.
  fs::create_directories(dir / "new6/marks");
  auto r = runWith(nowhere / "x.plist", dir / "old6", dir / "new6");
  // Counts files here and not top-level folders: the twk-node key and a.json were moved, the phone
  // key was left.
  EXPECT_EQ(r.mergedEntries, 2);
  EXPECT_EQ(r.keptEntries, 1);
  EXPECT_FALSE(r.supportError);
  EXPECT_EQ(readText(dir / "new6/nodes/net:twk-node.key"), "pi");
  EXPECT_EQ(readText(dir / "new6/nodes/net:phone.key"), "newphone");
  EXPECT_EQ(readText(dir / "new6/marks/a.json"), "mark");
  EXPECT_FALSE(fs::exists(dir / "old6/nodes/net:twk-node.key"));
  EXPECT_EQ(readText(dir / "old6/nodes/net:phone.key"), "oldphone");
  EXPECT_TRUE(fs::exists(dir / "old6/nodes"));  // one entry stayed
  EXPECT_FALSE(fs::exists(dir / "old6/marks"));  // emptied and removed
  EXPECT_TRUE(fs::exists(dir / "old6"));          // the earlier top folder itself stays
  EXPECT_NE(r.line().find("merged Application Support (2 moved, 1 left in Tarnwick)"), std::string::npos);
}

TEST_F(MigrationFixture, SymbolicLinksAreNeverMergedInto) {
  writeText(dir / "old/d/f", "x");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "new");
  // The new folder's d is a link that leads out of it. Treating it as a directory would place f in
  // elsewhere, so the earlier d is kept as one entry.
  fs::create_directory_symlink(dir / "elsewhere", dir / "new/d");
  auto r = runWith(nowhere / "x.plist", dir / "old", dir / "new");
  EXPECT_EQ(r.keptEntries, 1);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/f"));
}

TEST_F(MigrationFixture, FailedWholeMoveIsReportedAndKeepsTheEarlierFolder) {
  writeText(dir / "old/a", "x");
  // A regular file stands where the parent of the new folder would have to be, so the move cannot
  // succeed.
  writeText(dir / "file", "not a folder");
  auto r = runWith(nowhere / "x.plist", dir / "old", dir / "file/Quillary");
  // Has to stop the test when empty, because the error is dereferenced below.
  ASSERT_TRUE(r.supportError);
  EXPECT_FALSE(r.movedSupport);
  EXPECT_EQ(readText(dir / "old/a"), "x");
  EXPECT_NE(r.line().find(", Application Support not moved: " + *r.supportError), std::string::npos);
  // The marker is set despite the failure, so later runs stop at it and the files remain in the
  // earlier folder.
  EXPECT_TRUE(settings->contains("migration.quillary.v1"));  // never retried
}

TEST(MigrationRewrite, HostLaw) {
  struct Case {
    std::string host;
    std::optional<std::string> rewritten;  // none: untouched
  };
  // Outer blanks and letter case are ignored and a .local ending is kept. Otherwise the whole name
  // must match, so twk-node-2, my-twk-node and twk-node.lan stay as they are.
  const std::vector<Case> cases = {
      {" TWK-Node ", "quill-node"},        {"\tTWK-NODE.local", "quill-node.local"},
      {"twk-node", "quill-node"},          {"twk-node.local", "quill-node.local"},
      {"twk-node-2", std::nullopt},        {"10.0.0.2", std::nullopt},
      {"my-twk-node", std::nullopt},       {"twk-node.lan", std::nullopt},
  };
  for (const auto& c : cases) {
    // The port is an extra field that the rewrite does not deal with; it is there to show that
    // other fields pass through.
    json list = json::array({{{"uid", "net:twk-node"}, {"host_or_ip", c.host}, {"port", 41100}}});
    std::string text = list.dump();
    auto r = Migration::rewritePiHost(text, "quill-node");
    // A list without a matching host is still a result, with count 0; an empty result is for text
    // that is not a list.
    ASSERT_TRUE(r) << c.host;
    if (!c.rewritten) {
      EXPECT_EQ(r->count, 0) << c.host;
      // An unmatched list returns the input text itself.
      EXPECT_EQ(r->json, text) << c.host;
      continue;
    }
    EXPECT_EQ(r->count, 1) << c.host;
    json out = json::parse(r->json);
    EXPECT_EQ(out[0]["host_or_ip"], *c.rewritten) << c.host;
    EXPECT_EQ(out[0]["uid"], "net:twk-node") << c.host;
    EXPECT_EQ(out[0]["port"], 41100) << c.host;
    ASSERT_EQ(r->renamed.size(), 1u);
    EXPECT_EQ(r->renamed[0].second, *c.rewritten);
  }
}

TEST(MigrationRewrite, TextForms) {
  // An untouched list comes back byte for byte, odd spacing and all.
  const std::string untouched = "[ {\"host_or_ip\" : \"10.0.0.2\", \"uid\":\"net:x\"} , 5 ]";
  // The element 5 is not an object and must be passed over without making the call fail.
  auto same = Migration::rewritePiHost(untouched, "o");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->json, untouched);
  EXPECT_EQ(same->count, 0);

  // A rewritten list is compact with sorted keys, keeps non-object elements and UTF-8 text.
  auto r = Migration::rewritePiHost(R"([{"uid":"net:twk-node","name":"Pi · node","host_or_ip":"twk-node"},"x",{"host_or_ip":7}])",
                                    "quill-node");
  ASSERT_TRUE(r);
  // The third element has a number as its host, which is left alone. Sorted keys put host_or_ip
  // before name and uid, whatever their order in the input.
  EXPECT_EQ(r->json, R"([{"host_or_ip":"quill-node","name":"Pi · node","uid":"net:twk-node"},"x",{"host_or_ip":7}])");

  // Text that does not parse and JSON whose top level is not an array both give no result.
  EXPECT_FALSE(Migration::rewritePiHost("not json", "o"));
  EXPECT_FALSE(Migration::rewritePiHost(R"({"host_or_ip":"twk-node"})", "o"));
}

TEST_F(MigrationFixture, AddressCarryNeverOverwrites) {
  // Runs the migration on prepared settings with no file or folder to migrate, so only the host
  // rewrite and the address carry have work to do. The settings are returned with the report,
  // which keeps them alive for the checks.
  auto runHosts = [&](std::map<std::string, std::string> start) {
    auto s = Settings::inMemory();
    for (auto& [k, v] : start) s->setString(k, v);
    SettingsMigrationDefaults d(*s);
    auto r = Migration::run(d, nowhere / "x.plist", nowhere / "T", nowhere / "Q", "quill-node", kEpoch0);
    return std::make_pair(r, s);
  };
  // The address is looked up under the host's own spelling with the blanks trimmed: " TWK-Node "
  // leads to node.ip.TWK-Node.local, not to a lowercase key.
  auto [a, sa] = runHosts({{"netnode.hosts", R"([{"uid":"net:twk-node","host_or_ip":" TWK-Node "}])"},
                           {"node.ip.TWK-Node.local", "10.0.0.9"}});
  EXPECT_EQ(a.hostsRewritten, 1);
  EXPECT_EQ(a.addressesCarried, 1);
  EXPECT_EQ(sa->stringValue("node.ip.quill-node.local"), "10.0.0.9");
  EXPECT_EQ(sa->stringValue("node.ip.TWK-Node.local"), "10.0.0.9");  // the old key stays

  auto [b, sb] = runHosts({{"netnode.hosts", R"([{"uid":"net:twk-node","host_or_ip":"twk-node.local"}])"},
                           {"node.ip.twk-node.local", "10.0.0.1"},
                           {"node.ip.quill-node.local", "10.0.0.2"}});
  EXPECT_EQ(b.hostsRewritten, 1);
  EXPECT_EQ(b.addressesCarried, 0);
  EXPECT_EQ(sb->stringValue("node.ip.quill-node.local"), "10.0.0.2");

  // With no stored address the host is still rewritten, but no empty entry may be made under the
  // new name.
  auto [c, sc] = runHosts({{"netnode.hosts", R"([{"uid":"net:twk-node","host_or_ip":"twk-node"}])"}});
  EXPECT_EQ(c.hostsRewritten, 1);
  EXPECT_EQ(c.addressesCarried, 0);
  EXPECT_FALSE(sc->contains("node.ip.quill-node.local"));
  EXPECT_EQ(c.line().find("address carried"), std::string::npos);
}

TEST_F(MigrationFixture, LaunchGateWritesNothingInTestsOrUnderAnotherIdentifier) {
  writeBinaryPlist(dir / "p.plist", sevenKeyFixture());
  Migration::LaunchPlaces places{dir / "p.plist", nowhere / "T", dir / "Q"};
  const BundleInfo::Map ours{{BundleInfo::kIdentifier, "com.quillary.app"}};
  // The first argument says that the process is running tests, and it blocks the run even with the
  // right identifier.
  EXPECT_FALSE(Migration::launchRun(true, ours, defaults, places, kEpoch0));
  EXPECT_FALSE(Migration::launchRun(false, {}, defaults, places, kEpoch0));
  // The identifier must match as a whole; one that merely starts with it is refused.
  EXPECT_FALSE(Migration::launchRun(false, {{BundleInfo::kIdentifier, "com.quillary.app.dev"}}, defaults, places, kEpoch0));
  // Not even the marker may be written by a refused run, or the real one below would find it and
  // stop.
  EXPECT_TRUE(settings->keys().empty());
  EXPECT_FALSE(fs::exists(dir / "Q"));

  // Same places and settings as the refused calls, so only the gate made the difference.
  auto r = Migration::launchRun(false, ours, defaults, places, kEpoch0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ran);
  EXPECT_EQ(r->keysCopied, 6);

  // This test process is a development build: the real launch step never migrates.
  Migration::runAtLaunch();
  // Without a run there is no report, which differs from a report of a run that found nothing.
  EXPECT_FALSE(Migration::launchReport());
}

}  // namespace
