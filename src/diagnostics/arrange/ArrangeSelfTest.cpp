/*
 * Runs the store's speaker arrangement on small sets of made-up speakers and turns the outcomes
 * into a text report. run() hands the outcomes of runCases() to report(); runCases() installs a
 * private settings domain, then calls the group functions in turn with one shared Cases collector.
 * A group builds fixtures with dev(), gives them to store(), changes that store through arrange()
 * or toggleRole(), and only then reads back roles, coverage, warning or positions. The order of
 * the add() calls is the order of the report. No store passes from one group to another, but all
 * are built within the one private domain.
 */
#include "diagnostics/arrange/ArrangeSelfTest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "model/MockAudioEngine.hpp"
#include "model/NullDiscovery.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "store/AppStore.hpp"

namespace ArrangeSelfTest {

namespace {

using Texts = std::vector<std::string>;
using Layout = AppStore::ArrangeLayout;

// Installs a fresh in-memory standard settings domain for the run's stores and puts the
// previous one back at the end. The previous domain is held meanwhile: a store built before the
// run may still refer to it.
class PrivateDefaults {
 public:
  // setStandard returns the domain it replaces, so installing the new one and keeping the old one
  // is a single step.
  PrivateDefaults() : previous_(Settings::setStandard(Settings::inMemory())) {}
  ~PrivateDefaults() { Settings::setStandard(std::move(previous_)); }
  // A copy would hand the kept domain back a second time, at the end of its own life.
  PrivateDefaults(const PrivateDefaults&) = delete;
  PrivateDefaults& operator=(const PrivateDefaults&) = delete;

