// Node list: the tolerant reader, the writer, ids, host helpers and the four edits.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "nodes/NodeListFixture.hpp"
#include "nodes/trust/Ids.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/link/Zone.hpp"

using NetNode::Entry;
using NetNode::ListChange;

namespace {

// One object with the given extra members (raw JSON text), read through parseHosts.
std::vector<Entry> readOne(const std::string& members) {
  // The comma is added only when members follow, since a trailing comma would make the JSON
  // unreadable and the list empty. The object carries no name, so a test can pass one or see the
  // host stand in for it.
  return NetNode::parseHosts("[{\"uid\":\"k\",\"host_or_ip\":\"10.0.0.7\"" + (members.empty() ? "" : "," + members) + "}]");
}

// TEST_F takes the suite name from the fixture class, so this empty subclass lists the tests under
// node_list while the setup stays in NodeListFixture.
class node_list : public NodeListFixture {};

}  // namespace

// One element that is not an object voids the whole list, even after a good entry, as in the cases
// ending in 5 and null. A bare object and an array cut before its closing bracket give nothing
// either. Objects with unusable members are treated more mildly: they are skipped one by one, as
// the next test shows.
TEST(node_list_read, UnreadableTextsGiveNoEntries) {
  for (const char* text : {"", "   \n\t", "[]", "{}", "{\"uid\":\"a\",\"host_or_ip\":\"h\"}", "not json", "[1]",
                           "[{\"uid\":\"a\",\"host_or_ip\":\"h\"},5]", "[{\"uid\":\"a\",\"host_or_ip\":\"h\"},null]",
                           "[\"x\"]", "[{\"uid\":\"a\",\"host_or_ip\":\"h\"}"}) {
    EXPECT_TRUE(NetNode::parseHosts(std::string(text)).empty()) << text;
  }
  EXPECT_TRUE(NetNode::parseHosts(std::nullopt).empty());
}

// Three of the eight objects survive. Dropped are the second kitchen, the blank uid, the missing
// host, the numeric uid and the empty host.
TEST(node_list_read, UidsAndObjectsThatAreSkipped) {
  auto e = NetNode::parseHosts(R"([{"uid":"kitchen","host_or_ip":"h1"},{"uid":"NET:kitchen","host_or_ip":"h2"},
    {"uid":" net:den ","host_or_ip":" 10.0.0.9 "},{"uid":"kitchen","host_or_ip":"h3"},{"uid":"  ","host_or_ip":"h"},
    {"uid":"x"},{"uid":5,"host_or_ip":"h"},{"uid":"y","host_or_ip":""}])");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].uid, "net:kitchen");
  EXPECT_EQ(e[0].hostOrIP, "h1");  // the first of two equal uids wins
  // The reader knows the prefix in lower case alone, so NET:kitchen is taken for a bare name and
  // gets net: put in front. normalizedUID folds such a prefix instead.
  EXPECT_EQ(e[1].uid, "net:NET:kitchen");
  EXPECT_EQ(e[2].uid, "net:den");
  EXPECT_EQ(e[2].hostOrIP, "10.0.0.9");
  EXPECT_EQ(e[2].name, "10.0.0.9");  // a missing name is the host
}

