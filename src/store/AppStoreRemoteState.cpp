// The web remote's state document: one JSON object built on the main thread from the store, the
// engine's reports (only while live, except the source mode), the node layer and the room-health
// recorder. Every value is a stable fact or rounded to a fixed number of decimals, so the text
// the remote compares stays the same while nothing visible changes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>

#include "engine/RealAudioEngine.hpp"
#include "model/AudioServiceHealth.hpp"
#include "model/EventLog.hpp"
#include "nodes/find/GradeSampling.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/link/Transport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "nodes/link/Zone.hpp"
#include "nodes/send/Hub.hpp"
#include "nodes/health/RoomHealthRecorder.hpp"
#include "remote/CompanionApp.hpp"
#include "platform/Paths.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "store/AppStore.hpp"
#include "store/RemoteStateWords.hpp"
#include "store/rules/StartBlock.hpp"

using json = nlohmann::json;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isPrimary(const std::string& uid, const std::optional<std::string>& primary) {
  return primary && (*primary == uid || lowered(*primary) == lowered(uid));
}

int jitterMargin(const std::string& uid, const NetNode::ProbeFacts& facts) {
  auto margin = NetNodeSender::jitterMarginMs(uid);
  return margin.live ? margin.ms : NetNode::jitterMarginMs(uid, facts);
}

// The per-node key, then the shared key, then the fallback; a missing or negative value falls
// through.
double storedMs(const std::string& key, const std::string& uid, double fallback) {
  for (const std::string& k : {key + "." + uid, key}) {
    auto v = NetNode::defaultsMs(k);
    if (v && *v >= 0) return *v;
  }
  return fallback;
}

json tierObject(const NetNode::Tier& tier) {
  return {{"lanes", tier.lanes}, {"fmt", tier.wide ? "s32" : "s16"}, {"dup", tier.dup}};
}

}  // namespace

