#pragma once
// The node list: the network nodes that may play in the array, stored as compact JSON text
// (sorted keys) in the user default "netnode.hosts". There is no list object and no cache:
// every read parses the stored text again and every edit reads, changes and writes it whole.
// A process-wide override (headless runs) replaces the stored list for readers; the edits
// always work on the stored list.
//
// Reads may come from any normal thread; edits (upsert, remove, setZone, setJitter and the
// opt-in node's) are made on the main thread only, so two edits never interleave. The
// override is guarded by NetNode::overrideLock().
//
// Before an edit first replaces a stored text that did not read whole (not JSON, the wrong
// shape, or objects that had to be skipped), the old text is kept under
// "netnode.hosts.damaged" and the log says so, so a damaged list is never lost for good.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NetNode {

constexpr uint16_t kDefaultNodePort = 41100;
constexpr int kDefaultZoneLagMs = 400;
constexpr int kMinZoneLagMs = 150;
constexpr int kMaxZoneLagMs = 2000;
constexpr int kMinJitterMs = 0;
constexpr int kMaxJitterMs = 400;
constexpr char kHostsKey[] = "netnode.hosts";
// The most nodes the list holds: far more than play at once (8), so a user never meets it by
// accident, and few enough that everything asked about every node stays cheap.
constexpr std::size_t kMaxNodes = 64;
constexpr char kDamagedHostsKey[] = "netnode.hosts.damaged";

// One listed node.
struct Entry {
  std::string uid;       // always with the "net:" prefix
  std::string hostOrIP;  // a dotted IPv4 literal or a host name
  std::string name;      // shown to the user; never empty once read
  uint16_t port = kDefaultNodePort;
  bool zone = false;
  int zoneLagMs = kDefaultZoneLagMs;  // 150 … 2000
  bool zoneFull = false;
  std::optional<int> jitterMs;  // 0 … 400; none is automatic

  Entry() = default;
  // Clamps the lag into 150…2000 and a present margin into 0…400.
  Entry(std::string uid, std::string hostOrIP, std::string name, uint16_t port = kDefaultNodePort,
        bool zone = false, int64_t zoneLagMs = kDefaultZoneLagMs, bool zoneFull = false,
        std::optional<int64_t> jitterMs = std::nullopt);

  bool operator==(const Entry&) const = default;
};

// The result of every list edit.
struct ListChange {
  enum class Kind { refused, added, updated };
  Kind kind = Kind::refused;
  std::string sentence;  // why nothing changed (refused only)

  static ListChange refused(std::string s) { return {Kind::refused, std::move(s)}; }
  static ListChange added() { return {Kind::added, {}}; }
  static ListChange updated() { return {Kind::updated, {}}; }
  bool operator==(const ListChange&) const = default;
};

// Where the stored text lives: read gives the text of "netnode.hosts" (none when absent);
// write sets it, or removes the key when given none; keepDamaged stores a damaged text under
// "netnode.hosts.damaged". The default uses Settings::standard(); tests substitute their own.
struct HostsStore {
  std::function<std::optional<std::string>()> read;
  std::function<void(const std::optional<std::string>&)> write;
  std::function<void(const std::string&)> keepDamaged;
};
// The installed store, for single-threaded tests that set its members directly. While other
// threads may read the list, replace the store whole with swapHostsStore instead.
HostsStore& hostsStore();
// Puts the standard store back (under overrideLock()).
void resetHostsStore();
// Installs replacement under overrideLock() and returns the store it replaced. The readers copy
// the installed store under the same lock and call the copy outside it, so a reader on another
// thread never calls a store that is half replaced.
HostsStore swapHostsStore(HostsStore replacement);
// A copy of the installed store, taken under overrideLock().
HostsStore currentHostsStore();

// The list override of headless runs; in force for readers while it holds an entry.
void setHostsOverride(std::optional<std::vector<Entry>> entries);
std::optional<std::vector<Entry>> hostsOverride();
// Sets the override to entries only when none is set, in one hold of the lock; true when it set it.
bool setHostsOverrideIfUnset(std::vector<Entry> entries);

// Reading.
std::vector<Entry> configuredNodes();
// Holds the list as configuredNodes() reads it, parsed once, for the calling thread while the pin
// lives: configuredNodes() and entry() on that thread answer from it. For work that asks about
// every node in one go (the web remote's state document), which would otherwise parse the whole
// list again for each node. Edits made while it lives are not seen through it. Pins nest.
class ListPin {
 public:
  ListPin();
  ~ListPin();
  ListPin(const ListPin&) = delete;
  ListPin& operator=(const ListPin&) = delete;
  struct Parsed;

 private:
  std::unique_ptr<const Parsed> parsed_;
  const Parsed* previous_;
};
// The primary node's uid in the list the calling thread has pinned (none when the list has no
// primary node); a null pointer when the thread holds no pin. primaryUID() answers from it.
const std::optional<std::string>* pinnedPrimaryUID();
// The first entry whose uid equals uid exactly, else ignoring letter case.
std::optional<Entry> entry(std::string_view uid);
// The tolerant reader: never fails; anything it cannot read gives an empty list.
std::vector<Entry> parseHosts(const std::optional<std::string>& text);
// The same, telling whether every element of the text became an entry.
struct ParsedHosts {
  std::vector<Entry> entries;
  bool whole = true;
};
ParsedHosts parseHostsReporting(const std::optional<std::string>& text);
// Compact JSON, keys sorted.
std::string serializeHosts(const std::vector<Entry>& entries);
// Blank text, or a JSON array with no elements.
bool storedListIsEmpty(std::string_view text);
// The reader's rule for flags (booleans, numbers, "true"/"1"/"yes"/"on" and their opposites).
std::optional<bool> jsonBool(const nlohmann::json* value);

// The stored list as the edits see it (the override is not used), with the text it came from.
struct StoredList {
  std::optional<std::string> text;
  std::vector<Entry> entries;
  bool whole = true;
};
StoredList readStoredList();
// Writes entries (none removes the key) in place of stored, keeping a damaged text first.
void writeStoredList(const StoredList& stored, const std::optional<std::vector<Entry>>& entries);

// The normalized uid in the stored list's own spelling when it is listed.
std::string canonicalUID(std::string_view text);

// The audio port of an unlisted node: kDefaultNodePort, or the test override when one is set.
uint16_t defaultNodePort();
// Loopback tests point unlisted nodes at a stand-in's port; none restores kDefaultNodePort.
void setDefaultNodePortForTesting(std::optional<uint16_t> port);

// Host helpers.
bool isIPv4Literal(std::string_view host);
// A bare host name (no dot, not a literal) gets ".local" appended.
std::string hostString(std::string_view host);
// Where a node's datagrams go: its entry's host and port, else the uid without "net:" on the
// default node port; the host through hostString.
struct HostPort {
  std::string host;
  uint16_t port = kDefaultNodePort;
};
HostPort hostPortFor(std::string_view uid);
bool isLoopbackHost(std::string_view host);

// The refusal of upsert (and so of hello) for a new node when the list holds kMaxNodes.
std::string listFullRefusal();

// Edits (main thread).
ListChange upsert(const Entry& entry, bool zoneSpecified, bool jitterSpecified);
ListChange remove(std::string_view uid);
ListChange setZone(std::string_view uid, bool on, std::optional<int64_t> lagMs, std::optional<bool> full);
ListChange setJitter(std::string_view uid, std::optional<int64_t> ms);

// The refusal of hello and upsert for the opt-in node's uid.
std::string optInPiHelloRefusal(std::string_view uid);

}  // namespace NetNode
