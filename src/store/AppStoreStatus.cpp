// The status sentences the views show: the live pill, the chain strip's words, the sync
// regime, the calibration read-outs and the node sender's timing. Each is worked out on every
// read; none caches or writes anything.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "nodes/list/NodeList.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/Hub.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "store/AppStore.hpp"
#include "store/RemoteStateWords.hpp"

namespace {

constexpr char kSep[] = " \u00B7 ";  // " · ", between the parts of a status text

// Separations at or below this play the plain mix; above the upper one, full extraction.
constexpr double kPlainMixUpTo = 0.15;
constexpr double kFullExtractionAbove = 0.85;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Splits on the full separator, blanks included. The text after the last separator is pushed even
// when empty, so the result holds at least one part and a caller may take front() without a check.
// "A · B" gives "A" and "B"; a text without a separator comes back whole.
std::vector<std::string> splitParts(const std::string& text) {
  std::vector<std::string> parts;
  const std::string sep = kSep;
  std::size_t start = 0;
  for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The statistics of the playing nodes' senders, in node order (ids without a sender left out).
std::vector<std::pair<std::string, NetNodeSender::Stats>> senderFigures(const std::vector<std::string>& uids) {
  std::vector<std::pair<std::string, NetNodeSender::Stats>> rows;
  for (const auto& uid : uids) {
    if (auto stats = NetNodeSender::statsFor(uid)) rows.emplace_back(uid, *stats);
  }
  return rows;
}

using RTKind = NetNodeSender::RTState::Kind;

}  // namespace

// ---- the live pill and the chain strip ----

std::string AppStore::statusLabel() const {
  // The first condition that holds decides the text, so the order of these tests is a ranking: a
  // start in progress hides the rest, and an interrupted live array must be tested before the
  // plain live text.
  if (starting) return "Starting\u2026";
  if (live && liveInterrupted) return "Waiting \u00B7 the audio system is gone";
  if (live) {
    std::string text = "Live \u00B7 " + std::to_string(engine->sampleRateKHz()) + " kHz \u00B7 " +
                       std::to_string(liveRoutedCount()) + " ch";
    if (anySolo()) text += " \u00B7 solo";
    return text;
  }
  // Tested ahead of the tap, so an absent audio system is not reported as a mere missing
  // connection.
  if (audioSystemGone) return "Idle \u00B7 the audio system is not running";
  if (restartWait.get()) return RestartWaitText::pill(*restartWait.get());
  if (soundReturnedTo.get()) return RestartWaitText::returnedPill(*soundReturnedTo.get());
  if (!discovery->tapPresent()) return "Idle \u00B7 system audio not connected";
  if (routedCount() == 0) return "Idle \u00B7 nothing routed";
  // A failure that carries a kind belongs to a task, as taskEnded() records it, and leaves the
  // pill at plain "Idle". One without a kind reads as a failed start.
  if (lastFailure.get() && !lastFailure.get()->kind) return "Idle \u00B7 start failed";
  return "Idle";
}

// Builds one sentence in one of three forms: simulated backend, audio system not answering, or
// running with its tap state. Lost devices are left out of the counts in all three.
std::string AppStore::audioStartLine() const {
  const auto system = sharedAudioSystem();
  const std::string backend = system ? system->name() : std::string();
  const std::string note = sharedAudioSystemNote();
  // `seen` counts nodes and other speakers together, while `simulated` counts the non-node ones
  // and is read in the "sim" form alone.
  int seen = 0, simulated = 0;
  std::vector<std::string> nodes;
  for (const auto& d : speakers.get()) {
    if (d.status == DeviceStatus::lost) continue;
    ++seen;
    if (d.isNetworkNode()) nodes.push_back(d.name.empty() ? d.id : d.name);
    else ++simulated;
  }
  auto count = [](int n) { return std::to_string(n) + (n == 1 ? " speaker" : " speakers"); };
  const std::string speakersSeen = count(seen);
  // The simulation installs nothing and plays on none of this computer's speakers: its line says
  // so and names no tap. A network node is a real one, named apart from the simulated speakers.
  if (backend == "sim") {
    // With an empty note, two simulated speakers and a node named Kitchen, this reads "Audio: the
    // simulated audio system (no audio server in use): no speaker of this computer will play; 2
    // speakers simulated; network node Kitchen is real."
    std::string line = "Audio: the simulated audio system (" +
                       (note.empty() ? std::string("no audio server in use") : note) +
                       "): no speaker of this computer will play; " + count(simulated) + " simulated";
    if (!nodes.empty()) {
      std::string names;
      for (const auto& name : nodes) names += (names.empty() ? "" : ", ") + name;
      line += "; " + std::string(nodes.size() == 1 ? "network node " : "network nodes ") + names +
              (nodes.size() == 1 ? " is real" : " are real");
    }
    return line + ".";
  }
  std::string line = "Audio: " + (backend == "pipewire" ? std::string("PipeWire") : backend.empty() ? "none" : backend);
  // `system` may be null, so it is checked before serviceRunning() is called. This form returns
  // before the tap and the speaker count are mentioned.
  if (audioSystemGone || (system && !system->serviceRunning())) {
    return line + " is not running yet (" + (note.empty() ? std::string("waiting for the audio system") : note) +
           "); the array can start once it answers.";
  }
  line += discovery->tapPresent() ? "; the tap is installed" : "; the tap is not installed (open Setup)";
  return line + "; " + speakersSeen + " seen.";
}

std::string AppStore::formatDetail() const {
  return engine->sourceMode().starts_with("discrete") ? "discrete channels" : "stereo \u2192 upmix";
}

// All or nothing: a single playing node whose telemetry is not wide removes the suffix. The empty
// list has to be ruled out before the loop, which would otherwise fall through and claim the link
// for no node. The text begins with the separator so it can be appended as it is.
std::string AppStore::transportSuffix() const {
  if (!live || !nodeMemberRouted()) return "";
  const auto probes = playingNodeProbes();
  if (probes.empty()) return "";
  for (const auto& probe : probes) {
    if (!probe->telemetry().wide) return "";
  }
  return " \u00B7 24-bit link";
}

std::string AppStore::engineAction() const {
  // Discrete modes are settled first because separation plays no part in their wording. Otherwise
  // 0.15 still reads "Plain mix", 0.85 still reads "Blended extraction", and 0.86 reads "Full
  // extraction".
  if (engine->sourceMode().starts_with("discrete")) return "Direct routing";
  if (separation <= kPlainMixUpTo) return "Plain mix";
  if (separation > kFullExtractionAbove) return "Full extraction";
  return "Blended extraction";
}

// Upmixed sources show the separation as a rounded percentage, so 0.5 gives "50% separation".
// Discrete sources show one of the engine's active folds, picked by whether the format has
// heights.
std::string AppStore::engineDetail() const {
  const std::string mode = engine->sourceMode();
  if (!mode.starts_with("discrete")) return std::to_string(std::lround(separation * 100)) + "% separation";

  const bool wides = engine->tapActivity().wides;
  std::vector<std::string> folds;
  for (auto& fold : engine->activeFolds()) {
    // A fold that mentions wides is dropped while the tap reports no activity there, so it cannot
    // be picked below.
    if (!wides && contains(fold, "wides")) continue;
    folds.push_back(std::move(fold));
  }
  auto isHeight = [](const std::string& fold) { return contains(fold, "height") || contains(fold, "tops"); };
  if (hasHeights(RemoteStateWords::formatWord(mode))) {
    if (auto it = std::find_if(folds.begin(), folds.end(), isHeight); it != folds.end()) return *it;
  }
  // Reached when the format has no heights or no height fold was found. Height folds are skipped
  // here too, so a format without heights whose one fold mentions "tops" ends at "extraction
  // bypassed".
  if (auto it = std::find_if_not(folds.begin(), folds.end(), isHeight); it != folds.end()) return *it;
  return "extraction bypassed";
}

std::string AppStore::roomSummary() const {
  const int n = inArrayCount();
  return n == 1 ? "1 speaker" : std::to_string(n) + " speakers";
}

// ---- the sync regime ----

std::string AppStore::syncStatusCompact() const {
  if (syncTracking) {
    // Keeps the first part of the engine's text and adds the part measured against video, if there
    // is one: "A · B · C vs video" becomes "A · C vs video".
    const auto parts = splitParts(engine->syncStatus());
    std::string text = parts.front();
    auto video = std::find_if(parts.begin(), parts.end(), [](const std::string& p) { return contains(p, "vs video"); });
    if (video != parts.end()) text += kSep + *video;
    return text;
  }
  return heldSyncStatus("clock-locked \u00B7 auto", "clock-locked \u00B7 ");
}

std::string AppStore::syncStatusRegimeChip() const {
  if (syncTracking) return engine->syncStatus();
  return heldSyncStatus("clock-locked \u00B7 auto \u00B7 calibration holds", "clock-locked \u00B7 deadline ");
}

// Shared wording for the compact text and the chip while tracking is off; the callers differ only
// in the two strings they pass. For a deadline of "±12 µs" the compact text is "clock-locked · ±12
// µs" and the chip "clock-locked · deadline ±12 µs".
std::string AppStore::heldSyncStatus(const char* automatic, const char* beforeDeadline) const {
  if (!syncAutoArm) return "tracking off";
  // Must come before the deadline is read: until the engine reports the node clock locked, the
  // text says it is still acquiring, whatever the probes hold.
  if (live && nodeMemberRouted() && !engine->nodeClockLocked()) return "clock sync \u00B7 acquiring";
  const auto deadline = nodeDeadlineText();
  // There is no deadline while idle, without a routed node, or when a playing node's telemetry
  // mode is not 2; the caller's general wording then stands in.
  if (!deadline) return automatic;
  return beforeDeadline + *deadline;
}

std::string AppStore::syncStatusRegime() const {
  if (syncTracking) return engine->syncStatus();
  if (syncAutoArm) return "held open-loop: clock discipline + calibration (auto \u00B7 no Bluetooth-class member)";
  return "tracking off (manual)";
}

// ---- calibration read-outs ----

std::optional<std::string> AppStore::suggestedRolesText() const {
  const auto data = Settings::standard().dataValue("roles.suggested");
  if (!data) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value. That is not an object, so the
  // next check turns it into "no suggestion" too.
  const auto object = nlohmann::json::parse(data->begin(), data->end(), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object() || object.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> entries;  // (roles, device id)
  for (const auto& [id, roles] : object.items()) {
    // One value that is not a string rejects the whole suggestion rather than showing part of it.
    if (!roles.is_string()) return std::nullopt;
    entries.emplace_back(roles.get<std::string>(), id);
  }
  // Orders by the roles text; entries with equal roles keep the order in which the object was
  // walked.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [roles, id] : entries) {
    const auto index = indexOf(id);
    if (!text.empty()) text += kSep;
    text += (index ? speakers->at(*index).name : "?") + " \u2192 " + roles;
  }
  return text;
}

std::optional<std::string> AppStore::bassPolarityText() const {
  const auto polarity = jsonNumberObject("bass.polarity", Settings::standard());
  if (!polarity || polarity->empty()) return std::nullopt;
  // The sign alone decides: values of 1 and -1 for two devices give "1 inverted", and a zero would
  // count as in phase.
  const auto inverted = std::count_if(polarity->begin(), polarity->end(), [](const auto& e) { return e.second < 0; });
  if (inverted == 0) return "LF polarity solved \u2014 all in phase";
  return "LF polarity solved \u2014 " + std::to_string(inverted) + " inverted";
}

std::optional<AppStore::Time> AppStore::calDate() const {
  const auto seconds = Settings::standard().dateValue("cal.date");
  if (!seconds) return std::nullopt;
  // The stored seconds may have a fraction; the cast truncates it to the clock's own tick.
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(*seconds)));
}

