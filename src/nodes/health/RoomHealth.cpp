// Room-health summaries.
#include "nodes/health/RoomHealth.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "nodes/host/LoadWatch.hpp"
#include "nodes/host/Uplink.hpp"
#include "platform/HostClock.hpp"

namespace RoomHealth {

namespace {

// Indexed by the number of a Cls in key(), so the order here must follow the enum's. stateDict
// writes these words out as the keys of "min" and the value of "now".
constexpr std::array<std::string_view, 9> kClsKeys = {
    "array", "zone", "best_effort", "steering", "held", "parked", "asleep", "unseen", "lost"};

// x × 10 rounded to a whole number (halves away from zero), divided by 10.
double oneDecimal(double x) { return std::round(x * 10.0) / 10.0; }

// A core count of 0 or below is taken as one core. The comparison is strict: on 8 cores a load of
// 8.0 is not above them, 8.1 is.
bool loadAboveCores(double load1, int cores) { return load1 > double(std::max(cores, 1)); }

// The node found packets missing while every send to it went out (its report comes a poll late:
// the sample before must show its link neither congested nor down either).
bool lossy(const std::vector<NodeSample>& samples, std::size_t i) {
  const NodeSample& x = samples[i];
  const bool sent = !x.congested && !x.linkDown && (i == 0 || (!samples[i - 1].congested && !samples[i - 1].linkDown));
  return x.lossPct >= kLossyPct && sent;
}

// One node's or several nodes' thing: "Den’s link is" / "the links of Den and Hall are" / "the
// links of Den, Hall and Loft are" (one: "’s link is"; several: "the links of", "are").
std::string ofNodes(const std::vector<std::string>& names, const std::string& one, const std::string& several,
                    const std::string& verb) {
  // With a single name, several and verb go unused, because one already carries its own verb. The
  // list must hold at least one name, or the sentence comes out without a subject.
  if (names.size() == 1) return names[0] + one;
  std::string out = several + " ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name gets " and ", those between get ", ": for three names, i = 1 adds ", Hall" and
    // i = 2 adds " and Loft".
    if (i) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out + " " + verb;
}

// Gives subject and verb without the adjective, so linkDownCause can add "down" and congestedCause
// "congested" to the same words.
std::string congestedLinks(const std::vector<std::string>& names) {
  return ofNodes(names, "\u2019s link is", "the links of", "are");
}

std::string losingPaths(const std::vector<std::string>& names) {
  return ofNodes(names, "\u2019s path loses", "the paths of", "lose");
}

// The noun follows total, not holes: "1 of 3 holes", but "1 of 1 hole".
std::string holesOf(std::int64_t holes, std::int64_t total) {
  return std::to_string(holes) + " of " + std::to_string(total) + " " + (total == 1 ? "hole" : "holes");
}

std::string linkDownCause(const std::vector<std::string>& names, std::int64_t holes, std::int64_t total) {
  std::string links = congestedLinks(names);
  return "Likely cause: " + links + " down \u2014 " + holesOf(holes, total) +
         " came while this computer could not reach " + (names.size() == 1 ? "it" : "them") +
         " (network unreachable). The other speakers were not affected; check the cable or the Wi-Fi of " +
         (names.size() == 1 ? "that speaker." : "those speakers.");
}

std::string lossFigure(double worstPct) {
  return "up to " + std::to_string(std::max(1, int(std::lround(worstPct)))) + " % of the packets";
}

// worstPct is 0 when no node had lossy minutes, which can happen although holes came while the
// sends went out; the figure in brackets is then left out.
std::string pathLossCause(const std::vector<std::string>& names, std::int64_t holes, std::int64_t total,
                          double worstPct) {
  return "Likely cause: " + losingPaths(names) + " packets \u2014 " + holesOf(holes, total) +
         " came while every send from this computer went out" +
         (worstPct > 0 ? " (" + lossFigure(worstPct) + " lost)" : std::string()) +
         ", so a hop beyond it (Wi-Fi or a router) drops them; this computer\u2019s link is not congested. The "
         "other speakers were not affected.";
}

// Paths that lost packets without a hole (healed or concealed over).
std::string lossyPathCause(const std::vector<std::string>& names, double worstPct) {
  return "Likely cause of the gaps: " + losingPaths(names) + " packets \u2014 " + lossFigure(worstPct) +
         " were lost on the way while every send from this computer went out (not congestion here), so the "
         "speakers heal or conceal the gaps; a hop beyond this computer (Wi-Fi or a router) drops them. The "
         "other speakers were not affected.";
}

std::string congestedCause(const std::vector<std::string>& names, std::int64_t holes, std::int64_t total) {
  return "Likely cause: " + congestedLinks(names) + " congested \u2014 " + std::to_string(holes) + " of " +
         std::to_string(total) + " " + (total == 1 ? "hole" : "holes") +
         " came while this computer\u2019s sends were refused for longer than the jitter margin. The other "
         "speakers were not affected; a wired link or a less crowded Wi-Fi channel gives the audio room.";
}

}  // namespace

// An empty word equals neither text, so it ends as unknown, as does a word not listed here.
// label() turns the two known values back into the same words.
Uplink uplinkFromWord(const std::optional<std::string>& word) {
  if (word == "Wi-Fi") return Uplink::wifi;
  if (word == "Ethernet") return Uplink::ethernet;
  return Uplink::unknown;
}

std::optional<std::string> label(Uplink uplink) {
  switch (uplink) {
    case Uplink::wifi: return "Wi-Fi";
    case Uplink::ethernet: return "Ethernet";
    case Uplink::unknown: break;
  }
  return std::nullopt;
}

std::string_view key(Cls cls) { return kClsKeys[std::size_t(cls)]; }

Mark mark(Cls cls) {
  switch (cls) {
    case Cls::array: return Mark::solid;
    case Cls::zone:
    case Cls::bestEffort:
    case Cls::steering:
    case Cls::held:
    case Cls::parked: return Mark::faint;
    case Cls::asleep:
    case Cls::unseen:
    case Cls::lost: return Mark::hollow;
  }
  // Reached just for a number outside the enum. The switch has no default, so a compiler can warn
  // when a new Cls is not given a mark.
  return Mark::hollow;
}

// Sleep explains silence and nothing else: it replaces lost and unseen, while a node with another
// grade keeps that grade even when asleep is set.
Cls cls(GradeClass grade, bool asleep) {
  switch (grade) {
    case GradeClass::array: return Cls::array;
    case GradeClass::bestEffort: return Cls::bestEffort;
    case GradeClass::steering: return Cls::steering;
    case GradeClass::held: return Cls::held;
    case GradeClass::parked: return Cls::parked;
    case GradeClass::zone: return Cls::zone;
    case GradeClass::lost: return asleep ? Cls::asleep : Cls::lost;
    case GradeClass::unseen: return asleep ? Cls::asleep : Cls::unseen;
  }
  return Cls::lost;
}

// Seconds each sample stands for inside the window: it holds until the next one (the last until
// now), for kMaxSampleSpanSeconds at most, so a long gap in polling is not credited to the sample
// before it. With start 100, now 115 and times 90 and 110, under a cap above 20, the first holds
// from 90 to 110 and counts 10, the second counts 5.
std::vector<double> spans(const std::vector<double>& times, double start, double now) {
  std::vector<double> out(times.size(), 0.0);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double ti = times[i];
    const double next = i + 1 < times.size() ? times[i + 1] : now;
    const double d = next - ti;
    double end;
    // Written as a negation so that a NaN lands here too. The end is then no later than the sample
    // itself, which leaves it a span of 0 below.
    if (!(d >= 0))  // below 0 or not a number
      end = std::min(ti, now);
    else if (d < kMaxSampleSpanSeconds)
      end = std::min(ti + d, now);
    else
      end = std::min(ti + kMaxSampleSpanSeconds, now);
    // Negative for a sample that ended before the window or lies after now; the test below turns
    // that, and a NaN, into 0.
    const double span = end - std::max(start, ti);
    out[i] = span > 0 ? span : 0.0;
  }
  return out;
}

