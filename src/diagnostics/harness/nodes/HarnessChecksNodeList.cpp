/*
 * Parses fixed stored-list texts with the real node-list code and compares the results with
 * expected entries, hosts, orders and ports. Each rule has a helper that returns one boolean, and
 * the two entry points run their helpers before combining the flags, so one broken rule does not
 * hide the verdicts of the others. The entries parsed from a text are reused: those of the first
 * text also feed the order and emptiness checks, and those of the port text become the temporary
 * list override. Two things outside the locals are touched: the shared probe registry, and the
 * override while its scope lasts.
 */
#include "diagnostics/harness/nodes/HarnessChecksNodeList.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "diagnostics/rendercore/RealEngineFixtures.hpp"
#include "model/EngineState.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/Tier.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::verdict;

namespace {

// The dotted host of text L: a name under the reserved example domain.
constexpr char kDottedHost[] = "tv.example";

const std::string kTextL =
    "[{\"uid\": \"net:twk-node\", \"host_or_ip\": \"twk-node\", \"name\": \"Bar\"},\n"
    "{\"uid\": \"phone-s23\", \"host_or_ip\": \"192.168.1.42\"},\n"
    "{\"uid\": \"net:phone-s23\", \"host_or_ip\": \"dup\"},\n"
    "{\"uid\": \"net:tv\", \"host_or_ip\": \"tv.example\", \"name\": \"TV\"}]";
// One port case for each entry: a number, a number held in a string, a number above 65535 and no
// port. The expected ports are 41101, 41102, 41100 and 41100, so an unusable or absent port falls
// back to the default without losing the entry.
const std::string kTextP =
    "[{\"uid\": \"net:a\", \"host_or_ip\": \"127.0.0.1\", \"port\": 41101},\n"
    "{\"uid\": \"net:b\", \"host_or_ip\": \"127.0.0.1\", \"port\": \"41102\"},\n"
    "{\"uid\": \"net:c\", \"host_or_ip\": \"1.2.3.4\", \"port\": 70000},\n"
    "{\"uid\": \"net:d\", \"host_or_ip\": \"twk-node\"}]";
// A well-formed list whose single entry has an empty uid. It parses to no nodes, yet it must not
// count as a stored empty list.
const std::string kTextU = "[{\"uid\": \"\"}]";

std::vector<std::string> entryUids(const std::vector<NetNode::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.uid);
  return out;
}

// No stored text gives no nodes; the opt-in entry is the small-computer node on its fixed,
// undotted host, which the lookup completes with ".local".
bool defaultLaw(const std::vector<NetNode::Entry>& d) {
  const NetNode::Entry pi = NetNode::optInPiEntry();
  const std::string piHost = NetNode::kPiHost;
  // The host is compared with "twk-node" as well, because this node's host must differ from the
  // name inside its uid: a host derived from the uid would be wrong here.
  return d.empty() && pi.uid == "net:twk-node" && pi.hostOrIP == piHost && piHost.find('.') == std::string::npos &&
         piHost != "twk-node" && pi.name == NetNode::kPiName && pi.port == NetNode::kDefaultNodePort &&
         NetNode::hostString(pi.hostOrIP) == "quill-node.local";
}

// The size test comes first and short-circuits, which keeps the indexed reads of e[0] to e[2]
// inside the vector. A host without a dot gains ".local"; an address or a dotted name passes
// through unchanged.
bool listHostLaw(const std::vector<NetNode::Entry>& e) {
  return e.size() == 3 && e[0].uid == "net:twk-node" && NetNode::hostString(e[0].hostOrIP) == "twk-node.local" &&
         e[1].uid == "net:phone-s23" && e[1].name == "192.168.1.42" &&
         NetNode::hostString(e[1].hostOrIP) == "192.168.1.42" && e[2].uid == "net:tv" &&
         NetNode::hostString(e[2].hostOrIP) == kDottedHost;
}

