/*
 * Runs four groups of checks on node jitter margins; a mismatch adds a label to one shared list,
 * and the fixed pass text is returned only when that list stays empty. The first two groups
 * compare plain calculations with worked values and set overrides only around single reads. The
 * node list group is a chain in which the steps edit the same in-memory text, so they depend on
 * their order. The last group compares delay alignments with and without a margin. After all four,
 * the stored Wi-Fi default is examined.
 */
#include "diagnostics/harness/nodes/HarnessChecksJitterMargin.hpp"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/host/Uplink.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/clock/ZoneAlignment.hpp"
#include "platform/Settings.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::decimal;

namespace {

// Written by hand, not built from the results, so it must be edited together with the checks it
// sums up.
const char kJitterPassText[] =
    "resolver explicit/clamp/Ethernet 0/loopback 0/Wi-Fi 75/unknown 75/global 0 \u2192 0; bound: 75 at pipe 120, "
    "40 beside lag 400 at pipe 210, 0 beside 440, 0 at pipe 700; entry round trip 999\u2192400, null, \"150\", "
    "\u22129\u21920, silent re-hello keeps, setJitter nil/primary/unknown; alignment: max 176\u2192251, w and bt "
    "+75, node delay 10 unchanged, margin 0 identical, published +3600 fr, deep wired +51, zone margin moves "
    "nothing, whole-home 400 + margin";

using Labels = std::vector<std::string>;
using Margin = std::optional<int>;

// The margin of a node with no explicit one.
int r(const char* transport, int wifiDefault) {
  return NetNode::resolveJitterMs(std::nullopt, std::string(transport), wifiDefault, false, false);
}
// The host's own hop varies here, with the Wi-Fi default fixed at 75 and the host not busy.
int rm(const char* transport, bool hostOnWifi) {
  return NetNode::resolveJitterMs(std::nullopt, std::string(transport), 75, hostOnWifi, false);
}
// Adds the busy flag. The resolver takes the host's Wi-Fi flag before its busy flag, the reverse
// of this helper's order.
int rb(const char* transport, bool hostBusy, bool hostOnWifi) {
  return NetNode::resolveJitterMs(std::nullopt, std::string(transport), 75, hostOnWifi, hostBusy);
}

// Goes from a quiet wired host to a host on Wi-Fi and then to a busy one. Loopback must give 0 in
// each of them, and a default of 0 must switch the margin off whatever the host does.
void resolver(Labels& fail) {
  if (!(r("Ethernet", 75) == 0 && r("loopback", 75) == 0)) fail.push_back("wired/loopback not 0");
  // "Wi-Fi node" stands for a transport that is not recognised; it must get the wireless default,
  // not 0.
  if (!(r("Wi-Fi", 75) == 75 && r("Wi-Fi node", 75) == 75)) fail.push_back("Wi-Fi/unknown default");
  if (r("Wi-Fi", 0) != 0) fail.push_back("rollback (global 0)");
  // A default of 1000 is cut to the upper limit of 400.
  if (r("Wi-Fi", 1000) != 400) fail.push_back("global clamp");
  // With the host on Wi-Fi a wired node needs the margin too, since its stream still crosses the
  // host's wireless hop.
  if (rm("Ethernet", true) != 75) fail.push_back("shared hop: Ethernet node not 75");
  if (rm("loopback", true) != 0) fail.push_back("shared hop: loopback not 0");
  // Two wireless hops still give 75; the margin is not counted twice.
  if (rm("Wi-Fi", true) != 75) fail.push_back("shared hop: Wi-Fi node");
  if (rm("Ethernet", false) != 0) fail.push_back("wired host: Ethernet node not 0");
  {
    // Two different values are read in turn, which shows that the override is consulted on each
    // call and not remembered from the first.
    HostUplinkSeam uplink;
    uplink.set(std::string("Wi-Fi"));
    const auto first = NetNode::hostUplink();
    uplink.set(std::string("Ethernet"));
    const auto second = NetNode::hostUplink();
    uplink.restore();
    if (!(first == "Wi-Fi" && second == "Ethernet")) fail.push_back("hostUplinkOverride");
  }
  // A busy host raises the margin from 75 to 100, and the next line expects the same 100 for a
  // wired node, not 0 plus an extra.
  if (rb("Wi-Fi", true, false) != 100) fail.push_back("busy: Wi-Fi node not 100");
  if (rb("Ethernet", true, false) != 100) fail.push_back("busy: Ethernet node not 100");
  if (rb("loopback", true, false) != 0) fail.push_back("busy: loopback not 0");
  if (rb("Ethernet", false, false) != 0) fail.push_back("quiet wired host not 0");
  // Both reasons for a margin are present, yet a default of 0 must still win.
  if (NetNode::resolveJitterMs(std::nullopt, std::string("Ethernet"), 0, true, true) != 0) {
    fail.push_back("rollback: busy still adds");
  }
  {
    WifiJitterSeam wifi(30);
    // The value is kept before the override is restored, so the comparison runs with the setting
    // already back.
    const int read = NetNode::wifiJitterDefaultMs();
    wifi.restore();
    if (read != 30) fail.push_back("wifiJitterOverride");
  }
  if (!(NetNode::isLoopbackHost("127.0.0.1") && !NetNode::isLoopbackHost("192.168.1.9"))) {
    fail.push_back("loopback host rule");
  }
}

// The expected values fit a common ceiling of 650 ms for margin, lag and pipe together. With lag
// 400 and pipe 210, 40 remain of the wanted 75; with lag 440 nothing remains; with lag 450 and
// pipe 120, 80 remain of 100. A pipe of 700 is already past the ceiling and gives 0, not a
// negative margin.
void bound(Labels& fail) {
  auto e = [](int setting, int lag, int pipe) { return NetNode::effectiveJitterMs(setting, lag, pipe); };
  if (!(e(100, 400, 120) == 100 && e(100, 450, 120) == 80)) fail.push_back("busy total vs zone lag");
  if (!(e(75, 0, 120) == 75 && e(400, 0, 120) == 400 && e(75, 400, 210) == 40 && e(75, 440, 210) == 0 &&
        e(75, 0, 700) == 0 && e(75, 0, 210) == 75)) {
    fail.push_back("composition/bound " + std::to_string(e(75, 400, 210)) + " " + std::to_string(e(75, 440, 210)) +
                   " " + std::to_string(e(75, 0, 700)));
  }
}

std::string marginText(const Margin& m) { return m ? std::to_string(*m) : HarnessText::nil(); }
std::string marginsText(const std::vector<NetNode::Entry>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + marginText(list[i].jitterMs);
  return out + "]";
}

// Three forms that a hand-edited list may hold: a number in quotes is read as 150, null means no
// explicit margin, and a negative number is raised to 0.
const char kHandList[] =
    "[{\"uid\":\"net:twk-node\",\"host_or_ip\":\"twk-node.local\",\"name\":\"P\",\"jitter_ms\":\"150\"},\n"
    " {\"uid\":\"net:x\",\"host_or_ip\":\"192.168.1.62\",\"name\":\"X\",\"jitter_ms\":null},\n"
    " {\"uid\":\"net:y\",\"host_or_ip\":\"192.168.1.63\",\"name\":\"Y\",\"jitter_ms\":-9}]";

// Positions are fixed throughout: 0 is the primary entry, 1 is net:j and 2 is net:k. Each step
// starts from the margins the step before it left behind.
void nodeList(Labels& fail) {
  using NetNode::Entry;
  const Entry primary("net:twk-node", NetNode::kPiHost, std::string("Living-room soundbar \u00b7 ") + NetNode::kPiName,
                      41100, false, 400, false, std::nullopt);
  // Both seams live until the function returns, so they cover every edit below.
  HostsStoreSeam store(NetNode::serializeHosts({primary}));
  HostsOverrideSeam listOverride(std::nullopt);
  // Parses the stored text again on each call, so a check sees what was really written and not an
  // entry held in memory.
  auto list = [&] { return NetNode::parseHosts(store.text()); };
  // The outer optional is empty when there is no such entry, the inner one when the entry has no
  // explicit margin. The two must not be confused, as "no margin" is a valid result.
  auto marginAt = [&](std::size_t i) -> std::optional<Margin> {
    const auto l = list();
    if (i >= l.size()) return std::nullopt;  // an entry the list does not hold
    return l[i].jitterMs;
  };

  // The 999 is deliberately above the limit, and 400 is expected once it has been stored and read
  // back.
  const Entry j("net:j", "192.168.1.60", "J", 41100, false, 400, false, 999);
  const Entry k("net:k", "192.168.1.61", "K", 41100, false, 400, false, std::nullopt);
  // The same uid at a new address and without a margin; the next entry is its twin with a margin
  // of 25.
  const Entry jSilent("net:j", "192.168.1.70", "J2", 41100, false, 400, false, std::nullopt);
  const Entry jSpoken("net:j", "192.168.1.70", "J2", 41100, false, 400, false, 25);

  NetNode::upsert(j, true, true);
  NetNode::upsert(k, true, true);
  {
    const auto l = list();
    if (!(l.size() == 3 && l[1].jitterMs == 400 && !l[2].jitterMs)) fail.push_back("round trip " + marginsText(l));
  }
  {
    const auto text = store.text();
    // The search text has no space after the colon, so it relies on compact output. An absent
    // margin must be written as null, not left out.
    const bool ok = text && text->find("\"jitter_ms\":400") != std::string::npos &&
                    text->find("\"jitter_ms\":null") != std::string::npos;
    if (!ok) fail.push_back("serialized " + (text ? *text : HarnessText::nil()));
  }
  {
    const auto hand = NetNode::parseHosts(std::string(kHandList));
    if (!(hand.size() == 3 && hand[0].jitterMs == 150 && !hand[1].jitterMs && hand[2].jitterMs == 0)) {
      fail.push_back("hand list " + marginsText(hand));
    }
  }
  // The new address must be taken over while the margin of 400 stays, which proves that the entry
  // was updated and the margin was kept.
  NetNode::upsert(jSilent, false, false);
  {
    const auto l = list();
    const bool ok = l.size() > 1 && l[1].hostOrIP == "192.168.1.70" && l[1].jitterMs == 400;
    if (!ok) {
      fail.push_back("silent re-hello moved the margin: " + (l.size() > 1 ? marginText(l[1].jitterMs) : HarnessText::nil()));
    }
  }
  NetNode::upsert(jSpoken, false, true);
  if (marginAt(1) != std::optional<Margin>(25)) fail.push_back("spoken re-hello");
  {
    const auto change = NetNode::setJitter("net:j", std::nullopt);
    const auto m = marginAt(1);
    // The entry must still exist and have an empty margin, so clearing a margin is not the same as
    // removing the node.
    if (!(change == NetNode::ListChange::updated() && m && !*m)) fail.push_back("setJitter nil");
  }
  {
    // An explicit 0 is stored as 0 and stays distinct from having no margin.
    const auto change = NetNode::setJitter("net:twk-node", 0);
    if (!(change == NetNode::ListChange::updated() && marginAt(0) == std::optional<Margin>(0))) {
      fail.push_back("setJitter primary");
    }
  }
  if (NetNode::setJitter("net:nobody", 75).kind != NetNode::ListChange::Kind::refused) {
    fail.push_back("unknown uid not refused");
  }
}

using Doubles = std::map<std::string, double>;
using Ints = std::map<std::string, int>;

// A uid counts as a node when it begins with "net:"; rfind with position 0 tests just the start of
// the text.
ZoneAlignment::Result c(const Doubles& bases, const Ints& lags, const Doubles& trims, double lip, int step,
                        const Ints& margins) {
  return ZoneAlignment::compute(bases, lags, trims, lip, step, margins,
                                [](const std::string& uid) { return uid.rfind("net:", 0) == 0; });
}

double alignOf(const ZoneAlignment::Result& res, const std::string& uid) {
  const auto it = res.align.find(uid);
  // A missing uid gives -1, which differs from each of the fixed delays expected below.
  return it == res.align.end() ? -1.0 : it->second;
}

std::string resultText(const ZoneAlignment::Result& res) {
  std::string aligns = "[";
  for (const auto& [uid, v] : res.align) aligns += (aligns.size() > 1 ? ", " : "") + HarnessText::quoted(uid) + ": " + decimal(v);
  return HarnessText::value("Result", {{"maxBase", decimal(res.maxBase)}, {"align", aligns + "]"}});
}

// All inputs are whole numbers, which doubles hold exactly, so the results can be compared without
// a tolerance.
void alignment(Labels& fail) {
  const Doubles b = {{"w", 12}, {"bt", 100}, {"net:p", 176}};
  const Doubles t = {{"bt", 3}};
  const auto a0 = c(b, {}, t, 10, 0, {});
  // The margin lifts the node from 176 to 251, so the slowest base moves by 75 and the other two
  // outputs wait 75 longer. The node itself keeps its delay of 10, the lip alone.
  const auto a75 = c(b, {}, t, 10, 0, {{"net:p", 75}});
  const auto aZero = c(b, {}, t, 10, 0, {{"net:p", 0}});

  if (!(a0.maxBase == 176 && a75.maxBase == 251)) {
    fail.push_back("max " + decimal(a0.maxBase) + " \u2192 " + decimal(a75.maxBase));
  }
  for (const char* uid : {"w", "bt"}) {
    if (alignOf(a75, uid) - alignOf(a0, uid) != 75) {
      fail.push_back(std::string(uid) + " did not grow by 75: " + decimal(alignOf(a0, uid)) + " \u2192 " +
                     decimal(alignOf(a75, uid)));
    }
  }
  if (!(alignOf(a75, "net:p") == 10 && alignOf(a0, "net:p") == 10)) {
    fail.push_back("node delay moved " + decimal(alignOf(a0, "net:p")) + " \u2192 " + decimal(alignOf(a75, "net:p")));
  }
  if (!(aZero.maxBase == a0.maxBase && aZero.align == a0.align)) fail.push_back("margin 0 changed the law");
  const uint32_t pub0 = ZoneAlignment::publishedFrames(1024, a0.maxBase, 10, 0, 48000);
  const uint32_t pub75 = ZoneAlignment::publishedFrames(1024, a75.maxBase, 10, 0, 48000);
  // 75 ms at 48 frames per millisecond is 3600 frames. The sum is made in 64 bits so that it
  // cannot wrap.
  if (uint64_t(pub0) + 3600 != pub75) {
    fail.push_back("published " + std::to_string(pub0) + " \u2192 " + std::to_string(pub75));
  }
  {
    // Without the margin bt would be the slowest at 200. With it the node reaches 251, so bt must
    // now wait 251 - 200 = 51.
    const auto deep = c({{"w", 12}, {"bt", 200}, {"net:p", 176}}, {}, {}, 0, 0, {{"net:p", 75}});
    if (!(deep.maxBase == 251 && alignOf(deep, "bt") == 51 && alignOf(deep, "net:p") == 0)) {
      fail.push_back("deep wired " + resultText(deep));
    }
  }
  Doubles withZone = b;
  withZone["net:z"] = 100;
  {
    // The zone's base and margin come to 175, below 176, so the maximum and the other delays stay
    // put. Its own delay is 176 - 175 + 10 = 11.
    const auto zone = c(withZone, {{"net:z", 400}}, t, 10, 0, {{"net:z", 75}});
    bool ok = zone.maxBase == 176 && alignOf(zone, "net:z") == 11;
    for (const char* uid : {"w", "bt", "net:p"}) ok = ok && alignOf(zone, uid) == alignOf(a0, uid);
    if (!ok) fail.push_back("zone margin " + resultText(zone));
  }
  {
    // With a step of 400 the node gets 400 + 10, and the zone, whose lag of 400 uses up the step,
    // gets 251 - 100 + 10 = 161. The local output w takes neither step nor lip: 251 - 12 = 239.
    const auto home = c(withZone, {{"net:z", 400}}, t, 10, 400, {{"net:p", 75}});
    if (!(home.maxBase == 251 && alignOf(home, "net:p") == 410 && alignOf(home, "w") == 239 &&
          alignOf(home, "net:z") == 161)) {
      fail.push_back("whole-home + margin " + resultText(home));
    }
  }
}

}  // namespace

Outcome jitterMargin() {
  Labels fail;
  // All groups run even after a failure, so the labels of one run cover all four.
  resolver(fail);
  bound(fail);
  nodeList(fail);  // both list seams are back when it returns
  alignment(fail);
  // The check only reads the global Wi-Fi default; it must still hold nothing.
  if (Settings::standard().object(NetNode::kWifiJitterKey)) fail.push_back("node.jitter.wifi.ms written");
  const bool pass = fail.empty();
  return {pass, pass ? std::string(kJitterPassText) : HarnessText::failures(fail), {}};
}

}  // namespace HarnessChecks
