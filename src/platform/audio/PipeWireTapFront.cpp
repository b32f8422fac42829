// The PipeWire backend's tap front: while the tap is the default output, players reach it through
// a sink node of this connection. Its input ports report the array latency published for the tap
// (players read the latency of the port they are linked to: a native stream's delay, a pulse
// stream's sink latency, an ALSA client's delay), which the tap, a node of the daemon's, cannot
// carry. The front is a capture stream with a sink's media class: the session manager gives it
// the tap's channels as ports and a monitor, and the daemon's converter hands the latency its
// stream reports on to those ports. Its monitor feeds the tap's playback ports: when the tap
// drives the graph, what a player writes in one cycle leaves the tap's monitor in the next, so the
// front's path adds one quantum, which the figure it reports includes (the array device's output
// stream latency); the tap's monitor, volume and layout stay what the array and the user use.
// The front's node properties name the tap it feeds and the output the array stands in for (the
// user's own device), so a node program on this computer plays there and not into the array. What reaches the stream itself is dropped. The front's volume and mute are the
// tap's: what a player or a volume key sets on it goes on to the tap. The process callback runs
// on the daemon's data thread; everything else on a normal thread or the loop's own, under the
// thread loop's lock.
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/latency-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>

#include "platform/Log.hpp"
#include "platform/audio/PipeWireImpl.hpp"
#include "platform/audio/TapNodeProperties.hpp"

using namespace pwaudio;

namespace {

// The daemon's channel id of a position name ("FL", "TFL"); numbered auxiliary channels for names
// it does not know.
uint32_t channelID(const std::string& position, uint32_t index) {
  for (const spa_type_info* info = spa_type_audio_channel; info->name; ++info) {
    const char* shortName = std::strrchr(info->name, ':');
    if (shortName && position == shortName + 1) return info->type;
  }
  return SPA_AUDIO_CHANNEL_START_Aux + index;
}

}  // namespace

std::string Impl::frontName(const std::string& tapUID) const {
  return front && front->tapUID == tapUID ? front->name : std::string();
}

// Real-time: called once per graph cycle on the data thread. Allocates nothing, locks nothing.
void Impl::onFrontProcess(void* data) {
  auto* f = static_cast<Front*>(data);
  if (pw_buffer* b = pw_stream_dequeue_buffer(f->stream)) pw_stream_queue_buffer(f->stream, b);
}

void Impl::onFrontState(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* f = static_cast<Front*>(data);
  f->state = state;
  pw_thread_loop_signal(f->impl->loop, false);
}

// A volume or mute set on the front (a volume key, a player's sink volume) goes to the tap; what
// the front reports of the tap's own (frontVolumeFollows) is not sent back, and neither is what
// its converter reports while it is configured: only a front whose format is set and that has
// shown the tap's volume since passes a change on.
void Impl::onFrontParam(void* data, uint32_t id, const spa_pod* param) {
  auto* f = static_cast<Front*>(data);
  // The session manager sets the front's format after its ports: the converter starts its
  // channels afresh then, so the front shows the tap's volume again.
  if (id == SPA_PARAM_Format) {
    f->formatSet = param != nullptr;
    f->settling = true;
    if (f->shown) f->impl->frontVolumeFollows();
    return;
  }
  if (!f->shown || id != SPA_PARAM_Props || !param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
  std::vector<float> volumes = f->shownVolumes;
  bool mute = f->shownMute;
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(param), prop) {
    if (prop->key == SPA_PROP_channelVolumes) {
      float values[kMaxVolumeChannels];
      const uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, values, kMaxVolumeChannels);
      if (count > 0) volumes.assign(values, values + count);
    } else if (prop->key == SPA_PROP_mute) {
      spa_pod_get_bool(&prop->value, &mute);
    }
  }
  // Not configured yet: the tap's volume is shown again once the format is set.
  if (!f->formatSet) return;
  const bool asShown = volumes == f->shownVolumes && mute == f->shownMute;
  const bool reset = !mute && std::all_of(volumes.begin(), volumes.end(), [](float v) { return v == 1.f; });
  if (f->settling && !asShown && reset) {
    // The converter's values after its format was set, not a client's: the tap's again.
    f->impl->frontVolumeFollows();
    return;
  }
  // The front shows what we showed, or a client set it: from now on a change is a client's.
  f->settling = false;
  if (asShown) return;
  f->shownVolumes = volumes;
  f->shownMute = mute;
  if (Node* tap = f->impl->nodeByUID(f->tapUID)) f->impl->setTapVolume(*tap, volumes, mute);
}

