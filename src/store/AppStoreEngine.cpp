// The engine request, its two-speed hand-over, the engine switches' change hooks and the web
// remote's tap and scene objects.
#include <cmath>

#include "nodes/link/Zone.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "model/StageAzimuth.hpp"
#include "store/AppStore.hpp"

namespace {

// The quiet period after the last coalesced push before the full apply.
constexpr double kApplyCoalesceSeconds = 0.06;

// The lip-sync trim the engine accepts, in ms.
constexpr double kLipsyncMinMs = -50;
constexpr double kLipsyncMaxMs = 150;

// What the tap-layout failures advise.
constexpr const char* kTapStopAdvice =
    "Stop the array, then in Setup press Update the tap (or Remove it and install it again); the system reloads the "
    "device's layout when its audio system restarts.";

// The nominal low-frequency limit of a kind of speaker, in Hz.
double tuneFLo(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::portable: return 60;
    case DeviceKind::laptop: return 180;
    case DeviceKind::homepod: return 100;
    case DeviceKind::soundbar: return 50;
    case DeviceKind::mini: return 120;
    case DeviceKind::woofer: return 30;
  }
  // Each kind named in the switch has returned by now; a value outside them gets 30 Hz, the lowest
  // limit of the table.
  return 30;
}

std::string layoutName(const std::optional<TapLayout>& layout) {
  return layout ? std::string(toRaw(*layout)) : "automatic";
}

Settings& defaults() { return Settings::standard(); }

}  // namespace

// ---- the request ----

EngineState AppStore::engineState(bool asIfLive) const {
  // Built afresh from the store's fields on each call and changes nothing in the store, so a
  // caller may build one at any time and drop it.
  EngineState state;
  state.master = master;
  state.devices.reserve(speakers->size());
  for (const auto& speaker : speakers.get()) {
    // A lost speaker is left out of the request altogether, while a silent one that is still
    // present stays in it with its audible flag off.
    if (speaker.status == DeviceStatus::lost) continue;
    DeviceRenderState device;
    device.uid = speaker.id;
    for (const auto& channel : speaker.chans) {
      // Channel ids count from 1 and the request counts from 0. Channels without a role are
      // skipped, so the index has to come from the id and not from the position in the list: if
      // only channel 3 has a role, the list holds one entry with index 2.
      if (!channel.roles.empty()) device.channels.push_back(ChannelRender{channel.id - 1, channel.roles, channel.trim});
    }
    device.dsp = speaker.dsp;
    // The one place where asIfLive matters: it changes which speakers count as audible, and every
    // other field is the same either way.
    device.audible = isAudible(speaker, asIfLive);
    device.presence = speaker.preset == Preset::movie || speaker.preset == Preset::night;
    device.tuneFLo = tuneFLo(speaker.kind);
    // Compared with the connection text that the device refresh writes from the transport's raw
    // name. If that text changes, the flag goes false with no error.
    device.builtin = speaker.conn == "Built-in";
    device.roomEQOn = speaker.eqOn;
    std::tie(device.azimuthDeg, device.azimuthSource) = engineAzimuth(speaker);
    device.isZone = NetNode::isZone(speaker.id);
    state.devices.push_back(std::move(device));
  }
  state.separation = separation;
  state.roomEQ = eqOn;
  // One routed speaker on the night preset sets comp for the whole request, so the search ends at
  // the first.
  for (const auto& speaker : speakers.get()) {
    if (speaker.isRouted() && speaker.preset == Preset::night) {
      state.comp = true;
      break;
    }
  }
  state.syncTracking = syncTracking;
  state.levelerOn = levelerOn;
  state.levelerFullLoud = levelerFullLoud;
  state.dialogEnhance = dialogEnhance;
  state.heightVirtual = heightVirtual;
  state.additiveMix = additiveMix;
  state.lfeCinema = lfeCinema;
  // Without an audition target both audition fields keep their defaults.
  if (const auto& target = auditionTarget.get()) {
    state.auditionUID = target->uid;
    state.auditionRole = target->role;
  }
  return state;
}

