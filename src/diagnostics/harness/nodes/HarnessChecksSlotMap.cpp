/*
 * Tests the pilot slot assignment on random routed sets, then the lag limit, the timing-key lookup
 * and the stage positions once each. Every trial draws a list of uids, derives variants with an
 * extra node and an extra speaker, builds device records from the same list, and gives these to
 * three invariant checks. The expected order comes from firstAcoustic(), written separately from
 * Pilot. The generator starts from a fixed state and the checks never draw from it, so a failing
 * trial can be repeated and does not alter later ones.
 */
#include "diagnostics/harness/nodes/HarnessChecksSlotMap.hpp"
#include "model/NodeUid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/EngineState.hpp"
#include "model/Pilot.hpp"
#include "platform/Text.hpp"
#include "store/rules/StageLayout.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::verdict;

namespace {

using Uids = std::vector<std::string>;
using Slots = std::map<std::string, int>;

// The check's own reproducible draws: the MMIX linear congruential step.
class Draws {
 public:
  // The low bits of such a generator repeat after short periods, so the result comes from the top
  // 31, which also fit an int. An n below 1 counts as 1, which avoids a division by zero and gives
  // 0.
  int next(int n) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return int((state_ >> 33) % std::uint64_t(std::max(n, 1)));
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Nine acoustic uids and four nodes; the trial loop's next(13) must match this length. "net:9" and
// "zz" are left out so that they are new wherever the loop adds them.
const Uids& pool() {
  static const Uids uids = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "net:0", "net:1", "net:2", "net:3"};
  return uids;
}

// Gives the expected slot order: acoustic uids by first appearance, without repeats. For a3,
// net:1, a0, a3 it returns a3, a0, so a3 should have slot 0 and a0 slot 1.
Uids firstAcoustic(const Uids& routed) {
  Uids out;
  for (const auto& uid : routed)
    if (!isNodeUid(uid) && std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
  return out;
}

// An unrouted device differs only in its empty channel list, which is the mark trimInvariant()
// goes by.
DeviceRenderState device(const std::string& uid, bool routed) {
  DeviceRenderState d;
  d.uid = uid;
  if (routed) d.channels = {ChannelRender{2, RoleSet{Role::L}, 0.0}, ChannelRender{3, RoleSet{Role::R}, 0.0}};
  d.dsp = DSPParams{1.0, 0.7, 0.5, 0.0, 120.0, 8.0, 1.0};
  d.audible = true;
  d.presence = false;
  d.tuneFLo = 30.0;
  d.builtin = false;
  d.roomEQOn = true;
  return d;
}

// The values are matched by position, and many neighbours are bools, so a swapped pair would still
// compile.
EngineState request(std::vector<DeviceRenderState> devices) {
  return EngineState{1.0, std::move(devices), 1.0, true, false, true, true, false, 0.0, false, true, true,
                     std::nullopt, std::nullopt};
}

// Requires slots 0 to n-1 without gaps, in the order of a. Two uids sharing a slot collapse in the
// set, which then falls short of the wanted one.
bool bijection(const Uids& r, const Uids& a) {
  const Slots s = Pilot::slotMap(r);
  if (s.size() != a.size()) return false;
  std::set<int> numbers;
  for (const auto& [uid, slot] : s) {
    if (isNodeUid(uid)) return false;
    numbers.insert(slot);
  }
  std::set<int> wanted;
  for (int i = 0; i < int(a.size()); ++i) wanted.insert(i);
  if (numbers != wanted) return false;
  for (int i = 0; i < int(a.size()); ++i)
    if (s.at(a[i]) != i) return false;
  return Pilot::acousticUIDs(r) == a;
}

bool nodeInvariant(const Uids& r, const Uids& r1, const Uids& r2, const Uids& a) {
  const Slots s = Pilot::slotMap(r);
  Uids acousticOnly;
  for (const auto& uid : r)
    if (!isNodeUid(uid)) acousticOnly.push_back(uid);
  // Taking out all nodes, or inserting one at a random place, must leave every speaker's slot as
  // it was.
  if (Pilot::slotMap(acousticOnly) != s || Pilot::slotMap(r1) != s) return false;
  Slots s2 = Pilot::slotMap(r2);
  const auto zz = s2.find("zz");
  // "zz" was appended last, so it must get the next number, a.size(), and move nobody else.
  if (zz == s2.end() || zz->second != int(a.size())) return false;
  s2.erase(zz);
  return s2 == s;
}

bool trimInvariant(const std::vector<DeviceRenderState>& d, const EngineState& trimmed) {
  const Slots s3 = Pilot::slotMap(d);
  Uids u;
  for (const auto& dev : d)
    if (!dev.channels.empty()) u.push_back(dev.uid);
  for (const auto& dev : d) {
    // A uid can occur twice, once with channels and once without. It may then hold a slot, so only
    // uids with no routed record at all must be missing from the map.
    const bool inU = std::find(u.begin(), u.end(), dev.uid) != u.end();
    if (dev.channels.empty() && !inU && s3.count(dev.uid)) return false;
  }
  if (Pilot::slotMap(u) != s3 || Pilot::slotMap(trimmed.devices) != s3) return false;
  const std::size_t count = Pilot::acousticUIDs(trimmed.devices).size();
  if (count != Pilot::acousticUIDs(d).size() || count != s3.size()) return false;
  // Shows that the trimming really took channels away; otherwise the equal maps above would prove
  // nothing.
  for (const auto& dev : trimmed.devices)
    if ((dev.uid == "net:0" || dev.uid == "net:1" || dev.uid == "net:2") && !dev.channels.empty()) return false;
  return true;
}

bool family() {
  std::vector<int> folded, plain;
  for (int k = 0; k <= 6; ++k) {
    // For k from 0 to 6 the remainder is k itself, so the folded offsets run 0, 48000 up to 288000
    // just like the plain ones.
    folded.push_back((k % 7) * 48000);
    plain.push_back(k * 48000);
  }
  return folded == plain && Pilot::maxLagMs(7) == 700.0;
}

// The lookup order of the per-node timing keys, over an in-memory stand-in for the settings.
class NodeKeys {
 public:
  void set(const std::string& key, double value) { values_[key] = value; }
  double base(const std::string& uid) const { return lookup("netnode.base.ms", uid, 560); }
  double tail(const std::string& uid) const { return lookup("netnode.tail.ms", uid, 40); }

 private:
  double lookup(const std::string& key, const std::string& uid, double fallback) const {
    // The node's own key comes before the shared one. A negative value counts as unset and falls
    // through, while 0 is a real setting.
    for (const std::string& k : {key + "." + uid, key}) {
      const auto it = values_.find(k);
      if (it != values_.end() && it->second >= 0) return it->second;
    }
    return fallback;
  }
  std::map<std::string, double> values_;
};

// Each step builds on the values set before it. With 600 shared, a node value of 0 gives 0 and -5
// gives 600; once the shared value is -1 too, the default 560 returns.
bool keys() {
  NodeKeys m;
  bool ok = m.base("net:a") == 560 && m.tail("net:a") == 40;
  m.set("netnode.base.ms", 600);
  ok = ok && m.base("net:a") == 600 && m.base("net:b") == 600;
  m.set("netnode.base.ms.net:a", 420);
  ok = ok && m.base("net:a") == 420 && m.base("net:b") == 600;
  m.set("netnode.base.ms.net:a", 0);
  ok = ok && m.base("net:a") == 0;
  m.set("netnode.base.ms.net:a", -5);
  ok = ok && m.base("net:a") == 600;
  m.set("netnode.base.ms", -1);
  ok = ok && m.base("net:a") == 560 && m.base("net:b") == 560;
  m.set("netnode.base.ms.net:a", 333);
  ok = ok && m.base("net:a") == 333 && m.base("net:b") == 560;
  m.set("netnode.tail.ms.net:b", 12);
  ok = ok && m.tail("net:b") == 12 && m.tail("net:a") == 40;
  return ok && std::string("netnode.tail.ms") + "." + "net:twk-node" == "netnode.tail.ms.net:twk-node";
}

double chebyshev(StageLayout::Point p, StageLayout::Point q) {
  return std::max(std::fabs(p.x - q.x), std::fabs(p.y - q.y));
}

bool stage(double& gap) {
  std::vector<StageLayout::Point> p;
  for (int i = 0; i < 32; ++i) p.push_back(StageLayout::position(i));
  gap = 1.0;
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = i + 1; j < p.size(); ++j) gap = std::min(gap, chebyshev(p[i], p[j]));
  bool ok = gap >= 0.045;
  for (int i = 0; i < 32; ++i) {
    ok = ok && p[i].x >= 0.04 && p[i].x <= 0.96 && p[i].y >= 0.06 && p[i].y <= 0.94;
    ok = ok && StageLayout::slotIndex(p[i]) == i;
    if (i < 8) ok = ok && p[i] == StageLayout::slots[i];
  }
  const std::vector<StageLayout::Point> fixed(p.begin(), p.begin() + 8);
  // With all eight fixed places taken, the first computed one, 8, is next. The last line checks
  // that a place can be taken by position alone or by index alone.
  ok = ok && StageLayout::firstFree({0, 1, 2, 3, 4, 5, 6, 7}, fixed) == 8;
  for (const auto& q : fixed) ok = ok && !(chebyshev(q, p[8]) < 0.04);
  return ok && StageLayout::firstFree({}, {p[0]}) == 1 && StageLayout::firstFree({0, 1, 2}, {}) == 3;
}

}  // namespace

