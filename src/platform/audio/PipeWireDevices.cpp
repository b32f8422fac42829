// The PipeWire backend's devices and default devices: the device list and descriptions read from
// the registry cache, the default output and input kept in the "default" metadata, and the stereo
// step that players on a mono device pass through when the tap becomes the default. Runs on any
// normal thread (metadata events on the thread loop's thread), under the thread loop's lock.
#include "platform/audio/PipeWireImpl.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "platform/Log.hpp"

#include "platform/system/Bluez.hpp"

using namespace pwaudio;

namespace {

std::optional<std::string> nameFromJSON(const char* value) {
  if (!value) return std::nullopt;
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_object() && j.contains("name") && j["name"].is_string()) return j["name"].get<std::string>();
  return std::nullopt;
}

}  // namespace

int Impl::onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
  (void)type;
  auto* self = static_cast<Impl*>(data);
  if (key && self->reread) self->reread->insert({subject, key});
  if (!key) {
    self->tapLatency.clear();
    self->frontLatencyFollows();
    return 0;
  }
  std::string k = key;
  if (subject == PW_ID_CORE && k == "default.configured.audio.sink") {
    self->configuredSink = nameFromJSON(value);
    self->configuredSeen = true;
    // The session manager restores a configured default that names our front after the daemon
    // came back, possibly once the tap is listed already: the front is made again (off this
    // thread, which the making waits on).
    if (!self->front && self->configuredSink && self->configuredSink->rfind(kFrontPrefix, 0) == 0) {
      self->takeBackFrontLater();
    }
  } else if (subject == PW_ID_CORE && (k == "default.audio.sink" || k == "default.audio.source")) {
    bool sink = k == "default.audio.sink";
    std::string name = nameFromJSON(value).value_or("");
    std::string& slot = sink ? self->defaultSink : self->defaultSource;
    if (slot != name) {
      slot = name;
      if (self->connectionLost || self->restartSeq >= 0) {
        (sink ? self->defaultOutputMoved : self->defaultInputMoved) = true;
      } else {
        self->fire(kSystemObjectId, sink ? AudioProperty::defaultOutput : AudioProperty::defaultInput);
      }
    }
  } else if (k == kLatencyKey) {
    // A metadata bound afresh sends every value again: only a change is told.
    const auto before = self->tapLatency.find(subject);
    const std::optional<uint32_t> was =
        before == self->tapLatency.end() ? std::nullopt : std::optional<uint32_t>(before->second);
    if (value) {
      try {
        self->tapLatency[subject] = uint32_t(std::stoul(value));
      } catch (...) {
        self->tapLatency.erase(subject);
      }
    } else {
      self->tapLatency.erase(subject);
    }
    const auto now = self->tapLatency.find(subject);
    if (was == (now == self->tapLatency.end() ? std::nullopt : std::optional<uint32_t>(now->second))) {
      pw_thread_loop_signal(self->loop, false);
      return 0;
    }
    auto it = self->nodes.find(subject);
    if (it != self->nodes.end()) self->fire(self->idFor(it->second->uid), AudioProperty::latency);
    self->frontLatencyFollows();
  }
  pw_thread_loop_signal(self->loop, false);
  return 0;
}

// ---- Devices ---------------------------------------------------------------------------------------

std::vector<AudioDeviceId> PipeWireAudioSystem::doDeviceIDs() {
  Impl::Lock lock(*impl_);
  std::vector<AudioDeviceId> out;
  for (uint32_t g : impl_->order) out.push_back(impl_->idFor(impl_->nodes[g]->uid));
  for (auto& [id, a] : impl_->arrays) out.push_back(id);
  return out;
}

