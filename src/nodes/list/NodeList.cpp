/*
 * Keeps the list of network nodes as JSON text in the user defaults, reads it leniently and
 * applies edits to it. Lookups go through configuredNodes, which takes the thread's pinned list
 * first, then a non-empty override, then the hosts store. Edits change the stored list only: they
 * read it, alter a copy and write the whole list back through writeStoredList, which first sets
 * aside text that did not read whole. The store and the override are shared between threads and
 * are swapped and copied under overrideLock, while a ListPin works for the thread that made it.
 */
#include "nodes/list/NodeList.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "nodes/trust/Ids.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/Pi.hpp"
#include "platform/Log.hpp"
#include "platform/Settings.hpp"

using nlohmann::json;

namespace NetNode {
namespace {

int64_t clampInt(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view trimAsciiWhitespace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

// A decimal integer with an optional leading "+" or "-" and nothing else; none on overflow.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand and "+-5" is
  // refused. The text must be used up: "12" and "+12" read as 12, while "12ms" gives none.
  bool plus = s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A JSON number as an integer truncated toward zero; values beyond the 64-bit range (and
// non-finite ones) are pinned to its ends, so a later clamp treats them as out of range.
int64_t truncatedNumber(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      return u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    }
    return v.get<int64_t>();
  }
  double d = v.get<double>();
  if (std::isnan(d)) return 0;
  // Converting a double outside the 64-bit range is undefined, so values are pinned from 9.2e18
  // on, a little inside the true limit of about 9.223e18.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(std::trunc(d));
}

// "zone_lag_ms"/"jitter_ms": integer, number truncated, or a string that trims to a decimal
// integer; none for anything else.
std::optional<int64_t> lenientInteger(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return truncatedNumber(*v);
  if (v->is_string()) return parseDecimal(trimSpacesAndTabs(v->get_ref<const std::string&>()));
  return std::nullopt;
}

// Unlike in the lag and jitter readings, a fraction is refused, not truncated: 8080.0 reads as
// 8080, but 8080.5 gives the default port, as do a missing value, other types and numbers outside
// 1 to 65535.
uint16_t readPort(const json* v) {
  if (!v) return kDefaultNodePort;
  std::optional<int64_t> p;
  if (v->is_number_integer()) p = truncatedNumber(*v);
  else if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::trunc(d) == d) p = truncatedNumber(*v);
  } else if (v->is_string()) {
    p = parseDecimal(trimSpacesAndTabs(v->get_ref<const std::string&>()));
  }
  if (p && *p >= 1 && *p <= 65535) return uint16_t(*p);
  return kDefaultNodePort;
}

// Null means the key is absent; a JSON null comes back as a real pointer. The pointer leads into
// object, so it must not outlive it.
const json* field(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json toJson(const Entry& e) {
  json o = json::object();
  o["host_or_ip"] = e.hostOrIP;
  o["jitter_ms"] = e.jitterMs ? json(*e.jitterMs) : json(nullptr);
  o["name"] = e.name;
  o["port"] = e.port;
  o["uid"] = e.uid;
  o["zone"] = e.zone;
  o["zone_full"] = e.zoneFull;
  o["zone_lag_ms"] = e.zoneLagMs;
  return o;
}

HostsStore standardStore() {
  HostsStore s;
  s.read = []() -> std::optional<std::string> {
    auto v = Settings::standard().object(kHostsKey);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    // A value of another type is handed on as its JSON text, so it is read (or kept as
    // damaged) rather than silently replaced.
    return v->dump();
  };
  s.write = [](const std::optional<std::string>& text) {
    if (text) Settings::standard().setString(kHostsKey, *text);
    else Settings::standard().remove(kHostsKey);
  };
  s.keepDamaged = [](const std::string& text) { Settings::standard().setString(kDamagedHostsKey, text); };
  return s;
}

// Never destroyed (nor the hosts store below): probes and the return receiver's source refresh
// may still read the node list on their own threads while the process ends.
std::optional<std::vector<Entry>>& overrideList() {
  static auto* list = new std::optional<std::vector<Entry>>();
  return *list;
}

// Index of the first entry whose uid equals uid exactly or ignoring letter case.
std::optional<std::size_t> findEntry(const std::vector<Entry>& entries, std::string_view uid) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].uid == uid || equalsIgnoringCase(entries[i].uid, uid)) return i;
  }
  return std::nullopt;
}