// Takes samples oldest first, with times in seconds. The current figures come from the last sample
// alone, while busyMinutes adds up the time covered by each busy sample in the window. No samples
// give no summary, which stateDict writes as a null "mac".
std::optional<HostSummary> summarise(const std::vector<HostSample>& mac, double now, double window) {
  if (mac.empty()) return std::nullopt;
  const HostSample& last = mac.back();
  HostSummary s;
  s.uplink = label(last.uplink);
  s.load1 = last.load1;
  s.cores = last.cores;
  s.usedMbps = last.usedMbps;
  s.budgetMbps = last.budgetMbps;
  s.busy = loadAboveCores(last.load1, last.cores);
  std::vector<double> times;
  times.reserve(mac.size());
  for (const auto& m : mac) times.push_back(m.t);
  const auto covered = spans(times, now - window, now);
  double busySeconds = 0;
  for (std::size_t i = 0; i < mac.size(); ++i)
    if (loadAboveCores(mac[i].load1, mac[i].cores)) busySeconds += covered[i];
  s.busyMinutes = busySeconds / 60.0;
  return s;
}

// Takes samples oldest first, with times and windows in seconds. Minutes per state are weighted by
// spans(), holes and skips are differences between neighbouring counters, and the current values
// come from the last sample. Without samples the counts stay at their defaults and the strip is
// filled with Mark::none.
NodeSummary summarise(const std::string& uid, const std::string& name,
                      const std::vector<NodeSample>& samples, double now, double window,
                      double shortWindow) {
  NodeSummary s;
  s.uid = uid;
  s.name = name;
  const double start = now - window;

  std::vector<double> times;
  times.reserve(samples.size());
  for (const auto& x : samples) times.push_back(x.t);
  const auto covered = spans(times, start, now);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Leaves out samples without time in the window, so minutes gets no empty entry for their
    // class. They stay in the vector, because lossy() looks at the sample before.
    if (!(covered[i] > 0)) continue;
    s.minutes[samples[i].cls] += covered[i] / 60.0;
    if (samples[i].congested) s.congestedMinutes += covered[i] / 60.0;
    if (samples[i].linkDown) s.linkDownMinutes += covered[i] / 60.0;
    if (lossy(samples, i)) s.lossyMinutes += covered[i] / 60.0;
  }
  // Goes by the sample's own time, unlike the minutes above: a lossy sample taken just before
  // start and still holding after it adds to lossyMinutes but not to worstLossPct.
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (start <= samples[i].t && samples[i].t <= now && lossy(samples, i))
      s.worstLossPct = std::max(s.worstLossPct, double(samples[i].lossPct));

  // One slot per whole minute, at least one: 1800 seconds make 30 slots, 45 seconds make 1. The -1
  // stands for a minute without a sample.
  const int slots = std::max(int(window / 60.0), 1);
  std::vector<int> worst(std::size_t(slots), -1);
  for (const auto& x : samples) {
    if (!(start <= x.t && x.t <= now)) continue;
    // A sample exactly at now falls one past the end: 1800 / 60 = 30 with 30 slots, so it is
    // clamped into slot 29.
    const int slot = std::clamp(int(std::floor((x.t - start) / 60.0)), 0, slots - 1);
    // The larger enum number wins the minute, so the order of Cls is also a ranking: reordering it
    // changes which state the strip shows.
    worst[std::size_t(slot)] = std::max(worst[std::size_t(slot)], int(x.cls));
  }
  s.strip.reserve(worst.size());
  for (int w : worst) s.strip.push_back(w < 0 ? Mark::none : mark(Cls(w)));

  // The counters are running totals, so the first sample serves just as the base for the second.
  // Holes of 5, 7 and then 1 count as 2 and 1, 3 in all. A sample exactly at start is skipped,
  // since its increase arose before the window.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const NodeSample& x = samples[i];
    if (!(start < x.t && x.t <= now)) continue;
    const NodeSample& prev = samples[i - 1];
    // A counter that went back (a restarted node or poller) counts from 0 again.
    const std::int64_t dHoles =
        x.holes >= prev.holes ? std::int64_t(x.holes) - prev.holes : std::int64_t(x.holes);
    const std::int64_t dSkips = x.skips >= prev.skips ? x.skips - prev.skips : x.skips;
    s.skips30 += dSkips;
    if (dHoles > 0) {
      s.holes30 += dHoles;
      // holes10 and holes30 follow shortWindow and window as passed in; the 10 and 30 in the names
      // hold just for a caller that passes 600 and 1800 seconds.
      if (x.t > now - shortWindow) s.holes10 += dHoles;
      // The counts from here on overlap: one hole can be counted as busy, on the host's Wi-Fi and
      // congested at once, so they must not be summed to reach holes30.
      if (x.hostBusy) s.holesWhileBusy += dHoles;
      if (x.wired && x.hostOnWifi) s.holesOnHostWifi += dHoles;
      // The increase arose somewhere between the two samples, so trouble seen at either end
      // counts. holesWhileSent needs both ends clear and so shares no hole with the congested or
      // link-down counts.
      if (x.congested || prev.congested) s.holesWhileCongested += dHoles;
      if (x.linkDown || prev.linkDown) s.holesWhileLinkDown += dHoles;
      if (!x.congested && !prev.congested && !x.linkDown && !prev.linkDown) s.holesWhileSent += dHoles;
      // Overwritten at each increase, so the newest one in the window remains. Without an increase
      // both values stay empty, even if the samples carry an older hole's length.
      s.lastHoleMs = x.lastHoleMs;
      s.worstHoleMs = std::max<std::int64_t>(s.worstHoleMs.value_or(0), x.lastHoleMs);
    }
  }
  // A negative clockUs is no reading and is passed over; without a reading in the window
  // worstClockUs stays empty.
  for (const NodeSample& x : samples)
    if (start <= x.t && x.t <= now && x.clockUs >= 0)
      s.worstClockUs = std::max(s.worstClockUs.value_or(0.0), double(x.clockUs));

  if (!samples.empty()) {
    const NodeSample& last = samples.back();
    // An old last sample says nothing about the present, so the state, clock and loss of now stay
    // empty. wired is taken from it whatever its age.
    if (now - last.t <= kNowFreshSeconds) {
      s.now = last.cls;
      if (last.clockUs >= 0) s.clockUs = last.clockUs;
      if (last.lossPct >= 0) s.lossPctNow = last.lossPct;
    }
    s.wired = last.wired;
  }
  return s;
}