namespace RemoteStateWords {

double rounded(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

json roundedOrNull(double x, int decimals) {
  if (!std::isfinite(x)) return nullptr;
  return rounded(x, decimals);
}

std::string formatWord(const std::string& sourceMode) {
  if (!startsWith(sourceMode, "discrete")) return "2.0";
  std::string word = sourceMode;
  const std::string cut = "discrete ";
  for (auto at = word.find(cut); at != std::string::npos; at = word.find(cut)) word.erase(at, cut.size());
  return word;
}

double tierMbps(const NetNode::Tier& tier) {
  double lanes = std::clamp(tier.lanes, 1, 6);
  double bytes = tier.wide ? 4 : 2;
  double copies = tier.dup ? 2 : 1;
  return rounded(copies * (lanes * bytes * 48000 * 8 + 307200) / 1e6, 2);
}

int zoneBoundMs(std::optional<double> pipeMs) {
  double pipe = pipeMs && std::isfinite(*pipeMs) ? *pipeMs : 210.0;
  auto p = static_cast<int64_t>(std::round(pipe));
  return static_cast<int>(std::max<int64_t>(0, 650 - std::max<int64_t>(0, p)));
}

int64_t artVersion(const std::string& identity) {
  return static_cast<int64_t>(std::hash<std::string>{}(identity) % 1000000);
}

}  // namespace RemoteStateWords

std::string RemoteStateWords::layoutGateWord(const LayoutRenderStatus& status, std::optional<LayoutKernelState> kernel) {
  auto kernelWord = [&]() -> std::string {
    switch (kernel.value_or(LayoutKernelState::warming)) {
      case LayoutKernelState::engaged: return "engaged";
      case LayoutKernelState::discreteWait: return "bus-wait (discrete input)";
      case LayoutKernelState::glideIn: return "gliding in";
      case LayoutKernelState::discreteWaitGlideOut: return "bus-wait (discrete input; gliding out)";
      case LayoutKernelState::warmingGlideOut: return "bus-wait (warming; gliding out)";
      default: return "bus-wait (warming)";
    }
  };
  std::string word;
  if (status.engaged) return kernelWord();
  if (!status.additive) word = "additive-law off";
  else if (status.canonical) word = "canonical";
  else if (status.gateOpen) return kernelWord();
  else word = "coverage";
  if (kernel == LayoutKernelState::glideOut) word += " (gliding out)";
  return word;
}

json RemoteStateWords::senderHubState() {
  NetSenderHub::Stats s = NetSenderHub::shared().stats();  // one copy under the hub's lock
  return {{"multiplex", NetNodeSender::multiplexLatched()},
          {"threads", s.threads},
          {"streams", s.streams},
          {"streaming", s.streaming},
          {"wake_p99_ms", rounded(s.wakeP99Ms, 3)},
          {"wake_max_ms", rounded(s.wakeMaxMs, 3)},
          {"wake_max_ever_ms", rounded(s.wakeMaxEverMs, 3)},
          {"busy_max_us", rounded(s.busyMaxUs, 0)},
          {"busy_max_ever_us", rounded(s.busyMaxEverUs, 0)},
          {"slots", s.slots},
          {"repasses", s.repasses},
          {"rt", s.rt.label()},
          {"lives", s.lives}};
}

std::string AppStore::recentEventsJSON() {
  auto log = EventLog::shared();
  return EventLog::json(log ? log->tail(200) : std::vector<LifeEvent>{});
}

json AppStore::remoteSnapshot(bool includeScene) {
  using RemoteStateWords::rounded;
  using RemoteStateWords::roundedOrNull;
  const bool isLive = arrayPlays();
  // The node list parsed once for the whole document: every per-node helper below asks the list
  // about its node, and each would otherwise parse all of it again.
  const NetNode::ListPin pinnedList;

  // 1. The layout status and kernel state, once.
  std::optional<LayoutRenderStatus> layout;
  std::optional<LayoutKernelState> kernel;
  if (isLive && layoutFree.get()) {
    layout = engine->layoutRenderStatus();
    kernel = engine->layoutKernelState();
  }

  // 2. Speaker entries.
  const std::vector<SpeakerDevice>& list = speakers.get();
  json speakerEntries = json::array();
  for (const SpeakerDevice& d : list) {
    if (d.status == DeviceStatus::lost) continue;
    const bool metered = isLive && d.status != DeviceStatus::asleep;
    auto routed = d.routedChannels();
    double trim = 0;
    for (const auto& c : routed) trim += c.trim;
    if (!routed.empty()) trim /= static_cast<double>(routed.size());

    json chans = json::array();
    for (const auto& c : d.chans) {
      std::vector<std::string> codes;
      for (Role r : allRoles)
        if (c.roles.contains(r)) codes.emplace_back(toRaw(r));
      std::sort(codes.begin(), codes.end());
      chans.push_back({{"id", c.id},
                       {"roles", codes},
                       {"trim", rounded(c.trim, 2)},
                       {"rms", metered ? json(rounded(engine->channelRms(d.id, c.id - 1), 4)) : json(0)}});
    }
    const bool isNet = startsWith(d.id, "net:");
    const bool zone = NetNode::isZone(d.id);
    int jitter = 0;
    if (isNet) {
      // Reading the document registers no poller: a node without one has no facts yet.
      auto probe = NetNodeProbe::existing(d.id);
      jitter = jitterMargin(d.id, probe ? probe->facts() : NetNode::ProbeFacts{});
    }
    json truth = json::array();
    if (isLive)
      for (const auto& lane : engine->laneTruth(d.id)) truth.push_back(lane);

    json entry = {
        {"id", d.id},
        {"name", d.name},
        {"muted", d.muted},
        {"solo", d.solo},
        {"routed", !routed.empty()},
        {"status", std::string(toRaw(d.status))},
        {"trim", rounded(trim, 1)},
        {"rms", metered ? json(rounded(engine->rms(d.id), 3)) : json(0)},
        {"chans", std::move(chans)},
        {"conn", d.conn},
        {"lat", d.lat},
        {"grade", gradeDict(grade(d))},
        {"zone", zone},
        {"zone_lag_ms", zone ? RealAudioEngine::zoneLagInForce(d.id) : 0},
        {"jitter_ms", jitter},
        {"primary", isNet && isPrimary(d.id, NetNode::primaryUID())},
        {"preset", std::string(toRaw(d.preset))},
        {"dsp",
         {{"xover", d.dsp.xover},
          {"delay", d.dsp.delay},
          {"bass", d.dsp.bass},
          {"loud", d.dsp.loud},
          {"bleed", d.dsp.bleed},
          {"exciter", d.dsp.exciter},
          {"center", d.dsp.center}}},
        {"pos", {d.x, d.y}},
        {"limiting", isLive && engine->limiting(d.id)},
        {"truth", std::move(truth)},
        {"azimuth_deg", nullptr},
        {"azimuth_source", nullptr},
    };
    if (layout && !layout->devices.empty()) {
      if (auto it = layout->devices.find(d.id); it != layout->devices.end()) {
        json az = json::object();
        for (const auto& c : d.chans) {
          if (c.roles.empty()) continue;
          auto a = it->second.azimuthDeg.find(c.id - 1);
          az[std::to_string(c.id)] = a == it->second.azimuthDeg.end() ? json(nullptr) : roundedOrNull(a->second, 2);
        }
        entry["azimuth_deg"] = std::move(az);
        entry["azimuth_source"] = it->second.source;
      }
    }
    speakerEntries.push_back(std::move(entry));
  }

  // 3. Bus levels and front truth.
  BusLevels bus;
  json front = json::object();
  if (isLive) {
    bus = engine->busLevels();
    for (const auto& [k, v] : engine->frontTruth()) front[k] = v;
  }

  // 4. The identity of what plays.
  const std::string identity = nowTitle.get() + "|" + nowArtist.get() + "|" + nowAlbum.get();

  // 5. Node entries.
  const auto playingList = playingNodeUIDs();
  const std::set<std::string> playing(playingList.begin(), playingList.end());
  const auto primary = NetNode::primaryUID();
  const Time now = wallNow();
  // A node the layer has sent no tier to yet shows the tier it would get now.
  const auto plannedTiers = linkPlannedTiers();
  const IdSet heldIDs = linkHeldIDs();
  // The last device of each id, as a walk of the list that keeps the last match finds it.
  std::unordered_map<std::string, const SpeakerDevice*> devicesById;
  for (const auto& d : list) devicesById[d.id] = &d;
  json nodeEntries = json::array();
  for (const NetNode::Entry& e : NetNode::configuredNodes()) {
    const std::string& uid = e.uid;
    auto probe = NetNodeProbe::forNode(uid);
    // One read per hold of the probe's lock.
    const bool seen = probe->seen();
    const auto transport = probe->transport();
    const auto selfTimed = probe->selfTimedLatencyMs();
    const NetNodeTelemetry telemetry = probe->telemetry();
    const std::string statusLine = probe->statusLine();
    const auto presence = probe->presence();
    const auto pipe = probe->pipeMs();
    const NetNode::ProbeFacts facts = probe->facts();

    // The tier last sent (its own lock, looked up once per key), else the planned one.
    auto tier = [&]() -> std::optional<NetNode::Tier> {
      if (auto sent = NetNode::sentTier(uid)) return sent;
      if (auto it = plannedTiers.find(uid); it != plannedTiers.end()) return it->second;
      return std::nullopt;
    };
    auto stats = NetNodeSender::statsFor(uid);
    // How far the host's clock line for the node may be off (µs; null while its stream is not
    // timed by a locked fit): the loose node of the array stands out.
    const auto clockUs = NetNodeSender::clockUncertaintyUs(uid);
    const auto keyState = NetNode::key(uid);
    const bool authOn = telemetry.auth.value_or(false);
    const auto listed = devicesById.find(uid);
    const SpeakerDevice* device = listed == devicesById.end() ? nullptr : listed->second;
    json helloAge = nullptr;
    if (auto it = helloAt.find(uid); it != helloAt.end())
      helloAge = std::round(std::chrono::duration<double>(now - it->second).count());
    const bool zone = NetNode::isZone(uid);
    auto tierForKey = tier();
    auto tierForRate = tier();

    nodeEntries.push_back({
        {"id", uid},
        {"name", e.name},
        {"host", probe->host()},
        {"seen", seen},
        {"transport", transport.value_or("")},
        {"latency_ms", selfTimed.value_or(0.0)},
        {"base_ms", storedMs("netnode.base.ms", uid, 560)},
        {"tail_ms", storedMs("netnode.tail.ms", uid, 40)},
        {"mode", telemetry.mode},
        {"derr_us", telemetry.derrUs},
        {"fill_ms", telemetry.fillMs},
        {"wide", telemetry.wide},
        {"status", statusLine},
        {"playing", isLive && playing.count(uid) > 0},
        {"lanes", NetNodeProbe::negotiate(statusLine).lanes},
        {"port", probe->port()},
        {"tier", tierForKey ? tierObject(*tierForKey) : json::object()},
        {"mbps", tierForRate ? json(RemoteStateWords::tierMbps(*tierForRate)) : json(0)},
        {"link_held", heldIDs.count(uid) > 0},
        {"grade", gradeDict(gradeForNode(uid))},
        {"auth", authOn},
        {"auth_known", telemetry.auth.has_value()},
        {"rej_auth", telemetry.rejAuth},
        {"rej_stale", telemetry.rejStale},
        {"sig", telemetry.sig ? *telemetry.sig : (authOn ? 1 : 0)},
        {"nonce_era", telemetry.nonceEra},
        {"withheld", NetNode::isWithheld(uid)},
        {"signed", NetNodeSender::isSigned(uid)},
        {"paired", keyState.kind == NetNode::KeyState::Kind::present},
        {"key_invalid", keyState.kind == NetNode::KeyState::Kind::unusable},
        {"hello_at", helloAge},
        {"send_late_ms", stats ? rounded(stats->lateP99Ms, 3) : 0.0},
        {"send_late_max_ms", stats ? rounded(stats->lateMaxMs, 3) : 0.0},
        {"sends_late", stats ? stats->sendsLate : 0},
        {"send_catchups", stats ? stats->catchUps : 0},
        {"send_errs", stats ? stats->sendErrs : 0},
        {"send_rt", stats ? stats->rt.label() : std::string("off")},
        {"clock_us", clockUs ? json(rounded(*clockUs, 1)) : json(nullptr)},
        {"asleep", device && device->status == DeviceStatus::asleep},
        {"silent_s", presence.kind == Lifecycle::Presence::Kind::asleep ? presence.silentS : 0},
        {"queued", queuedJoiners.get().count(uid) > 0},
        {"stream_at", NetNodeSender::streamAddress(uid).value_or("")},
        {"servo_skips", telemetry.servoSkips},
        {"zone", zone},
        {"zone_lag_ms", zone ? RealAudioEngine::zoneLagInForce(uid) : 0},
        {"zone_lag_set_ms", e.zoneLagMs},
        {"zone_full", e.zoneFull},
        {"zone_bound_ms", RemoteStateWords::zoneBoundMs(pipe)},
        {"jitter_ms", jitterMargin(uid, facts)},
        {"jitter_auto", !e.jitterMs.has_value()},
        {"jitter_set_ms", NetNode::jitterSettingMs(uid, facts)},
        {"jitter_link", NetNode::linkTransport(uid, facts).value_or("")},
        {"primary", isPrimary(uid, primary)},
        {"on_stage", device && device->status != DeviceStatus::lost},
    });
  }

  // 6. The engine's live loop flag.
  json b31Live = nullptr;
  if (isLive)
    if (auto v = engine->b31OutsideLoopLive()) b31Live = *v;

  // Link budget.
  double budget = 30;
  if (auto o = NetNode::linkBudgetOverride(); o && *o > 0) budget = *o;
  else if (auto d = Settings::standard().doubleValue("link.budget.mbps"); d && *d > 0) budget = *d;
  const double used = isLive ? NetNode::sentMbps() : linkPlannedMbps();

  const std::string mode = engine->sourceMode();
  const bool hasArt = nowArtwork.get() != nullptr;
  const std::optional<Preset> preset = arrayPreset();

  if (!companionFound) {
    companionFound = CompanionApp::apkURL(CompanionApp::candidates(CompanionApp::processEnvironment(),
                                                                   Paths::resourceDir())).has_value();
  }

  // 7. Assembly.
  json doc = {
      {"live", isLive},
      {"starting", starting.get()},
      {"canStart", canStart()},
      {"startHelp", isLive || starting.get() ? std::string() : std::string(StartBlock::onPhone(startBlockedReason()))},
      {"unsaved", settingsUnsaved.get()},
      // The phone asks for the player app's manifest only when there is one.
      {"companion", *companionFound},
      // A start that was accepted and then failed, or where the sound went when the array's own
      // restart gave up, until the next start: the phone shows it under Start as a refusal.
      // Not while the array's own restart is still trying (its failed tries are not told).
      {"startFailure", !isLive && !starting.get() && !restartWait.get() && lastFailure.get() && !lastFailure.get()->kind
                           ? lastFailure.get()->message
                       : !isLive && soundReturnedTo.get() ? RestartWaitText::returnedLine(*soundReturnedTo.get())
                                                          : std::string()},
      {"playing", nowPlaying.get()},
      // Transport commands reach a player only while one is reading as the source.
      {"controllable", nowControllable.get() && !nowSource.get().empty()},
      {"hasTimeline", nowHasTimeline.get()},
      {"title", nowTitle.get()},
      {"artist", nowArtist.get()},
      {"album", nowAlbum.get()},
      {"source", nowSource.get()},
      {"format", RemoteStateWords::formatWord(mode)},
      {"pos", rounded(nowPosition(), 0)},
      {"dur", nowDuration.get()},
      {"age", 0},
      {"has_art", hasArt},
      {"art_v", hasArt ? RemoteStateWords::artVersion(identity) : 0},
      {"master", master.get()},
      {"maxVol", remoteMaxVolume.get()},
      {"dialog", dialogEnhance.get()},
      {"separation", separation.get()},
      {"discrete", startsWith(mode, "discrete")},
      {"levelerOn", levelerOn.get()},
      {"tap", tapStateObject()},
      {"preset", preset ? std::string(toRaw(*preset)) : std::string()},
      {"sync", isLive ? syncStatusCompact() : std::string()},
      {"videoMode", videoMode.get()},
      {"additiveMix", additiveMix.get()},
      {"lipsyncTrimMs", lipsyncTrimMs.get()},
      {"b31_outside_loop", b31OutsideLoop.get()},
      {"b31_outside_loop_live", b31Live},
      {"wholehome", wholeHome.get()},
      {"wholehome_ms", wholeHomeStepMs()},
      {"bus", {{"voice", rounded(bus.voice, 4)}, {"left", rounded(bus.left, 4)}, {"right", rounded(bus.right, 4)}}},
      {"folds", isLive ? json(engine->activeFolds()) : json::array()},
      {"front", std::move(front)},
      {"heightVirtual", heightVirtual.get()},
      // The simulated audio system plays nowhere: the phone marks its speakers as simulated.
      {"simulated", [] { const auto system = sharedAudioSystem(); return system && system->name() == "sim"; }()},
      {"speakers", std::move(speakerEntries)},
      {"nodes", std::move(nodeEntries)},
      {"link", {{"budget_mbps", rounded(budget, 2)}, {"used_mbps", rounded(used, 2)}}},
      {"sender", RemoteStateWords::senderHubState()},
      {"health", RoomHealth::Recorder::shared().stateDict(steadyNow())},
  };
  if (includeScene) {
    doc["scene"] = sceneStateObject();
    auto registrations = AudioServiceHealth::airPlayRegistrations(5);
    doc["airplay_registrations"] = registrations ? json(*registrations) : json(nullptr);
  }
  doc["layout_render"] = layoutFree.get();
  json renderLive = nullptr;
  if (isLive)
    if (auto v = engine->layoutRenderLive()) renderLive = *v;
  doc["layout_render_live"] = renderLive;

  for (const char* key : {"layout_cover", "layout_gate_open", "layout_gate_held", "layout_canonical",
                          "layout_canonical_held", "layout_additive", "layout_engaged_plan", "layout_engaged",
                          "layout_active", "layout_gate"})
    doc[key] = nullptr;
  if (layout) {
    const bool engagedNow = layout->engaged && kernel == LayoutKernelState::engaged;
    doc["layout_cover"] = roundedOrNull(layout->coverMin, 3);
    doc["layout_gate_open"] = layout->gateOpen;
    doc["layout_gate_held"] = layout->gateHeld;
    doc["layout_canonical"] = layout->canonical;
    doc["layout_canonical_held"] = layout->canonicalHeld;
    doc["layout_additive"] = layout->additive;
    doc["layout_engaged_plan"] = layout->engaged;
    doc["layout_engaged"] = engagedNow;
    doc["layout_active"] = engagedNow;
    doc["layout_gate"] = RemoteStateWords::layoutGateWord(*layout, kernel);
  }

  for (const char* key : {"layout_glide_e", "layout_glide_from", "layout_glide_to", "layout_glide_start_block",
                          "layout_glide_samples"})
    doc[key] = nullptr;
  if (isLive) {
    if (auto glide = engine->layoutGlide()) {
      doc["layout_glide_e"] = roundedOrNull(static_cast<double>(glide->e), 4);
      doc["layout_glide_samples"] = glide->glideSamples;
      if (glide->started) {
        doc["layout_glide_from"] = glide->fromEngaged ? "engaged" : "shipped";
        doc["layout_glide_to"] = glide->toEngaged ? "engaged" : "shipped";
        doc["layout_glide_start_block"] = glide->startBlock;
      }
    }
  }
  return doc;
}