 private:
  std::shared_ptr<Settings> previous_;
};

// A list of texts in array notation: ["C+SUB", "C"].
std::string textList(const Texts& texts) {
  // The separator goes in front of every element but the first: {"C+SUB", "C"} grows from [ to
  // ["C+SUB" to ["C+SUB", "C" before the closing bracket. Quotes inside a text are not escaped,
  // since the result is only read by people.
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", \"" : "\"") + texts[i] + "\"";
  return out + "]";
}

// The role codes of a set in ascending text order, in array notation.
std::string sortedCoverage(RoleSet coverage) {
  // Used for the printed detail only; the cases compare the RoleSet itself. Sorting makes the
  // printed text independent of the set's iteration order.
  Texts codes;
  for (Role r : coverage) codes.emplace_back(toRaw(r));
  std::sort(codes.begin(), codes.end());
  return textList(codes);
}

std::string warningText(const std::optional<std::string>& warning) { return warning ? *warning : "nil"; }

// An absent warning counts as not holding the word, so a case that expects a warning fails when
// there is none. The match is case-sensitive and finds the word anywhere in the text.
bool warningHas(const std::optional<std::string>& warning, const std::string& word) {
  return warning && warning->find(word) != std::string::npos;
}

// A sample store over a new mock engine and a new null discovery, its speakers replaced by the
// group's fixtures. The mock engine is not the real one, so the store opens no web remote.
std::shared_ptr<AppStore> store(std::vector<SpeakerDevice> fixtures) {
  auto s = AppStore::make(std::make_shared<MockAudioEngine>(), std::make_shared<NullDiscovery>(), true);
  s->speakers.set(std::move(fixtures));
  return s;
}

// The proposal is computed from the store's state at the time of the call and applied at once. A
// second call on the same store therefore starts from the speakers as the first call left them.
void arrange(AppStore& s, Layout layout) { s.applyArrange(s.arrangeProposal(layout)); }

struct Pos {
  double x = 0, y = 0;
};

// The stage position of the listed device with that id; NaN (failing every comparison) when the
// device is not listed.
Pos pos(const AppStore& s, const std::string& id) {
  for (const auto& d : s.speakers.get()) {
    if (d.id == id) return {d.x, d.y};
  }
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  return {nan, nan};
}

// Three two-channel speakers of different kinds. The JBL starts furthest left at x 0.2, yet the
// cases expect it to become the centre anchor, so its role cannot come from its starting position
// alone.
std::vector<SpeakerDevice> trio() {
  return {dev("JBL", DeviceKind::portable, "USB", 0.2, 2), dev("BL650", DeviceKind::mini, "Wired", 0.4, 2),
          dev("Laptop", DeviceKind::laptop, "Built-in", 0.6, 2)};
}

// Compared for equality with the store's coverage, so an extra role such as RL fails a case just
// as a missing one does.
const RoleSet kFrontAndBass{Role::L, Role::R, Role::C, Role::SUB};

// Collects the outcomes of all groups in call order. A failed case is recorded like a passed one
// and stops nothing.
class Cases {
 public:
  void add(std::string name, bool passed, std::string detail) {
    results.push_back({std::move(name), passed, std::move(detail)});
  }
  // A case that passes when the device's role texts equal the expected ones.
  void rolesAre(const AppStore& s, std::string name, const std::string& id, const Texts& expected) {
    // The roles are read here, at the time of the call, so the arrangement or toggle under test
    // must already have been made. The detail shows what was found, not what was expected.
    Texts got = roles(s, id);
    add(std::move(name), got == expected, textList(got));
  }
  std::vector<CaseResult> results;
};

void trioAuto(Cases& c) {  // G1
  auto s = store(trio());
  arrange(*s, Layout::automatic);
  c.rolesAre(*s, "trio → JBL anchors voice+bass on both drivers", "JBL", {"C+SUB", "C+SUB"});
  c.rolesAre(*s, "trio → BL650 left of you = L", "BL650", {"L", "L"});
  c.rolesAre(*s, "trio → Laptop right of you = R", "Laptop", {"R", "R"});
  c.add("trio covers L/R/C/SUB", s->roleCoverage() == kFrontAndBass, sortedCoverage(s->roleCoverage()));
  c.add("trio has no coverage warning", !s->coverageWarning(), warningText(s->coverageWarning()));
}

void singleAndPairs(Cases& c) {  // G2 to G5
  {
    // Each block has its own store, released at the closing brace, so the four layouts start from
    // fresh fixtures.
    auto s = store({dev("Solo", DeviceKind::laptop, "Built-in", 0.5, 2)});
    arrange(*s, Layout::automatic);
    c.rolesAre(*s, "single device → L/R", "Solo", {"L", "R"});
  }
  {
    auto s = store({dev("A", DeviceKind::laptop, "Built-in", 0.3, 2), dev("B", DeviceKind::laptop, "Built-in", 0.7, 2)});
    arrange(*s, Layout::automatic);
    // Two speakers of the same kind, connection and channel count give no reason to prefer one, so
    // both are expected to carry the full L and R pair instead of one side each.
    const Texts a = roles(*s, "A"), b = roles(*s, "B"), stereo{"L", "R"};
    c.add("equal pair → both stereo", a == stereo && b == stereo, "A=" + textList(a) + " B=" + textList(b));
  }
  {
    // Six channels are enough for a full 5.1 set on the bar alone. Only the bar's roles are
    // checked here; the laptop is there as the second speaker.
    auto s = store({dev("Bar", DeviceKind::soundbar, "Wired", 0.5, 6), dev("Laptop", DeviceKind::laptop, "Built-in", 0.7, 2)});
    arrange(*s, Layout::anchor);
    c.rolesAre(*s, "soundbar anchor → 5.1 map", "Bar", {"L", "R", "C", "SUB", "RL", "RR"});
  }
  {
    // With one channel each, neither speaker can hold both sides, so the sides must follow
    // position: x 0.2 takes L and x 0.8 takes R.
    auto s = store({dev("HP-L", DeviceKind::homepod, "Wired", 0.2, 1), dev("HP-R", DeviceKind::homepod, "Wired", 0.8, 1)});
    arrange(*s, Layout::stereo);
    const Texts l = roles(*s, "HP-L"), r = roles(*s, "HP-R");
    c.add("mono pair → position split", l == Texts{"L"} && r == Texts{"R"}, "L=" + textList(l) + " R=" + textList(r));
  }
}

void twentyChannels(Cases& c) {  // G6
  std::vector<SpeakerDevice> ten;
  for (int i = 0; i < 10; ++i) {
    const bool first = i == 0;
    // Dividing by 9.0 spreads the ten speakers evenly from x 0 (i = 0) to x 1 (i = 9); an integer
    // divisor would put the first nine at 0. D0 alone differs in kind and connection.
    ten.push_back(dev("D" + std::to_string(i), first ? DeviceKind::portable : DeviceKind::mini, first ? "USB" : "Wired",
                      i / 9.0, 2));
  }
  auto s = store(std::move(ten));
  arrange(*s, Layout::automatic);
  // Ten speakers with two channels each give the 20 the case demands. The sum runs over the whole
  // speaker list, so one unrouted channel anywhere shows as 19/20.
  std::size_t routed = 0;
  for (const auto& d : s->speakers.get()) routed += d.routedChannels().size();
  c.add("20-channel stress: all channels routed", routed == 20, std::to_string(routed) + "/20");
  c.add("20-channel stress: no warning", !s->coverageWarning(), warningText(s->coverageWarning()));
}

void asleepDevice(Cases& c) {  // G7
  auto zzz = dev("Zzz", DeviceKind::soundbar, "eARC", 0.9, 6);
  // The status must be set before the speaker is copied into the fixture list below; dev() makes
  // every fixture ready.
  zzz.status = DeviceStatus::asleep;
  auto s = store({dev("Laptop", DeviceKind::laptop, "Built-in", 0.5, 2), zzz});
  arrange(*s, Layout::automatic);
  // Fixture channels start without roles, so "-" on each channel shows that arranging gave this
  // speaker nothing, even though it has more channels than the laptop.
  const Texts z = roles(*s, "Zzz");
  c.add("asleep device untouched", std::all_of(z.begin(), z.end(), [](const std::string& t) { return t == "-"; }),
        textList(z));
}

void woofer(Cases& c) {  // G8
  auto list = trio();
  list.push_back(dev("Woofer", DeviceKind::woofer, "Wired", 0.5, 1));
  auto s = store(std::move(list));
  arrange(*s, Layout::automatic);
  c.rolesAre(*s, "woofer → SUB", "Woofer", {"SUB"});
  // The same trio without the woofer gives the JBL C+SUB on both channels. With a dedicated bass
  // speaker present the anchor must give up SUB, while total coverage stays the same.
  c.rolesAre(*s, "woofer present → anchor is voice-only", "JBL", {"C", "C"});
  c.add("woofer array covers L/R/C/SUB", s->roleCoverage() == kFrontAndBass, sortedCoverage(s->roleCoverage()));
  // Arranges the same store again, so this also checks that changing from the automatic to the
  // stereo layout keeps the woofer on SUB.
  arrange(*s, Layout::stereo);
  c.rolesAre(*s, "stereo layout still routes woofer → SUB", "Woofer", {"SUB"});
}

void manualToggles(Cases& c) {  // G9
  auto s = store({dev("JBL", DeviceKind::portable, "USB", 0.5, 2)});
  // Channel numbers count from 1. The three calls leave channel 1 with C and SUB and channel 2
  // with C; no arrange() is involved, so the roles come from the toggles alone.
  s->toggleRole("JBL", 1, Role::C);
  s->toggleRole("JBL", 1, Role::SUB);
  s->toggleRole("JBL", 2, Role::C);
  c.rolesAre(*s, "manual C+SUB mix on one channel", "JBL", {"C+SUB", "C"});
  // A toggle of a role already present takes it away: channel 1 goes from C+SUB to C, and channel
  // 2 is not affected.
  s->toggleRole("JBL", 1, Role::SUB);
  c.rolesAre(*s, "second tap removes just that role", "JBL", {"C", "C"});
}

void trioPlacement(Cases& c) {  // G10
  auto s = store(trio());
  arrange(*s, Layout::automatic);
  // All fixtures start at y 0.5, so the strict test bl.y < jbl.y can hold only if arranging moved
  // at least one of the two. The JBL must also travel from x 0.2 to within 0.05 of the middle.
  const Pos jbl = pos(*s, "JBL"), bl = pos(*s, "BL650"), mac = pos(*s, "Laptop");
  c.add("placement: anchor foreground-center", std::abs(jbl.x - 0.5) < 0.05 && bl.y < jbl.y,
        Text::format("JBL (%.2f, %.2f)", jbl.x, jbl.y));
  c.add("placement: L left of R", bl.x < 0.4 && mac.x > 0.6, Text::format("L x %.2f, R x %.2f", bl.x, mac.x));
  // Chebyshev separation of each pair; the minimum starts at 10.
  double minSep = 10;
  // Two speakers collide only when they are close on both axes, so the larger of the two gaps
  // counts. Points (0.50, 0.70) and (0.30, 0.60) have gaps 0.20 and 0.10, giving 0.20, which
  // clears the 0.13 limit.
  for (auto [a, b] : {std::pair{jbl, bl}, std::pair{jbl, mac}, std::pair{bl, mac}}) {
    minSep = std::min(minSep, std::max(std::abs(a.x - b.x), std::abs(a.y - b.y)));
  }
  c.add("placement: no overlap", minSep > 0.13, Text::format("min separation %.2f", minSep));
}

void togglePlacement(Cases& c) {  // G11
  auto s = store({dev("Bar", DeviceKind::soundbar, "Wired", 0.5, 2), dev("Rears", DeviceKind::laptop, "Built-in", 0.6, 2),
                  dev("RearL", DeviceKind::mini, "Wired", 0.3, 1)});
  struct Toggle {
    const char* id;
    int channel;
    Role role;
  };
  // The bar ends with L+C on channel 1 and C+R+SUB on channel 2. L and R balance each other, so a
  // SUB that pulled sideways would show as a bar off centre. Rears gets both rear sides, RearL
  // only the left one.
  const Toggle toggles[] = {{"Bar", 1, Role::L},     {"Bar", 1, Role::C},    {"Bar", 2, Role::C},
                            {"Bar", 2, Role::R},     {"Bar", 2, Role::SUB},  {"Rears", 1, Role::RL},
                            {"Rears", 2, Role::RR},  {"RearL", 1, Role::RL}};
  for (const Toggle& t : toggles) s->toggleRole(t.id, t.channel, t.role);
  // Read after the last toggle, since each toggle may move speakers. The rear speakers start at y
  // 0.5, so passing 0.6 means the toggles moved them back.
  const Pos bar = pos(*s, "Bar"), rears = pos(*s, "Rears"), rearL = pos(*s, "RearL");
  c.add("placement: SUB is x-neutral (bar centered)", std::abs(bar.x - 0.5) < 0.05,
        Text::format("bar (%.2f, %.2f)", bar.x, bar.y));
  c.add("placement: rear roles → backside", bar.y < rears.y && rears.y > 0.6,
        Text::format("rears (%.2f, %.2f)", rears.x, rears.y));
  c.add("placement: rear-left lands back-left", rearL.y > 0.6 && rearL.x < 0.4,
        Text::format("RL (%.2f, %.2f)", rearL.x, rearL.y));
}

void warnings(Cases& c) {  // G12
  auto s = store({dev("Laptop", DeviceKind::laptop, "Built-in", 0.5, 2)});
  // With C as the only role there is neither left nor right. Adding L on channel 2 then leaves a
  // left without a right, which must change the warning from the stereo one to the one-sided one.
  s->toggleRole("Laptop", 1, Role::C);
  c.add("no-stereo warning", warningHas(s->coverageWarning(), "stereo"), warningText(s->coverageWarning()));
  s->toggleRole("Laptop", 2, Role::L);
  c.add("one-sided warning", warningHas(s->coverageWarning(), "one side"), warningText(s->coverageWarning()));
}

}  // namespace