void Impl::setTapVolume(Node& tap, const std::vector<float>& volumes, bool mute) {
  if (!tap.proxy) return;
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_pod_frame frame;
  spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  if (!volumes.empty()) {
    spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
    spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, uint32_t(volumes.size()), volumes.data());
  }
  spa_pod_builder_prop(&b, SPA_PROP_mute, 0);
  spa_pod_builder_bool(&b, mute);
  const auto* param = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
  pw_node_set_param(reinterpret_cast<pw_node*>(tap.proxy), SPA_PARAM_Props, 0, param);
}

bool Impl::makeFront(const std::string& tapUID) {
  dropFront();
  Node* tap = nodeByUID(tapUID);
  if (!tap || !core) return false;
  std::vector<std::string> positions = TapNodeProperties::splitPositions(get(tap->props, "audio.position"));
  const uint32_t channels = uint32_t(portsOf(tap->global, false, false).size());
  if (channels == 0 || channels > SPA_AUDIO_MAX_CHANNELS || positions.size() != channels) return false;
  spa_audio_info_raw format{};
  format.format = SPA_AUDIO_FORMAT_F32P;
  format.rate = uint32_t(kGraphRate);
  format.channels = channels;
  for (uint32_t c = 0; c < channels; ++c) format.position[c] = channelID(positions[c], c);
  auto f = std::make_unique<Front>();
  f->impl = this;
  f->tapUID = tapUID;
  f->name = kFrontPrefix + tapUID;
  // Output lists show the front by the tap's own name ("Quillary"): the output to pick while the
  // array plays. The tap itself is described as the array's input.
  const std::string shown = deviceNameOf(tap->props, tapUID);
  // The output the array stands in for: what a node program on this computer plays to instead
  // of the front (which would feed the array back into itself).
  std::string standsFor;
  if (beforeTap) standsFor = !beforeTap->effective.empty() ? beforeTap->effective : beforeTap->configured.value_or("");
  Props p{{PW_KEY_NODE_NAME, f->name},
          {kFrontTapProp, tapUID},
          {kFrontForProp, standsFor},
          {PW_KEY_NODE_DESCRIPTION, shown},
          {PW_KEY_NODE_NICK, shown},
          {PW_KEY_MEDIA_TYPE, "Audio"},
          {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
          {kOwnerProp, owner}};
  f->stream = pw_stream_new(core, f->name.c_str(), makeProperties(p));
  if (!f->stream) return false;
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = Impl::onFrontState;
    e.param_changed = Impl::onFrontParam;
    e.process = Impl::onFrontProcess;
    return e;
  }();
  pw_stream_add_listener(f->stream, &f->listener, &events, f.get());
  Front* raw = f.get();
  front = std::move(f);
  const uint64_t serial = ++frontSerial;
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &format)};
  const int connected = pw_stream_connect(raw->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                                          pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                          params, 1);
  // The session manager configures the front as a sink: its playback ports and its monitor.
  // The wait lets go of the lock: a lost connection drops the front meanwhile (dropConnection),
  // and then nothing of it may be touched again.
  const auto dropped = [&] { return frontSerial != serial; };
  auto node = [&] { return pw_stream_get_node_id(raw->stream); };
  const auto configured = [&] {
    return dropped() || raw->state == PW_STREAM_STATE_ERROR ||
           (node() != SPA_ID_INVALID && portsOf(node(), true, true).size() == channels &&
            portsOf(node(), false, false).size() == channels);
  };
  const bool ready = connected >= 0 && waitFor(configured, kSessionManagerWait);
  if (dropped()) return false;
  if (!ready || raw->state == PW_STREAM_STATE_ERROR) {
    Log::line("audio", "The tap's front could not be made; players are linked to the tap itself.");
    dropFront();
    return false;
  }
  frontLatencyFollows();
  frontVolumeFollows();
  relinkFront();
  // Players already on the tap itself go to the front too.
  for (const auto& [id, link] : graphLinks) movePlayerOffTap(link.outNode, link.inNode);
  return front != nullptr;
}

void Impl::movePlayerOffTap(uint32_t player, uint32_t inNode) {
  if (!front || !metadata || !players.count(player) || front->moved.count(player)) return;
  const Node* tap = nodeByUID(front->tapUID);
  if (!tap || tap->global != inNode) return;
  front->moved.insert(player);
  // The session manager's move: the player's target in the "default" metadata, which it follows
  // at once and which outranks the target the player named itself.
  writeNodeProperty(player, "target.object", "Spa:String", front->name.c_str());
  Log::line("audio", "A player on the tap itself was moved to the tap's front, which tells it the array's latency.");
}