std::pair<std::optional<double>, std::optional<AzimuthSource>> AppStore::engineAzimuth(
    const SpeakerDevice& device) const {
  // An angle is given only for a speaker the user placed, with the free layout on, and never for a
  // zone node. Angle and source are set together or both absent, so neither has to be checked
  // against the other.
  if (!layoutFree || !device.userPlaced || NetNode::isZone(device.id)) return {std::nullopt, std::nullopt};
  return {StageAzimuth::degrees(device.x, device.y, listenerX, listenerY, roomWidthM), AzimuthSource::drawn};
}

void AppStore::cancelApplyTimer() {
  if (applyTimer && loop_) loop_->cancel(*applyTimer);
  applyTimer.reset();
}

// Hands the state over at two speeds: applyLive runs at once on every call, and the full apply
// either follows directly or waits for 60 ms without another push. With coalesced pushes at 0, 40
// and 80 ms, applyLive runs three times and apply once, at about 140 ms.
void AppStore::pushEngineState(bool coalesce) {
  EngineState state = engineState();
  engine->applyLive(state);
  // Done for both kinds of push: a coalesced one restarts the wait, and an immediate one makes the
  // waiting apply needless because it hands over the current state itself.
  cancelApplyTimer();
  // Without a loop no timer can run, so even a coalesced push is applied in full here.
  if (!coalesce || !loop_) {
    engine->apply(state);
    return;
  }
  std::weak_ptr<AppStore> weak = weak_from_this();
  applyTimer = loop_->after(kApplyCoalesceSeconds, [weak] {
    auto store = weak.lock();
    if (!store) return;
    // The timer has fired, so its handle is dropped before the next push could try to cancel it.
    store->applyTimer.reset();
    // The state is built again instead of captured, so whatever changed during the wait is
    // included.
    store->engine->apply(store->engineState());
  });
}

// ---- switch hooks ----

void AppStore::masterDidChange(const double&) {
  // The hook's argument is the old value and is not needed; the new one is read from the field.
  engine->setMasterVolume(master);
  pushEngineState(true);
}

void AppStore::eqOnDidChange(const bool&) { pushEngineState(false); }

void AppStore::separationDidChange(const double&) {
  defaults().setDouble("separation", separation);
  pushEngineState(true);
}

void AppStore::levelerOnDidChange(const bool& old) {
  // Setting the value it already has ends here, with no settings write and no push to the engine.
  if (old == levelerOn) return;
  defaults().setBool("loudness.leveler", levelerOn);
  pushEngineState(false);
}

void AppStore::levelerFullLoudDidChange(const bool& old) {
  if (old == levelerFullLoud) return;
  defaults().setBool("leveler.fullloud", levelerFullLoud);
  pushEngineState(false);
}

void AppStore::dialogEnhanceDidChange(const double& old) {
  if (old == dialogEnhance) return;
  defaults().setDouble("dialog.enhance", dialogEnhance);
  // Coalesced, unlike the on/off switches, because an amount can change many times in quick
  // succession.
  pushEngineState(true);
}

void AppStore::heightVirtualDidChange(const bool& old) {
  if (old == heightVirtual) return;
  defaults().setBool("height.virtual", heightVirtual);
  pushEngineState(false);
}

void AppStore::additiveMixDidChange(const bool& old) {
  if (old == additiveMix) return;
  defaults().setBool("mix.additive", additiveMix);
  pushEngineState(false);
  showToast(additiveMix ? "Mixing law: additive (every lane full)."
                        : "Mixing law: shared (old 1/N population shares).");
}

void AppStore::b31OutsideLoopDidChange(const bool& old) {
  if (old == b31OutsideLoop) return;
  defaults().setBool("extraction.b31OutsideLoop", b31OutsideLoop);
  // The engine request has no field for this switch, so it goes through its own setter and needs
  // no push.
  engine->setB31OutsideLoop(b31OutsideLoop);
  showToast(b31OutsideLoop ? "B31 expander: outside the loop (A/B)." : "B31 expander: in the loop (shipped).");
}

