// fuzz-links: quillary_nodes
// The stored node list ("netnode.hosts") as the program reads and edits it: the text is the
// stored value behind NetNode::hostsStore(), read by readStoredList / configuredNodes /
// parseHostsReporting, then edited once (upsert of a fresh node). Properties: what reads writes
// back (serializeHosts) and reads again the same, whole; the edit keeps every entry that was
// read and adds the new one, and writes a list that reads whole; a text that did not read whole
// is kept as damaged before it is replaced.
//
// Input: the stored text.
#include <optional>
#include <string>

#include "FuzzSupport.hpp"
#include "nodes/list/NodeList.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string> stored = std::string(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> damaged;
  NetNode::hostsStore() = NetNode::HostsStore{
      [&] { return stored; },
      [&](const std::optional<std::string>& text) { stored = text; },
      [&](const std::string& text) { damaged = text; },
  };

  const auto read = NetNode::readStoredList();
  const auto parsed = NetNode::parseHostsReporting(read.text);
  if (!NetNode::storedListIsEmpty(*read.text)) {
    FUZZ_CHECK(parsed.entries == read.entries && parsed.whole == read.whole);
    FUZZ_CHECK(NetNode::configuredNodes() == read.entries);
  } else {
    FUZZ_CHECK(read.entries.empty() && NetNode::configuredNodes().empty());
  }
  for (const auto& e : read.entries) {
    FUZZ_CHECK(e.uid.rfind("net:", 0) == 0 && !e.hostOrIP.empty() && !e.name.empty());
    FUZZ_CHECK(e.zoneLagMs >= NetNode::kMinZoneLagMs && e.zoneLagMs <= NetNode::kMaxZoneLagMs);
    FUZZ_CHECK(!e.jitterMs || (*e.jitterMs >= NetNode::kMinJitterMs && *e.jitterMs <= NetNode::kMaxJitterMs));
    FUZZ_CHECK(e.port != 0);
    FUZZ_CHECK(NetNode::entry(e.uid) == e);
  }

  // What reads writes back and reads the same.
  const std::string text = NetNode::serializeHosts(read.entries);
  const auto again = NetNode::parseHostsReporting(text);
  FUZZ_CHECK(again.whole && again.entries == read.entries);

  // One edit: nothing read is lost, and a damaged text is kept first.
  const NetNode::Entry fresh("net:fuzz-fresh-node", "10.0.0.9", "Fresh", 41100);
  const auto change = NetNode::upsert(fresh, false, false);
  FUZZ_CHECK(change.kind != NetNode::ListChange::Kind::refused);
  FUZZ_CHECK(damaged.has_value() == !read.whole);
  const auto after = NetNode::readStoredList();
  FUZZ_CHECK(after.whole);
  for (const auto& e : read.entries) {
    if (e.uid != fresh.uid) FUZZ_CHECK(NetNode::entry(e.uid) == e);
  }
  FUZZ_CHECK(NetNode::entry(fresh.uid).has_value());

  NetNode::resetHostsStore();
  return 0;
}
