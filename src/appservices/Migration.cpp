/*
 * Carries an earlier installation's preferences, support folder and node host names over to this
 * one and reports the outcome. runAtLaunch() collects the real places, launchRun() decides whether
 * this process may migrate, and run() does the work behind a marker key that makes later runs
 * return at once. The settings copy comes before the host rewrite, because the rewrite reads the
 * host list and addresses that the copy may just have stored. The steps add to one Report, kept
 * under a mutex for launchReport(). Both the copy and the folder merge keep what the destination
 * already has.
 */
#include "appservices/Migration.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "model/AppIdentity.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/Paths.hpp"
#include "platform/Stamps.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace Migration {

namespace {

// Guards launchSlot(). Both are function statics, so they are built on first use and do not depend
// on the order in which other files' globals are initialised.
std::mutex& launchMutex() {
  static std::mutex m;
  return m;
}

std::optional<Report>& launchSlot() {
  static std::optional<Report> r;
  return r;
}

// A text that a settings document can hold (it is written out as JSON, which needs UTF-8).
bool isStorableText(const std::string& text) {
  // The trial dump is the test itself: the JSON library throws on invalid UTF-8 when it writes
  // text, not when it stores it.
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// A property list is walked as two trees of the same shape: `node`, as the reader made it (its
// values are exact), and `clean`, the same list written out as XML and read back (a binary list
// can carry key texts with zero bytes inside, on which the reader's key accessor aborts; keys
// are therefore only ever read from the clean tree). For a list read from XML both are the same
// tree. Where the two disagree in shape the entry is damaged and left out.

// Calls fn(key, value, cleanValue) for each entry of a dictionary in order, until fn returns
// false; returns false when it stopped early. The key is none when the entry has no text key.
template <class Fn>
bool forEachDictItem(plist_t dict, plist_t cleanDict, Fn&& fn) {
  // Entries are paired by position, so differing sizes leave nothing to pair. valueOf() then drops
  // the dictionary, while readLegacyPreferences() ignores the result and ends up with an empty
  // map.
  if (plist_dict_get_size(dict) != plist_dict_get_size(cleanDict)) return false;
  plist_dict_iter it = nullptr;
  plist_dict_iter cleanIt = nullptr;
  plist_dict_new_iter(dict, &it);
  plist_dict_new_iter(cleanDict, &cleanIt);
  bool whole = it && cleanIt;
  while (whole) {
    plist_t item = nullptr;
    plist_t cleanItem = nullptr;
    plist_dict_next_item(dict, it, nullptr, &item);  // no key: the reader's key accessor is not used
    plist_dict_next_item(cleanDict, cleanIt, nullptr, &cleanItem);
    // Reaching the end leaves whole true; only a missing iterator or fn turns it false. The items
    // belong to their trees and are not freed here.
    if (!item || !cleanItem) break;
    std::optional<std::string> key;
    plist_t keyNode = plist_dict_item_get_key(item);
    plist_t cleanKey = plist_dict_item_get_key(cleanItem);
    if (keyNode && cleanKey && plist_get_node_type(keyNode) == PLIST_KEY &&
        plist_get_node_type(cleanKey) == PLIST_KEY) {
      char* k = nullptr;
      // The accessor hands out an allocated copy, which is freed once the string is made; freeing
      // null does nothing.
      plist_get_key_val(cleanKey, &k);
      if (k) key = std::string(k);
      std::free(k);
    }
    if (!fn(key, item, cleanItem)) whole = false;
  }
  std::free(it);
  std::free(cleanIt);
  return whole;
}

// One property-list node as a setting value, or none when it cannot be kept.
std::optional<json> valueOf(plist_t node, plist_t clean, int depth) {
  // The limit bounds the recursion on deeply nested input. Top-level values enter at depth 1 and
  // each container adds one; a value beyond the limit also takes down the containers around it, up
  // to its top-level key.
  if (depth > kMaxPlistDepth || plist_get_node_type(node) != plist_get_node_type(clean)) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return json(b != 0);
    }
    case PLIST_UINT: {
      // Property-list integers are signed 64-bit values; the reader hands them over unsigned.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The cast restores the sign: 18446744073709551615 from the reader becomes -1.
      return json(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return json(d);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      if (!s) return std::nullopt;
      // Built from the length, not up to a terminator, so zero bytes inside the text survive.
      std::string text(s, std::size_t(length));
      if (!isStorableText(text)) return std::nullopt;
      return json(text);
    }
    case PLIST_DATA: {
      uint64_t n = 0;
      const char* d = plist_get_data_ptr(node, &n);
      const auto* bytes = reinterpret_cast<const uint8_t*>(d);
      // Data without a pointer becomes an empty value; the entry is not dropped.
      return Settings::dataValueOf(d ? Settings::Bytes(bytes, bytes + n) : Settings::Bytes());
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // The reader counts from the reference date, the setting from the Unix epoch. With sec 10
      // and usec 500000 the result is the reference date's Unix time plus 10.5.
      return Settings::dateValueOf(Stamps::kReferenceDateUnixSeconds + double(sec) + double(usec) / 1e6);
    }
    case PLIST_ARRAY: {
      json out = json::array();
      uint32_t n = plist_array_get_size(node);
      if (n != plist_array_get_size(clean)) return std::nullopt;
      for (uint32_t i = 0; i < n; ++i) {
        auto v = valueOf(plist_array_get_item(node, i), plist_array_get_item(clean, i), depth + 1);
        // One element that cannot be kept drops the whole array; skipping it would shift the
        // indices of those after it.
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case PLIST_DICT: {
      json out = json::object();
      bool whole = forEachDictItem(node, clean, [&](const std::optional<std::string>& key, plist_t item, plist_t cleanItem) {
        // A nested dictionary is kept whole or not at all: a missing key, unstorable key text or
        // failed value stops the walk.
        auto v = key && isStorableText(*key) ? valueOf(item, cleanItem, depth + 1) : std::nullopt;
        if (!v) return false;
        out[*key] = std::move(*v);
        return true;
      });
      if (!whole) return std::nullopt;
      return out;
    }
    default:
      // Keyed-archive references and anything else a settings document cannot hold.
      return std::nullopt;
  }
}

// Leading and trailing spaces and tabs removed.
std::string trimSpacesAndTabs(const std::string& s) {
  // For "  ab\t" b is 2 and e is 3, so two characters are kept. Text of blanks alone gives an
  // empty string.
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Changes A to Z only, so the result does not depend on the locale and bytes of UTF-8 sequences
// stay as they are.
std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

// Moves from to to in one rename that never replaces an entry already at to.
std::error_code moveEntry(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the no-replace flag: the caller has seen that to is absent.
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
  }
  // errno comes from the last call that failed, which is the plain rename when that was tried.
  return std::error_code(errno, std::generic_category());
}

// The names in folder (hidden ones included); false when it cannot be listed.
bool listNames(const fs::path& folder, std::vector<std::string>& names) {
  names.clear();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    names.push_back(it->path().filename().string());
  }
  // A failed increment puts the iterator at the end, so the loop finishes as usual and only ec
  // tells a broken listing from a complete one. merge() needs the difference before it removes a
  // folder.
  return !ec;
}

// A file that cannot be read or parsed leaves plistFound false, which Report::line() words as no
// settings to migrate. A key with a value here already is counted as kept, so repeating the copy
// changes nothing.
void copySettings(MigrationDefaults& defaults, const fs::path& legacyPlist, Report& report) {
  std::string bytes;
  if (!Paths::readFile(legacyPlist, bytes)) return;
  auto dict = readLegacyPreferences(bytes);
  if (!dict) return;
  report.plistFound = true;
  for (const auto& [key, value] : *dict) {  // std::map: ascending key order
    if (notCarried().count(key)) continue;
    if (defaults.object(key)) {
      report.keysKept += 1;
    } else {
      defaults.set(value, key);
      report.keysCopied += 1;
    }
  }
}

void moveSupport(const fs::path& legacySupport, const fs::path& newSupport, Report& report) {
  std::error_code ec;
  if (!fs::is_directory(legacySupport, ec)) return;  // follows a symbolic link
  auto target = fs::symlink_status(newSupport, ec);
  // The status is that of the entry itself, so even a link that leads nowhere counts as present
  // and goes to the merge.
  if (fs::exists(target)) {
    merge(legacySupport, newSupport, report);
    return;
  }
  // A rename does not create missing parents. A bare relative name has no parent, hence the check.
  if (newSupport.has_parent_path()) {
    fs::create_directories(newSupport.parent_path(), ec);
    if (ec) {
      report.supportError = ec.message();
      return;
    }
  }
  // The whole tree moves in one rename, so it is never half moved. A rename cannot cross file
  // systems; in that case the old folder stays where it was and the error goes into the report.
  if (auto err = moveEntry(legacySupport, newSupport)) {
    report.supportError = err.message();
    return;
  }
  report.movedSupport = true;
}

// Needs copySettings() to have run, since the host list may come from the old preferences. When
// nothing matches, the stored text is left untouched.
void rewriteHosts(MigrationDefaults& defaults, const std::string& piHostname, Report& report) {
  auto text = defaults.string(kHostsKey);
  if (!text) return;
  auto rewrite = rewritePiHost(*text, piHostname);
  if (!rewrite || rewrite->count < 1) return;
  defaults.set(json(rewrite->json), kHostsKey);
  report.hostsRewritten = rewrite->count;
  const std::string prefix = NetNodeProbe::kAddressCachePrefix;
  for (const auto& [from, to] : rewrite->renamed) {
    // Last-known addresses are stored under a key built from the host, so a renamed host would
    // lose its address. It is copied to the new host's key, and the old key remains.
    std::string oldKey = prefix + NetNode::hostString(trimSpacesAndTabs(from));
    std::string newKey = prefix + NetNode::hostString(trimSpacesAndTabs(to));
    if (oldKey == newKey) continue;
    if (defaults.object(newKey)) continue;  // an address already known is never overwritten
    if (auto address = defaults.string(oldKey)) {
      defaults.set(json(*address), newKey);
      report.addressesCarried += 1;
    }
  }
}

}  // namespace

// Keys that stay behind. Were the marker copied, a run cut short after the copy would look
// finished at the next launch.
const std::set<std::string>& notCarried() {
  static const std::set<std::string> keys = {kMarkerKey, "permScreenRecordingAsked"};
  return keys;
}

// Gives a copy, so the caller holds no lock afterwards. None until runAtLaunch() has recorded a
// run that did its work.
std::optional<Report> launchReport() {
  std::lock_guard<std::mutex> lock(launchMutex());
  return launchSlot();
}

std::optional<std::map<std::string, Settings::Value>> readLegacyPreferences(const std::string& bytes) {
  // The reader takes a 32-bit length; a larger size would be cut short by the cast below.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  // For a list read from XML, clean is the root itself and cleanOwner stays empty, so the tree is
  // freed only once.
  plist_t clean = root;
  std::unique_ptr<void, void (*)(plist_t)> cleanOwner(nullptr, plist_free);
  if (plist_is_binary(bytes.data(), uint32_t(bytes.size()))) {
    char* xml = nullptr;
    uint32_t xmlLength = 0;
    plist_to_xml(root, &xml, &xmlLength);
    // Cleared first, so a failed conversion or second parse shows as null and not as the original
    // root.
    clean = nullptr;
    if (xml) plist_from_xml(xml, xmlLength, &clean);
    plist_to_xml_free(xml);
    if (!clean) return std::nullopt;
    cleanOwner.reset(clean);
    if (plist_get_node_type(clean) != PLIST_DICT) return std::nullopt;
  }

  std::map<std::string, Settings::Value> out;
  forEachDictItem(root, clean, [&](const std::optional<std::string>& key, plist_t item, plist_t cleanItem) {
    if (key && isStorableText(*key)) {
      // At the top level an entry that cannot be kept is skipped and the walk goes on, unlike in
      // nested dictionaries: one odd preference does not cost the others.
      if (auto v = valueOf(item, cleanItem, 1)) out[*key] = std::move(*v);
    }
    return true;
  });
  return out;
}

// None means the text is no JSON array or cannot be written back; a count of 0 returns the text
// byte for byte. With newHost "den", a host " TWK-Node.local " becomes "den.local" and the pair
// ("TWK-Node.local", "den.local") is recorded, trimmed but in its old case. Elements that are no
// object or have no text host pass through unchanged.
std::optional<HostRewrite> rewritePiHost(const std::string& text, const std::string& newHost) {
  json list = json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  HostRewrite result;
  for (auto& element : list) {
    if (!element.is_object()) continue;
    auto host = element.find("host_or_ip");
    if (host == element.end() || !host->is_string()) continue;
    std::string trimmed = trimSpacesAndTabs(host->get<std::string>());
    std::string lower = asciiLower(trimmed);
    std::string replacement;
    if (lower == "twk-node") replacement = newHost;
    else if (lower == "twk-node.local") replacement = newHost + ".local";
    else continue;
    *host = replacement;
    result.renamed.emplace_back(trimmed, replacement);
  }
  if (result.renamed.empty()) {
    result.json = text;
    return result;
  }
  // Parsing accepts only valid UTF-8, so a throw here can come only from newHost.
  try {
    result.json = list.dump();  // compact; object keys come out sorted
  } catch (const json::exception&) {
    return std::nullopt;
  }
  result.count = int(result.renamed.size());
  return result;
}

// Moves each entry the destination lacks and descends where both sides have a real folder. If the
// source has a and b and the destination has a file b, a moves and b stays, giving one merged and
// one kept.
void merge(const fs::path& source, const fs::path& destination, Report& report) {
  std::vector<std::string> names;
  listNames(source, names);  // an unlistable folder counts as empty
  // Sorting makes the outcome independent of the listing order, including which error supportError
  // ends up with, as a later one replaces an earlier one.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    fs::path from = source / name;
    fs::path to = destination / name;
    std::error_code ec;
    fs::file_status target = fs::symlink_status(to, ec);
    if (!ec && fs::exists(target)) {
      std::error_code ec2;
      fs::file_status own = fs::symlink_status(from, ec2);
      // Both states are taken without following links, so a link to a folder is kept as an entry
      // and never descended into.
      if (!ec2 && fs::is_directory(own) && fs::is_directory(target)) {
        merge(from, to, report);
        std::vector<std::string> left;
        // The source folder goes only when a complete listing shows it empty; entries that were
        // kept hold it in place.
        if (listNames(from, left) && left.empty()) fs::remove(from, ec2);  // failure ignored
      } else {
        report.keptEntries += 1;  // what the destination has always wins
      }
    } else if (auto err = moveEntry(from, to)) {
      report.keptEntries += 1;
      report.supportError = err.message();
    } else {
      report.mergedEntries += 1;
    }
  }
}

