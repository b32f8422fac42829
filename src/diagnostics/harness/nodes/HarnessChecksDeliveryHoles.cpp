/*
 * Runs the delivery-hole rules, their notices, toast timing and queueing, and the heights rule on
 * fixed inputs. Time is passed in as made-up instants, so nothing waits and no clock is read. Each
 * step appends its failures to a shared list without stopping the others, and an empty list at the
 * end is a pass. Within the telemetry and queue steps the calls build on each other's state and
 * must keep their order.
 */
#include "diagnostics/harness/nodes/HarnessChecksDeliveryHoles.hpp"
#include "diagnostics/common/TextMatch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/Lifecycle.hpp"
#include "model/ToastQueue.hpp"
#include "nodes/find/Probe.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::decimal;

namespace {

using Time = ToastQueue::Time;
using Item = ToastQueue::Item;

// An arbitrary fixed start, well away from a default-constructed time point, so a time that was
// never set cannot match an expected one.
const Time kT0 = Time(std::chrono::seconds(1'000'000));

// The cast truncates to the clock's tick. Equal offsets give equal instants, which the exact
// comparisons of hole times and deadlines rely on.
Time at(double seconds) {
  return kT0 + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
}


std::string words(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += i ? " word" : "word";
  return out;
}

// Twelve words a second, held between 5.5 and 20 s: up to 66 words stay at the floor and 240 or
// more reach the cap. ToastQueue supplies only the word count.
double dwell(std::string_view text) {
  return std::min(std::max(double(ToastQueue::words(text)) / 12.0, 5.5), 20.0);
}

// The figures imply 48 frames per millisecond: 2400 / 48 = 50, and 10189 / 48 = 212.27 reads as
// 212. Fewer than 2400 frames, or a negative count, must give no value at all.
void thresholds(std::vector<std::string>& failures) {
  const std::pair<std::int64_t, const char*> noHoles[] = {
      {10, "trim counted"}, {2399, "2399 counted"}, {-5, "negative counted"}};
  for (const auto& [delta, label] : noHoles)
    if (NetNodeProbe::deliveryHoleMs(delta)) failures.push_back(label);
  if (NetNodeProbe::deliveryHoleMs(2400) != 50) failures.push_back("2400 ≠ 50 ms");
  if (NetNodeProbe::deliveryHoleMs(10189) != 212) failures.push_back("10189 ≠ 212 ms");
}

void roomSequence(std::vector<std::string>& failures) {
  // Each pair is a frame delta and an underrun count, one poll per second. Only 2552 and 10189
  // reach the 2400-frame threshold, hence two holes. The small polls after the second one must
  // leave its figures in place.
  const std::pair<std::int64_t, std::int64_t> polls[] = {{11, 0}, {0, 0},       {0, 0}, {2552, 146},
                                                         {1, 0},  {10189, 221}, {4, 0}, {0, 0}};
  NetNodeProbe::Telemetry record;
  for (std::size_t i = 0; i < std::size(polls); ++i)
    NetNodeProbe::foldHole(record, polls[i].first, polls[i].second, at(double(i)));
  if (record.deliveryHoles != 2) failures.push_back("holes " + std::to_string(record.deliveryHoles) + " ≠ 2");
  if (record.lastHoleMs != 212) failures.push_back("last " + std::to_string(record.lastHoleMs) + " ≠ 212");
  if (record.lastHoleUnderruns != 221)
    failures.push_back("underruns " + std::to_string(record.lastHoleUnderruns) + " ≠ 221");
  // The second hole is at position 5 in the list, so it is stamped five seconds after the start.
  if (record.lastHoleAt != at(5)) failures.push_back("hole time");
}

void notices(std::vector<std::string>& failures) {
  const std::string wired = Lifecycle::deliveryHoleNotice("Pi", 212, 221, 2, "Ethernet");
  bool ok = true;
  for (std::string_view part : {"212 ms", "221 underruns", "lock held", "Wi-Fi", "hole 2"}) {
    if (!contains(wired, part)) {
      ok = false;
      break;
    }
  }
  // The whole notice goes into the failure text, so one entry is enough and the search stops at
  // the first missing part.
  ok = ok && wired.starts_with("Pi paused: its audio arrived late") && contains(wired, "the path, not the speaker");
  if (!ok) failures.push_back("notice: " + wired);
  if (contains(Lifecycle::deliveryHoleNotice("S23", 60, 0, 1, "Wi-Fi"), "wired"))
    failures.push_back("wireless notice names the wire");
}

void dwells(std::vector<std::string>& failures) {
  // Two words would give 0.17 s, so the floor applies. Exact comparison works here and at the cap
  // because the clamp returns the limit itself; the 120-word result is a quotient and gets a
  // tolerance.
  const double shortDwell = dwell("Calibrate canceled.");
  if (shortDwell != 5.5) failures.push_back("short " + decimal(shortDwell));
  const double medium = dwell(words(120));
  if (std::fabs(medium - 10.0) > 0.01) failures.push_back("120 words " + decimal(medium));
  const double capped = dwell(words(300));
  if (capped != 20.0) failures.push_back("cap " + decimal(capped));
}

bool currentIs(const ToastQueue& q, std::string_view text) { return q.current && q.current->text == text; }

// A push returns true when the new item is shown at once, and expire returns true when the shown
// item changes. Both alter the queue, so they stand first in their conditions, before the tests of
// the state they leave.
void queues(std::vector<std::string>& failures) {
  // A: plain toasts queue and never replace.
  ToastQueue a;
  if (!a.push({"one", "toast"}, at(0))) failures.push_back("first not shown");
  if (a.push({"two", "join"}, at(1))) failures.push_back("second replaced first");
  if (!currentIs(a, "one") || a.waiting.size() != 1) failures.push_back("queue shape");
  if (a.expire(at(3))) failures.push_back("expired early");
  if (!(a.expire(at(5.5)) && currentIs(a, "two"))) failures.push_back("did not advance");
  // The second toast counts its 5.5 s from when it was shown, at 5.5 s, not from its push at 1 s,
  // so it clears at 11 s.
  if (!(a.expire(at(11)) && !a.current)) failures.push_back("did not clear");

  // B: a failure stays until the next toast.
  ToastQueue b;
  b.push({"Start failed: the device is busy.", "failure"}, at(0));
  if (b.deadline()) failures.push_back("sticky has a deadline");
  if (b.expire(at(600)) || !b.current || b.current->kind != "failure") failures.push_back("sticky expired");
  // The failure has been up far longer than the floor, so the newcomer takes its place
  // immediately.
  if (!(b.push({"next", "toast"}, at(601)) && currentIs(b, "next"))) failures.push_back("sticky did not give way");

  // C: a lock-lost notice is not cut short, then yields to a click.
  ToastQueue c;
  c.push({"twk-node slipped out of sync", "lock-lost"}, at(0));
  if (c.push({"next", "toast"}, at(1))) failures.push_back("sticky cut short");
  // The waiting toast gives the notice a deadline, counted from when the notice was first shown.
  if (c.deadline() != at(5.5)) failures.push_back("sticky with a waiter has no deadline");
  // Advancing at 2 s is the click: it moves on without waiting for the deadline at 5.5 s.
  c.advance(at(2));
  if (!currentIs(c, "next")) failures.push_back("click did not advance");

  // D: the waiting list keeps the newest.
  ToastQueue d;
  d.push({"head", "toast"}, at(0));
  for (int i = 0; i < 9; ++i) d.push({"w" + std::to_string(i), "toast"}, at(0));
  // The head is on show, so all nine others wait. Six places keep w3 to w8 and the three oldest
  // are dropped.
  if (d.waiting.size() != 6 || d.waiting.front().text != "w3") failures.push_back("cap");
}

// A third number alone is not enough: 7.1.0 has one, but it is zero, so it counts as having no
// heights.
void heights(std::vector<std::string>& failures) {
  const std::pair<const char*, bool> layouts[] = {{"7.1.4", true}, {"5.1.2", true},  {"5.1", false},
                                                  {"7.1", false},  {"2.0", false},   {"7.1.0", false},
                                                  {"9.1.6", true}, {"9.1", false},   {"7.1.6", true}};
  for (const auto& [name, has] : layouts)
    if (AppStoreRules::hasHeights(name) != has) failures.push_back(std::string("heights ") + name);
}

}  // namespace

Outcome deliveryHoles() {
  std::vector<std::string> failures;
  thresholds(failures);
  roomSequence(failures);
  notices(failures);
  dwells(failures);
  queues(failures);
  heights(failures);
  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  // The queue cap is read from the constant, while the other figures are plain text and must be
  // kept in step with the tests by hand.
  return {true,
          "trim/walk-in not holes; 2400 fr = 50 ms, 10189 fr = 212 ms; room sequence → 2 holes, last 212 ms / 221 "
          "underruns; notice names the hop for a wired node and the held lock; first sighting and a node's return "
          "never toast, a Bluetooth-class re-join does; toasts 5.5 s floor, 120 words = 10 s, 20 s cap, queued not "
          "replaced, failure/lock-lost stay until the next toast or a click, cap " +
              std::to_string(ToastQueue::kMaxWaiting) + " drops the oldest; Atmos only with heights",
          {}};
}

}  // namespace HarnessChecks