std::optional<AudioDeviceInfo> PipeWireAudioSystem::doDeviceInfo(AudioDeviceId id) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  AudioDeviceInfo info;
  info.id = id;
  info.bufferFrames = kBufferFrames;
  if (Impl::Array* a = i.arrayByID(id)) {
    info.uid = a->desc.uid;
    info.name = a->desc.name;
    info.transport = AudioTransport::aggregate;
    info.outputChannels = a->outChannels();
    info.inputChannels = a->inChannels();
    for (const auto& p : a->parts) {
      info.outputStreams += p.outChannels ? 1 : 0;
      info.inputStreams += p.inChannels ? 1 : 0;
    }
    info.nominalSampleRate = kGraphRate;
    // The buffer is the graph's quantum as the last cycle ran it; 0 until the array has run a
    // cycle (the graph has not said yet). The output stream latency is the cycle a player's
    // sound waits in the graph: a driver takes what its followers wrote at the start of the next
    // cycle, so when the tap drives, what a player writes in one cycle leaves the tap's monitor in
    // the next; when a speaker drives, the player, the tap and the array run in one cycle.
    info.bufferFrames = a->quantum.load(std::memory_order_relaxed);
    bool tapDrives = false;
    for (const auto& p : a->parts) {
      if (!p.inChannels) continue;
      if (Impl::Node* source = i.nodeByUID(p.uid); source && source->global == a->driver.load()) tapDrives = true;
    }
    info.outputStreamLatencyFrames = tapDrives ? info.bufferFrames : 0;
    return info;
  }
  Impl::Node* n = i.nodeByID(id);
  if (!n) return std::nullopt;
  info.uid = n->uid;
  info.name = i.shownNameOf(*n);
  if (n->isForeignArray(i.owner)) {
    info.transport = AudioTransport::aggregate;
    info.nominalSampleRate = kGraphRate;
    return info;
  }
  info.transport = i.transportOf(*n);
  info.ownSpeakers = n->isSink() && PipeWireAudioSystem::isOwnSpeakers(n->props, i.devicePropsOf(*n));
  uint32_t channels = i.channelsOf(*n);
  auto [fixedLatency, quantumLatency] = i.latencyOf(*n);
  if (n->isSink()) {
    info.outputChannels = channels;
    info.outputStreams = channels ? 1 : 0;
    info.outputLatencyFrames = fixedLatency;
    info.outputStreamLatencyFrames = quantumLatency;
    if (n->isTap()) {
      info.inputChannels = channels;
      info.inputStreams = channels ? 1 : 0;
      // What the tap adds before its monitor is its own processing latency; its ports' figures
      // carry the players' latency upstream and the published figure downstream.
      info.inputLatencyFrames = n->processLatencyFrames;
      info.inputStreamLatencyFrames = i.quantumFrames(n->processQuantums);
      auto lat = i.tapLatency.find(n->global);
      if (lat != i.tapLatency.end()) info.outputLatencyFrames = lat->second;
    }
  } else {
    info.inputChannels = channels;
    info.inputStreams = channels ? 1 : 0;
    info.inputLatencyFrames = fixedLatency;
    info.inputStreamLatencyFrames = quantumLatency;
  }
  std::string rate = get(n->props, PW_KEY_AUDIO_RATE);
  info.nominalSampleRate = kGraphRate;
  if (!rate.empty()) {
    try {
      info.nominalSampleRate = std::stod(rate);
    } catch (...) {
    }
  }
  return info;
}

AudioStatus PipeWireAudioSystem::doSetBufferFrames(AudioDeviceId, uint32_t frames) {
  // Our nodes ask the graph for 512 frames; the graph's quantum is the daemon's to choose.
  return frames == kBufferFrames ? AudioError::ok : AudioError::notSupported;
}

// ---- Defaults ----------------------------------------------------------------------------------------

std::optional<AudioDeviceId> PipeWireAudioSystem::doDefaultDevice(AudioScope scope) {
  Impl::Lock lock(*impl_);
  const std::string& name = scope == AudioScope::input ? impl_->defaultSource : impl_->defaultSink;
  // The tap's front stands for the tap: the default output is the tap.
  const auto& front = impl_->front;
  if (scope == AudioScope::output && front && name == front->name && impl_->nodeByUID(front->tapUID)) {
    return impl_->idFor(front->tapUID);
  }
  // Another program's front (the array of a program on this computer plays): it stands for its
  // tap as well.
  if (scope == AudioScope::output) {
    for (const auto& [global, seen] : impl_->fronts) {
      if (seen.name != name) continue;
      const Impl::Node* tap = impl_->nodeByUID(seen.tapUID);
      if (tap && tap->isTap()) return impl_->idFor(seen.tapUID);
    }
  }
  if (name.empty() || !impl_->nodeByUID(name)) return std::nullopt;
  return impl_->idFor(name);
}