TEST(node_list_read, FieldTables) {
  // A port that cannot be used falls back to 41100 and is not clamped: 0, 70000 and -5 all give
  // the default. Text is trimmed and may carry a plus sign; a fraction such as 41200.5 is refused
  // rather than cut.
  struct PortCase { std::string json; uint16_t port; };
  for (const auto& c : std::vector<PortCase>{{"\"port\":0", 41100}, {"\"port\":70000", 41100},
                                            {"\"port\":\"abc\"", 41100}, {"\"port\":\"\"", 41100},
                                            {"", 41100}, {"\"port\":\" 41200 \"", 41200},
                                            {"\"port\":41200", 41200}, {"\"port\":\"+41200\"", 41200},
                                            {"\"port\":\"-5\"", 41100}, {"\"port\":null", 41100},
                                            {"\"port\":true", 41100}, {"\"port\":41200.5", 41100}}) {
    auto e = readOne(c.json);
    ASSERT_EQ(e.size(), 1u) << c.json;
    EXPECT_EQ(e[0].port, c.port) << c.json;
  }
  // Lag, unlike the port, is clamped, to 150 to 2000, and loses its fraction: 250.7 gives 250.
  // Values that are not numbers give 400. The huge values must be clamped while still floating
  // point, because converting 1e30 to int is undefined in C++.
  struct LagCase { std::string json; int lag; };
  for (const auto& c : std::vector<LagCase>{{"\"zone_lag_ms\":90", 150}, {"\"zone_lag_ms\":5000", 2000},
                                           {"\"zone_lag_ms\":\"soon\"", 400}, {"\"zone_lag_ms\":null", 400},
                                           {"\"zone_lag_ms\":250.7", 250}, {"\"zone_lag_ms\":\" 300 \"", 300},
                                           {"\"zone_lag_ms\":\"\"", 400}, {"\"zone_lag_ms\":true", 400},
                                           {"\"zone_lag_ms\":1e30", 2000}, {"\"zone_lag_ms\":-1e30", 150},
                                           {"\"zone_lag_ms\":99999999999999999999", 2000}, {"", 400}}) {
    EXPECT_EQ(readOne(c.json)[0].zoneLagMs, c.lag) << c.json;
  }
  // Jitter is held to 0 to 400 and has no default number. Missing or unreadable input stays
  // nullopt, which differs from 0: -5 is a number and becomes 0, while an empty string means none
  // was given.
  struct JitterCase { std::string json; std::optional<int> jitter; };
  for (const auto& c : std::vector<JitterCase>{{"\"jitter_ms\":-5", 0}, {"\"jitter_ms\":999", 400},
                                              {"\"jitter_ms\":\"\"", std::nullopt}, {"\"jitter_ms\":null", std::nullopt},
                                              {"\"jitter_ms\":\"12\"", 12}, {"\"jitter_ms\":7.9", 7},
                                              {"\"jitter_ms\":[]", std::nullopt}, {"", std::nullopt}}) {
    EXPECT_EQ(readOne(c.json)[0].jitterMs, c.jitter) << c.json;
  }
  // Words are trimmed and matched ignoring case. Anything that reads as neither yes nor no, such
  // as maybe or an object, leaves the entry an ordinary node.
  struct ZoneCase { std::string json; bool zone; };
  for (const auto& c : std::vector<ZoneCase>{{"\"zone\":\"yes\"", true}, {"\"zone\":\" YeS\"", true},
                                            {"\"zone\":\"on\"", true}, {"\"zone\":1", true}, {"\"zone\":true", true},
                                            {"\"zone\":\"1\"", true}, {"\"zone\":\"maybe\"", false},
                                            {"\"zone\":\"off\"", false}, {"\"zone\":0", false}, {"", false},
                                            {"\"zone\":null", false}, {"\"zone\":{}", false}}) {
    EXPECT_EQ(readOne(c.json)[0].zone, c.zone) << c.json;
  }
  // An empty name or one that is not text falls back to the host, so an entry read from the list
  // has something to show.
  EXPECT_EQ(readOne("\"name\":\"\"")[0].name, "10.0.0.7");
  EXPECT_EQ(readOne("\"name\":\"  Den \"")[0].name, "Den");
  EXPECT_EQ(readOne("\"name\":7")[0].name, "10.0.0.7");
  EXPECT_TRUE(readOne("\"zone_full\":\"true\"")[0].zoneFull);
}