bool playingOrder(const std::vector<std::string>& order) {
  using V = std::vector<std::string>;
  // The list order is twk-node, phone-s23, tv. Of the four uids passed in, "usb:jbl" is not a node
  // and drops out, the listed ones take list order, and the unlisted "net:zzz" goes last. A listed
  // node that was not passed in, here phone-s23, is not added.
  return NetNode::orderedNet({"usb:jbl", "net:tv", "net:zzz", "net:twk-node"}, order) ==
             V{"net:twk-node", "net:tv", "net:zzz"} &&
         NetNode::orderedNet({"usb:jbl"}, order).empty() && NetNode::orderedNet({"net:tv"}, order) == V{"net:tv"};
}

// Asking twice for one uid must give the same shared probe, and two uids must give two probes.
// Neither uid is expected in the configured list, so each host comes from the uid itself:
// "net:h27-a" gives "h27-a.local". Both probes must still be unpolled, hence unseen and without a
// latency.
bool registry() {
  auto a = NetNodeProbe::forNode("net:h27-a");
  auto b = NetNodeProbe::forNode("net:h27-b");
  auto a2 = NetNodeProbe::forNode("net:h27-a");
  return a && b && a == a2 && a != b && a->host() == "h27-a.local" && b->host() == "h27-b.local" && !a->seen() &&
         !a->selfTimedLatencyMs().has_value();
}

// Separates a stored list that is empty from text that merely yields no nodes.
bool emptyLaw(const std::vector<NetNode::Entry>& e) {
  // Blank text, brackets with or without spaces, and the serialised form of no entries must all
  // count as empty.
  for (const std::string& t : {std::string(), std::string("  \n"), std::string("[]"), std::string(" [ ] "),
                               NetNode::serializeHosts({})}) {
    if (!NetNode::storedListIsEmpty(t)) return false;
  }
  // Unreadable text and the entry with an empty uid also parse to no nodes, but they hold
  // something, so testing the parsed result for emptiness could not replace this call.
  for (const std::string& t : {std::string("not json"), kTextU, NetNode::serializeHosts(e)}) {
    if (NetNode::storedListIsEmpty(t)) return false;
  }
  return NetNode::serializeHosts({}) == "[]";
}

// The lookups through the list override; the kept override is back before the last look.
bool lookup(const std::vector<NetNode::Entry>& f) {
  const std::vector<std::string> listed = {"net:a", "net:b", "net:c", "net:d"};
  bool steps = false;
  {
    // The seam holds the override for this block only. The look after the closing brace depends on
    // that: if the override were still in place, the configured uids would equal the four listed
    // ones and the check would fail.
    HostsOverrideSeam seam(f);
    // The steps sit in a lambda so that an early return ends only the steps. The block then closes
    // normally, and the last look runs in the enclosing function.
    steps = [&] {
      auto a = NetNode::entry("net:a");
      if (!a || a->port != 41101) return false;
      auto b = NetNode::entry("net:b");
      if (!b || b->port != 41102) return false;
      auto z = NetNode::entry("net:zzz");
      // An unlisted uid must give no entry, and the caller then supplies the default port. The
      // literal 41100 pins the value of that constant.
      if ((z ? z->port : NetNode::kDefaultNodePort) != 41100) return false;
      if (NetNode::hostString(a ? a->hostOrIP : "a") != "127.0.0.1") return false;
      return entryUids(NetNode::configuredNodes()) == listed;
    }();
  }
  return steps && entryUids(NetNode::configuredNodes()) != listed;
}

bool negotiation() {
  struct Case {
    const char* line;
    NetNodeNegotiated want;
  };
  // In the expected triples the first value follows "ch": 2 is kept, while 8, 0 and a missing
  // value give 6. The second is true only in rows that have "wide=1" and do not ask for s16, so
  // s32 without "wide" stays false. The third is false only where "dup=0" is given.
  const Case cases[] = {
      {"", {6, false, true}},
      {"fill_ms=100 mode=2 wide=1 ka=1", {6, true, true}},
      {"mode=2 wide=1 ch=2 fmt=s16 dup=0", {2, false, false}},
      {"mode=2 wide=1 ch=8 fmt=s32 dup=1", {6, true, true}},
      {"mode=2 ch=2 fmt=s32", {2, false, true}},
      {"mode=2 wide=1 ch=0", {6, true, true}},
  };
  bool ok = true;
  for (const Case& c : cases) ok = ok && NetNodeProbe::negotiate(c.line) == c.want;
  return ok;
}