std::optional<std::string> PipeWireAudioSystem::doDefaultOutputName() {
  Impl::Lock lock(*impl_);
  if (impl_->defaultSink.empty()) return std::nullopt;
  return impl_->defaultSink;
}

void PipeWireAudioSystem::doRereadDefaults() {
  Impl::Lock lock(*impl_);
  impl_->rereadMetadata();
}

AudioStatus PipeWireAudioSystem::doSetDefaultDevice(AudioScope scope, AudioDeviceId id) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  // The metadata sends no event for a write of the value it holds already, so a cached default
  // that missed a change would never come to match what is written below; and the user's
  // default saved before a move to the tap comes from the cache. The defaults are read again
  // from the daemon first (the wait lets go of the lock: nodes are looked up after it).
  i.rereadMetadata();
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!i.metadata) return AudioError::notSupported;
  bool output = scope == AudioScope::output;
  if (output ? !n->isSink() : !(n->isSource() || n->isSink())) return AudioError::illegalOperation;
  std::string name = n->name();
  const char* key = output ? "default.configured.audio.sink" : "default.configured.audio.source";
  const std::string& effective = output ? i.defaultSink : i.defaultSource;
  // What the configured default is written to name.
  std::string written;
  auto configure = [&](const std::optional<std::string>& configured) {
    written = configured.value_or(name);
    i.configureDefault(key, written);
  };
  // The node the default is to name: the device itself, or the tap's front for the tap.
  std::string target = name;
  if (output && n->isTap()) {
    // The tap becomes the default: remember the user's own choice to put it back later (a
    // configured default that names a node of ours, such as a stereo step a crash left behind,
    // is no choice of the user's).
    if (!i.beforeTap && effective != name && effective != i.frontName(name)) {
      i.beforeTap = Impl::SavedDefault{i.userConfiguredSink(), i.isOurNodeName(effective) ? std::string() : effective};
      // Should this process end without leaving the tap, the watch gives the user's device back.
      std::optional<std::string> user = i.beforeTap->configured;
      if (!user && !i.beforeTap->effective.empty()) user = i.beforeTap->effective;
      i.armTapWatch(user, n->global);
    }
    // The session manager keeps a player that a mono device made mono on one channel of the
    // tap (its centre) when it moves it there; through a stereo sink it arrives in stereo.
    if (Impl::Node* from = i.nodeByUID(effective); from && from != n && from->isSink() && i.channelsOf(*from) < 2) {
      i.enterStereoStep(*from);
    }
    // Players are linked to the tap's front, whose ports tell them the latency they meet; the
    // tap itself when the front cannot be made.
    if (i.frontName(name).empty()) i.makeFront(name);
    if (!i.frontName(name).empty()) target = i.frontName(name);
    configure(target);
  } else if (output && i.beforeTap && i.beforeTap->effective == name) {
    // Back to the output from before the tap: the user's configured default as it was. When
    // there was none, the session manager would keep the tap, so the device itself is named.
    configure(i.beforeTap->configured ? i.beforeTap->configured : std::optional<std::string>(name));
    i.beforeTap.reset();
    i.dismissTapWatch();
  } else {
    if (output) {
      i.beforeTap.reset();
      i.dismissTapWatch();
    }
    configure(name);
  }
  // The session manager computes the effective default from the configured one (for the tap,
  // once it has configured the front). Right after the daemon restarts, on a loaded machine, it
  // takes seconds for any device, not only the tap: a default that would follow in four seconds
  // is not a device that refuses.
  // An output's change is done once our own configured value has come back as well: a move to
  // the tap right after saves the user's configured default from it, and a stale one would later
  // be written back in place of the device asked for.
  const bool moved = i.waitForMetadata(
      [&] { return effective == target && (!output || i.configuredSink == std::optional<std::string>(written)); },
      kSessionManagerWait);
  if (i.stereoStep) i.leaveStereoStep();
  // Away from the tap, its front goes once the players have followed the default.
  if (output && target == name) {
    i.dropFront();
    i.frontLost = false;
  }
  return moved ? AudioError::ok : AudioError::illegalOperation;
}

// ---- The stereo step ---------------------------------------------------------------------------------