std::vector<AppStore::CalArrivalRow> AppStore::calArrivalRows() const {
  const Settings& s = Settings::standard();
  const auto arrivals = jsonDoubleMap("cal.arrivalMs", s);
  const auto margins = jsonDoubleMap("cal.arrivalMarginMs", s);
  std::vector<CalArrivalRow> rows;
  for (const auto& [id, ms] : arrivals) {
    const auto index = indexOf(id);
    // Arrivals stored for a device that is no longer in the list are left out. A missing margin
    // keeps its row, with no margin value.
    if (!index) continue;
    const auto margin = margins.find(id);
    rows.push_back({shortName(speakers->at(*index).name), ms,
                    margin == margins.end() ? std::nullopt : std::optional<double>(margin->second)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const CalArrivalRow& a, const CalArrivalRow& b) { return a.ms < b.ms; });
  return rows;
}

std::string AppStore::calSourceText() const {
  const auto source = calSource(Settings::standard());
  // No recorded source reads the same as one measured at the computer.
  if (!source || source->kind == CalSource::Kind::mac) return "Measured at the computer";
  if (source->name.empty()) return "Measured by the phone at the seat";
  return "Measured by " + source->name + " at the seat";
}

// ---- the layout renderer ----

std::optional<LayoutRenderStatus> AppStore::layoutRenderStatus() const {
  if (!live || !layoutFree) return std::nullopt;
  return engine->layoutRenderStatus();
}

std::optional<LayoutKernelState> AppStore::layoutKernelState() const {
  if (!live || !layoutFree) return std::nullopt;
  return engine->layoutKernelState();
}

// ---- the node senders ----

bool AppStore::senderTimingAlert() const {
  if (!live) return false;
  for (const auto& [uid, stats] : senderFigures(playingNodeUIDs())) {
    // A refusal alerts by itself. A granted sender alerts only after a late send or a send error,
    // and other kinds do not alert even if those counters have risen.
    if (stats.rt.kind == RTKind::refused) return true;
    if (stats.rt.kind == RTKind::granted && (stats.sendsLate > 0 || stats.sendErrs > 0)) return true;
  }
  return false;
}

std::string AppStore::senderTimingText() const {
  if (!live) return "sender idle";
  double p99 = 0, lateMax = 0;
  int64_t late = 0, errors = 0;
  bool kept = false;
  std::string refusals;
  for (const auto& [uid, stats] : senderFigures(playingNodeUIDs())) {
    if (stats.rt.kind == RTKind::unknown) continue;
    // The first counted sender seeds both maxima, so they come from real figures and not from the
    // initial zeros.
    if (!kept) {
      p99 = stats.lateP99Ms;
      lateMax = stats.lateMaxMs;
    }
    kept = true;
    // Worst p99 among the senders, not a percentile over their pooled sends. Senders at 0.40 and
    // 0.90 ms with 2 and 3 late sends show p99 0.90 ms and 5 late sends.
    p99 = std::max(p99, stats.lateP99Ms);
    lateMax = std::max(lateMax, stats.lateMaxMs);
    late += stats.sendsLate;
    errors += stats.sendErrs;
    if (stats.rt.kind == RTKind::refused) {
      const auto entry = NetNode::entry(uid);
      // Without a node entry the uid stands in, minus its first four characters; a uid of four or
      // fewer gives an empty name.
      const std::string name = entry ? entry->name : (uid.size() > 4 ? uid.substr(4) : "");
      if (!refusals.empty()) refusals += ", ";
      refusals += name + " " + stats.rt.label();
    }
  }
  if (!kept) return "sender idle";
  const std::string tail = refusals.empty() ? "real-time" : refusals;
  return Text::format("sender wake p99 %.2f ms \u00B7 max %.2f ms \u00B7 %lld late sends \u00B7 %lld send errors \u00B7 %s",
                      p99, lateMax, static_cast<long long>(late), static_cast<long long>(errors), tail.c_str());
}

std::string AppStore::senderHubText() const {
  const NetSenderHub::Stats hub = NetSenderHub::shared().stats();
  const std::size_t n = playingNodeUIDs().size();
  // Zero hub threads alone does not mean per-node threads: the array must also be live,
  // multiplexing not latched, and a node playing. Otherwise the hub's own line is shown. `n`
  // follows playingNodeUIDs(), which stops at eight.
  if (hub.threads == 0 && live && !NetNodeSender::multiplexLatched() && n >= 1) {
    return "sender: per-node threads (multiplex off) \u00B7 " + std::to_string(n) + " stream" + (n == 1 ? "" : "s");
  }
  return hub.line();
}

// ---- the source ----

bool AppStore::isAtmos() const {
  const std::string mode = engine->sourceMode();
  if (!mode.starts_with("discrete")) return false;
  if (hasHeights(RemoteStateWords::formatWord(mode))) return true;
  // A discrete source without heights still counts when the playing source's bundle is in
  // atmosBedSources.
  return atmosBedSources.contains(nowSourceBundle.get());
}