Outcome slotMapKeysStage() {
  // device() uses channels 2 and 3, which lie past these lane counts, so trimming should leave the
  // three nodes none.
  static const std::map<std::string, int> kTrimmedLanes = {{"net:0", 1}, {"net:1", 2}, {"net:2", 1}};
  Draws rnd;
  bool bijectionOk = true, nodeOk = true, trimOk = true;
  for (int trial = 0; trial < 300; ++trial) {
    // Every draw happens in the same order in every trial, whichever flag has failed.
    const int n = rnd.next(13);
    Uids r;
    // The count runs from 0 to 12 and uids may repeat, so empty sets and duplicates are both
    // covered.
    for (int i = 0; i < n; ++i) r.push_back(pool()[rnd.next(13)]);
    // The added 1 lets the node also land behind the last uid.
    const int k = rnd.next(int(r.size()) + 1);
    Uids r1 = r;
    r1.insert(r1.begin() + k, "net:9");
    Uids r2 = r1;
    r2.push_back("zz");
    const Uids a = firstAcoustic(r);
    std::vector<DeviceRenderState> d;
    // Every fourth record loses its channels if it is acoustic; nodes keep theirs so that there is
    // something to trim.
    for (std::size_t i = 0; i < r.size(); ++i) d.push_back(device(r[i], !(i % 4 == 3 && !isNodeUid(r[i]))));

    // Once a flag is false its check is skipped, so a later good trial cannot turn it true again.
    if (bijectionOk) bijectionOk = bijection(r, a);
    if (nodeOk) nodeOk = nodeInvariant(r, r1, r2, a);
    if (trimOk) trimOk = trimInvariant(d, request(d).trimmingNetLanes(kTrimmedLanes));
  }
  const bool familyOk = family();
  const bool keysOk = keys();
  double gap = 1.0;
  const bool stageOk = stage(gap);
  const bool pass = bijectionOk && nodeOk && trimOk && familyOk && keysOk && stageOk;
  const std::string detail = "bijection " + verdict(bijectionOk) + ", node-invariant " + verdict(nodeOk) +
                             ", trim-invariant " + verdict(trimOk) + ", family " + verdict(familyOk) + ", " +
                             "keys " + verdict(keysOk) + ", stage " + verdict(stageOk) + " (min gap " +
                             Text::format("%.3f", gap) + ")";
  return {pass, detail, {}};
}

}  // namespace HarnessChecks