TEST(node_list_read, JsonBool) {
  using nlohmann::json;
  // jsonBool takes a pointer, so each value needs a named object; a null pointer may be passed too
  // and gives no value.
  const json t = true, f = false, two = 2, half = 0.5, zero = 0, yes = " Yes\t", no = "NO", odd = "nah", arr = json::array();
  EXPECT_EQ(NetNode::jsonBool(&t), true);
  EXPECT_EQ(NetNode::jsonBool(&f), false);
  EXPECT_EQ(NetNode::jsonBool(&two), true);
  // 0.5 is false although it is not zero, as if the fraction were dropped before the test; 2 stays
  // true.
  EXPECT_EQ(NetNode::jsonBool(&half), false);
  EXPECT_EQ(NetNode::jsonBool(&zero), false);
  EXPECT_EQ(NetNode::jsonBool(&yes), true);
  EXPECT_EQ(NetNode::jsonBool(&no), false);
  // An unknown word gives nullopt rather than false, so a caller can tell an unreadable value from
  // a plain no.
  EXPECT_EQ(NetNode::jsonBool(&odd), std::nullopt);
  EXPECT_EQ(NetNode::jsonBool(&arr), std::nullopt);
  EXPECT_EQ(NetNode::jsonBool(nullptr), std::nullopt);
}

TEST(node_list_read, WriterIsCompactWithSortedKeys) {
  // The second entry is built with a lag of 90 and a jitter of 999, both out of range; the text
  // below shows them as 150 and 400.
  std::vector<Entry> entries{Entry("net:kitchen", "10.0.0.7", "Kitchen"),
                             Entry("net:den", "den-pi", "Den", 41200, true, 90, true, 999)};
  const std::string text = NetNode::serializeHosts(entries);
  EXPECT_EQ(text,
            "[{\"host_or_ip\":\"10.0.0.7\",\"jitter_ms\":null,\"name\":\"Kitchen\",\"port\":41100,"
            "\"uid\":\"net:kitchen\",\"zone\":false,\"zone_full\":false,\"zone_lag_ms\":400},"
            "{\"host_or_ip\":\"den-pi\",\"jitter_ms\":400,\"name\":\"Den\",\"port\":41200,"
            "\"uid\":\"net:den\",\"zone\":true,\"zone_full\":true,\"zone_lag_ms\":150}]");
  // Equality holds although the entries were built with 90 and 999, so an Entry must bring its
  // numbers into range itself, before the writer sees them.
  EXPECT_EQ(NetNode::parseHosts(text), entries);
  EXPECT_EQ(NetNode::serializeHosts({}), "[]");
  // Text that is not UTF-8 does not make the writer drop the list.
  std::vector<Entry> odd{Entry("net:x", "h", "bad \xff name")};
  EXPECT_EQ(NetNode::parseHosts(NetNode::serializeHosts(odd)).size(), 1u);
}

TEST(node_list_read, StoredListIsEmpty) {
  for (const char* t : {"", " \n ", "[]", " [ ] "}) EXPECT_TRUE(NetNode::storedListIsEmpty(t)) << t;
  // parseHosts gives no entries for these texts too, so its result cannot tell an empty list from
  // an unreadable one. This function can: blank text and an empty array count as empty, anything
  // else does not.
  for (const char* t : {"[1]", "x", "{}", "[{}]"}) EXPECT_FALSE(NetNode::storedListIsEmpty(t)) << t;
}

