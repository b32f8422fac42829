// The harness check of the one-time settings migration (H74), on in-memory settings domains and
// a temporary support folder: the first run carries everything once, later runs and marked
// domains change nothing, folders merge entry by entry without replacing, the last-known address
// follows the host rewrite law, and the launch-time migration stays shut in a test process.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "appservices/CrashReports.hpp"
#include "diagnostics/common/TextMatch.hpp"
#include "appservices/Migration.hpp"
#include "appservices/MigrationDefaults.hpp"
#include "diagnostics/harness/app/HarnessChecksHousehold.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "model/AppIdentity.hpp"
#include "model/BundleInfo.hpp"
#include "model/EventLog.hpp"
#include "model/Maker.hpp"
#include "model/RoomEQLoader.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Paths.hpp"
#include "platform/Settings.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

namespace fs = std::filesystem;
using Value = MigrationDefaults::Value;

// In-memory settings for one phase; the check reads the dictionary directly.
class Mem final : public MigrationDefaults {
 public:
  // The phases compare the size of this map to prove that a run added or dropped nothing, and they
  // seed earlier settings by writing into it directly.
  std::map<std::string, Value> values;

  // A missing value and a JSON null both remove the key, so no null entry can remain to distort
  // the size checks.
  void set(const std::optional<Value>& value, const std::string& key) override {
    if (!value || value->is_null())
      values.erase(key);
    else
      values[key] = *value;
  }
  // Gives nothing for a value of another type rather than converting it, so a text check on a
  // number fails as if the key were absent.
  std::optional<std::string> string(const std::string& key) const override {
    auto it = values.find(key);
    if (it == values.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
  }
  // Returns a copy of the value whatever its type, which lets the checks see whether a number or a
  // list kept its type on the way.
  std::optional<Value> object(const std::string& key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Two adjacent literals form one JSON array. Only the first entry should get a new host; the
// second must come through with its host and zone flag as they are.
const char kHostsFixture[] =
    R"([{"host_or_ip":"twk-node","name":"Samsung Q700C soundbar · Pi node","uid":"net:twk-node"},)"
    R"({"host_or_ip":"192.168.1.42","name":"S23","uid":"net:s23-bf4aee","zone":true}])";
const char kFixtureToken[] = "abc";
const char kPiHost[] = "quill-node";

// Writes a text file, its parent folders made first; errors are left to the reading side.
void writeText(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  Paths::writeFileAtomically(file, text, 0600);
}
// The error_code form does not throw: a path that cannot be examined counts as absent.
bool isPresent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Writes dict as a binary property list and frees it.
void writeBinaryPlist(const fs::path& file, plist_t dict) {
  // The bytes are written by length, since a binary property list may contain zero bytes that
  // would end a C string early. If the conversion fails bin stays null, no file is written, and
  // freeing null does nothing. The caller must not use dict afterwards.
  char* bin = nullptr;
  uint32_t n = 0;
  plist_to_bin(dict, &bin, &n);
  if (bin) writeText(file, std::string(bin, n));
  std::free(bin);
  plist_free(dict);
}

// The earlier product's seven preferences.
plist_t sevenKeyFixture() {
  // Setting or appending an item hands it over to its container, so only the root has to be freed,
  // and writeBinaryPlist does that. The values cover data, text, a real, a nested dictionary with
  // a list, and a boolean, so each type is seen making the trip.
  plist_t d = plist_new_dict();
  const char bytes[] = {1, 2, 3, 4};
  plist_dict_set_item(d, "scenes.v1", plist_new_data(bytes, 4));
  plist_dict_set_item(d, "netnode.hosts", plist_new_string(kHostsFixture));
  plist_dict_set_item(d, "link.budget.mbps", plist_new_real(80.0));
  plist_dict_set_item(d, "remote.token", plist_new_string(kFixtureToken));
  plist_t nested = plist_new_dict();
  plist_dict_set_item(nested, "a", plist_new_uint(1));
  plist_t list = plist_new_array();
  plist_array_append_item(list, plist_new_string("x"));
  plist_array_append_item(list, plist_new_string("y"));
  plist_dict_set_item(nested, "b", list);
  plist_dict_set_item(d, "nested", nested);
  plist_dict_set_item(d, "node.ip.twk-node.local", plist_new_string("192.168.1.16"));
  // This is the one key of the seven that must stay behind, which is why the first run counts six
  // copied keys.
  plist_dict_set_item(d, "permScreenRecordingAsked", plist_new_bool(1));
  return d;
}

// Prints the whole report, so a failed phase shows every counter and not just the one that broke
// the condition.
std::string reportDump(const Migration::Report& r) {
  return HarnessText::value(
      "Report", {{"ran", HarnessText::boolean(r.ran)},
                 {"plistFound", HarnessText::boolean(r.plistFound)},
                 {"keysCopied", std::to_string(r.keysCopied)},
                 {"keysKept", std::to_string(r.keysKept)},
                 {"movedSupport", HarnessText::boolean(r.movedSupport)},
                 {"mergedEntries", std::to_string(r.mergedEntries)},
                 {"keptEntries", std::to_string(r.keptEntries)},
                 {"supportError", r.supportError ? HarnessText::quoted(*r.supportError) : HarnessText::nil()},
                 {"hostsRewritten", std::to_string(r.hostsRewritten)},
                 {"addressesCarried", std::to_string(r.addressesCarried)},
                 {"piHostname", HarnessText::quoted(r.piHostname)}});
}
std::string settingsDump(const Mem& mem) {
  std::string out = "[";
  for (const auto& [key, value] : mem.values) {
    // The text starts as a single bracket, so a length above one means that an entry is already
    // there and a comma is due.
    if (out.size() > 1) out += ", ";
    out += HarnessText::quoted(key) + ": " + value.dump();
  }
  return out + "]";
}
std::string rewriteDump(const std::optional<Migration::HostRewrite>& r) {
  // Nil stands for a rewrite that gave no result, which is different from a result with a count of
  // zero.
  if (!r) return HarnessText::nil();
  std::vector<std::string> renamed;
  for (const auto& [from, to] : r->renamed) renamed.push_back(from + " \u2192 " + to);
  return HarnessText::value("HostRewrite", {{"json", HarnessText::quoted(r->json)},
                                            {"count", std::to_string(r->count)},
                                            {"renamed", HarnessText::list(renamed)}});
}

// A missing or non-text value compares unequal to every text, even an empty one.
bool holds(const Mem& mem, const std::string& key, const std::string& text) { return mem.string(key) == text; }

}  // namespace

// Runs ten phases in one temporary folder. The first three share P, L and N and build on each
// other: phase 1 moves L away, phase 2 puts a new L and a new property list in place, and phase 3
// needs both to be there still. Phases 4 to 7 each use fresh settings, and 5 and 6 their own
// folder pairs.
Outcome settingsMigration() {
  std::vector<std::string> failures;
  HarnessTempFolder folder = HarnessTempFolder::uuidNamed("qy-h74-");
  const fs::path T = folder.path();
  {
    std::error_code ec;
    fs::create_directories(T, ec);
  }
  const fs::path P = T / "com.halvect.tarnwick.array.plist";
  // Z is never created, so each path below it stands for a source that does not exist.
  const fs::path L = T / "Tarnwick", N = T / "Quillary", N2 = T / "Quillary 2", Z = T / "none";
  const fs::path O5 = T / "old5", W5 = T / "new5", O6 = T / "old6", W6 = T / "new6";
  // The first run is given the clock's epoch as its time, so the marker it writes has one known
  // text that can be compared exactly.
  const auto epoch0 = std::chrono::system_clock::time_point{};
  const auto now = std::chrono::system_clock::now();
  // With neither a property list nor a support folder to find, whatever a run changes can only
  // come from the settings it was handed.
  auto runOnNothing = [&](Mem& mem) {
    return Migration::run(mem, Z / "x.plist", Z / "Tarnwick", Z / "Quillary", kPiHost, now);
  };

  writeBinaryPlist(P, sevenKeyFixture());
  writeText(L / "nodes/net:twk-node.key", "dphz");
  writeText(L / "lifecycle.log", "launched pid 1\n");

  // 1. The first run carries everything once.
  Mem s1;
  // The new folder does not exist yet, so the old one is expected to move whole: movedSupport is
  // true and no entry counts as merged.
  const auto r1 = Migration::run(s1, P, L, N, kPiHost, epoch0);
  int firstCopied = r1.keysCopied, firstKept = r1.keysKept;
  {
    const auto hosts = NetNode::parseHosts(s1.string(Migration::kHostsKey));
    const auto data = s1.object("scenes.v1");
    const auto budget = s1.object("link.budget.mbps");
    const auto latch = s1.object("permScreenRecordingAsked");
    const auto counts = r1.counts();
    // A missing counter reads as -1, so it cannot pass for an expected figure.
    auto count = [&](const char* name) {
      auto it = counts.find(name);
      return it == counts.end() ? -1.0 : it->second;
    };
    const std::string line = r1.line();
    // Seven keys less the Screen Recording latch make 6 copied. One host is renamed, and its
    // address is looked up under the key built from the new name, so the two must agree. The
    // budget must still be a floating number and the data the same four bytes. The optional values
    // are tested before they are read.
    const bool ok =
        r1.ran && r1.plistFound && r1.keysCopied == 6 && r1.keysKept == 0 && r1.movedSupport &&
        r1.mergedEntries == 0 && !r1.supportError && r1.hostsRewritten == 1 && data &&
        Settings::bytesOf(*data) == Settings::Bytes{1, 2, 3, 4} && budget && budget->is_number_float() &&
        budget->get<double>() == 80.0 && holds(s1, "remote.token", kFixtureToken) &&
        s1.object("nested") == Value::parse(R"({"a":1,"b":["x","y"]})") &&
        holds(s1, Migration::kMarkerKey, "1970-01-01T00:00:00Z") && hosts.size() == 2 &&
        hosts[0].uid == "net:twk-node" && hosts[0].hostOrIP == kPiHost &&
        hosts[0].name == "Samsung Q700C soundbar · Pi node" && hosts[1].uid == "net:s23-bf4aee" &&
        hosts[1].hostOrIP == "192.168.1.42" && hosts[1].zone && r1.addressesCarried == 1 &&
        holds(s1, "node.ip." + NetNode::hostString(hosts[0].hostOrIP), "192.168.1.16") &&
        !(latch && latch->is_boolean() && latch->get<bool>()) &&
        readHarnessFile(N / "nodes/net:twk-node.key") == "dphz" && readHarnessFile(N / "lifecycle.log") == "launched pid 1\n" &&
        !isPresent(L) &&
        contains(line, "migrated settings from com.halvect.tarnwick.array (" + std::to_string(r1.keysCopied) +
                           " keys") &&
        contains(line, "moved Application Support") && contains(line, "twk-node \u2192 quill-node (1)") &&
        contains(line, "last-known address carried (1)") && count("keys") == 6 && count("moved") == 1 &&
        count("hosts") == 1 && count("addrs") == 1;
    if (!ok) {
      std::vector<std::string> hostList;
      for (const auto& e : hosts) hostList.push_back(e.hostOrIP);
      failures.push_back("first run " + reportDump(r1) + " list " + HarnessText::list(hostList));
    }
  }

  // 2. A second run on the marked domain changes nothing, even with a new earlier key and folder.
  {
    // Taken before the run, so that a key added by mistake shows up as a different size.
    const auto keys = s1.values.size();
    // The first run took this folder away, so writing the file makes it anew. The run would have
    // something to move if the marker did not stop it.
    writeText(L / "lifecycle.log", "again");
    plist_t late = plist_new_dict();
    plist_dict_set_item(late, "late.key", plist_new_uint(1));
    writeBinaryPlist(P, late);
    const auto r2 = Migration::run(s1, P, L, N, kPiHost, now);
    // A skipped run returns a report equal to a fresh one, with ran still false and all counters
    // untouched.
    if (!(r2 == Migration::Report{}) || s1.values.size() != keys || s1.values.count("late.key") ||
        readHarnessFile(L / "lifecycle.log") != "again" || readHarnessFile(N / "lifecycle.log") != "launched pid 1\n")
      failures.push_back("second run " + reportDump(r2));
  }

  // 3. A domain marked by another launch is left alone.
  {
    // The old folder and the late key are still there from phase 2 and N2 does not exist, so the
    // marker is the only thing that can hold this run back. Its time differs from the one phase 1
    // wrote; that it is present is what counts.
    Mem s3;
    s3.values[Migration::kMarkerKey] = "2026-10-20T00:00:00Z";
    const auto r3 = Migration::run(s3, P, L, N2, kPiHost, now);
    if (r3.ran || s3.values.size() != 1 || !isPresent(L) || isPresent(N2))
      failures.push_back("marked domain " + reportDump(r3));
  }

  // 4. A fresh machine: only the marker.
  {
    Mem s4;
    const auto r4 = runOnNothing(s4);
    // Finding nothing still counts as a run and sets the marker, so a later launch will not try
    // again. The target folder must not be created just for that.
    if (!r4.ran || r4.plistFound || r4.keysCopied != 0 || r4.movedSupport || r4.hostsRewritten != 0 ||
        s4.values.size() != 1 || !s4.values.count(Migration::kMarkerKey) || isPresent(Z) ||
        r4.line() != "no settings from com.halvect.tarnwick.array to migrate")
      failures.push_back("fresh host " + reportDump(r4) + " " + settingsDump(s4));
  }

  // 5. An existing new folder: merged entry by entry, nothing replaced.
  {
    // The new folder has no nodes directory, so that moves across as one entry. The log exists on
    // both sides, so the new one stays and the old one is left where it was: 1 moved, 1 kept.
    writeText(O5 / "nodes/net:s23.key", "k");
    writeText(O5 / "lifecycle.log", "old");
    writeText(W5 / "lifecycle.log", "new");
    Mem s5;
    const auto r5 = Migration::run(s5, Z / "x.plist", O5, W5, kPiHost, now);
    if (!r5.ran || r5.movedSupport || r5.mergedEntries != 1 || r5.keptEntries != 1 ||
        readHarnessFile(W5 / "lifecycle.log") != "new" || readHarnessFile(W5 / "nodes/net:s23.key") != "k" ||
        readHarnessFile(O5 / "lifecycle.log") != "old" ||
        !contains(r5.line(), "merged Application Support (1 moved, 1 left in Tarnwick)"))
      failures.push_back("merge " + reportDump(r5));
  }

  // 6. A directory both hold: merged file by file, the emptied one removed.
  {
    // Both sides have a nodes directory, so its files are settled one at a time: the first key
    // moves, and the phone's key stays because the new folder has its own. With a.json from marks
    // that gives 2 moved and 1 kept.
    writeText(O6 / "nodes/net:twk-node.key", "pi");
    writeText(O6 / "nodes/net:phone.key", "oldphone");
    writeText(O6 / "marks/a.json", "mark");
    writeText(W6 / "nodes/net:phone.key", "newphone");
    std::error_code ec;
    // The empty directory makes marks exist on both sides. Without it the old one could move as a
    // whole, and the removal of an emptied directory would not be tried.
    fs::create_directories(W6 / "marks", ec);
    Mem s6;
    const auto r6 = Migration::run(s6, Z / "x.plist", O6, W6, kPiHost, now);
    if (!r6.ran || r6.movedSupport || r6.mergedEntries != 2 || r6.keptEntries != 1 || r6.supportError ||
        readHarnessFile(W6 / "nodes/net:twk-node.key") != "pi" || readHarnessFile(W6 / "nodes/net:phone.key") != "newphone" ||
        readHarnessFile(W6 / "marks/a.json") != "mark" || isPresent(O6 / "nodes/net:twk-node.key") ||
        readHarnessFile(O6 / "nodes/net:phone.key") != "oldphone" || isPresent(O6 / "marks") ||
        !contains(r6.line(), "merged Application Support (2 moved, 1 left in Tarnwick)"))
      failures.push_back("directory merge " + reportDump(r6));
  }

  // 7. The last-known address follows the renamed host and never overwrites.
  {
    // Three cases of one rename. In s7a the host has spaces and capitals, yet its address is found
    // under the trimmed name and carried to the new key. In s7b the new key already has an
    // address, which must stay, so none is carried. In s7c there is no address, so no key may
    // appear and the summary line must not mention one.
    Mem s7a, s7b, s7c;
    s7a.values[Migration::kHostsKey] = R"([{"uid":"net:twk-node","host_or_ip":" TWK-Node "}])";
    s7a.values["node.ip.TWK-Node.local"] = "10.0.0.9";
    s7b.values[Migration::kHostsKey] = R"([{"uid":"net:twk-node","host_or_ip":"twk-node.local"}])";
    s7b.values["node.ip.twk-node.local"] = "10.0.0.1";
    s7b.values["node.ip.quill-node.local"] = "10.0.0.2";
    s7c.values[Migration::kHostsKey] = R"([{"uid":"net:twk-node","host_or_ip":"twk-node"}])";
    const auto r7a = runOnNothing(s7a);
    const auto r7b = runOnNothing(s7b);
    const auto r7c = runOnNothing(s7c);
    const bool ok = r7a.hostsRewritten == 1 && r7a.addressesCarried == 1 &&
                    holds(s7a, "node.ip.quill-node.local", "10.0.0.9") && r7b.hostsRewritten == 1 &&
                    r7b.addressesCarried == 0 && holds(s7b, "node.ip.quill-node.local", "10.0.0.2") &&
                    r7c.hostsRewritten == 1 && r7c.addressesCarried == 0 &&
                    !s7c.values.count("node.ip.quill-node.local") && !contains(r7c.line(), "address carried") &&
                    Migration::notCarried().count("permScreenRecordingAsked");
    if (!ok)
      failures.push_back("address carry " + reportDump(r7a) + " " + reportDump(r7b) + " " + reportDump(r7c));
  }

  // 8. The host rewrite law.
  {
    // The name is matched without regard to case and the .local ending survives the change, as
    // does the port. The second entry has a different uid and a longer name, and it must keep its
    // host.
    const auto first = Migration::rewritePiHost(
        R"([{"uid":"net:twk-node","host_or_ip":"TWK-NODE.local","port":41100},{"uid":"net:x","host_or_ip":"twk-node-2"}])",
        "quill-node");
    // The result is read only after it is known to exist, and the JSON is parsed again to prove
    // that it is still a valid host list.
    bool ok = first && first->count == 1;
    if (ok) {
      const auto entries = NetNode::parseHosts(first->json);
      ok = entries.size() == 2 && entries[0].hostOrIP == "quill-node.local" && entries[0].port == 41100 &&
           entries[1].hostOrIP == "twk-node-2";
    }
    // A valid list with nothing to rename returns a result with a count of zero, while text that
    // is not JSON returns none. Callers can thus tell "nothing to do" from "could not read".
    const auto untouched = Migration::rewritePiHost(R"([{"uid":"net:x","host_or_ip":"10.0.0.2"}])", "o");
    ok = ok && untouched && untouched->count == 0 && !Migration::rewritePiHost("not json", "o");
    if (!ok) failures.push_back("rewrite " + rewriteDump(first));
  }

  // 9. The launch-time migration stays shut in a test process and outside the packaged identity.
  if (!AppIdentity::isTestProcess() || Migration::launchReport() ||
      BundleInfo::value(BundleInfo::kIdentifier) == std::string(Migration::kBundleIdentifier))
    failures.push_back("live gate");

  // 10. One support folder at every site.
  {
    // The other paths are compared with this one folder, so a site that builds its own path fails
    // even if that path looks plausible.
    const std::string F = AppIdentity::supportDir().string();
    const std::string keys = NetNode::keysDir();
    const std::string agent = AppIdentity::userAgent();
    const std::string site = " (" + std::string(Maker::webAddress) + ")";
    // Only whether the variable exists matters, not its value. When it is set, the crash report
    // folder is left out of the comparison.
    const bool crashDirSet = std::getenv("CRASH_TEST_DIR") != nullptr;
    // Searching backwards from position 0 can match only at the start, so the rfind call is a test
    // of how the user agent begins.
    const bool ok = AppIdentity::supportDir().filename() == "Quillary" &&
                    AppIdentity::legacySupportDir().filename() == "Tarnwick" &&
                    endsWith(AppIdentity::legacyDefaultsPlist().string(),
                             "/Library/Preferences/com.halvect.tarnwick.array.plist") &&
                    EventLog::appSupportDir().string() == F &&
                    (crashDirSet || CrashReports::supportDir().string() == F) && keys == F + "/nodes" &&
                    RoomEQLoader::v2Path() == F + "/room_eq_v2.json" && agent.rfind("Quillary/", 0) == 0 &&
                    endsWith(agent, site);
    if (!ok) failures.push_back("paths " + F + " " + keys + " " + agent);
  }

  Outcome outcome;
  // Only the two key counts in the success text are measured. The other figures are fixed words,
  // so a change to a phase must be carried into this sentence by hand.
  outcome.pass = failures.empty();
  outcome.detail =
      outcome.pass
          ? std::to_string(firstCopied) + " keys copied, " + std::to_string(firstKept) +
                " already set kept, the Screen Recording latch not carried (Not yet), marker set, folder moved "
                "whole (node key, lifecycle.log), Pi host twk-node \u2192 quill-node (uid kept, the phone "
                "untouched) with its last-known address carried; second run: nothing; marked domain: nothing; "
                "fresh host: marker only; existing folder merged (1 moved, 1 kept, nothing replaced); a directory "
                "both hold merged file by file (2 moved, 1 kept, emptied dir removed); address carry never "
                "overwrites; host rewrite law; the live gate shut in tests; one folder constant at every site"
          : HarnessText::failures(failures);
  return outcome;
}

}  // namespace HarnessChecks
