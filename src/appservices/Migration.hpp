#pragma once
// Migration: the one-time move of the earlier product's settings, support folder and node host
// names into the program's own, run at launch before anything reads a setting. Every failure
// ends up in the report; nothing here stops the launch. Main thread, before the store exists.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appservices/MigrationDefaults.hpp"
#include "model/BundleInfo.hpp"

namespace Migration {

// The marker setting: present once the migration has run.
inline constexpr char kMarkerKey[] = "migration.quillary.v1";
// The node list setting whose earlier host names are rewritten.
inline constexpr char kHostsKey[] = "netnode.hosts";
// The earlier product's preferences domain, as the report names it.
inline constexpr char kLegacyDomain[] = "com.halvect.tarnwick.array";
// The only bundle identifier under which the launch-time migration runs.
inline constexpr char kBundleIdentifier[] = "com.quillary.app";
// The node host name the earlier one is rewritten to at launch.
inline constexpr char kPiHostname[] = "quill-node";

struct Report {
  bool ran = false;
  bool plistFound = false;
  int keysCopied = 0;
  int keysKept = 0;
  bool movedSupport = false;
  int mergedEntries = 0;
  int keptEntries = 0;
  std::optional<std::string> supportError;
  int hostsRewritten = 0;
  int addressesCarried = 0;
  std::string piHostname;

  bool operator==(const Report&) const = default;

  // The report as one sentence (the launch life event's text).
  std::string line() const;
  // The report as named numbers: "keys", "kept", "moved", "merged", "hosts", "addrs".
  std::map<std::string, double> counts() const;
};

// What rewritePiHost() gives: the new list text, how many entries were rewritten and the
// (from, to) host pairs in list order.
struct HostRewrite {
  std::string json;
  int count = 0;
  std::vector<std::pair<std::string, std::string>> renamed;
};

// Keys never copied from the earlier preferences: the marker and the screen-recording latch.
const std::set<std::string>& notCarried();

// The report of a migration that ran in this process, or none.
std::optional<Report> launchReport();

// The whole migration over the given settings and places; now goes into the marker.
Report run(MigrationDefaults& defaults, const std::filesystem::path& legacyPlist,
           const std::filesystem::path& legacySupport, const std::filesystem::path& newSupport,
           const std::string& piHostname, std::chrono::system_clock::time_point now);

// Merges the folder source into destination entry by entry (recursively for directories both
// hold), never replacing anything the destination has; counts and errors go into report.
void merge(const std::filesystem::path& source, const std::filesystem::path& destination, Report& report);

// Rewrites the earlier node host name in a node-list text to newHost (and its ".local" form),
// keeping every other field. None when the text is not a JSON array or cannot be written back;
// a list without the earlier name comes back byte for byte with count 0.
std::optional<HostRewrite> rewritePiHost(const std::string& text, const std::string& newHost);

// The earlier preferences file's contents (binary or XML property list) as a dictionary of
// setting values in the Settings forms, or none when it is not a property list whose top level
// is a dictionary. Entries whose key or value cannot be kept as a setting (text that is not
// UTF-8, keyed-archive references, nesting deeper than kMaxPlistDepth) are left out.
std::optional<std::map<std::string, Settings::Value>> readLegacyPreferences(const std::string& bytes);
inline constexpr int kMaxPlistDepth = 256;

// Where the launch-time migration reads and writes.
struct LaunchPlaces {
  std::filesystem::path legacyPlist;
  std::filesystem::path legacySupport;
  std::filesystem::path newSupport;
};
// The launch-time gate and run with its inputs given: none (nothing read or written) in a test
// process or under any bundle identifier but kBundleIdentifier; else the report of run().
std::optional<Report> launchRun(bool testProcess, const BundleInfo::Map& bundle, MigrationDefaults& defaults,
                                const LaunchPlaces& places, std::chrono::system_clock::time_point now);

// The launch step: launchRun() over this process, the standard settings and the real places;
// a report that ran becomes launchReport().
void runAtLaunch();

}  // namespace Migration
