/*
 * Tests zone grading, parking and delay rules by feeding hand-built samples to the grading,
 * lifecycle and alignment functions and comparing the answers with worked values. The grade cases
 * each start from one shared sample and change a single aspect of it, so a failure points at that
 * aspect. The delay cases take the alignment law as a parameter, so the same expectations can be
 * run against another function of that shape. Both entry points collect failures and carry on, so
 * one run names the broken cases together; an empty list is what makes a pass.
 */
#include "diagnostics/harness/nodes/HarnessChecksZoneLaws.hpp"
#include "model/NodeUid.hpp"
#include "diagnostics/common/TextMatch.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/DeviceStatus.hpp"
#include "model/Grade.hpp"
#include "model/Lifecycle.hpp"
#include "nodes/clock/ZoneAlignment.hpp"
#include "platform/text/MonoTextWidth.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::decimal;

namespace {


// S: a locked Wi-Fi node playing as a zone 400 ms behind the array.
GradeSample zoneSample() {
  GradeSample s;
  s.conn = "Wi-Fi";
  s.lat = 176;
  s.isNet = true;
  s.node = GradeSample::NodeSample{true, 2, 59, 550, std::nullopt};
  // The lag being present is what makes this sample a zone: case 5 below resets it, keeps the
  // other fields and expects an array grade.
  s.zoneLagMs = 400;
  s.jitterMs = 0;
  return s;
}

// ---- alignment ----

using Millis = std::map<std::string, double>;

// The slowest base, 180, sets the maximum, and a member's plain delay is 180 minus its own base:
// 168 for w, 0 for bt, 4 for net:p. The expected maps below are worked from these numbers, so a
// change here means recomputing them.
const Millis kBases = {{"w", 12}, {"bt", 180}, {"net:p", 176}};
const Millis kTrims = {{"bt", 3}};

ZoneAlignment::Result shippedAlign(const Millis& bases, const std::map<std::string, int>& zoneLags,
                                   const Millis& trims, double lipMs, int stepMs) {
  return ZoneAlignment::compute(bases, zoneLags, trims, lipMs, stepMs, {}, isNodeUid);
}

std::string dump(const Millis& map) {
  std::string out = "[";
  for (const auto& [uid, ms] : map) {
    // The opening bracket already counts as one character, so the first entry gets no comma.
    if (out.size() > 1) out += ", ";
    out += HarnessText::quoted(uid) + ": " + decimal(ms);
  }
  return out + "]";
}

std::string dump(const ZoneAlignment::Result& r) {
  return HarnessText::value("Result", {{"maxBase", decimal(r.maxBase)}, {"align", dump(r.align)}});
}

// Gives an empty optional for a uid the law left out. An empty optional never equals a number, so
// a dropped member fails the comparisons below instead of passing as a zero delay.
std::optional<double> alignOf(const ZoneAlignment::Result& r, const std::string& uid) {
  const auto it = r.align.find(uid);
  return it == r.align.end() ? std::nullopt : std::optional<double>(it->second);
}

// At 48 frames per ms, a maximum of 180 gives 1024 + 8640 + 480 = 10144 frames, where 480 is the
// fixed 10 ms. A 600 ms step adds 28800 and gives 38944.
std::uint32_t published(double maxBaseMs, int stepMs) {
  return ZoneAlignment::publishedFrames(1024, maxBaseMs, 10, stepMs, 48000);
}

}  // namespace