void Impl::forgetPlayer(uint32_t player) {
  players.erase(player);
  playerProps.erase(player);
  if (front) front->moved.erase(player);
  // The daemon hands the id of a node that went to the next node it makes, at once: a write
  // naming it that has not gone out yet (it waits for a round trip) would name that next node (a
  // player aimed at the user's card sent to the front by a move nobody made for it), so it never
  // goes. A move that went out goes with its node: the metadata drops the keys of a node that
  // went. Nothing is written after it either, which would land on whatever node holds the id by
  // then (a new player's own target, restored by the session manager, taken out).
  std::erase_if(nodeWrites, [&](const NodeWrite& w) { return w.subject == player; });
}

bool Impl::ownNode(const Props& props) const {
  if (!core) return false;
  const uint32_t self = pw_proxy_get_bound_id(reinterpret_cast<pw_proxy*>(pw_core_get_client(core)));
  return self != SPA_ID_INVALID && get(props, PW_KEY_CLIENT_ID) == std::to_string(self);
}

std::optional<std::string> Impl::arrayInputStandsFor(const Node& tap) const {
  if (!tap.isTap()) return std::nullopt;
  if (front && front->tapUID == tap.name() && beforeTap) {
    return !beforeTap->effective.empty() ? beforeTap->effective : beforeTap->configured.value_or("");
  }
  for (const auto& [id, seen] : fronts) {
    if (seen.tapUID == tap.name() && !seen.standsFor.empty()) return seen.standsFor;
  }
  return std::string();
}

std::vector<std::string> Impl::feedbackInto(const std::string& tapUID) {
  std::vector<std::string> out;
  const Node* tap = nodeByUID(tapUID);
  if (!tap) return out;
  const uint32_t frontNode = front && front->tapUID == tapUID ? pw_stream_get_node_id(front->stream) : SPA_ID_INVALID;
  std::set<uint32_t> seen;
  for (const auto& [id, link] : graphLinks) {
    if (link.inNode != tap->global && link.inNode != frontNode) continue;
    if (!seen.insert(link.outNode).second) continue;
    // A node program's stream on this computer: it plays what the array sends it.
    auto player = playerProps.find(link.outNode);
    if (player != playerProps.end() && get(player->second, PW_KEY_NODE_NAME) == kDevicePlaybackName) {
      out.push_back("a node program on this computer");
      continue;
    }
    // The monitor of a speaker one of our arrays plays to.
    for (const auto& [aid, a] : arrays) {
      for (const Part& part : a->parts) {
        if (part.node == link.outNode && !part.outPorts.empty()) {
          const auto n = nodes.find(part.node);
          out.push_back("what " + (n == nodes.end() ? part.uid : deviceNameOf(n->second->props, part.uid)) +
                        " plays");
        }
      }
    }
  }
  return out;
}

void Impl::lookForFeedback(const GraphLink& link) {
  // The taps our arrays hear: the one our front feeds, and any one an array of ours reads.
  std::set<std::string> heard;
  if (front) heard.insert(front->tapUID);
  for (const auto& [aid, a] : arrays) {
    for (const Part& part : a->parts) {
      if (part.inChannels) heard.insert(part.uid);
    }
  }
  for (const std::string& uid : heard) {
    const Node* tap = nodeByUID(uid);
    if (!tap || !tap->isTap()) continue;
    const uint32_t frontNode = front && front->tapUID == uid ? pw_stream_get_node_id(front->stream) : SPA_ID_INVALID;
    if (link.inNode != tap->global && link.inNode != frontNode) continue;
    if (!feedbackInto(uid).empty()) fire(idFor(uid), AudioProperty::feedback);
  }
}

void Impl::takeBackFront() {
  if (!frontLost || front || connectionLost || restartSeq >= 0) return;
  const bool named = configuredSink && configuredSink->rfind(kFrontPrefix, 0) == 0;
  const std::string tapUID = named ? configuredSink->substr(std::strlen(kFrontPrefix)) : std::string();
  const Node* tap = named ? nodeByUID(tapUID) : nullptr;
  if (tap && tap->isTap()) {
    // Until the front is back the session manager plays to the user's device; players it linked
    // to a mono one would follow the default to the front on one channel (its centre). Through
    // the stereo step they arrive in stereo, as at the array's start.
    const std::string configured = *configuredSink;
    Node* from = nodeByUID(defaultSink);
    if (from && from->isSink() && !from->isTap() && channelsOf(*from) < 2) enterStereoStep(*from);
    const bool made = makeFront(tapUID);
    if (stereoStep) {
      configureDefault("default.configured.audio.sink", made ? front->name : configured);
      if (made) waitForMetadata([&] { return !front || defaultSink == front->name; }, kSessionManagerWait);
      leaveStereoStep();
    }
    if (made) {
      frontLost = false;
      return;
    }
  }
  // The tap or the session manager's restored default not there yet, or the front not
  // configured in time (a session manager starting on a busy machine): again in a second,
  // whichever event comes first.
  if (frontRetryTimer && frontRetries < kFrontRetries) {
    frontRetries += 1;
    timespec value{1, 0};
    timespec interval{0, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), frontRetryTimer, &value, &interval, false);
  } else {
    Log::line("audio", "The tap's front was not made again after the audio system came back (configured default: " +
                           configuredSink.value_or("none") + (tap ? ", tap listed)." : ", no tap listed)."));
  }
}