TEST(node_list_ids, NormalizedUidAndProblems) {
  // Outer whitespace goes, a prefix in any letter case becomes net:, and a missing one is added.
  // The rest keeps its case, so Kitchen stays Kitchen. Empty input yields the bare prefix, which
  // uidProblem then reports.
  EXPECT_EQ(NetNode::normalizedUID(" Kitchen \n"), "net:Kitchen");
  EXPECT_EQ(NetNode::normalizedUID("NET:Den"), "net:Den");
  EXPECT_EQ(NetNode::normalizedUID("net:x"), "net:x");
  EXPECT_EQ(NetNode::normalizedUID(""), "net:");

  struct Case { std::string uid; std::optional<std::string> problem; };
  // The limit counts bytes with the prefix: 4 + 124 = 128 passes and 4 + 125 = 129 does not.
  // Length is checked before content, so 130 slashes are reported as too long. The two bytes of é
  // are above 0x7f and must not be taken for control characters, which a signed char comparison
  // would do. The id with an embedded zero needs its length, 7, or the string would end at the
  // zero.
  const std::vector<Case> cases{
      {"net:", "a node needs an id"},
      {"net:" + std::string(125, 'a'), "a node id may be at most 128 bytes"},
      {"net:" + std::string(124, 'a'), std::nullopt},
      {"net:" + std::string(62, 'a') + "\xc3\xa9", std::nullopt},
      {"net:a/b", "a node id may not contain \"/\""},
      {"net:a\tb", "a node id may not contain control characters"},
      {"net:a\x7f", "a node id may not contain control characters"},
      {std::string("net:a\0b", 7), "a node id may not contain control characters"},
      {"net:" + std::string(130, '/'), "a node id may be at most 128 bytes"},
      {"net:kitchen", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NetNode::uidProblem(c.uid), c.problem) << c.uid;
}

TEST(node_list_ids, HostHelpers) {
  // A name without a dot gets .local; a name or address that has a dot is left as it is.
  EXPECT_EQ(NetNode::hostString("kitchen-pi"), "kitchen-pi.local");
  EXPECT_EQ(NetNode::hostString("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(NetNode::hostString("pi.lan"), "pi.lan");
  EXPECT_TRUE(NetNode::isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(NetNode::isLoopbackHost("localhost"));
  EXPECT_TRUE(NetNode::isLoopbackHost("::1"));
  EXPECT_FALSE(NetNode::isLoopbackHost("10.0.0.1"));
  EXPECT_TRUE(NetNode::isIPv4Literal("192.168.1.20"));
  EXPECT_FALSE(NetNode::isIPv4Literal("kitchen-pi.local"));
  EXPECT_FALSE(NetNode::isIPv4Literal("10.0.0"));
  // Each of the four parts must be within 0 to 255, so counting the dots is not enough.
  EXPECT_FALSE(NetNode::isIPv4Literal("10.0.0.256"));
}

TEST_F(node_list, ReadingLookupsAndTheOverride) {
  // Two uids that differ only in case may both be listed. An exact spelling wins; otherwise the
  // first match ignoring case does, so net:DEN finds the entry with host a.
  store(R"([{"uid":"net:Den","host_or_ip":"a"},{"uid":"net:den","host_or_ip":"b"}])");
  EXPECT_EQ(NetNode::entry("net:den")->hostOrIP, "b");
  EXPECT_EQ(NetNode::entry("net:DEN")->hostOrIP, "a");
  EXPECT_FALSE(NetNode::entry("den"));  // not normalized
  // canonicalUID normalizes first and then looks for a listed spelling, so DEN becomes net:Den. An
  // unlisted id comes back merely normalized.
  EXPECT_EQ(NetNode::canonicalUID(" DEN "), "net:Den");
  EXPECT_EQ(NetNode::canonicalUID("attic"), "net:attic");

  NetNode::setHostsOverride(std::vector<Entry>{Entry("net:ovr", "10.1.1.1", "Override")});
  ASSERT_EQ(NetNode::configuredNodes().size(), 1u);
  EXPECT_EQ(NetNode::configuredNodes()[0].uid, "net:ovr");
  EXPECT_EQ(NetNode::canonicalUID("DEN"), "net:Den");  // canonical ids come from the stored list
  NetNode::setHostsOverride(std::vector<Entry>{});       // empty: the stored list is in force
  EXPECT_EQ(NetNode::configuredNodes().size(), 2u);

  // The check-and-set leaves a present override alone and fills an absent one.
  EXPECT_FALSE(NetNode::setHostsOverrideIfUnset({Entry("net:a", "10.0.0.1", "A")}));
  EXPECT_EQ(NetNode::hostsOverride(), std::vector<Entry>{});
  NetNode::setHostsOverride(std::nullopt);
  EXPECT_TRUE(NetNode::setHostsOverrideIfUnset({Entry("net:a", "10.0.0.1", "A")}));
  EXPECT_FALSE(NetNode::setHostsOverrideIfUnset({Entry("net:b", "10.0.0.2", "B")}));
  EXPECT_EQ(NetNode::hostsOverride(), (std::vector<Entry>{Entry("net:a", "10.0.0.1", "A")}));
}

TEST_F(node_list, UpsertAddsAndUpdates) {
  // The id is normalized before it is stored, and an empty name is replaced by the host. The two
  // flags say whether the entry's zone fields and its jitter were specified.
  EXPECT_EQ(NetNode::upsert(Entry(" Kitchen ", "10.0.0.7", ""), false, false), ListChange::added());
  auto nodes = NetNode::configuredNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0], Entry("net:Kitchen", "10.0.0.7", "10.0.0.7"));

  ASSERT_EQ(NetNode::setZone("net:kitchen", true, 800, true), ListChange::updated());
  ASSERT_EQ(NetNode::setJitter("net:kitchen", 30), ListChange::updated());
  // Case differs: the stored spelling stays; zone and margin stay when not specified.
  EXPECT_EQ(NetNode::upsert(Entry("net:KITCHEN", "10.0.0.8", "Kitchen", 41200, false, 150, false, 5), false, false),
            ListChange::updated());
  nodes = NetNode::configuredNodes();
  ASSERT_EQ(nodes.size(), 1u);
  // Host, name and port come from the new entry. The zone fields false, 150, false and the jitter
  // 5 are ignored because both flags were false, so 800 and 30 from the earlier edits remain.
  EXPECT_EQ(nodes[0], Entry("net:Kitchen", "10.0.0.8", "Kitchen", 41200, true, 800, true, 30));
  // Specified, they are taken.
  NetNode::upsert(Entry("net:kitchen", "10.0.0.8", "Kitchen", 41200, false, 90, false, 999), true, true);
  // With both flags true the new values replace the old, brought into range: 90 becomes 150 and
  // 999 becomes 400.
  EXPECT_EQ(NetNode::configuredNodes()[0], Entry("net:Kitchen", "10.0.0.8", "Kitchen", 41200, false, 150, false, 400));

  EXPECT_EQ(NetNode::upsert(Entry("den", "10.0.0.9", "Den"), false, false), ListChange::added());
  EXPECT_EQ(NetNode::configuredNodes()[1].uid, "net:den");
}

TEST_F(node_list, UpsertRefusals) {
  // The checks run on the normalized id: blanks become the bare prefix, which counts as no id at
  // all.
  EXPECT_EQ(NetNode::upsert(Entry("  ", "h", ""), false, false), ListChange::refused("a node needs an id"));
  EXPECT_EQ(NetNode::upsert(Entry("a/b", "h", ""), false, false), ListChange::refused("a node id may not contain \"/\""));
  // The id is trimmed and its prefix folded before the comparison with the opt-in node, so a
  // different spelling does not get round the refusal. The sentence quotes the normalized form.
  auto pi = NetNode::upsert(Entry(" NET:TWK-node ", "h", ""), false, false);
  EXPECT_EQ(pi, ListChange::refused(
                    "net:TWK-node is the opt-in Pi node (the primary, the array's anchor, when it is listed) "
                    "\u2014 \"Look for a Pi node\" in Engineer's Setup extras, or a hand-set list adds it, never a hello"));
  EXPECT_FALSE(stored());  // refused edits write nothing
}

TEST_F(node_list, RemoveSetZoneAndSetJitter) {
  // All three edits normalize the id they are given, which is why the sentence says net:attic for
  // a blank-padded attic.
  EXPECT_EQ(NetNode::remove(" attic "), ListChange::refused("net:attic is not in the node list"));
  EXPECT_EQ(NetNode::setJitter("attic", 5), ListChange::refused("net:attic is not in the node list"));
  EXPECT_EQ(NetNode::setZone("attic", true, std::nullopt, std::nullopt),
            ListChange::refused("net:attic is not in the node list"));
  EXPECT_FALSE(stored());

  NetNode::upsert(Entry("net:a", "10.0.0.1", "A"), false, false);
  NetNode::upsert(Entry("net:b", "10.0.0.2", "B"), false, false);
  ASSERT_EQ(NetNode::setZone("net:b", true, 90, std::nullopt), ListChange::updated());
  EXPECT_EQ(NetNode::entry("net:b")->zoneLagMs, 150);
  // The lag is nullopt here and stays 150 from the call before. The full flag is stored even
  // though the zone is switched off.
  ASSERT_EQ(NetNode::setZone("net:B", false, std::nullopt, true), ListChange::updated());
  EXPECT_EQ(*NetNode::entry("net:b"), Entry("net:b", "10.0.0.2", "B", 41100, false, 150, true));
  ASSERT_EQ(NetNode::setJitter("net:b", -3), ListChange::updated());
  EXPECT_EQ(NetNode::entry("net:b")->jitterMs, 0);
  // For setJitter nullopt is a value that clears the field, whereas in setZone it means leave as
  // it is.
  ASSERT_EQ(NetNode::setJitter("net:b", std::nullopt), ListChange::updated());
  EXPECT_EQ(NetNode::entry("net:b")->jitterMs, std::nullopt);
  // An edit that changes nothing still answers updated.
  EXPECT_EQ(NetNode::setJitter("net:b", std::nullopt), ListChange::updated());

  EXPECT_EQ(NetNode::remove("A"), ListChange::updated());
  ASSERT_EQ(NetNode::configuredNodes().size(), 1u);
  EXPECT_EQ(NetNode::configuredNodes()[0].uid, "net:b");
  EXPECT_EQ(NetNode::remove("net:b"), ListChange::updated());
  // Removing the last node writes an empty array; the stored value does not go back to being
  // absent.
  EXPECT_EQ(stored(), "[]");
}

TEST_F(node_list, ThePrimaryIsNeverAZone) {
  // This puts the Pi node into the list; upsert refuses that id, so the test cannot add it the way
  // it adds net:a.
  NetNode::optInPiNode();
  NetNode::upsert(Entry("net:a", "10.0.0.1", "A"), false, false);
  // Both directions are refused, so switching the zone off is not let through as a harmless
  // change.
  for (bool on : {true, false}) {
    EXPECT_EQ(NetNode::setZone("net:TWK-node", on, std::nullopt, std::nullopt),
              ListChange::refused("Pi node is the primary node \u2014 the primary is never a zone"));
  }
  EXPECT_EQ(NetNode::remove("net:twk-node").kind, ListChange::Kind::refused);
  // rfind with position 0 can match only at the start, so the result 0 means the sentence begins
  // with this text.
  EXPECT_EQ(NetNode::remove("net:twk-node").sentence.rfind("net:twk-node is the opt-in Pi node", 0), 0u);
}

TEST_F(node_list, StoredValueRoundTripsThroughAFreshSettings) {
  const auto file = dir.path() / "defaults.json";
  // From here the free functions work on settings kept in this file instead of the fixture's own.
  Settings::setStandard(Settings::openFile(file));
  NetNode::upsert(Entry("net:kitchen", "10.0.0.7", "Kitchen"), false, false);
  NetNode::upsert(Entry("net:den", "den-pi", "Den", 41200, true, 600, true, 20), true, true);
  const auto before = NetNode::configuredNodes();
  const auto text = Settings::standard().stringValue(NetNode::kHostsKey);
  ASSERT_TRUE(text);
  // No id, host or name above contains a space, so any space found would come from the formatting.
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_EQ(*text, NetNode::serializeHosts(before));

  // Nothing is saved by hand before this point, so the edits themselves must have put the text
  // into the file.
  Settings::setStandard(Settings::openFile(file));  // a fresh reader of the same file
  EXPECT_EQ(NetNode::configuredNodes(), before);
  EXPECT_EQ(Settings::standard().stringValue(NetNode::kHostsKey), text);
  // The fixture's settings go back in place, so the standard settings no longer point at this
  // test's file.
  Settings::setStandard(settings);
}

TEST_F(node_list, DamagedTextIsKeptBeforeTheFirstRewrite) {
  store("[{\"uid\":\"net:a\",\"host_or_ip\":\"10.0.0.1\"},{\"uid\":\"net:b\"");  // cut short
  // The cut-off text gives no entries, not even net:a, which is complete. That is why the remove
  // below finds nothing and is refused.
  EXPECT_TRUE(NetNode::configuredNodes().empty());
  // A refused edit writes nothing at all.
  EXPECT_EQ(NetNode::remove("net:a").kind, ListChange::Kind::refused);
  EXPECT_FALSE(damaged());
  EXPECT_EQ(stored(), "[{\"uid\":\"net:a\",\"host_or_ip\":\"10.0.0.1\"},{\"uid\":\"net:b\"");

  // A copy is taken now because the next edit replaces the stored text.
  const std::string original = *stored();
  EXPECT_EQ(NetNode::upsert(Entry("net:c", "10.0.0.3", "C"), false, false), ListChange::added());
  EXPECT_EQ(damaged(), original);
  // The edit started from an empty list, so net:c stands alone and net:a lives on in the kept text
  // alone.
  ASSERT_EQ(NetNode::configuredNodes().size(), 1u);
  // The list now reads whole: later edits leave the kept text alone.
  NetNode::upsert(Entry("net:d", "10.0.0.4", "D"), false, false);
  EXPECT_EQ(damaged(), original);
}

TEST_F(node_list, SkippedObjectsCountAsDamage) {
  // The second object has no host and is skipped when read. The next rewrite would lose it for
  // good, so the whole original text is kept first, although the rest of the list is readable.
  const std::string partly = R"([{"uid":"net:a","host_or_ip":"10.0.0.1"},{"uid":"net:b","name":"no host"}])";
  store(partly);
  ASSERT_EQ(NetNode::configuredNodes().size(), 1u);
  NetNode::setJitter("net:a", 20);
  EXPECT_EQ(damaged(), partly);

  // A whole list is never copied aside.
  settings->remove(NetNode::kDamagedHostsKey);
  NetNode::setJitter("net:a", 30);
  EXPECT_FALSE(damaged());
}

TEST_F(node_list, SubstitutedStore) {
  std::optional<std::string> mine = R"([{"uid":"net:x","host_or_ip":"10.0.0.5"}])";
  int writes = 0;
  // Both hooks hold references to locals of this test, so they must not be called once its body
  // has ended.
  NetNode::hostsStore().read = [&] { return mine; };
  NetNode::hostsStore().write = [&](const std::optional<std::string>& t) { mine = t; ++writes; };
  EXPECT_EQ(NetNode::configuredNodes().size(), 1u);
  NetNode::remove("net:x");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(mine, "[]");
  // stored() looks at the settings, which stay empty: with the hooks in place the edit did not
  // write there as well.
  EXPECT_FALSE(stored());
}

TEST_F(node_list, LookupsOfDevicesThatAreNoNodesLeaveTheStoreUnread) {
  int reads = 0;
  NetNode::hostsStore().read = [&]() -> std::optional<std::string> {
    ++reads;
    return R"([{"uid":"net:den","host_or_ip":"10.0.0.5","zone":true}])";
  };
  // A local or simulated device's id cannot be in the stored list: asked every meter tick.
  EXPECT_FALSE(NetNode::entry("sim:den"));
  EXPECT_FALSE(NetNode::isZone("den"));
  EXPECT_EQ(reads, 0);
  // The prefix is matched ignoring case, as the whole uid is.
  EXPECT_EQ(NetNode::entry("NET:DEN")->hostOrIP, "10.0.0.5");
  EXPECT_TRUE(NetNode::isZone("net:den"));
  EXPECT_GT(reads, 0);
  // An override entry is found by its own uid, prefixed or not.
  NetNode::setHostsOverride(std::vector<Entry>{Entry("bare", "10.1.1.1", "Bare")});
  // An override may hold ids without the prefix, so it has to be searched before a missing prefix
  // ends the lookup.
  EXPECT_EQ(NetNode::entry("bare")->hostOrIP, "10.1.1.1");
  NetNode::setHostsOverride(std::nullopt);
}

// While a pin lives, every lookup on the thread answers from one parse of the list, with the
// same answers as the unpinned lookups: the first exact spelling, else the first ignoring case;
// an unprefixed uid only from an override.
TEST_F(node_list, APinnedListIsReadOnceAndAnswersAsTheStoredOne) {
  int reads = 0;
  NetNode::hostsStore().read = [&]() -> std::optional<std::string> {
    ++reads;
    return R"([{"uid":"net:Den","host_or_ip":"a"},{"uid":"net:den","host_or_ip":"b"},{"uid":"net:attic","host_or_ip":"c"}])";
  };
  {
    // The pin works for as long as this object lives, so it needs a name; an unnamed temporary
    // would be gone at the end of the statement.
    const NetNode::ListPin pin;
    // The count is taken after the pin is made and stays the same through the loop, so the list is
    // read when the pin is constructed and not at the first lookup.
    const int afterPin = reads;
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(NetNode::entry("net:den")->hostOrIP, "b");
      EXPECT_EQ(NetNode::entry("net:DEN")->hostOrIP, "a");
      EXPECT_EQ(NetNode::entry("NET:ATTIC")->hostOrIP, "c");
      EXPECT_FALSE(NetNode::entry("net:cellar"));
      EXPECT_FALSE(NetNode::entry("den"));
      EXPECT_EQ(NetNode::configuredNodes().size(), 3u);
      EXPECT_FALSE(NetNode::primaryUID());
    }
    EXPECT_EQ(reads, afterPin);
    // Another thread is not pinned.
    std::thread([] { EXPECT_EQ(NetNode::entry("net:den")->hostOrIP, "b"); }).join();
    EXPECT_EQ(reads, afterPin + 1);
  }
  NetNode::entry("net:den");
  // With one read for the pin and one for the other thread, the count passes 2 only if this lookup
  // read again.
  EXPECT_GT(reads, 2);  // unpinned again

  NetNode::setHostsOverride(std::vector<Entry>{Entry("bare", "10.1.1.1", "Bare")});
  {
    // This pin is made while an override is in force, so it holds the override's entries, and
    // net:den from the stored list is not found.
    const NetNode::ListPin pin;
    EXPECT_EQ(NetNode::entry("bare")->hostOrIP, "10.1.1.1");
    EXPECT_FALSE(NetNode::entry("net:den"));
  }
  // The primary node: the first entry with its uid, in the stored spelling, pinned or not.
  NetNode::setHostsOverride(std::vector<Entry>{Entry("net:a", "10.1.1.2", "A"), Entry("NET:Twk-Node", "10.1.1.3", "P"),
                                               Entry("net:twk-node", "10.1.1.4", "Q")});
  // Prefix and name are both matched ignoring case, and the first match wins over the exact
  // lower-case spelling after it.
  EXPECT_EQ(NetNode::primaryUID(), "NET:Twk-Node");
  {
    const NetNode::ListPin pin;
    EXPECT_EQ(NetNode::primaryUID(), "NET:Twk-Node");
  }
  NetNode::setHostsOverride(std::nullopt);
}

// The list holds at most kMaxNodes: a new node beyond it is refused with a sentence that names
// the limit and nothing is written; a listed node is still updated.
TEST_F(node_list, UpsertStopsAtTheLimit) {
  // With the limit at 64 the ids run from net:n0 to net:n63, and each must be a new node, since an
  // update would not fill the list.
  for (std::size_t i = 0; i < NetNode::kMaxNodes; ++i)
    ASSERT_EQ(NetNode::upsert(Entry("net:n" + std::to_string(i), "10.0.0.1", ""), false, false), ListChange::added());
  const auto full = stored();
  // The 65th id is refused, and comparing the whole stored text shows that no other entry was
  // pushed out for it.
  EXPECT_EQ(NetNode::upsert(Entry("net:one-more", "10.0.0.2", ""), false, false),
            ListChange::refused("the node list is full: it holds at most 64 nodes \u2014 forget one before another can join"));
  EXPECT_EQ(stored(), full);
  // An update does not lengthen the list, so the id has to be looked up before the limit is
  // applied; otherwise a full list could not be corrected.
  EXPECT_EQ(NetNode::upsert(Entry("net:n0", "10.0.0.3", ""), false, false), ListChange::updated());
  EXPECT_EQ(NetNode::entry("net:n0")->hostOrIP, "10.0.0.3");
}