void AppStore::layoutFreeDidChange(const bool& old) {
  if (old == layoutFree) return;
  defaults().setBool("render.layoutFree", layoutFree);
  // Pushed before the renderer is switched: engineAzimuth reads layoutFree, so the request already
  // carries the drawn angles, or has dropped them, when setLayoutRenderOn is called.
  pushEngineState(false);
  engine->setLayoutRenderOn(layoutFree);
  showToast(layoutFree ? "Layout renderer: on (engages only off-canonical with coverage)."
                       : "Layout renderer: off (role map).");
}

void AppStore::lfeCinemaDidChange(const bool& old) {
  if (old == lfeCinema) return;
  defaults().setBool("discrete.lfe.cinema", lfeCinema);
  pushEngineState(false);
  showToast(lfeCinema ? "Film bass: cinema level (+10 dB on the LFE channel)."
                      : "Film bass: flat (the LFE channel at unity).");
}

void AppStore::lipsyncTrimMsDidChange(const double& old) {
  double value = lipsyncTrimMs;
  // Not a number has no whole-ms value to clamp to: the trim keeps what it had.
  if (std::isnan(value)) {
    lipsyncTrimMs.initialise(old);
    return;
  }
  double clamped = std::round(value);  // halves away from zero
  if (clamped <= kLipsyncMinMs) clamped = kLipsyncMinMs;
  if (clamped > kLipsyncMaxMs) clamped = kLipsyncMaxMs;
  if (clamped != value) {
    // For example 172.4 rounds to 172 and is limited to 150. The nested run finds 150 whole and in
    // range and does the saving and the restart, so this run must return or they would happen
    // twice.
    lipsyncTrimMs.set(clamped);  // runs this hook once more
    return;
  }
  if (value == old) return;
  defaults().setDouble("lipsync.trim.ms", value);
  // The running array is restarted only if no task is under way and the tap is present; otherwise
  // the saved trim waits for the next start.
  if (live && !task.get() && discovery->tapPresent()) {
    stopEngine(true);
    startStop();
    showToast(Text::format("Lip-sync trim %+.0f ms — restarting the array to apply it…", value));
  } else {
    showToast(Text::format("Lip-sync trim %+.0f ms — applies at the next start.", value));
  }
}

void AppStore::tapLayoutChoiceDidChange(const std::optional<TapLayout>& old) {
  if (old == tapLayoutChoice.get()) return;
  // The engine gets the choice before the notice is made, because the notice reads the engine's
  // report on it.
  engine->setTapLayout(tapLayoutChoice);
  tapLayoutNotice();
}

// Says what the tap-layout choice did: at the next start while stopped, else the outcome the
// engine's negotiation reports.
void AppStore::tapLayoutNotice() {
  std::string name = layoutName(tapLayoutChoice);
  if (!live) {
    showToast("Tap layout: " + name + " — applied at the next Start.");
    return;
  }
  TapLayoutReport report = engine->tapLayoutReport();
  // The layout the engine says it asked for takes precedence over the store's choice, which may be
  // just "automatic".
  if (report.requested) name = std::string(toRaw(*report.requested));
  const std::string& readBack = report.readBack;
  const std::string stop = kTapStopAdvice;
  using Outcome = TapLayoutReport::Outcome;
  // There is no default branch and each outcome returns by itself, so a new outcome would show no
  // notice until it gets a case here.
  switch (report.outcome) {
    case Outcome::notStarted:
    case Outcome::narrow:
      showToast("Tap layout: nothing to declare on this tap.");
      return;
    case Outcome::kept:
      if (report.thirdParty) {
        showToast("Tap layout: automatic — this is not the app's own tap, so its table is left as it is (" +
                  readBack + "); choose a layout to write one.");
      } else {
        showToast("Tap layout: automatic — kept the table on the tap (" + readBack + ").");
      }
      return;
    case Outcome::declared:
      showToast("Tap layout: " + name + " declared — the device reports " + readBack +
                ". A player picks a layout up when it next opens the device; the badge shows what arrives.");
      return;
    case Outcome::didNotTake:
      showToast("Tap layout: " + name + " was accepted but the device reports " + readBack +
                    " — following the device. " + stop,
                "failure");
      return;
    case Outcome::refused:
      showToast("Tap layout: the tap refused " + name + "; it reports " + readBack + " — following the device. " + stop,
                "failure");
      return;
    case Outcome::unreadable:
      showToast("Tap layout: the tap's table (" + readBack +
                    ") names no layout the engine reads; the 7.1.4 map is in force. " + stop,
                "failure");
      return;
  }
}

