/*
 * Grades a table of fixed samples and compares each result with what its row expects. The rows
 * come from small sample builders; each is graded and then held against rules that span the whole
 * table, and afterwards come the over-states, the dictionary form and two fixed badges. Nothing
 * stops at the first mismatch: each check adds text to one shared list of failures, and the
 * outcome passes only when that list is empty. A missing font is kept apart in its own optional,
 * so its message is added once however many rows meet it.
 */
#include "diagnostics/harness/nodes/HarnessChecksGrades.hpp"
#include "diagnostics/common/TextMatch.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/Grade.hpp"
#include "model/SpeakerDevice.hpp"
#include "platform/text/MonoTextWidth.hpp"
#include "platform/Text.hpp"
#include "store/AppStore.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::boolean;

namespace {

using NS = GradeSample::NodeSample;
using Hold = GradeSample::LinkHoldNumbers;

// One graded case. The class and the link class are expected separately because an over-state
// replaces the first and leaves the second: a held node that is deadline-locked has class held and
// link array.
struct Row {
  std::string name;
  GradeSample s;
  GradeClass cls;
  GradeLink link;
  // Compared whole, so a change of wording or punctuation in a label must be made here too.
  std::string label;
  // Only a fragment that the reason must contain; the rest of the sentence is free to change.
  std::string reasonHas;
};

GradeSample local(const std::string& conn, int64_t lat) {
  GradeSample s;
  s.conn = conn;
  s.lat = lat;
  return s;
}

// An empty n is a node without any sample, which is a different input from a sample whose seen
// flag is false; the table has a row for both.
GradeSample node(const std::string& conn, int64_t lat, std::optional<NS> n) {
  GradeSample s = local(conn, lat);
  s.isNet = true;
  s.node = n;
  return s;
}

NS seen(int mode, int64_t derrUs, int64_t fillMs) { return NS{true, mode, derrUs, fillMs, std::nullopt}; }

// Takes the sample by value, so the change edits a copy and a base such as locked can serve
// several rows.
template <typename Change>
GradeSample with(GradeSample s, Change change) {
  change(s);
  return s;
}

std::vector<Row> rows() {
  // The numbers reappear in the expected reasons: 24.1 and 30.0 in "24.1 of 30.0 Mbps", 8.3 in
  // "needs 8.3 Mbps". The last member lists lanes and is empty here; the row with lanes 3 and 4
  // fills it.
  const Hold held{24.1, 30.0, 8.3, {}};
  const GradeSample locked = node("Wi-Fi node", 176, seen(2, -59, 150));
  const GradeSample steering23 = node("Wi-Fi node", 176, seen(1, 0, 23));
  using C = GradeClass;
  using L = GradeLink;
  // Latency rows sit on both sides of the limit (40 ms is array, 41 ms is best effort), and the
  // node error rows do the same with 59 µs and 1000 µs. The "outranks" rows set two over-states at
  // once to fix their order: lost before parked, parked before held, and a scene hold before a
  // link hold.
  return {
      {"node derr Int.min (no trap)", node("Wi-Fi node", 176, seen(2, std::numeric_limits<int64_t>::min(), 150)),
       C::steering, L::steering, "steering · fill-steered, 150 ms", "not deadline-locked"},
      {"link held, lanes cut", with(locked, [](GradeSample& s) { s.linkHold = Hold{24.1, 30.0, 1.8, {3, 4}}; }),
       C::held, L::array, "held · link budget", "lanes 3, 4 are routed"},
      {"displayport 41 (long path)", local("DisplayPort", 41), C::bestEffort, L::bestEffort,
       "best effort · DisplayPort, 41 ms", "over the 40 ms"},
      {"wired 12", local("Built-in", 12), C::array, L::array, "array · Built-in, 12 ms", "reported by the system at 12 ms"},
      {"wired 12 mic-measured", with(local("Built-in", 12), [](GradeSample& s) { s.micArrivalMs = 3.0; }), C::array,
       L::array, "array · Built-in, 12 ms", "measured by the mic (arrival +3 ms)"},
      {"usb 41 reported", local("USB", 41), C::bestEffort, L::bestEffort, "best effort · USB, 41 ms",
       "USB path reported by the system at 41 ms"},
      {"wired at 40", local("Wired", 40), C::array, L::array, "array · wired, 40 ms", "inside the 40 ms"},
      {"wired 41", local("USB", 41), C::bestEffort, L::bestEffort, "best effort · USB, 41 ms", "over the 40 ms"},
      {"airplay 2000", local("AirPlay", 2000), C::bestEffort, L::bestEffort, "best effort · AirPlay, 2000 ms",
       "2000 ms"},
      {"bluetooth 34", local("Bluetooth", 34), C::bestEffort, L::bestEffort, "best effort · Bluetooth", "jitter"},
      {"bluetooth 5 (still BT)", local("Bluetooth", 5), C::bestEffort, L::bestEffort, "best effort · Bluetooth",
       "pilot tracker"},
      {"node locked", locked, C::array, L::array, "array · deadline-locked, ±59 µs", "±59 µs"},
      {"node steering", node("Ethernet", 176, seen(1, 0, 23)), C::steering, L::steering,
       "steering · fill-steered, 23 ms", "23 ms buffer"},
      {"node derr at 1 ms", node("Wi-Fi node", 176, seen(2, 1000, 150)), C::steering, L::steering,
       "steering · fill-steered, 150 ms", "not deadline-locked"},
      {"node unseen", node("Wi-Fi node", 560, NS{false, 2, 0, 0, std::nullopt}), C::unseen, L::unseen,
       "unseen · node not answering", "not answering"},
      {"node no sample", node("Wi-Fi node", 560, std::nullopt), C::unseen, L::unseen, "unseen · node not answering",
       "powered"},
      {"lost bluetooth", with(local("Bluetooth", 34), [](GradeSample& s) { s.lost = true; }), C::lost, L::bestEffort,
       "lost · reconnecting…", "90 s"},
      {"lost outranks parked", with(local("Built-in", 12), [](GradeSample& s) { s.lost = s.parked = true; }), C::lost,
       L::array, "lost · reconnecting…", "Built-in, 12 ms"},
      {"parked bluetooth", with(local("Bluetooth", 34), [](GradeSample& s) { s.parked = true; }), C::parked,
       L::bestEffort, "parked · video mode", "jitter unbounded"},
      {"parked steering node", with(steering23, [](GradeSample& s) { s.parked = true; }), C::parked, L::steering,
       "parked · video mode", "fill-steered, 23 ms"},
      {"parked outranks held", with(local("Bluetooth", 34), [](GradeSample& s) {
         // Both states are set on purpose: the row passes only if parked wins over the scene hold.
         s.parked = true;
         s.sceneName = "Movie night";
       }),
       C::parked, L::bestEffort, "parked · video mode", "restores"},
      {"scene held", with(local("Bluetooth", 34), [](GradeSample& s) { s.sceneName = "Movie night"; }), C::held,
       L::bestEffort, "held · new to scene", "“Movie night”"},
      {"link held", with(locked, [&](GradeSample& s) { s.linkHold = held; }), C::held, L::array, "held · link budget",
       "24.1 of 30.0 Mbps"},
      {"link held words", with(locked, [&](GradeSample& s) { s.linkHold = held; }), C::held, L::array,
       "held · link budget", "free a speaker, or raise the limit in Engineer"},
      {"link held needs", with(steering23, [&](GradeSample& s) { s.linkHold = held; }), C::held, L::steering,
       "held · link budget", "needs 8.3 Mbps"},
      {"scene outranks link", with(locked, [&](GradeSample& s) {
         // With both holds present the label must name the scene, not the link budget.
         s.sceneName = "Party";
         s.linkHold = held;
       }),
       C::held, L::array, "held · new to scene", "Party"},
  };
}

std::string caseName(GradeClass cls) {
  switch (cls) {
    case GradeClass::array: return "array";
    case GradeClass::bestEffort: return "bestEffort";
    case GradeClass::steering: return "steering";
    case GradeClass::held: return "held";
    case GradeClass::parked: return "parked";
    case GradeClass::lost: return "lost";
    case GradeClass::unseen: return "unseen";
    case GradeClass::zone: return "zone";
  }
  // Reached only by a value outside the enumerators above; it keeps the failure text printable.
  return "unknown";
}

std::string caseName(GradeLink link) {
  switch (link) {
    case GradeLink::array: return "array";
    case GradeLink::bestEffort: return "bestEffort";
    case GradeLink::steering: return "steering";
    case GradeLink::unseen: return "unseen";
    case GradeLink::zone: return "zone";
  }
  return "unknown";
}


// The device a local row's sample comes from when graded through the store's entry point.
SpeakerDevice entryPoint(const Row& row) {
  // Only the connection, latency and lost state come from the row. Parking, holds and the mic
  // arrival are not carried over, which is why the caller compares the link class of this device
  // and not its class, label or reason.
  SpeakerDevice d;
  d.id = "h32:" + row.name;
  d.name = row.name;
  d.kind = DeviceKind::mini;
  d.scale = 1.0;
  d.conn = row.s.conn;
  d.status = row.s.lost ? DeviceStatus::lost : DeviceStatus::ready;
  d.x = 0;
  d.y = 0;
  // The narrowing loses nothing for this table, whose largest local latency is 2000.
  d.lat = int(row.s.lat);
  d.sr = 48;
  d.preset = Preset::movie;
  d.eqOn = true;
  d.dsp = DSPParams{1.0, 0.7, 0.5, 0.0, 120.0, 8.0, 1.0};
  d.chans = {ChannelState{1, RoleSet{}, 0.0}};
  return d;
}

// The deadline law: a seen node in deadline playout whose servo error is under 1000 µs (the
// lowest 64-bit value, whose magnitude has no 64-bit form, is not).
bool deadlineLocked(const GradeSample& s) {
  if (!s.node || !s.node->seen || s.node->mode != 2) return false;
  const int64_t derr = s.node->derrUs;
  // The comparison with the minimum must stand first: it short-circuits, so llabs never gets the
  // one value it cannot negate. For example -59 gives 59 and is locked, while 1000 is not below
  // the limit and is not.
  return derr != std::numeric_limits<int64_t>::min() && std::llabs(derr) < 1000;
}

// Adds one entry for each broken rule, prefixed with the row name, so a single run shows
// everything wrong with a row. The first four tests use the row's own expectations; the later ones
// derive the answer again from the sample, so a wrong table entry and a wrong grade cannot agree
// unnoticed on these points.
void rowLaws(const Row& row, std::vector<std::string>& failures, std::optional<std::string>& missingFont) {
  const Grade g = AppStoreRules::grade(row.s);
  const std::string& name = row.name;
  const bool isArray = g.link == GradeLink::array;
  const bool bluetooth = row.s.conn == "Bluetooth";
  if (g.cls != row.cls) failures.push_back(name + ": cls " + caseName(g.cls));
  if (g.link != row.link) failures.push_back(name + ": link " + caseName(g.link));
  if (g.label != row.label) failures.push_back(name + ": label '" + g.label + "'");
  if (!contains(g.reason, row.reasonHas)) failures.push_back(name + ": reason lacks '" + row.reasonHas + "'");
  // A reason counts as a sentence when it ends in a full stop and has at least 40 characters.
  if (!g.reason.ends_with(".") || Text::characterCount(g.reason) < 40)
    failures.push_back(name + ": reason is not a sentence");
  if (contains(g.reason, "by CoreAudio") || contains(g.reason, "free a node") || contains(g.reason, "raise the budget"))
    failures.push_back(name + ": old words in '" + g.reason + "'");
  if (isArray != (row.link == GradeLink::array))
    failures.push_back(name + ": laws vs " + boolean(isArray) + " be " + boolean(!isArray));
  // Works out from the sample alone whether the link may be array. Bluetooth is tested first
  // because its latency must not matter: the 5 ms row is still not array. A node follows the
  // deadline law, and other local outputs need less than 41 ms.
  const bool videoLaw = bluetooth ? !isArray : row.s.isNet ? isArray == deadlineLocked(row.s) : isArray == (row.s.lat < 41);
  if (!videoLaw) failures.push_back(name + ": old video law");
  const std::size_t characters = Text::characterCount(g.badge);
  // No width means the font could not be measured. The row then also fails the badge test below,
  // where the width is printed as 0.0.
  const std::optional<double> width = MonoTextWidth::width(g.badge);
  if (!width) missingFont = MonoTextWidth::missingFont();
  if (characters > 26 || !width || *width > 160.0)
    failures.push_back(name + ": badge '" + g.badge + "' " + std::to_string(characters) + " ch, " +
                       Text::format("%.1f pt", width.value_or(0.0)));
  // A badge may be shorter than its label, but for a node graded array it must still open like the
  // label or with "locked".
  if (g.cls == GradeClass::array && row.s.isNet && !g.badge.starts_with(Text::truncate(g.label, 4)) &&
      !g.badge.starts_with("locked"))
    failures.push_back(name + ": badge lost its class: '" + g.badge + "'");
  // The remaining rules concern local outputs; the device built for them carries no node sample.
  if (row.s.isNet) return;
  // The same limit in its complementary form: for whole milliseconds "not below 41" and "above 40"
  // select the same values.
  const bool regimeLaw = bluetooth ? !isArray : (!isArray) == (row.s.lat > 40);
  if (!regimeLaw) failures.push_back(name + ": old regime law");
  const SpeakerDevice d = entryPoint(row);
  // Tests only array against not array, and the next test compares the exact link class, so a
  // failure shows which of the two was lost.
  if ((AppStoreRules::grade(AppStore::linkSample(d)).link != GradeLink::array) != !isArray)
    failures.push_back(name + ": device entry point");
  if (AppStoreRules::grade(AppStore::linkSample(d)).link != row.link) failures.push_back(name + ": device link sample");
}

}  // namespace