std::atomic<uint32_t>& defaultPortOverride() {
  static std::atomic<uint32_t> port{0};  // 0: none
  return port;
}

std::string notListed(std::string_view uid) { return std::string(uid) + " is not in the node list"; }

}  // namespace

// Lag and jitter arrive as 64-bit values and are clamped before they are narrowed to int, so an
// oversized stored number lands on a limit instead of wrapping. Code that sets the fields directly
// must clamp for itself.
Entry::Entry(std::string uid_, std::string hostOrIP_, std::string name_, uint16_t port_, bool zone_,
             int64_t zoneLagMs_, bool zoneFull_, std::optional<int64_t> jitterMs_)
    : uid(std::move(uid_)),
      hostOrIP(std::move(hostOrIP_)),
      name(std::move(name_)),
      port(port_),
      zone(zone_),
      zoneLagMs(int(clampInt(zoneLagMs_, kMinZoneLagMs, kMaxZoneLagMs))),
      zoneFull(zoneFull_) {
  if (jitterMs_) jitterMs = int(clampInt(*jitterMs_, kMinJitterMs, kMaxJitterMs));
}

uint16_t defaultNodePort() {
  const uint32_t port = defaultPortOverride().load();
  return port ? uint16_t(port) : kDefaultNodePort;
}

void setDefaultNodePortForTesting(std::optional<uint16_t> port) { defaultPortOverride().store(port.value_or(0)); }

HostPort hostPortFor(std::string_view uid) {
  if (auto e = entry(uid)) return {hostString(e->hostOrIP), e->port};
  return {hostString(withoutPrefix(uid)), defaultNodePort()};
}

HostsStore& hostsStore() {
  static auto* store = new HostsStore(standardStore());
  return *store;
}

void resetHostsStore() { swapHostsStore(standardStore()); }

HostsStore swapHostsStore(HostsStore replacement) {
  std::lock_guard g(overrideLock());
  std::swap(hostsStore(), replacement);
  return replacement;
}

// Callers get a copy, so the read and write callbacks run after the lock is released; a swap
// meanwhile does not affect a call already under way.
HostsStore currentHostsStore() {
  std::lock_guard g(overrideLock());
  return hostsStore();
}

// An empty list counts as set for hostsOverride and setHostsOverrideIfUnset, yet configuredNodes,
// entry and ListPin treat it as no override and go on to the stored list.
void setHostsOverride(std::optional<std::vector<Entry>> entries) {
  std::lock_guard g(overrideLock());
  overrideList() = std::move(entries);
}

std::optional<std::vector<Entry>> hostsOverride() {
  std::lock_guard g(overrideLock());
  return overrideList();
}

// The test and the store share one hold of the lock, so of two racing callers only one can
// succeed.
bool setHostsOverrideIfUnset(std::vector<Entry> entries) {
  std::lock_guard g(overrideLock());
  if (overrideList()) return false;
  overrideList() = std::move(entries);
  return true;
}

// The list a pin holds: its entries, whether they came from the override, and the index of the
// first entry of each uid, exactly and in lower case.
struct ListPin::Parsed {
  std::vector<Entry> entries;
  bool fromOverride = false;
  std::unordered_map<std::string, std::size_t> exact;
  std::unordered_map<std::string, std::size_t> folded;
  std::optional<std::string> primary;
};

namespace {
thread_local const ListPin::Parsed* tPinned = nullptr;
}  // namespace

// Parses the list once, so that lookups on this thread see the same entries until the pin ends.
// tPinned is set last, so while this runs configuredNodes still reads the store, or the outer pin
// when pins are nested.
ListPin::ListPin() : previous_(tPinned) {
  auto parsed = std::make_unique<Parsed>();
  auto o = hostsOverride();
  parsed->fromOverride = o && !o->empty();
  parsed->entries = parsed->fromOverride ? std::move(*o) : configuredNodes();
  for (std::size_t i = 0; i < parsed->entries.size(); ++i) {
    // emplace keeps the first index of a repeated key, so the maps pick the same entry as the
    // front-to-back searches in entry.
    parsed->exact.emplace(parsed->entries[i].uid, i);
    parsed->folded.emplace(lowered(parsed->entries[i].uid), i);
    if (!parsed->primary && matchesPiUID(parsed->entries[i].uid)) parsed->primary = parsed->entries[i].uid;
  }
  parsed_ = std::move(parsed);
  tPinned = parsed_.get();
}