// ---- the web remote's objects ----

nlohmann::json AppStore::tapStateObject() {
  nlohmann::json object = nlohmann::json::object();
  object["live"] = arrayPlays();
  // The system's sound chosen away from the array while it plays: the phone says where it went.
  const std::optional<std::string> away = live ? engine->systemOutputAway() : std::nullopt;
  object["system_output_away"] = away ? nlohmann::json(*away) : nlohmann::json(nullptr);
  // The remote's word for no choice is "auto", not the "automatic" of the notices, so layoutName
  // cannot be used here.
  object["choice"] = tapLayoutChoice.get() ? std::string(toRaw(*tapLayoutChoice.get())) : "auto";
  std::optional<TapLayoutReport> report;
  if (live) {
    report = engine->tapLayoutReport();
    // A negotiation that has not started has nothing to tell, so it is sent in the same form as a
    // stopped array.
    if (report->outcome == TapLayoutReport::Outcome::notStarted) report.reset();
  }
  if (!report) {
    // The keys are the same with and without a report, only null here. A key added to the full
    // object below belongs in this list too.
    for (const char* key :
         {"outcome", "requested", "write_ok", "device_reports", "replaced", "ours", "third_party", "map", "channels",
          "active"}) {
      object[key] = nullptr;
    }
    // Empty lists instead of null, so a reader can loop over them in either case.
    object["unread_channels"] = nlohmann::json::array();
    object["unread_labels"] = nlohmann::json::array();
    return object;
  }
  object["outcome"] = std::string(toRaw(report->outcome));
  object["requested"] = report->requested ? nlohmann::json(std::string(toRaw(*report->requested))) : nullptr;
  // Three values are possible: true, false, and null when the report holds no write result.
  object["write_ok"] = report->writeOK ? nlohmann::json(*report->writeOK) : nullptr;
  object["device_reports"] = report->readBack;
  object["replaced"] = report->replaced ? nlohmann::json(*report->replaced) : nullptr;
  object["ours"] = report->ours;
  object["third_party"] = report->thirdParty;
  object["map"] = report->map;
  object["channels"] = report->channels;
  object["unread_channels"] = report->unread;
  nlohmann::json labels = nlohmann::json::array();
  // Widened to 64 bits so that labels in the upper half of the unsigned range stay positive:
  // 4294967295 is sent as that number, not as -1.
  for (std::uint32_t label : report->unreadLabels) labels.push_back(static_cast<std::int64_t>(label));
  object["unread_labels"] = std::move(labels);
  TapActivity activity = engine->tapActivity();
  nlohmann::json rows = nlohmann::json::array();
  for (bool row : activity.topRows) rows.push_back(row);
  object["active"] = {{"discrete", activity.discrete},
                      {"rears", activity.rears},
                      {"wides", activity.wides},
                      {"top_rows", std::move(rows)},
                      {"latched_rows", activity.latchedRows}};
  return object;
}

nlohmann::json AppStore::sceneStateObject() {
  // The result is JSON null, not an empty object, both when the array is stopped and when the
  // engine has no snapshot yet to give.
  if (!live) return nullptr;
  auto snapshot = engine->sceneSnapshot();
  if (!snapshot) return nullptr;
  return stateObject(*snapshot);
}