Report run(MigrationDefaults& defaults, const fs::path& legacyPlist, const fs::path& legacySupport,
           const fs::path& newSupport, const std::string& piHostname,
           std::chrono::system_clock::time_point now) {
  Report report;
  // Any value of the marker counts. The report returned then has ran false, which tells
  // runAtLaunch() not to record it.
  if (defaults.object(kMarkerKey)) return report;
  report.ran = true;
  copySettings(defaults, legacyPlist, report);
  moveSupport(legacySupport, newSupport, report);
  report.piHostname = piHostname;
  rewriteHosts(defaults, piHostname, report);
  // Set last, so a run cut short earlier starts again at the next launch, where settings already
  // copied are kept. It is also set when the folder move failed, so that move is not tried again.
  defaults.set(json(Stamps::iso8601UTC(now)), kMarkerKey);
  return report;
}

// None means this process may not migrate at all: it is a test, or its bundle identifier is
// missing or different. A report with ran false means the migration was done before.
std::optional<Report> launchRun(bool testProcess, const BundleInfo::Map& bundle, MigrationDefaults& defaults,
                                const LaunchPlaces& places, std::chrono::system_clock::time_point now) {
  if (testProcess) return std::nullopt;
  auto id = bundle.find(BundleInfo::kIdentifier);
  if (id == bundle.end() || id->second != kBundleIdentifier) return std::nullopt;
  return run(defaults, places.legacyPlist, places.legacySupport, places.newSupport, kPiHostname, now);
}

