/*
 * Feeds made-up samples to recorders and compares their summaries with figures worked out by hand.
 * Time is passed in as a number, so half an hour of samples runs without waiting, and each
 * scenario has its own recorder so that none disturbs another. Samples go in with rising times,
 * then one summary is taken at a chosen moment and read many times. Each mismatch adds a short
 * text to a shared failure list instead of stopping, so one run reports every broken figure it
 * reaches.
 */
#include "diagnostics/harness/nodes/HarnessChecksRoomHealth.hpp"
#include "diagnostics/common/TextMatch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/GradeClass.hpp"
#include "nodes/health/RoomHealth.hpp"
#include "nodes/health/RoomHealthRecorder.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::decimal;
using RoomHealth::Cls;
using RoomHealth::Mark;

namespace {

// An arbitrary starting moment in seconds. Whole numbers of this size, and the half second added
// later, are exact in a double, so the timing tests suffer no rounding.
constexpr double kStart = 1'000'000;

// The comparison is strict and is false for NaN, so an undefined figure counts as a failure.
bool near(double a, double b, double tolerance) { return std::fabs(a - b) < tolerance; }

// Points into the summary passed in, so the result is valid only while that summary lives and its
// node list is unchanged. Null means that the uid has no entry.
const RoomHealth::NodeSummary* find(const RoomHealth::Summary& s, const std::string& uid) {
  const auto it = std::find_if(s.nodes.begin(), s.nodes.end(), [&](const auto& n) { return n.uid == uid; });
  return it == s.nodes.end() ? nullptr : &*it;
}

// Keeps a class without any entry apart from one with zero minutes; minutesNear treats the missing
// entry as a mismatch.
std::optional<double> minutesOf(const RoomHealth::NodeSummary& n, Cls cls) {
  const auto it = n.minutes.find(cls);
  return it == n.minutes.end() ? std::nullopt : std::optional<double>(it->second);
}

bool minutesNear(const RoomHealth::NodeSummary& n, Cls cls, double want) {
  const auto m = minutesOf(n, cls);
  // The tolerance of 0.02 minutes is 1.2 seconds, so one sample more or less at one a second still
  // passes.
  return m && near(*m, want, 0.02);
}

std::string stripText(const std::vector<Mark>& strip) {
  std::string out;
  for (Mark m : strip) out.push_back(char(m));
  return out;
}

std::string minutesText(const std::map<Cls, double>& minutes) {
  std::string out = "[";
  for (const auto& [cls, m] : minutes) {
    if (out.size() > 1) out += ", ";
    out += std::string(RoomHealth::key(cls)) + ": " + decimal(m);
  }
  return out + "]";
}

std::string hostText(const RoomHealth::HostSummary& m) {
  return HarnessText::value("HostSummary", {{"uplink", m.uplink ? HarnessText::quoted(*m.uplink) : HarnessText::nil()},
                                           {"load1", decimal(m.load1)},
                                           {"cores", std::to_string(m.cores)},
                                           {"busy", HarnessText::boolean(m.busy)},
                                           {"busyMinutes", decimal(m.busyMinutes)},
                                           {"usedMbps", decimal(m.usedMbps)},
                                           {"budgetMbps", decimal(m.budgetMbps)}});
}


// A strip of runs: (mark, count) in order.
std::vector<Mark> runs(std::initializer_list<std::pair<Mark, int>> parts) {
  std::vector<Mark> out;
  for (const auto& [m, n] : parts) out.insert(out.end(), std::size_t(n), m);
  return out;
}

}  // namespace