SpeakerDevice dev(const std::string& id, DeviceKind kind, const std::string& conn, double x, int chans) {
  SpeakerDevice d;
  d.id = d.name = id;
  d.kind = kind;
  d.scale = 1.0;
  d.conn = conn;
  d.status = DeviceStatus::ready;
  d.x = x;
  d.y = 0.5;
  d.lat = 5;
  d.sr = 48;
  d.extra.reset();
  d.preset = Preset::movie;
  d.presetIsCustom = false;
  d.muted = d.solo = d.userPlaced = false;
  d.eqOn = true;
  d.dsp = DSPParams{1.0, 0.7, 0.5, 0.0, 120.0, 8.0, 1.0};
  // Channel numbers start at 1, matching the numbers toggleRole() takes. A count of zero or less
  // still gives one channel, so a fixture's role list is never empty and differs from the empty
  // list roles() gives for an unknown id.
  for (int i = 1; i <= std::max(chans, 1); ++i) d.chans.push_back(ChannelState{i, {}, 0.0});
  return d;
}

std::vector<std::string> roles(const AppStore& store, const std::string& id) {
  for (const auto& d : store.speakers.get()) {
    if (d.id != id) continue;
    Texts out;
    for (const auto& ch : d.chans) out.push_back(ch.roles.empty() ? "-" : ch.roles.codes("+"));
    return out;
  }
  return {};
}