// Pins must end on the thread that made them and in reverse order, or tPinned would be left
// pointing at a freed list. The pointer is restored before the member parsed_ is destroyed.
ListPin::~ListPin() { tPinned = previous_; }

std::vector<Entry> configuredNodes() {
  if (tPinned) return tPinned->entries;
  if (auto o = hostsOverride(); o && !o->empty()) return *o;
  auto text = currentHostsStore().read();
  if (!text || storedListIsEmpty(*text)) return {};
  return parseHosts(text);
}

// A null result means that no pin is active; a pointer to an empty optional means the pinned list
// has no primary. The pointer is valid only while the pin lives.
const std::optional<std::string>* pinnedPrimaryUID() { return tPinned ? &tPinned->primary : nullptr; }

std::optional<Entry> entry(std::string_view uid) {
  // Stored entries always carry the node prefix, so a uid without it (a local or simulated
  // device) can match an override entry only: the stored list is not read for it.
  const bool prefixed = uid.size() >= kUIDPrefix.size() && equalsIgnoringCase(uid.substr(0, kUIDPrefix.size()), kUIDPrefix);
  if (const ListPin::Parsed* pin = tPinned) {
    if (!prefixed && !pin->fromOverride) return std::nullopt;
    if (auto at = pin->exact.find(std::string(uid)); at != pin->exact.end()) return pin->entries[at->second];
    if (auto at = pin->folded.find(lowered(uid)); at != pin->folded.end()) return pin->entries[at->second];
    return std::nullopt;
  }
  if (!prefixed) {
    // This lock ends with the inner block, before configuredNodes takes it again through
    // hostsOverride.
    std::lock_guard g(overrideLock());
    if (!overrideList() || overrideList()->empty()) return std::nullopt;
  }
  auto nodes = configuredNodes();
  // Two passes let an exact match further down win over an earlier entry that differs only in
  // letter case.
  for (const auto& e : nodes) {
    if (e.uid == uid) return e;
  }
  for (const auto& e : nodes) {
    if (equalsIgnoringCase(e.uid, uid)) return e;
  }
  return std::nullopt;
}

std::vector<Entry> parseHosts(const std::optional<std::string>& text) {
  return parseHostsReporting(text).entries;
}

// The flag whole turns false when an entry or the entire text is dropped, which tells
// writeStoredList to keep the old text. Odd values of name, port, zone, lag or jitter do not
// count: they fall back to defaults or are clamped.
ParsedHosts parseHostsReporting(const std::optional<std::string>& text) {
  ParsedHosts out;
  if (!text) return out;
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    out.whole = false;
    return out;
  }
  // One element that is not an object discards the whole list, so this check runs before the loop
  // that collects entries; an object with a bad uid or host costs only itself.
  for (const auto& o : doc) {
    if (!o.is_object()) {
      out.whole = false;
      return out;
    }
  }
  for (const auto& o : doc) {
    const json* uidV = field(o, "uid");
    const json* hostV = field(o, "host_or_ip");
    if (!uidV || !uidV->is_string() || !hostV || !hostV->is_string()) {
      out.whole = false;
      continue;
    }
    std::string uid(trimSpacesAndTabs(uidV->get_ref<const std::string&>()));
    std::string host(trimSpacesAndTabs(hostV->get_ref<const std::string&>()));
    if (uid.empty() || host.empty()) {
      out.whole = false;
      continue;
    }
    // The prefix is added before the duplicate test, so the same name stored with and without it
    // counts as one node, and the first is kept.
    if (uid.rfind(kUIDPrefix, 0) != 0) uid = std::string(kUIDPrefix) + uid;
    if (std::any_of(out.entries.begin(), out.entries.end(), [&](const Entry& e) { return e.uid == uid; })) {
      out.whole = false;
      continue;
    }
    std::string name;
    if (const json* n = field(o, "name"); n && n->is_string()) {
      name = std::string(trimSpacesAndTabs(n->get_ref<const std::string&>()));
    }
    if (name.empty()) name = host;
    const uint16_t port = readPort(field(o, "port"));
    const bool zone = jsonBool(field(o, "zone")).value_or(false);
    const bool zoneFull = jsonBool(field(o, "zone_full")).value_or(false);
    const int64_t lag = lenientInteger(field(o, "zone_lag_ms")).value_or(kDefaultZoneLagMs);
    const std::optional<int64_t> jitter = lenientInteger(field(o, "jitter_ms"));
    out.entries.emplace_back(uid, host, name, port, zone, lag, zoneFull, jitter);
  }
  return out;
}