Outcome zoneGradeLaws() {
  std::vector<std::string> failures;

  // 1. The zone grade and its badge's width in the badge font.
  const Grade g = GradeRules::grade(zoneSample());
  const std::optional<double> width = MonoTextWidth::width(g.badge);
  // The badge holds a middle dot, which takes more than one byte in UTF-8, so the limit of 26 is
  // set on characters and not on the string's size.
  const std::size_t characters = Text::characterCount(g.badge);
  const bool gradeOk = g.cls == GradeClass::zone && g.link == GradeLink::zone && toRaw(g.cls) == "zone" &&
                       g.label == "zone · +400 ms" && g.badge == "zone · +400 ms" && characters <= 26 && width &&
                       *width <= 160.0 && contains(g.reason, "400 ms behind the array") &&
                       contains(g.reason, "not for video") && endsWith(g.reason, ".");
  if (!gradeOk) {
    failures.push_back("zone grade '" + g.label + "' / '" + g.badge + "' " +
                       (width ? decimal(*width) : HarnessText::nil()));
  }
  // An empty width has already failed gradeOk, so a missing font adds two entries; this one names
  // the cause.
  if (!width) failures.push_back(MonoTextWidth::missingFont());

  // 2. A wider lag still fits.
  GradeSample wide = zoneSample();
  wide.zoneLagMs = 2000;
  const std::string wideBadge = GradeRules::grade(wide).badge;
  if (wideBadge != "zone · +2000 ms" || Text::characterCount(wideBadge) >= 27) failures.push_back("wide badge");

  // 3. A zone that does not answer.
  GradeSample unseen = zoneSample();
  unseen.node = GradeSample::NodeSample{false, 1, 0, 0, std::nullopt};
  const Grade u = GradeRules::grade(unseen);
  // Even without an answer the reason must still give the lag, and the link must not fall back to
  // the array's.
  if (u.cls != GradeClass::zone || u.badge != "zone · not answering" || !contains(u.reason, "400 ms") ||
      u.link == GradeLink::array) {
    failures.push_back("unseen zone '" + u.badge + "'");
  }

  // 4. Lost and held sit above the zone class; the link stays zone.
  GradeSample lost = zoneSample();
  lost.lost = true;
  GradeSample held = zoneSample();
  held.sceneName = "Film night";
  const Grade gl = GradeRules::grade(lost);
  const Grade gh = GradeRules::grade(held);
  if (gl.cls != GradeClass::lost || gl.link != GradeLink::zone || gh.cls != GradeClass::held ||
      gh.link != GradeLink::zone) {
    failures.push_back("ladder");
  }

  // 5. Without the zone lag a locked node is an array member.
  GradeSample plain = zoneSample();
  plain.zoneLagMs.reset();
  const Grade gp = GradeRules::grade(plain);
  if (gp.cls != GradeClass::array || gp.link != GradeLink::array) failures.push_back("locked node without the flag");

  // 6. The remote's map of the grade.
  const auto dict = GradeRules::gradeDict(g);
  const auto cls = dict.find("cls");
  const auto label = dict.find("label");
  if (cls == dict.end() || cls->second != "zone" || label == dict.end() || label->second != g.label) {
    failures.push_back("gradeDict");
  }

  // 7. Who video mode may park: (name, video-safe, routed, status, zone, wanted).
  struct Park {
    const char* name;
    bool safe, routed;
    DeviceStatus status;
    bool zone, want;
  };
  // The first and third rows differ only in the zone flag, yet want opposite answers, which shows
  // that the flag alone prevents parking. The last rows hold the other grounds for refusal:
  // already video-safe, not routed, lost or asleep.
  const Park parks[] = {
      {"bluetooth member", false, true, DeviceStatus::connected, false, true},
      {"steering node", false, true, DeviceStatus::connected, false, true},
      {"ZONE, routed, not safe", false, true, DeviceStatus::connected, true, false},
      {"zone, ready status", false, true, DeviceStatus::ready, true, false},
      {"locked member", true, true, DeviceStatus::connected, false, false},
      {"unrouted", false, false, DeviceStatus::ready, false, false},
      {"ghost", false, true, DeviceStatus::lost, false, false},
      {"asleep", false, true, DeviceStatus::asleep, false, false},
  };
  for (const Park& p : parks) {
    if (Lifecycle::parkable(p.safe, p.routed, p.status, p.zone) != p.want) {
      failures.push_back(std::string("park: ") + p.name);
    }
  }

  // 8. A zone that joins mid-film waits for the next start.
  const std::string queued = Lifecycle::zoneQueuedNotice("S23 Ultra", 400);
  if (contains(queued, "\n") || !contains(queued, "400 ms behind") || !contains(queued, "next start") ||
      !endsWith(queued, ".")) {
    failures.push_back("queued notice");
  }

  // Must stay ahead of the success text, which dereferences width; an empty width has added a
  // failure by now and leaves here.
  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  return {true, "zone · '" + g.badge + "' (" + std::to_string(characters) + " ch, " +
                    std::to_string(std::int64_t(std::trunc(*width))) + " pt), not " +
                    "video-safe, unseen form, ladder on top, /state cls 'zone'; " + std::to_string(std::size(parks)) +
                    " park rows (a zone never parked); mid-film: a zone " + "joiner queues, never parks",
          {}};
}