void Impl::configureDefault(const char* key, const std::string& name) {
  // The metadata is looked up at each write: it goes with the connection, which may go while
  // the stereo step waits.
  if (!metadata) return;
  std::string value = nlohmann::json({{"name", name}}).dump();
  pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata), PW_ID_CORE, key, "Spa:String:JSON", value.c_str());
}

void Impl::bindMetadata(uint32_t id) {
  // On the metadata's own connection (metadataCore): never on the one that owns our nodes.
  if (!metadataRegistry) return;
  metadata =
      static_cast<pw_proxy*>(pw_registry_bind(metadataRegistry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
  metadataGlobal = id;
  if (!metadata) return;
  static const pw_metadata_events events = {PW_VERSION_METADATA_EVENTS, onMetadataProperty};
  spa_zero(metadataListener);
  pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(metadata), &metadataListener, &events, this);
}

void Impl::rereadMetadata() {
  if (!metadata || !registry || connectionLost) return;
  // The old binding goes after the writes sent through it (the connection keeps their order).
  const std::string sink = defaultSink;
  const std::optional<std::string> configured = configuredSink;
  spa_hook_remove(&metadataListener);
  pw_proxy_destroy(metadata);
  const uint64_t serial = ++metadataReads;
  reread.emplace();
  bindMetadata(metadataGlobal);
  // The round trip ends after the session manager's answer to the binding, and so after every
  // value it sends a fresh binding: a value we hold that did not come again was taken out.
  const bool answered = syncMetadata();
  // Another thread read the metadata afresh meanwhile (the wait lets go of the lock): that read
  // finishes the work.
  if (serial != metadataReads) return;
  if (answered && metadata) {
    std::vector<std::pair<uint32_t, std::string>> held;
    if (!defaultSink.empty()) held.emplace_back(PW_ID_CORE, "default.audio.sink");
    if (!defaultSource.empty()) held.emplace_back(PW_ID_CORE, "default.audio.source");
    if (configuredSink) held.emplace_back(PW_ID_CORE, "default.configured.audio.sink");
    for (const auto& [subject, frames] : tapLatency) held.emplace_back(subject, kLatencyKey);
    for (const auto& [subject, key] : held) {
      if (!reread->count({subject, key})) onMetadataProperty(this, subject, key.c_str(), nullptr, nullptr);
    }
  }
  reread.reset();
  if (sink != defaultSink || configured != configuredSink) {
    Log::line("audio", "The cached default output (" + sink + ", configured " + configured.value_or("none") +
                           ") was behind the daemon's (" + defaultSink + ", configured " +
                           configuredSink.value_or("none") + ").");
  }
}

std::set<uint32_t> Impl::playersFeeding(uint32_t sink) const {
  std::set<uint32_t> out;
  for (const auto& [id, link] : graphLinks) {
    if (link.inNode == sink && players.count(link.outNode)) out.insert(link.outNode);
  }
  return out;
}

size_t Impl::portsFed(uint32_t player, uint32_t sink) const {
  std::set<uint32_t> fed;
  for (const auto& [id, link] : graphLinks) {
    if (link.outNode == player && link.inNode == sink) fed.insert(link.inPort);
  }
  return fed.size();
}

void Impl::enterStereoStep(const Node& from) {
  const uint32_t mono = from.global;
  const std::set<uint32_t> moving = playersFeeding(mono);
  if (moving.empty()) return;
  // Not lingering: the daemon removes the step with our connection, should the program end
  // before it does. It is never listed as a device (the registry knows it by its name).
  const Props props{{"factory.name", "support.null-audio-sink"},
                    {PW_KEY_NODE_NAME, kStereoStepName},
                    {PW_KEY_NODE_DESCRIPTION, "Quillary (switching)"},
                    {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                    {PW_KEY_AUDIO_CHANNELS, "2"},
                    {"audio.position", "FL,FR"},
                    {PW_KEY_OBJECT_LINGER, "false"}};
  stereoStep = createObject("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
  if (!stereoStep) {
    Log::line("audio", "The stereo step could not be made; the default output goes to the tap directly.");
    return;
  }
  const bool listed = waitFor([&] {
    if (!stereoStep) return true;  // the connection went
    const uint32_t global = pw_proxy_get_bound_id(stereoStep);
    return global != SPA_ID_INVALID && stereoSteps.count(global) && portsOf(global, false, false).size() >= 2;
  });
  if (!listed || !stereoStep) {
    dropStereoStep();
    Log::line("audio", "The stereo step was not listed in time; the default output goes to the tap directly.");
    return;
  }
  stereoStepGlobal = pw_proxy_get_bound_id(stereoStep);
  configureDefault("default.configured.audio.sink", kStereoStepName);
  // A player has moved when it feeds the mono device no more and feeds both channels of the step
  // from two ports of its own (the session manager gave it stereo), or when it has gone.
  const bool moved = waitFor(
      [&] {
        for (uint32_t player : moving) {
          if (!players.count(player)) continue;
          if (portsFed(player, mono) || portsFed(player, stereoStepGlobal) < 2 ||
              portsOf(player, true, false).size() < 2) {
            return false;
          }
        }
        return true;
      },
      kStereoStepWait);
  if (!moved) Log::line("audio", "Players did not reach the stereo step in time; the default output goes to the tap.");
}

void Impl::leaveStereoStep() {
  const uint32_t global = stereoStepGlobal;
  // The players move on to the tap (the default now); were they slow, removing the step sends
  // them to the default all the same.
  waitFor([&] { return !stereoStep || !stereoSteps.count(global) || playersFeeding(global).empty(); },
          kStereoStepWait);
  dropStereoStep();
  waitFor([&] { return !stereoSteps.count(global); });
}

bool Impl::isOurNodeName(const std::string& name) {
  if (name == kStereoStepName || ownTaps.count(name) || name.rfind(kFrontPrefix, 0) == 0) return true;
  const Node* n = nodeByUID(name);
  if (!n) {
    for (const auto& [global, node] : nodes) {
      if (node->name() == name) n = node.get();
    }
  }
  return n && (n->isTap() || truthy(get(n->props, kArrayProp)));
}

std::optional<std::string> Impl::userConfiguredSink() {
  if (configuredSink && isOurNodeName(*configuredSink)) return std::nullopt;
  return configuredSink;
}

void Impl::repairConfiguredDefault() {
  if (!metadata || !configuredSink) return;
  const std::string& name = *configuredSink;
  const bool deadStep = name == kStereoStepName && stereoSteps.empty();
  const bool deadFront = name.rfind(kFrontPrefix, 0) == 0 &&
                         std::none_of(fronts.begin(), fronts.end(), [&](const auto& f) { return f.second.name == name; });
  if (!deadStep && !deadFront) return;
  Log::line("audio", "The configured default output named a node of ours that is gone; it is taken out.");
  pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata), PW_ID_CORE, "default.configured.audio.sink",
                           nullptr, nullptr);
  waitForMetadata([&] { return !configuredSink; }, kDaemonWait);
}

void Impl::dropStereoStep() {
  if (stereoStep) pw_proxy_destroy(stereoStep);
  stereoStep = nullptr;
  stereoStepGlobal = SPA_ID_INVALID;
}

std::optional<int> PipeWireAudioSystem::doBatteryPercent(const std::string& deviceName) {
  constexpr const char* kBluezAddress = "api.bluez5.address";
  std::string address;
  {
    Impl::Lock lock(*impl_);
    for (const auto& [global, node] : impl_->nodes) {
      if (!node->isSink()) continue;
      if (get(node->props, PW_KEY_NODE_DESCRIPTION, get(node->props, PW_KEY_NODE_NICK, node->name())) != deviceName) continue;
      if (impl_->transportOf(*node) != AudioTransport::bluetooth) continue;
      address = get(node->props, kBluezAddress);
      if (address.empty()) address = get(impl_->devicePropsOf(*node), kBluezAddress);
      break;
    }
  }
  // Asked outside the thread loop's lock: the bus call may take a while.
  if (address.empty()) return std::nullopt;
  return Bluez::batteryPercent(address);
}

std::optional<std::vector<std::string>> PipeWireAudioSystem::doLoadedModuleNames() {
  Impl::Lock lock(*impl_);
  if (impl_->connectionLost || !impl_->registry) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [global, name] : impl_->modules) names.push_back(name);
  return names;
}