std::string serializeHosts(const std::vector<Entry>& entries) {
  try {
    json array = json::array();
    for (const auto& e : entries) array.push_back(toJson(e));
    // Text that is not valid UTF-8 is written with replacement characters rather than
    // failing the whole write (which would store an empty list).
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    return "[]";
  }
}

// Blank text and an empty array count as empty. Damaged text does not, so it goes on to the
// parser, which reports that it did not read whole.
bool storedListIsEmpty(std::string_view text) {
  if (trimAsciiWhitespace(text).empty()) return true;
  json doc = json::parse(text, nullptr, false);
  return !doc.is_discarded() && doc.is_array() && doc.empty();
}

std::optional<bool> jsonBool(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return truncatedNumber(*value) != 0;
  if (value->is_string()) {
    const std::string s = lowered(trimSpacesAndTabs(value->get_ref<const std::string&>()));
    if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
    if (s == "false" || s == "0" || s == "no" || s == "off") return false;
  }
  return std::nullopt;
}

// Reads the store directly, past any pin or override, because the editing functions must change
// what is saved.
StoredList readStoredList() {
  StoredList s;
  s.text = currentHostsStore().read();
  if (!s.text || storedListIsEmpty(*s.text)) return s;
  auto parsed = parseHostsReporting(s.text);
  s.entries = std::move(parsed.entries);
  s.whole = parsed.whole;
  return s;
}

// The stored argument must come from the read this edit started with, because its text is what
// gets set aside, and that happens before the write replaces it. A store may leave keepDamaged
// unset, but write is called untested and must be there. With no entries given, write receives
// none, which makes the standard store remove the key.
void writeStoredList(const StoredList& stored, const std::optional<std::vector<Entry>>& entries) {
  const HostsStore store = currentHostsStore();
  if (!stored.whole && stored.text) {
    if (store.keepDamaged) store.keepDamaged(*stored.text);
    Log::line("nodes", std::string("the stored node list did not read whole; its old text is kept under \"") +
                           kDamagedHostsKey + "\" before the list is rewritten");
  }
  if (entries) store.write(serializeHosts(*entries));
  else store.write(std::nullopt);
}

std::string canonicalUID(std::string_view text) {
  std::string uid = normalizedUID(text);
  auto stored = readStoredList();
  if (auto i = findEntry(stored.entries, uid)) return stored.entries[*i].uid;
  return uid;
}