Outcome alignmentIdentity() { return alignmentIdentityWith(shippedAlign); }

// Comparisons are exact, with no tolerance: the inputs are whole milliseconds, which doubles hold
// and add without rounding.
Outcome alignmentIdentityWith(const ZoneAligner& align) {
  std::vector<std::string> failures;

  // 1. The array without zones.
  const ZoneAlignment::Result base = align(kBases, {}, kTrims, 10, 0);
  // Only net:p carries the lip trim, 4 + 10 = 14. The others keep 168 and 0 + 3, the 3 being bt's
  // own trim.
  if (!(base.maxBase == 180 && base.align == Millis{{"w", 168}, {"bt", 3}, {"net:p", 14}})) {
    failures.push_back("baseline " + dump(base));
  }

  // 2. A zone at any base moves nothing of the array; its own delay is nominal.
  for (double zoneBase : {560.0, 100.0, 180.0}) {
    Millis bases = kBases;
    bases["net:z"] = zoneBase;
    const ZoneAlignment::Result r = align(bases, {{"net:z", 400}}, kTrims, 10, 0);
    const std::string p = decimal(zoneBase);
    if (r.maxBase != base.maxBase) failures.push_back("max moved with zone base " + p);
    for (const auto& entry : kBases) {
      if (alignOf(r, entry.first) != alignOf(base, entry.first)) {
        failures.push_back(entry.first + " moved with zone base " + p);
      }
    }
    // The zone waits out its distance to the maximum plus the lip trim: base 100 gives 10 + 80 =
    // 90, while 560 is clamped to 0 and gives 10.
    const double want = 10 + std::max(0.0, 180 - zoneBase);
    const std::optional<double> got = alignOf(r, "net:z");
    if (got != want) {
      // A printed -1 means that the zone had no entry in the result.
      failures.push_back("zone align " + p + ": " + decimal(got.value_or(-1.0)) + " want " + decimal(want));
    }
    const std::uint32_t before = published(base.maxBase, 0);
    const std::uint32_t after = published(r.maxBase, 0);
    if (before != 10144 || after != 10144) {
      failures.push_back("published " + std::to_string(before) + "/" + std::to_string(after));
    }
  }

  // 3. A zone's own trim is not applied.
  {
    Millis bases = kBases;
    bases["net:z"] = 100;
    const ZoneAlignment::Result r = align(bases, {{"net:z", 400}}, {{"bt", 3}, {"net:z", 7}}, 0, 0);
    // The delay is 180 - 100 = 80; applying the zone's trim of 7 would give 87.
    if (alignOf(r, "net:z") != std::optional<double>(80)) failures.push_back("zone trim applied");
  }

  // 4. The whole-home step moves the network members and the published latency.
  {
    Millis bases = kBases;
    bases["net:z1"] = 100;
    bases["net:z2"] = 560;
    const ZoneAlignment::Result r = align(bases, {{"net:z1", 400}, {"net:z2", 600}}, kTrims, 10, 600);
    // A step of 600 moves net:p from 14 to 614. A zone gains only the step beyond its own lag: z1
    // gets 80 + 10 + 200 = 290, and z2, whose lag equals the step, stays at 10.
    const Millis want = {{"w", 168}, {"bt", 3}, {"net:p", 614}, {"net:z1", 290}, {"net:z2", 10}};
    if (!(r.maxBase == 180 && r.align == want)) failures.push_back("whole-home " + dump(r.align));
    const std::uint32_t frames = published(r.maxBase, 600);
    if (frames != 38944) failures.push_back("published step " + std::to_string(frames));
  }

  // 5. Without zones and lip trim the law is plain.
  if (align(kBases, {}, kTrims, 0, 0).align != Millis{{"w", 168}, {"bt", 3}, {"net:p", 4}}) {
    failures.push_back("no-zone law");
  }

  // 6. Nothing of the above is a setting.
  if (Settings::standard().object("zones.wholehome")) failures.push_back("zones.wholehome written");

  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  return {true,
          "max 180 and every array delay identical with a zone at base 560 / 100 / 180; zone delay nominal "
          "(0 / 80 / 0) + lip 10, its trim ignored; published frames identical; whole-home 600: node +600, zones "
          "+200 / +0, publish +28800 fr; 4 s clamp",
          {}};
}

}  // namespace HarnessChecks