// Adds up the nodes' counts and names each cause that covers at least half of all holes. As those
// counts overlap, several causes can come out together, in the order of the checks below.
// fallbackCores is used when there is no host summary.
std::vector<std::string> likelyCauses(const std::vector<NodeSummary>& nodes,
                                      const std::optional<HostSummary>& mac, int fallbackCores) {
  std::int64_t total = 0, wifi = 0, busy = 0, congested = 0, down = 0, lost = 0;
  std::vector<std::string> congestedNames, downNames, lossNames, lossyNames;
  bool someNodeWhole = false;
  double worstLoss = 0;
  for (const auto& n : nodes) {
    total += n.holes30;
    wifi += n.holesOnHostWifi;
    busy += n.holesWhileBusy;
    congested += n.holesWhileCongested;
    down += n.holesWhileLinkDown;
    lost += n.holesWhileSent;
    if (n.holesWhileCongested > 0) congestedNames.push_back(n.name);
    if (n.holesWhileLinkDown > 0) downNames.push_back(n.name);
    if (n.holesWhileSent > 0) lossNames.push_back(n.name);
    // A node without holes shows that the network as a whole did not pause, which the path-loss
    // cause below depends on.
    someNodeWhole = someNodeWhole || n.holes30 == 0;
    if (n.lossyMinutes > 0) {
      lossyNames.push_back(n.name);
      worstLoss = std::max(worstLoss, n.worstLossPct);
    }
  }
  std::vector<std::string> causes;
  // Without holes nothing needs explaining except packets lost on the way, which the speakers
  // covered.
  if (total < 1) {
    if (!lossyNames.empty()) causes.push_back(lossyPathCause(lossyNames, worstLoss));
    return causes;
  }
  // Doubling instead of halving total keeps the test exact in whole numbers: of 3 holes, 2 are
  // enough (4 >= 3) and 1 is not (2 >= 3).
  if (2 * wifi >= total)
    causes.emplace_back(
        "Likely cause: pauses on this computer’s Wi-Fi — a wired speaker’s audio arrived late while "
        "its lock held. An Ethernet cable on this computer takes that hop away.");
  if (2 * busy >= total) {
    const int cores = mac ? mac->cores : fallbackCores;
    causes.push_back("Likely cause: this computer is busy — " + std::to_string(busy) + " of " +
                     std::to_string(total) + " " + (total == 1 ? "hole" : "holes") +
                     " came while its load was above its " + std::to_string(cores) +
                     " cores. Quitting heavy apps gives the audio room.");
  }
  if (2 * congested >= total) causes.push_back(congestedCause(congestedNames, congested, total));
  // Must stay ahead of the path-loss check, which gives its cause just when none of the four
  // before it applied.
  if (2 * down >= total) causes.push_back(linkDownCause(downNames, down, total));
  // Holes on some nodes' paths while others played whole and every send went out: those paths
  // lose packets (a pause of the whole network would have holed every node).
  if (someNodeWhole && 2 * lost >= total && causes.empty())
    causes.push_back(pathLossCause(lossNames, lost, total, worstLoss));
  else if (!lossyNames.empty())
    causes.push_back(lossyPathCause(lossyNames, worstLoss));
  // Reached with holes that none of the checks explained, so a room with holes always gets at
  // least one cause.
  if (causes.empty())
    causes.emplace_back(
        "Likely cause: the network paused (Wi-Fi or the router) — the speakers’ locks held, so "
        "the speakers are fine.");
  return causes;
}