Outcome roomHealthModel() {
  std::vector<std::string> failures;

  // 1. A ring of 5 fed 7 values keeps the newest 5.
  RoomHealth::Ring<int> ring(5);
  // Seven values go into five places, so 0 and 1 are pushed out and 2 to 6 remain, oldest first.
  for (int v = 0; v <= 6; ++v) ring.append(v);
  const std::vector<int> ordered = ring.ordered();
  if (ring.size() != 5 || ordered != std::vector<int>{2, 3, 4, 5, 6} || ring.last() != std::optional<int>(6)) {
    failures.push_back("ring " + HarnessText::list(ordered));
  }

  // 2. Grade classes to health classes.
  if (RoomHealth::cls(GradeClass::unseen, true) != Cls::asleep || RoomHealth::cls(GradeClass::array, false) != Cls::array ||
      RoomHealth::cls(GradeClass::parked, true) != Cls::parked || RoomHealth::cls(GradeClass::lost, false) != Cls::lost) {
    failures.push_back("class mapping");
  }

  // 3–4. The room: a host on Wi-Fi, node A (wired) and node B (Wi-Fi), each second for 30 min.
  RoomHealth::Recorder room(RoomHealth::kRecorderCapacity);
  // A running counter, as the recorder expects, not a figure for each second. The summary must
  // report its growth within the window.
  std::int64_t skipsA = 0;
  for (int i = 0; i < 1800; ++i) {
    const double t = kStart + i;
    // Must be asked before the first sample is recorded, since an empty recorder has to be due at
    // once.
    if (i == 0 && !room.due(t)) failures.push_back("empty recorder not due");
    room.recordHost(t, 2.0, 8, std::string("Wi-Fi"), 12.3, 30);
    // Asked after the host sample but before the node sample, so the host sample alone must close
    // the gate for a second: shut at half a second, open again at exactly one.
    if (i == 0 && (room.due(t + 0.5) || !room.due(t + 1.0))) failures.push_back("1 Hz gate");

    // 1200, 300 and 300 seconds give the 20, 5 and 5 minutes expected below, in the minute totals
    // and in the strip alike.
    const Cls clsA = i < 1200 ? Cls::array : i < 1500 ? Cls::steering : Cls::asleep;
    // Also a running count: it rises at seconds 100, 1500 and 1700. The last ten minutes begin at
    // second 1200 with the count already at 1, so they hold two holes while the full half hour
    // holds three.
    const int holesA = i < 100 ? 0 : i < 1500 ? 1 : i < 1700 ? 2 : 3;
    const int lastA = i < 100 ? 0 : i < 1500 ? 53 : i < 1700 ? 212 : 90;
    if (i == 100) skipsA += 2544;
    else if (i == 1500) skipsA += 10189;
    else if (i == 1700) skipsA += 4320;
    else if (i % 10 == 0) skipsA += 1;
    room.recordNode("net:a", "Pi", t, clsA, holesA, lastA, skipsA, true);

    // The count falls from 5 to 0 at second 900, as when a probe restarts, and rises to 1 at
    // second 1000. The 5 present at the start and the fall add nothing, leaving one hole in 30
    // minutes and none in the last ten.
    const int holesB = i < 900 ? 5 : i < 1000 ? 0 : 1;
    room.recordNode("net:b", "S23", t, Cls::array, holesB, 60, 0, false);
  }
  if (room.nodeSampleCount("net:a") != 1800) failures.push_back("ring count");

  // 5–9. Its summary.
  const RoomHealth::Summary summary = room.summary(kStart + 1800);
  if (const RoomHealth::NodeSummary* a = find(summary, "net:a"); !a) {
    failures.push_back("A missing");
  } else {
    if (a->holes10 != 2 || a->holes30 != 3) {
      failures.push_back("A holes " + std::to_string(a->holes10) + "/" + std::to_string(a->holes30));
    }
    if (a->lastHoleMs != std::optional<std::int64_t>(90) || a->worstHoleMs != std::optional<std::int64_t>(212)) {
      failures.push_back("A last/worst " + std::to_string(a->lastHoleMs.value_or(-1)) + "/" +
                         std::to_string(a->worstHoleMs.value_or(-1)));
    }
    // The three jumps add 2544 + 10189 + 4320 = 17053. Of the 180 multiples of ten, three fall on
    // those jumps, so 177 single steps remain, making 17230. The first sample already reads 1 and
    // is the baseline, which leaves 17229.
    if (a->skips30 != 17229) failures.push_back("A skips " + std::to_string(a->skips30));
    if (!minutesNear(*a, Cls::array, 20) || !minutesNear(*a, Cls::steering, 5) || !minutesNear(*a, Cls::asleep, 5)) {
      failures.push_back("A minutes " + minutesText(a->minutes));
    }
    if (a->strip != runs({{Mark::solid, 20}, {Mark::faint, 5}, {Mark::hollow, 5}})) {
      failures.push_back("A strip " + stripText(a->strip));
    }
    if (a->now != std::optional<Cls>(Cls::asleep)) failures.push_back("A now");
    // The host was on Wi-Fi throughout, so all three holes of this wired node count against that
    // hop. Load 2 on 8 cores is not busy, so none counts as busy.
    if (a->holesOnHostWifi != 3 || a->holesWhileBusy != 0) failures.push_back("A circumstances");
  }
  if (const RoomHealth::NodeSummary* b = find(summary, "net:b"); !b) {
    failures.push_back("B missing");
  } else {
    if (b->holes10 != 0 || b->holes30 != 1) {
      failures.push_back("B holes " + std::to_string(b->holes10) + "/" + std::to_string(b->holes30) + " (restart)");
    }
    // This node is itself wireless, so its hole must not be blamed on the host's Wi-Fi.
    if (b->holesOnHostWifi != 0) failures.push_back("B wireless counted as the host hop");
    if (b->now != std::optional<Cls>(Cls::array)) failures.push_back("B now");
  }
  if (!summary.mac) {
    failures.push_back("mac missing");
  } else {
    const RoomHealth::HostSummary& m = *summary.mac;
    if (m.uplink != std::optional<std::string>("Wi-Fi") || m.busy || m.cores != 8 || m.busyMinutes != 0 ||
        !near(m.usedMbps, 12.3, 0.02) || m.budgetMbps != 30) {
      failures.push_back("mac " + hostText(m));
    }
  }
  // The size test guards the index. Both nodes had holes, yet a single cause is expected.
  if (summary.causes.size() != 1 || !contains(summary.causes[0], "Wi-Fi")) {
    failures.push_back("cause " + HarnessText::list(summary.causes));
  }
  {
    // Writes the dictionary out and reads it back, so the check sees what a reader of the text
    // would see. With exceptions turned off, bad text gives a discarded value, which fails the
    // is_object test instead of throwing.
    const nlohmann::json d = nlohmann::json::parse(RoomHealth::stateDict(summary).dump(), nullptr, false);
    bool ok = d.is_object() && d.contains("nodes") && d["nodes"].is_array() && d["nodes"].size() == 2 &&
              d["nodes"][0].is_object() && d["nodes"][1].is_object();
    if (ok) {
      const nlohmann::json& first = d["nodes"][0];
      // Each key is tested with contains before it is read, because indexing a constant object
      // with a missing key is undefined. The value 3 also fixes the order: "net:a" comes first.
      ok = first.contains("strip") && first["strip"].is_string() &&
           first["strip"].get<std::string>().size() == 30 && first.contains("holes_30m") &&
           first["holes_30m"].is_number_integer() && first["holes_30m"].get<std::int64_t>() == 3 &&
           d.contains("cause") && d["cause"].is_string();
    }
    if (!ok) failures.push_back("state dict");
  }

  // 10. A busy host: load 12 on 8 cores for the first 5 minutes of 10.
  RoomHealth::Recorder busy(RoomHealth::kRecorderCapacity);
  for (int i = 0; i < 600; ++i) {
    const double t = kStart + i;
    busy.recordHost(t, i < 300 ? 12.0 : 1.0, 8, std::string("Ethernet"), 5, 30);
    // The count rises at seconds 100 and 200, both within the 300 busy seconds, which gives the "2
    // of 2" expected in the cause. The Ethernet uplink leaves no Wi-Fi cause to compete with it.
    busy.recordNode("net:a", "Pi", t, Cls::array, i < 100 ? 0 : i < 200 ? 1 : 2, 70, 0, true);
  }
  const RoomHealth::Summary busySummary = busy.summary(kStart + 600);
  if (busySummary.causes.size() != 1 || !contains(busySummary.causes[0], "busy") ||
      !contains(busySummary.causes[0], "2 of 2")) {
    failures.push_back("busy cause " + HarnessText::list(busySummary.causes));
  }
  // The load has dropped to 1 by the end, so the host is not busy now although 300 seconds of load
  // still count as 5 minutes.
  if (!busySummary.mac || busySummary.mac->busy || !near(busySummary.mac->busyMinutes, 5, 0.02)) {
    failures.push_back("busy minutes");
  }

  // 11–12. An idle array's 8-second lifecycle ticks, no host samples.
  RoomHealth::Recorder idle(RoomHealth::kRecorderCapacity);
  for (int i = 0; i < 75; ++i) idle.recordNode("net:a", "Pi", kStart + 8.0 * i, Cls::array, 0, 0, 0, true);
  const RoomHealth::Summary idleSummary = idle.summary(kStart + 1800);
  if (idleSummary.nodes.empty()) {
    failures.push_back("idle node missing");
  } else {
    const RoomHealth::NodeSummary& n = idleSummary.nodes.front();
    const double arrayMinutes = minutesOf(n, Cls::array).value_or(0.0);
    // 75 ticks of 8 seconds make 600 seconds, or 10 minutes. The last tick must count for its own
    // 8 seconds too: without them the total is 592 seconds, about 9.87 minutes, which is below the
    // limit.
    if (!(arrayMinutes >= 9.9 && arrayMinutes <= 10.1)) failures.push_back("idle minutes " + decimal(arrayMinutes));
    // The last tick is 1208 seconds old when the summary is taken, too old to speak for the
    // present.
    if (n.now) failures.push_back("stale class shown as now");
    if (n.strip != runs({{Mark::solid, 10}, {Mark::none, 20}})) failures.push_back("idle strip " + stripText(n.strip));
  }
  if (!idleSummary.causes.empty() || idleSummary.mac) failures.push_back("no holes -> no cause");

  // The success text is fixed wording, not built from the measured values, so it has to be edited
  // by hand whenever the expected figures change.
  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  return {true,
          "ring keeps the newest; holes 2/3 in 10/30 min, last 90 / worst 212 ms; a probe restart never counts "
          "negative; minutes 20/5/5 and the strip; 8 s idle ticks counted, a gap never claimed; Wi-Fi cause for a "
          "wired node, busy cause under load, none without holes; /state shape",
          {}};
}

}  // namespace HarnessChecks