void runAtLaunch() {
  SettingsMigrationDefaults defaults(Settings::standard());
  LaunchPlaces places{AppIdentity::legacyDefaultsPlist(), AppIdentity::legacySupportDir(),
                      Paths::supportDirLocation()};
  auto report = launchRun(AppIdentity::isTestProcess(), BundleInfo::current(), defaults, places,
                          std::chrono::system_clock::now());
  if (report && report->ran) {
    std::lock_guard<std::mutex> lock(launchMutex());
    launchSlot() = report;
  }
}

// With 12 keys copied and 3 kept, the first part ends in "(12 keys, 3 already set kept)". A whole
// move and a merge exclude each other, but an error can follow the merge counts when single
// entries failed to move.
std::string Report::line() const {
  std::vector<std::string> parts;
  if (plistFound) {
    std::string p = std::string("migrated settings from ") + kLegacyDomain + " (" + std::to_string(keysCopied) + " keys";
    if (keysKept > 0) p += ", " + std::to_string(keysKept) + " already set kept";
    parts.push_back(p + ")");
  } else {
    parts.push_back(std::string("no settings from ") + kLegacyDomain + " to migrate");
  }
  if (movedSupport) {
    parts.push_back("moved Application Support");
  } else if (mergedEntries > 0 || keptEntries > 0) {
    parts.push_back("merged Application Support (" + std::to_string(mergedEntries) + " moved, " +
                    std::to_string(keptEntries) + " left in Tarnwick)");
  }
  if (supportError) parts.push_back("Application Support not moved: " + *supportError);
  if (hostsRewritten > 0) {
    parts.push_back("node host twk-node \u2192 " + piHostname + " (" + std::to_string(hostsRewritten) + ")");
  }
  if (addressesCarried > 0) parts.push_back("last-known address carried (" + std::to_string(addressesCarried) + ")");
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The same result as numbers, with the whole-folder move as 1 or 0. The error text and whether a
// preferences file was found appear only in line().
std::map<std::string, double> Report::counts() const {
  return {{"keys", double(keysCopied)},  {"kept", double(keysKept)},
          {"moved", movedSupport ? 1.0 : 0.0}, {"merged", double(mergedEntries)},
          {"hosts", double(hostsRewritten)}, {"addrs", double(addressesCarried)}};
}

}  // namespace Migration