std::vector<std::string> likelyCauses(const std::vector<NodeSummary>& nodes,
                                      const std::optional<HostSummary>& mac) {
  return likelyCauses(nodes, mac, NetNode::activeProcessorCount());
}

// The window_min of 30 and the 10m and 30m in the key names are fixed, so the summary must be
// built with windows of 1800 and 600 seconds for them to be true.
nlohmann::json stateDict(const Summary& summary) {
  using nlohmann::json;
  json d = json::object();
  d["window_min"] = 30;
  if (summary.mac) {
    const HostSummary& m = *summary.mac;
    d["mac"] = json{{"uplink", m.uplink.value_or("")},
                    {"load1", oneDecimal(m.load1)},
                    {"cores", m.cores},
                    {"busy", m.busy},
                    {"busy_min", oneDecimal(m.busyMinutes)},
                    {"used_mbps", oneDecimal(m.usedMbps)},
                    {"budget_mbps", oneDecimal(m.budgetMbps)}};
  } else {
    d["mac"] = nullptr;
  }
  if (summary.causes.empty()) {
    d["cause"] = nullptr;
  } else {
    // The causes are whole sentences, so a space between them makes one readable text.
    std::string joined;
    for (std::size_t i = 0; i < summary.causes.size(); ++i) {
      if (i) joined += ' ';
      joined += summary.causes[i];
    }
    d["cause"] = joined;
  }
  json nodes = json::array();
  for (const auto& n : summary.nodes) {
    json minutes = json::object();
    for (const auto& [c, m] : n.minutes)
      if (m >= 0.05) minutes[std::string(key(c))] = oneDecimal(m);
    std::string strip;
    strip.reserve(n.strip.size());
    // The number of a Mark is itself the character written, so the strip is one character per
    // minute, oldest first.
    for (Mark mk : n.strip) strip.push_back(char(mk));
    // Missing values differ by field: an unknown state is an empty string, hole lengths fall back
    // to 0, and clock and current loss become null, so that a measured 0 can be told from no
    // reading.
    nodes.push_back(json{{"uid", n.uid},
                         {"name", n.name},
                         {"now", n.now ? std::string(key(*n.now)) : std::string()},
                         {"min", minutes},
                         {"holes_10m", n.holes10},
                         {"holes_30m", n.holes30},
                         {"last_hole_ms", n.lastHoleMs.value_or(0)},
                         {"worst_hole_ms", n.worstHoleMs.value_or(0)},
                         {"skips_30m", n.skips30},
                         {"clock_us", n.clockUs ? json(oneDecimal(*n.clockUs)) : json(nullptr)},
                         {"clock_worst_us", n.worstClockUs ? json(oneDecimal(*n.worstClockUs)) : json(nullptr)},
                         {"congested_min", oneDecimal(n.congestedMinutes)},
                         {"link_down_min", oneDecimal(n.linkDownMinutes)},
                         {"lossy_min", oneDecimal(n.lossyMinutes)},
                         {"loss_pct", n.lossPctNow ? json(oneDecimal(*n.lossPctNow)) : json(nullptr)},
                         {"loss_worst_pct", oneDecimal(n.worstLossPct)},
                         {"strip", strip}});
  }
  d["nodes"] = nodes;
  return d;
}

std::optional<double> loadAverage1() { return NetNode::loadAverage1(); }

std::optional<std::string> hostUplink() {
  // Made at the first call and kept for the life of the process, so later calls share one cache.
  // It is given the probe and a clock in seconds as functions.
  static NetNode::UplinkCache cache([] { return NetNode::probeHostUplink(); },
                                    [] { return HostClock::toSeconds(HostClock::now()); });
  return cache.get();
}

}  // namespace RoomHealth