// Request R: "usb:x" with channels 0 (L) and 5 (R), "net:p" with six L channels, both voiced
// loud 1, bass 0.7, exciter 0.5, bleed 0, crossover 120, delay 8, centre 1; separation 1.
EngineState renderRequest() {
  auto voiced = [](const std::string& uid, std::vector<ChannelRender> channels) {
    DeviceRenderState d = RealEngineFixtures::device(uid, std::move(channels));
    d.dsp = DSPParams{1.0, 0.7, 0.5, 0.0, 120.0, 8.0, 1.0};
    return d;
  };
  EngineState r = RealEngineFixtures::state(
      {voiced("usb:x", {{0, {Role::L}, 0.0}, {5, {Role::R}, 0.0}}),
       voiced("net:p", RealEngineFixtures::channels({{Role::L}, {Role::L}, {Role::L}, {Role::L}, {Role::L}, {Role::L}}))});
  r.separation = 1.0;
  return r;
}

bool laneTrim() {
  const EngineState r = renderRequest();
  // Names both devices on purpose. The node must shrink from six lanes to its first two, indices 0
  // and 1, while "usb:x" keeps both channels although the map gives it 1, because only node lanes
  // are trimmed.
  const EngineState t1 = r.trimmingNetLanes({{"net:p", 2}, {"usb:x", 1}});
  // With an empty map nothing is known about the node, so all six lanes must remain.
  const EngineState t2 = r.trimmingNetLanes({});
  // The reads below index devices by position, so both results must have kept the two devices, in
  // the order of the request.
  if (t1.devices.size() != 2 || t2.devices.size() != 2) return false;
  std::vector<int> indices;
  for (const auto& c : t1.devices[1].channels) indices.push_back(c.index);
  return t1.devices[0].channels.size() == 2 && indices == std::vector<int>{0, 1} &&
         t2.devices[1].channels.size() == 6;
}

}  // namespace

Outcome nodeList() {
  const std::vector<NetNode::Entry> d = NetNode::parseHosts(std::nullopt);
  const bool dflt = defaultLaw(d);
  // Compares with the result for no stored text, which defaultLaw has separately required to be
  // empty. Together the two flags say that bad, empty and unusable texts all give no nodes.
  const bool malformed =
      NetNode::parseHosts("not json") == d && NetNode::parseHosts("[]") == d && NetNode::parseHosts(kTextU) == d;
  const std::vector<NetNode::Entry> e = NetNode::parseHosts(kTextL);
  const bool law = listHostLaw(e);
  const bool order = playingOrder(entryUids(e));
  const bool probes = registry();
  const bool empty = emptyLaw(e);
  const bool pass = dflt && malformed && law && order && probes && empty;
  return {pass,
          "default " + verdict(dflt) + ", malformed\u2192default " + verdict(malformed) + ", list/host law " +
              verdict(law) + ", playing order " + verdict(order) + ", registry " + verdict(probes) +
              ", empty = no list " + verdict(empty),
          {}};
}

Outcome portNegotiation() {
  const std::vector<NetNode::Entry> f = NetNode::parseHosts(kTextP);
  std::vector<int> ports;
  for (const auto& e : f) ports.push_back(e.port);
  // No stored text gives no nodes; the opt-in entry that stands for the small-computer node
  // plays on the default port.
  const bool dfltPorts = NetNode::parseHosts(std::nullopt).empty() && NetNode::optInPiEntry().port == 41100;
  // Comparing whole vectors also checks that all four entries survived: an entry dropped for its
  // bad port would shorten the list.
  const bool port = ports == std::vector<int>{41101, 41102, 41100, 41100} && dfltPorts;
  const bool looked = lookup(f);
  const bool negotiate = negotiation();
  const bool trim = laneTrim();
  return {port && looked && negotiate && trim,
          "port " + verdict(port) + ", lookup " + verdict(looked) + ", negotiate " + verdict(negotiate) +
              ", lane trim " + verdict(trim),
          {}};
}

}  // namespace HarnessChecks