void Impl::takeBackFrontLater() {
  notify.async([this] {
    Lock lock(*this);
    takeBackFront();
  });
}

void Impl::onFrontRetryTimer(void* data, uint64_t) { static_cast<Impl*>(data)->takeBackFrontLater(); }

void Impl::dropFront() {
  if (!front) return;
  ++frontSerial;
  // The players moved here return to what they asked for (their move named the front, gone now).
  if (metadata) {
    for (uint32_t player : front->moved) {
      if (players.count(player)) {
        writeNodeProperty(player, "target.object", nullptr, nullptr);
      }
    }
  }
  for (pw_proxy* l : front->links) {
    if (l) pw_proxy_destroy(l);
  }
  if (front->stream) {
    // Off the data thread first (see takeOffGraph), then without our listener. What the front
    // reports while it goes (its format cleared) is not passed on to the tap.
    front->shown = false;
    takeOffGraph(front->stream);
    spa_hook_remove(&front->listener);
    pw_stream_destroy(front->stream);
  }
  front.reset();
}

void Impl::relinkFront() {
  if (!front) return;
  for (pw_proxy* l : front->links) {
    if (l) pw_proxy_destroy(l);
  }
  front->links.clear();
  Node* tap = nodeByUID(front->tapUID);
  if (!tap) return;
  const uint32_t node = pw_stream_get_node_id(front->stream);
  const std::vector<uint32_t> monitor = portsOf(node, true, true);
  const std::vector<uint32_t> playback = portsOf(tap->global, false, false);
  for (size_t c = 0; c < monitor.size() && c < playback.size(); ++c) {
    front->links.push_back(createLink(node, monitor[c], tap->global, playback[c]));
  }
  sync();
}

void Impl::frontLatencyFollows() {
  if (!front) return;
  uint32_t frames = 0;
  if (Node* tap = nodeByUID(front->tapUID)) {
    auto it = tapLatency.find(tap->global);
    if (it != tapLatency.end()) frames = it->second;
  }
  if (front->latencyFrames == frames) return;
  front->latencyFrames = frames;
  // What a player meets from the front's input to the speakers, downstream of its input ports.
  spa_latency_info info = SPA_LATENCY_INFO(SPA_DIRECTION_INPUT, .min_rate = frames, .max_rate = frames);
  uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* param = spa_latency_build(&b, SPA_PARAM_Latency, &info);
  pw_stream_update_params(front->stream, &param, 1);
}

void Impl::frontVolumeFollows() {
  if (!front) return;
  Node* tap = nodeByUID(front->tapUID);
  if (!tap) return;
  front->shown = true;
  if (tap->haveVolume && !tap->volumes.empty()) {
    front->shownVolumes = tap->volumes;
    pw_stream_set_control(front->stream, SPA_PROP_channelVolumes, uint32_t(tap->volumes.size()), tap->volumes.data(),
                          0);
  }
  if (tap->haveMute) {
    front->shownMute = tap->mute;
    float mute = tap->mute ? 1.f : 0.f;
    pw_stream_set_control(front->stream, SPA_PROP_mute, 1, &mute, 0);
  }
}

std::optional<std::string> PipeWireAudioSystem::doArrayInputStandsFor(AudioDeviceId id) {
  Impl::Lock lock(*impl_);
  const Impl::Node* n = impl_->nodeByID(id);
  return n ? impl_->arrayInputStandsFor(*n) : std::nullopt;
}

std::vector<std::string> PipeWireAudioSystem::doArrayFeedback(AudioDeviceId tap) {
  Impl::Lock lock(*impl_);
  const Impl::Node* n = impl_->nodeByID(tap);
  return n && n->isTap() ? impl_->feedbackInto(n->name()) : std::vector<std::string>();
}