bool isIPv4Literal(std::string_view host) {
  std::string s(host);
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string hostString(std::string_view host) {
  if (!isIPv4Literal(host) && host.find('.') == std::string_view::npos) return std::string(host) + ".local";
  return std::string(host);
}

bool isLoopbackHost(std::string_view host) {
  return host.rfind("127.", 0) == 0 || host == "localhost" || host == "::1";
}

std::string optInPiHelloRefusal(std::string_view uid) {
  return std::string(uid) +
         " is the opt-in Pi node (the primary, the array's anchor, "
         "when it is listed) \u2014 \"Look for a Pi node\" in Engineer's Setup extras, or a hand-set list "
         "adds it, never a hello";
}

std::string listFullRefusal() {
  return "the node list is full: it holds at most " + std::to_string(kMaxNodes) +
         " nodes \u2014 forget one before another can join";
}

// A node that is already listed keeps its zone settings and jitter unless the caller marks them as
// specified; host, name and port are replaced each time, and an empty name becomes the host. The
// refusals come before the write, so a refused call leaves the stored text alone.
ListChange upsert(const Entry& given, bool zoneSpecified, bool jitterSpecified) {
  const std::string uid = normalizedUID(given.uid);
  if (auto problem = uidProblem(uid)) return ListChange::refused(*problem);
  if (equalsIgnoringCase(normalizedUID(uid), kPiUID)) return ListChange::refused(optInPiHelloRefusal(uid));

  StoredList stored = readStoredList();
  std::vector<Entry> entries = stored.entries;
  const std::string name = given.name.empty() ? given.hostOrIP : given.name;
  ListChange result = ListChange::added();
  if (auto i = findEntry(entries, uid)) {
    const Entry& old = entries[*i];
    // The old uid is kept, so a call that spells it in another letter case does not rename the
    // node. Reading old while its slot is assigned works because the new Entry is complete before
    // the assignment.
    entries[*i] = Entry(old.uid, given.hostOrIP, name, given.port, zoneSpecified ? given.zone : old.zone,
                        zoneSpecified ? given.zoneLagMs : old.zoneLagMs,
                        zoneSpecified ? given.zoneFull : old.zoneFull,
                        jitterSpecified ? given.jitterMs : old.jitterMs);
    result = ListChange::updated();
  } else {
    // The limit is tested only here, so nodes already listed can still be updated when the list is
    // full.
    if (entries.size() >= kMaxNodes) return ListChange::refused(listFullRefusal());
    entries.emplace_back(uid, given.hostOrIP, name, given.port, given.zone, given.zoneLagMs, given.zoneFull,
                         given.jitterMs);
  }
  writeStoredList(stored, entries);
  return result;
}

ListChange remove(std::string_view uidText) {
  const std::string uid = normalizedUID(uidText);
  if (equalsIgnoringCase(uid, kPiUID)) return ListChange::refused(optInPiForgetRefusal(uid));
  StoredList stored = readStoredList();
  auto i = findEntry(stored.entries, uid);
  if (!i) return ListChange::refused(notListed(uid));
  std::vector<Entry> entries = stored.entries;
  entries.erase(entries.begin() + long(*i));
  writeStoredList(stored, entries);
  return ListChange::updated();
}

ListChange setZone(std::string_view uidText, bool on, std::optional<int64_t> lagMs, std::optional<bool> full) {
  const std::string uid = normalizedUID(uidText);
  StoredList stored = readStoredList();
  // The primary is refused for either value of on, and before the search, so it gets this message
  // even if the stored list lacks it.
  if (auto primary = primaryUID(); primary && (*primary == uid || equalsIgnoringCase(*primary, uid))) {
    auto listed = entry(uid);
    const std::string name = listed ? listed->name : withoutPrefix(uid);
    return ListChange::refused(name + " is the primary node \u2014 the primary is never a zone");
  }
  auto i = findEntry(stored.entries, uid);
  if (!i) return ListChange::refused(notListed(uid));
  std::vector<Entry> entries = stored.entries;
  Entry& e = entries[*i];
  e.zone = on;
  // Writing the field directly passes by the Entry constructor, so the clamp is repeated. Without
  // a lag or full value the old ones stay, also when the zone is switched off, and are there when
  // it is switched on again.
  if (lagMs) e.zoneLagMs = int(clampInt(*lagMs, kMinZoneLagMs, kMaxZoneLagMs));
  if (full) e.zoneFull = *full;
  writeStoredList(stored, entries);
  return ListChange::updated();
}

// None clears the setting, and a value is clamped. There is no primary test as in setZone: the
// primary may have a jitter of its own.
ListChange setJitter(std::string_view uidText, std::optional<int64_t> ms) {
  const std::string uid = normalizedUID(uidText);
  StoredList stored = readStoredList();
  auto i = findEntry(stored.entries, uid);
  if (!i) return ListChange::refused(notListed(uid));
  std::vector<Entry> entries = stored.entries;
  if (ms) entries[*i].jitterMs = int(clampInt(*ms, kMinJitterMs, kMaxJitterMs));
  else entries[*i].jitterMs.reset();
  writeStoredList(stored, entries);
  return ListChange::updated();
}

}  // namespace NetNode