Outcome grades() {
  const std::vector<Row> table = rows();
  std::vector<std::string> failures;
  std::optional<std::string> missingFont;
  // One optional is passed to all rows, so the last missing-font text replaces earlier ones.
  for (const Row& row : table) rowLaws(row, failures, missingFont);

  // The ladder's over-states never change the link class.
  int overStates = 0;
  bool ladderOk = true;
  for (const Row& row : table) {
    // Rows are picked by the expected class, so a wrong grade cannot drop a row from this test.
    if (row.cls != GradeClass::held && row.cls != GradeClass::parked && row.cls != GradeClass::lost) continue;
    ++overStates;
    // Removes all three kinds of over-state from a copy. What remains must grade to the same link:
    // the lost and parked Built-in row at 12 ms becomes plain wired and stays array.
    GradeSample plain = row.s;
    plain.lost = plain.parked = false;
    plain.sceneName.reset();
    plain.linkHold.reset();
    ladderOk = ladderOk && AppStoreRules::grade(plain).link == row.link;
  }
  // The count guards against a loop that matches too few rows. It must change when a held, parked
  // or lost row is added to the table or removed.
  if (overStates != 11 || !ladderOk) failures.push_back("ladder changes the link class");

  // The remote's state form of a grade.
  for (const Row& row : table) {
    // One row is enough for the shape. It is found by name, so the name here must match the table.
    if (row.name != "wired 12") continue;
    const auto m = AppStoreRules::gradeDict(AppStoreRules::grade(row.s));
    std::set<std::string> keys;
    for (const auto& [key, value] : m) keys.insert(key);
    const auto cls = m.find("cls");
    // The key sets are compared whole, so an extra key fails as well as a missing one. The test
    // for end() comes before the value is read.
    if (keys != std::set<std::string>{"cls", "label", "reason"} || cls == m.end() || cls->second != "array")
      failures.push_back("/state shape");
  }

  // Two nodes that differ in mode and error but share the 150 ms fill. The long label "steering ·
  // fill-steered, 150 ms" has 31 characters, over the limit of 26, so its badge must be the
  // shorter "steering · 150 ms".
  const GradeSample p1 = node("Wi-Fi node", 176, seen(2, -59, 150));
  const GradeSample p2 = node("Wi-Fi node", 176, seen(1, 0, 150));
  const Grade g1 = AppStoreRules::grade(p1);
  const Grade g2 = AppStoreRules::grade(p2);
  if (g1.badge != "array · locked, ±59 µs" || g2.badge != "steering · 150 ms" ||
      g2.label != "steering · fill-steered, 150 ms")
    failures.push_back("Pi badges '" + g1.badge + "' / '" + g2.badge + "'");
  if (missingFont) failures.push_back(*missingFont);

  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  // The row count follows the table, but the limits in this text are written by hand and must be
  // kept in step with the tests above.
  return {true,
          std::to_string(table.size()) + " rows: class, badge (≤ " + std::to_string(26) +
              " ch, " + "≤ 160 pt at 10 pt mono), reason, laws " +
              "(complements; old flat laws; device entry point), " + "ladder keeps the link, /state shape, thresholds " +
              "40 ms / 1000 µs, Int.min derr no trap",
          {}};
}

}  // namespace HarnessChecks