std::vector<CaseResult> runCases() {
  // Declared before the collector and before any group runs, so the private domain is in place
  // when the first store is built and is given up only after the groups have returned.
  PrivateDefaults defaults;
  Cases c;
  trioAuto(c);
  singleAndPairs(c);
  twentyChannels(c);
  asleepDevice(c);
  woofer(c);
  manualToggles(c);
  trioPlacement(c);
  togglePlacement(c);
  warnings(c);
  // The results are a member of a local object, which a plain return would copy; the move hands
  // the vector over.
  return std::move(c.results);
}

std::string report(const std::vector<CaseResult>& cases) {
  std::string out = "ArrangeSelfTest";
  int passed = 0;
  for (const auto& r : cases) {
    // Counts passes while writing the lines, so the total needs no second walk. An empty list
    // gives the heading and 0/0.
    passed += r.passed ? 1 : 0;
    out += std::string("\n  [") + (r.passed ? "PASS" : "FAIL") + "] " + r.name + " — " + r.detail;
  }
  // The closing word is " PASS" whatever the counts; failing cases carry "FAIL" on their lines.
  return out + "\nRESULT: " + std::to_string(passed) + "/" + std::to_string(cases.size()) + " PASS";
}

std::string run() { return report(runCases()); }

}  // namespace ArrangeSelfTest
