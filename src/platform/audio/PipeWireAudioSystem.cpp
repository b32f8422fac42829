#include "platform/audio/PipeWireAudioSystem.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <pipewire/stream.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/SerialQueue.hpp"

namespace {

// Frames per IO cycle our nodes ask for, and the most a cycle may carry.
constexpr uint32_t kBufferFrames = 512;
constexpr uint32_t kMaxFrames = 8192;
constexpr double kGraphRate = 48000;
// How long a call waits for the daemon to answer.
constexpr auto kDaemonWait = std::chrono::seconds(3);
// After the daemon connection is lost, a new connection is tried this often.
constexpr time_t kReconnectSeconds = 1;
// Most channels a device's volume list carries.
constexpr uint32_t kMaxVolumeChannels = 64;

constexpr const char* kTapProp = "quillary.tap";
constexpr const char* kArrayProp = "quillary.array";
constexpr const char* kOwnerProp = "quillary.owner";
constexpr const char* kLatencyKey = "quillary.tap.latency";

// Channel labels of the layouts the engine writes, and the position names the daemon knows.
struct LabelPosition {
  uint32_t label;
  const char* position;
};
constexpr LabelPosition kPositions[] = {
    {0, "UNK"},    {1, "FL"},    {2, "FR"},    {3, "FC"},   {4, "LFE"},   {5, "SL"},   {6, "SR"},
    {33, "RL"},    {34, "RR"},   {35, "FLW"},  {36, "FRW"}, {13, "TFL"},  {15, "TFR"}, {49, "TSL"},
    {51, "TSR"},   {52, "TRL"},  {54, "TRR"},  {16, "TRL"}, {18, "TRR"},
};

std::string positionOf(uint32_t label) {
  for (const auto& p : kPositions) {
    if (p.label == label) return p.position;
  }
  return "AUX" + std::to_string(label);
}

uint32_t labelOf(const std::string& position) {
  for (const auto& p : kPositions) {
    if (position == p.position) return p.label;
  }
  if (position.rfind("AUX", 0) == 0) {
    try {
      return uint32_t(std::stoul(position.substr(3)));
    } catch (...) {
    }
  }
  return 0;
}

std::vector<std::string> splitPositions(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string joinPositions(const std::vector<uint32_t>& labels) {
  std::string out;
  for (uint32_t l : labels) out += (out.empty() ? "" : ",") + positionOf(l);
  return out;
}

using Props = std::map<std::string, std::string>;

Props propsOf(const spa_dict* dict) {
  Props p;
  if (!dict) return p;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) p[item->key] = item->value;
  }
  return p;
}

std::string get(const Props& p, const std::string& key, const std::string& fallback = "") {
  auto it = p.find(key);
  return it == p.end() ? fallback : it->second;
}

bool truthy(const std::string& v) { return v == "true" || v == "1"; }

std::optional<std::string> nameFromJSON(const char* value) {
  if (!value) return std::nullopt;
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_object() && j.contains("name") && j["name"].is_string()) return j["name"].get<std::string>();
  return std::nullopt;
}

// pw_properties from a text map (ownership goes to the caller or the call it is handed to).
pw_properties* makeProperties(const Props& p) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  for (const auto& [k, v] : p) pw_properties_set(props, k.c_str(), v.c_str());
  return props;
}

std::atomic<uint32_t> instanceCounter{0};

}  // namespace

struct PipeWireAudioSystem::Impl {
  struct Node {
    Impl* impl = nullptr;
    uint32_t global = 0;
    Props props;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::vector<float> volumes;  // linear, per channel
    bool haveVolume = false;
    bool mute = false;
    bool haveMute = false;
    uint32_t processLatencyFrames = 0;         // the node's own latency: frames plus time
    uint32_t processQuantumLatencyFrames = 0;  // the part that scales with the quantum

    std::string name() const { return get(props, PW_KEY_NODE_NAME); }
    std::string mediaClass() const { return get(props, PW_KEY_MEDIA_CLASS); }
    bool isSink() const { return mediaClass() == "Audio/Sink"; }
    bool isSource() const { return mediaClass().rfind("Audio/Source", 0) == 0; }
    bool isTap() const { return isSink() && truthy(get(props, kTapProp)); }
    bool isForeignArray(const std::string& owner) const {
      return truthy(get(props, kArrayProp)) && get(props, kOwnerProp) != owner;
    }
  };

  struct Port {
    Impl* impl = nullptr;
    uint32_t global = 0;
    uint32_t node = 0;
    uint32_t index = 0;
    bool output = false;
    bool monitor = false;
    std::string name;
    // The device side's latency, watched on a device's own playback or capture ports.
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool haveLatency = false;
    uint32_t latencyFrames = 0;        // fixed part: frames plus time, at the graph rate
    uint32_t quantumLatencyFrames = 0; // the part that scales with the quantum
  };

  // One sub-device of an array and the daemon ports its channels use.
  struct Part {
    std::string uid;
    uint32_t node = 0;
    std::vector<uint32_t> inPorts;   // ports that feed our input (monitor or capture)
    std::vector<uint32_t> outPorts;  // playback ports our output feeds; empty for placeholders
    uint32_t inChannels = 0;
    uint32_t outChannels = 0;
  };

  struct Array {
    Impl* impl = nullptr;
    AudioDeviceID id = 0;
    AudioAggregateDescription desc;
    std::string main;
    std::vector<Part> parts;
    pw_filter* filter = nullptr;
    spa_hook listener{};
    pw_filter_state state = PW_FILTER_STATE_UNCONNECTED;
    std::vector<void*> inPorts, outPorts;
    std::vector<std::pair<uint32_t, uint32_t>> inMap, outMap;  // port -> (buffer, channel)
    std::vector<pw_proxy*> links;
    std::vector<float> inStorage, outStorage;
    std::vector<AudioBuffer> inBufs, outBufs;
    AudioIOCallback callback;
    AudioIOProcID proc = 0;
    std::atomic<bool> enabled{false};
    std::atomic<int> inCallback{0};
    bool started = false;
    // The last cycle's graph time (processing thread only): a cycle the graph runs again at the
    // same time is given the next cycle's time, so host times always rise.
    uint64_t lastCycleNs = 0;

    uint32_t outChannels() const {
      uint32_t n = 0;
      for (const auto& p : parts) n += p.outChannels;
      return n;
    }
    uint32_t inChannels() const {
      uint32_t n = 0;
      for (const auto& p : parts) n += p.inChannels;
      return n;
    }
  };

  // An IO callback on a single device: a capture stream from a source, a playback stream into
  // a sink (the tap included).
  struct Stream {
    Impl* impl = nullptr;
    AudioDeviceID device = 0;
    AudioIOProcID proc = 0;
    bool capture = false;
    uint32_t channels = 0;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    AudioIOCallback callback;
    AudioBuffer buffer{};
    std::atomic<bool> enabled{false};
    std::atomic<int> inCallback{0};
    bool started = false;
  };

  struct Listener {
    AudioObjectID object;
    AudioProperty property;
    std::function<void()> callback;
  };

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  int waitSeq = -1;
  int doneSeq = -1;
  int errors = 0;
  std::string owner;
  // The daemon went away (its socket closed): the proxies are dropped and a new connection is
  // tried every kReconnectSeconds; once the new registry is read, serviceRestarted fires.
  bool connectionLost = false;
  spa_source* reconnectTimer = nullptr;
  int restartSeq = -1;

  std::map<uint32_t, std::unique_ptr<Node>> nodes;  // by global id
  std::vector<uint32_t> order;                      // device nodes in arrival order
  std::map<uint32_t, Port> ports;
  std::map<uint32_t, Props> devices;  // device globals' properties

  pw_proxy* metadata = nullptr;
  spa_hook metadataListener{};
  uint32_t metadataGlobal = 0;
  std::string defaultSink, defaultSource;
  // The user's configured default output (none = chosen by the session manager) and, while our
  // tap is made the default, what it was before, so that moving away writes it back.
  std::optional<std::string> configuredSink;
  bool configuredSeen = false;
  struct SavedDefault {
    std::optional<std::string> configured;
    std::string effective;
  };
  std::optional<SavedDefault> beforeTap;
  std::map<uint32_t, uint32_t> tapLatency;  // node global -> frames

  std::map<std::string, AudioDeviceID> ids;  // uid -> our id (stable for the process)
  AudioDeviceID nextId = 100;
  std::map<AudioDeviceID, std::unique_ptr<Array>> arrays;
  std::map<AudioIOProcID, std::unique_ptr<Stream>> streams;
  std::map<std::string, pw_proxy*> ownTaps;  // taps we created, by uid
  std::map<AudioListenerID, Listener> listeners;
  AudioListenerID nextListener = 1;
  AudioIOProcID nextProc = 1;
  SerialQueue notify{"pw.audio.notify"};

  // ---- Locking and waiting ----
  struct Lock {
    Impl& impl;
    explicit Lock(Impl& i) : impl(i) { pw_thread_loop_lock(impl.loop); }
    ~Lock() { pw_thread_loop_unlock(impl.loop); }
  };

  // Waits (lock held) until pred holds or the daemon wait passes.
  template <class Pred>
  bool waitFor(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + kDaemonWait;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pw_thread_loop_timed_wait(loop, 1);
    }
    return true;
  }

  // A round trip to the daemon: every event it sent before is handled when this returns.
  bool sync() {
    int seq = pw_core_sync(core, PW_ID_CORE, 0);
    waitSeq = seq;
    return waitFor([&] { return doneSeq == seq; });
  }

  AudioDeviceID idFor(const std::string& uid) {
    auto it = ids.find(uid);
    if (it != ids.end()) return it->second;
    AudioDeviceID id = nextId++;
    ids[uid] = id;
    return id;
  }

  void fire(AudioObjectID object, AudioProperty property) {
    for (auto& [id, l] : listeners) {
      if (l.object == object && l.property == property) notify.async(l.callback);
    }
  }

  Node* nodeByUID(const std::string& uid) {
    for (uint32_t g : order) {
      auto it = nodes.find(g);
      if (it != nodes.end() && it->second->name() == uid) return it->second.get();
    }
    return nullptr;
  }

  Node* nodeByID(AudioDeviceID id) {
    for (uint32_t g : order) {
      auto it = nodes.find(g);
      if (it == nodes.end()) continue;
      auto known = ids.find(it->second->name());
      if (known != ids.end() && known->second == id) return it->second.get();
    }
    return nullptr;
  }

  Array* arrayByID(AudioDeviceID id) {
    auto it = arrays.find(id);
    return it == arrays.end() ? nullptr : it->second.get();
  }

  // The node's ports of one kind, in port order.
  std::vector<uint32_t> portsOf(uint32_t node, bool output, bool monitor) {
    std::vector<const Port*> found;
    for (auto& [g, p] : ports) {
      if (p.node == node && p.output == output && p.monitor == monitor) found.push_back(&p);
    }
    std::sort(found.begin(), found.end(), [](const Port* a, const Port* b) { return a->index < b->index; });
    std::vector<uint32_t> out;
    for (const Port* p : found) out.push_back(p->global);
    return out;
  }

  uint32_t channelsOf(const Node& n) {
    std::string c = get(n.props, PW_KEY_AUDIO_CHANNELS);
    if (!c.empty()) {
      try {
        return uint32_t(std::stoul(c));
      } catch (...) {
      }
    }
    if (n.isSink()) return uint32_t(portsOf(n.global, false, false).size());
    if (n.isSource()) return uint32_t(portsOf(n.global, true, false).size());
    return 0;
  }

  // The largest latency among the node's device-side ports: (fixed, quantum-scaled) frames.
  std::pair<uint32_t, uint32_t> latencyOf(const Node& n) {
    uint32_t fixed = n.processLatencyFrames, scaled = n.processQuantumLatencyFrames;
    for (auto& [g, p] : ports) {
      if (p.node != n.global || !p.haveLatency) continue;
      fixed = std::max(fixed, p.latencyFrames);
      scaled = std::max(scaled, p.quantumLatencyFrames);
    }
    return {fixed, scaled};
  }

  AudioTransport transportOf(const Node& n) {
    Props dev;
    std::string deviceID = get(n.props, PW_KEY_DEVICE_ID);
    if (!deviceID.empty()) {
      try {
        auto it = devices.find(uint32_t(std::stoul(deviceID)));
        if (it != devices.end()) dev = it->second;
      } catch (...) {
      }
    }
    return PipeWireAudioSystem::transportFor(n.props, dev);
  }

  // ---- Daemon events ----
  static void onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE) {
      self->doneSeq = seq;
      if (seq == self->restartSeq) {
        // The new connection's registry is read: the devices are listed again.
        self->restartSeq = -1;
        self->fire(kAudioSystemObject, AudioProperty::serviceRestarted);
      }
      pw_thread_loop_signal(self->loop, false);
    }
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char*) {
    auto* self = static_cast<Impl*>(data);
    self->errors += 1;
    if (id == PW_ID_CORE && res == -EPIPE && !self->connectionLost) {
      self->connectionLost = true;
      // Not from inside the core's own callback: the timer drops the connection next turn.
      self->armReconnect(0);
    }
    pw_thread_loop_signal(self->loop, false);
  }

  // ---- Losing and regaining the daemon (loop thread) ----
  void armReconnect(time_t seconds) {
    if (!reconnectTimer) return;
    timespec value{seconds, seconds ? 0 : 1};  // a zero value would disarm the timer
    timespec interval{0, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), reconnectTimer, &value, &interval, false);
  }

  static void onReconnectTimer(void* data, uint64_t) {
    auto* self = static_cast<Impl*>(data);
    if (!self->connectionLost) return;
    if (self->registry) self->dropConnection();
    if (!self->connectCore()) {
      self->armReconnect(kReconnectSeconds);
      return;
    }
    self->connectionLost = false;
    self->restartSeq = pw_core_sync(self->core, PW_ID_CORE, 0);
  }

  // Drops every proxy of the dead connection; the devices it listed are gone. The core object
  // stays until a new one connects, so calls made meanwhile fail instead of crashing.
  void dropConnection() {
    for (auto& [id, a] : arrays) destroyArray(*a);
    for (auto& [id, st] : streams) destroyStream(*st);
    for (auto& [uid, proxy] : ownTaps) pw_proxy_destroy(proxy);
    ownTaps.clear();
    while (!ports.empty()) dropPort(ports.begin()->first);
    devices.clear();
    tapLatency.clear();
    if (metadata) {
      spa_hook_remove(&metadataListener);
      pw_proxy_destroy(metadata);
      metadata = nullptr;
      metadataGlobal = 0;
    }
    std::vector<AudioDeviceID> gone;
    for (auto& [g, n] : nodes) {
      gone.push_back(idFor(n->name()));
      if (n->proxy) {
        spa_hook_remove(&n->listener);
        pw_proxy_destroy(n->proxy);
      }
    }
    nodes.clear();
    order.clear();
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
    for (AudioDeviceID id : gone) fire(id, AudioProperty::deviceAlive);
    if (!gone.empty()) fire(kAudioSystemObject, AudioProperty::deviceList);
  }

  // Connects a new core with its registry, replacing a dead one. Lock held (or loop thread).
  bool connectCore() {
    pw_core* fresh = pw_context_connect(context, nullptr, 0);
    if (!fresh) return false;
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    core = fresh;
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = onCoreDone;
      e.error = onCoreError;
      return e;
    }();
    spa_zero(coreListener);
    pw_core_add_listener(core, &coreListener, &coreEvents, this);
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = {PW_VERSION_REGISTRY_EVENTS, onGlobal, onGlobalRemove};
    spa_zero(registryListener);
    pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    return true;
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto* n = static_cast<Node*>(data);
    if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS) || !info->props) return;
    // A changed rate or channel layout is announced; a first value is not a change.
    auto changed = [&](const Props& fresh, const char* key) {
      auto before = n->props.find(key);
      auto after = fresh.find(key);
      return before != n->props.end() && after != fresh.end() && before->second != after->second;
    };
    Props fresh = propsOf(info->props);
    bool rate = changed(fresh, PW_KEY_AUDIO_RATE);
    bool layout = changed(fresh, "audio.position");
    for (auto& [k, v] : fresh) n->props[k] = v;
    AudioDeviceID id = n->impl->idFor(n->name());
    if (rate) n->impl->fire(id, AudioProperty::nominalSampleRate);
    if (layout) n->impl->fire(id, AudioProperty::preferredLayout);
  }

  static void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* n = static_cast<Node*>(data);
    if (id == SPA_PARAM_ProcessLatency && param) {
      spa_process_latency_info info;
      if (spa_process_latency_parse(param, &info) < 0) return;
      uint32_t fixed = info.rate + uint32_t(double(info.ns) * kGraphRate / 1e9);
      uint32_t scaled = uint32_t(info.quantum * float(kBufferFrames));
      if (fixed != n->processLatencyFrames || scaled != n->processQuantumLatencyFrames) {
        n->processLatencyFrames = fixed;
        n->processQuantumLatencyFrames = scaled;
        n->impl->fire(n->impl->idFor(n->name()), AudioProperty::latency);
      }
      pw_thread_loop_signal(n->impl->loop, false);
      return;
    }
    if (id != SPA_PARAM_Props || !param || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
    const spa_pod_object* obj = reinterpret_cast<const spa_pod_object*>(param);
    const spa_pod_prop* prop;
    bool volumeChanged = false, muteChanged = false;
    SPA_POD_OBJECT_FOREACH(obj, prop) {
      if (prop->key == SPA_PROP_channelVolumes) {
        float vols[kMaxVolumeChannels];
        uint32_t count = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, vols, kMaxVolumeChannels);
        if (count > 0) {
          std::vector<float> v(vols, vols + count);
          volumeChanged = !n->haveVolume || v != n->volumes;
          n->volumes = v;
          n->haveVolume = true;
        }
      } else if (prop->key == SPA_PROP_mute) {
        bool m = false;
        if (spa_pod_get_bool(&prop->value, &m) == 0) {
          muteChanged = !n->haveMute || m != n->mute;
          n->mute = m;
          n->haveMute = true;
        }
      }
    }
    AudioDeviceID id2 = n->impl->idFor(n->name());
    if (volumeChanged) n->impl->fire(id2, AudioProperty::volume);
    if (muteChanged) n->impl->fire(id2, AudioProperty::mute);
    pw_thread_loop_signal(n->impl->loop, false);
  }

  static void onPortParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* p = static_cast<Port*>(data);
    if (id != SPA_PARAM_Latency || !param) return;
    spa_latency_info info;
    if (spa_latency_parse(param, &info) < 0) return;
    // Playback ports of a sink carry the input-direction latency, capture ports the output one.
    if (info.direction != (p->output ? SPA_DIRECTION_OUTPUT : SPA_DIRECTION_INPUT)) return;
    uint32_t before = p->latencyFrames, beforeQ = p->quantumLatencyFrames;
    p->latencyFrames = info.min_rate + uint32_t(double(info.min_ns) * kGraphRate / 1e9);
    p->quantumLatencyFrames = uint32_t(info.min_quantum * float(kBufferFrames));
    p->haveLatency = true;
    if (before != p->latencyFrames || beforeQ != p->quantumLatencyFrames) {
      auto it = p->impl->nodes.find(p->node);
      if (it != p->impl->nodes.end()) p->impl->fire(p->impl->idFor(it->second->name()), AudioProperty::latency);
    }
    pw_thread_loop_signal(p->impl->loop, false);
  }

  static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value) {
    (void)type;
    auto* self = static_cast<Impl*>(data);
    if (!key) {
      self->tapLatency.clear();
      return 0;
    }
    std::string k = key;
    if (subject == PW_ID_CORE && k == "default.configured.audio.sink") {
      self->configuredSink = nameFromJSON(value);
      self->configuredSeen = true;
    } else if (subject == PW_ID_CORE && (k == "default.audio.sink" || k == "default.audio.source")) {
      bool sink = k == "default.audio.sink";
      std::string name = nameFromJSON(value).value_or("");
      std::string& slot = sink ? self->defaultSink : self->defaultSource;
      if (slot != name) {
        slot = name;
        self->fire(kAudioSystemObject, sink ? AudioProperty::defaultOutput : AudioProperty::defaultInput);
      }
    } else if (k == kLatencyKey) {
      if (value) {
        try {
          self->tapLatency[subject] = uint32_t(std::stoul(value));
        } catch (...) {
          self->tapLatency.erase(subject);
        }
      } else {
        self->tapLatency.erase(subject);
      }
      auto it = self->nodes.find(subject);
      if (it != self->nodes.end()) self->fire(self->idFor(it->second->name()), AudioProperty::latency);
    }
    pw_thread_loop_signal(self->loop, false);
    return 0;
  }

  static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict) {
    auto* self = static_cast<Impl*>(data);
    Props props = propsOf(dict);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      Port p;
      p.global = id;
      try {
        p.node = uint32_t(std::stoul(get(props, PW_KEY_NODE_ID, "0")));
        p.index = uint32_t(std::stoul(get(props, PW_KEY_PORT_ID, "0")));
      } catch (...) {
        return;
      }
      p.output = get(props, PW_KEY_PORT_DIRECTION) == "out";
      p.monitor = truthy(get(props, PW_KEY_PORT_MONITOR));
      p.name = get(props, PW_KEY_PORT_NAME);
      p.impl = self;
      Port& stored = self->ports[id] = p;
      auto node = self->nodes.find(p.node);
      bool devicePort = node != self->nodes.end() && !p.monitor &&
                        ((node->second->isSink() && !p.output) || (node->second->isSource() && p.output));
      if (devicePort) {
        stored.proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, type, PW_VERSION_PORT, 0));
        if (stored.proxy) {
          static const pw_port_events events = [] {
            pw_port_events e{};
            e.version = PW_VERSION_PORT_EVENTS;
            e.param = onPortParam;
            return e;
          }();
          pw_port_add_listener(reinterpret_cast<pw_port*>(stored.proxy), &stored.listener, &events, &stored);
          uint32_t wanted[] = {SPA_PARAM_Latency};
          pw_port_subscribe_params(reinterpret_cast<pw_port*>(stored.proxy), wanted, 1);
        }
      }
      pw_thread_loop_signal(self->loop, false);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
      self->devices[id] = props;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      if (get(props, PW_KEY_METADATA_NAME) == "default" && !self->metadata) {
        self->metadata = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, type, PW_VERSION_METADATA, 0));
        self->metadataGlobal = id;
        static const pw_metadata_events events = {PW_VERSION_METADATA_EVENTS, onMetadataProperty};
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(self->metadata), &self->metadataListener, &events, self);
      }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      std::string cls = get(props, PW_KEY_MEDIA_CLASS);
      bool audio = cls == "Audio/Sink" || cls.rfind("Audio/Source", 0) == 0;
      bool array = truthy(get(props, kArrayProp));
      if (!audio && !array) return;
      if (array && get(props, kOwnerProp) == self->owner) return;  // our own array: listed from our records
      auto n = std::make_unique<Node>();
      n->impl = self;
      n->global = id;
      n->props = props;
      if (audio) {
        n->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, type, PW_VERSION_NODE, 0));
        if (n->proxy) {
          static const pw_node_events events = {PW_VERSION_NODE_EVENTS, onNodeInfo, onNodeParam};
          pw_node_add_listener(reinterpret_cast<pw_node*>(n->proxy), &n->listener, &events, n.get());
          uint32_t wanted[] = {SPA_PARAM_Props, SPA_PARAM_ProcessLatency};
          pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy), wanted, 2);
        }
      }
      self->idFor(n->name());
      self->nodes[id] = std::move(n);
      self->order.push_back(id);
      self->fire(kAudioSystemObject, AudioProperty::deviceList);
      pw_thread_loop_signal(self->loop, false);
    }
  }

  void dropPort(uint32_t id) {
    auto it = ports.find(id);
    if (it == ports.end()) return;
    if (it->second.proxy) {
      spa_hook_remove(&it->second.listener);
      pw_proxy_destroy(it->second.proxy);
    }
    ports.erase(it);
  }

  static void onGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    self->dropPort(id);
    self->devices.erase(id);
    if (id == self->metadataGlobal && self->metadata) {
      spa_hook_remove(&self->metadataListener);
      pw_proxy_destroy(self->metadata);
      self->metadata = nullptr;
      self->metadataGlobal = 0;
    }
    auto it = self->nodes.find(id);
    if (it != self->nodes.end()) {
      AudioDeviceID devID = self->idFor(it->second->name());
      if (it->second->proxy) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
      }
      self->nodes.erase(it);
      self->order.erase(std::remove(self->order.begin(), self->order.end(), id), self->order.end());
      self->tapLatency.erase(id);
      self->fire(devID, AudioProperty::deviceAlive);
      self->fire(kAudioSystemObject, AudioProperty::deviceList);
    }
    pw_thread_loop_signal(self->loop, false);
  }

  // ---- The array's filter ----
  static void onFilterState(void* data, pw_filter_state, pw_filter_state state, const char*) {
    auto* a = static_cast<Array*>(data);
    a->state = state;
    // The graph stopped our node while its IO was meant to run.
    if (state == PW_FILTER_STATE_ERROR && a->started && a->id) a->impl->fire(a->id, AudioProperty::ioStoppedAbnormally);
    pw_thread_loop_signal(a->impl->loop, false);
  }

  // Real-time: called once per graph cycle on the data thread. Allocates nothing, locks nothing.
  static void onFilterProcess(void* data, spa_io_position* position) {
    auto* a = static_cast<Array*>(data);
    if (!position) return;
    uint32_t n = uint32_t(std::min<uint64_t>(position->clock.duration, kMaxFrames));
    for (auto& b : a->inBufs) b.dataByteSize = n * b.numberChannels * 4u;
    for (auto& b : a->outBufs) b.dataByteSize = n * b.numberChannels * 4u;
    for (size_t i = 0; i < a->inPorts.size(); ++i) {
      const float* src = static_cast<const float*>(pw_filter_get_dsp_buffer(a->inPorts[i], n));
      auto [bi, ch] = a->inMap[i];
      AudioBuffer& b = a->inBufs[bi];
      for (uint32_t f = 0; f < n; ++f) b.data[f * b.numberChannels + ch] = src ? src[f] : 0.f;
    }
    for (auto& b : a->outBufs) std::fill_n(b.data, size_t(n) * b.numberChannels, 0.f);

    a->inCallback.fetch_add(1);
    if (a->enabled.load() && a->callback) {
      const uint32_t rate = position->clock.rate.denom ? position->clock.rate.denom : uint32_t(kGraphRate);
      const uint64_t nsPerFrameNum = 1'000'000'000ull;
      AudioIOTimes t;
      const uint64_t cycleNs = n * nsPerFrameNum / rate;
      uint64_t nowNs = position->clock.nsec;
      if (a->lastCycleNs != 0 && nowNs <= a->lastCycleNs) nowNs = a->lastCycleNs + cycleNs;
      a->lastCycleNs = nowNs;
      t.nowHostTime = nowNs;
      t.inputHostTime = nowNs - std::min<uint64_t>(nowNs, cycleNs);
      int64_t delay = position->clock.delay < 0 ? -position->clock.delay : 0;
      t.outputHostTime = nowNs + uint64_t(delay) * nsPerFrameNum / rate;
      t.outputSampleTime = double(position->clock.position);
      t.inputSampleTime = double(position->clock.position) - double(n);
      AudioBufferListView in{a->inBufs.data(), uint32_t(a->inBufs.size())};
      AudioBufferListView out{a->outBufs.data(), uint32_t(a->outBufs.size())};
      a->callback(in, out, t);
    }
    a->inCallback.fetch_sub(1);

    for (size_t i = 0; i < a->outPorts.size(); ++i) {
      float* dst = static_cast<float*>(pw_filter_get_dsp_buffer(a->outPorts[i], n));
      if (!dst) continue;
      auto [bi, ch] = a->outMap[i];
      const AudioBuffer& b = a->outBufs[bi];
      for (uint32_t f = 0; f < n; ++f) dst[f] = b.data[f * b.numberChannels + ch];
    }
  }

  // Real-time: one buffer of a single-device stream. Allocates nothing, locks nothing.
  static void onStreamProcess(void* data) {
    auto* st = static_cast<Stream*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(st->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const uint32_t frameBytes = st->channels * 4u;
    uint32_t frames = 0;
    if (st->capture) {
      frames = d.chunk ? d.chunk->size / frameBytes : 0;
    } else {
      frames = d.maxsize / frameBytes;
      if (b->requested) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
      frames = std::min(frames, kMaxFrames);
    }
    if (!d.data) frames = 0;
    float* samples = d.data ? static_cast<float*>(SPA_PTROFF(d.data, st->capture && d.chunk ? d.chunk->offset : 0, void)) : nullptr;
    if (!st->capture && samples) std::fill_n(samples, size_t(frames) * st->channels, 0.f);

    st->inCallback.fetch_add(1);
    if (st->enabled.load() && st->callback && samples) {
      pw_time time{};
      pw_stream_get_time_n(st->stream, &time, sizeof(time));
      const uint64_t rate = time.rate.denom ? time.rate.denom : uint64_t(kGraphRate);
      const uint64_t delayNs = time.delay > 0 ? uint64_t(time.delay) * 1'000'000'000ull / rate : 0;
      AudioIOTimes t;
      t.nowHostTime = uint64_t(time.now);
      if (st->capture) {
        // The first sample was recorded one buffer and the device delay before now.
        uint64_t back = delayNs + uint64_t(frames) * 1'000'000'000ull / rate;
        t.inputHostTime = t.nowHostTime - std::min(t.nowHostTime, back);
        t.outputHostTime = t.nowHostTime;
        t.inputSampleTime = double(time.ticks);
      } else {
        t.inputHostTime = t.nowHostTime;
        t.outputHostTime = t.nowHostTime + delayNs;
        t.outputSampleTime = double(time.ticks);
      }
      st->buffer.data = samples;
      st->buffer.dataByteSize = frames * frameBytes;
      AudioBufferListView one{&st->buffer, 1};
      AudioBufferListView none{nullptr, 0};
      if (st->capture) {
        st->callback(one, none, t);
      } else {
        st->callback(none, one, t);
      }
    }
    st->inCallback.fetch_sub(1);

    if (!st->capture && d.chunk) {
      d.chunk->offset = 0;
      d.chunk->stride = int32_t(frameBytes);
      d.chunk->size = frames * frameBytes;
    }
    pw_stream_queue_buffer(st->stream, b);
  }

  void destroyStream(Stream& st) {
    quiesce(st);
    if (st.stream) {
      spa_hook_remove(&st.listener);
      pw_stream_destroy(st.stream);
      st.stream = nullptr;
    }
  }

  // Stops the callback of an Array or a Stream; when this returns it no longer runs.
  template <class IO>
  static void quiesce(IO& io) {
    io.enabled.store(false);
    while (io.inCallback.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  // A filter or stream dropped with a lost daemon connection cannot run again.
  static int setActive(Array& a, bool active) { return a.filter ? pw_filter_set_active(a.filter, active) : -EPIPE; }
  static int setActive(Stream& st, bool active) { return st.stream ? pw_stream_set_active(st.stream, active) : -EPIPE; }

  // Starts the callback of an Array or a Stream: enabled before the graph runs it, taken back when
  // the graph refuses. Starting a started one does nothing.
  template <class IO>
  static AudioStatus startIO(IO& io) {
    if (io.started) return AudioError::ok;
    io.enabled.store(true);
    if (setActive(io, true) < 0) {
      io.enabled.store(false);
      return AudioError::illegalOperation;
    }
    io.started = true;
    return AudioError::ok;
  }

  template <class IO>
  static void stopIO(IO& io) {
    if (io.started) setActive(io, false);
    io.started = false;
    quiesce(io);
  }

  // The stream of IO proc `proc` when it runs on device `id`.
  Stream* streamFor(AudioDeviceID id, AudioIOProcID proc) {
    auto it = streams.find(proc);
    return it == streams.end() || it->second->device != id ? nullptr : it->second.get();
  }

  void destroyArray(Array& a) {
    quiesce(a);
    for (pw_proxy* l : a.links) pw_proxy_destroy(l);
    a.links.clear();
    if (a.filter) {
      spa_hook_remove(&a.listener);
      pw_filter_destroy(a.filter);
      a.filter = nullptr;
    }
  }

  pw_proxy* createLink(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort) {
    Props p{{PW_KEY_LINK_OUTPUT_NODE, std::to_string(outNode)},
            {PW_KEY_LINK_OUTPUT_PORT, std::to_string(outPort)},
            {PW_KEY_LINK_INPUT_NODE, std::to_string(inNode)},
            {PW_KEY_LINK_INPUT_PORT, std::to_string(inPort)},
            {PW_KEY_OBJECT_LINGER, "false"}};
    pw_properties* props = makeProperties(p);
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    return proxy;
  }

  pw_proxy* createTapNode(const std::string& uid, const std::string& name, uint32_t channels,
                          const std::vector<uint32_t>& labels, bool linger) {
    Props p{{"factory.name", "support.null-audio-sink"},
            {PW_KEY_NODE_NAME, uid},
            {PW_KEY_NODE_DESCRIPTION, name},
            {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
            {PW_KEY_AUDIO_CHANNELS, std::to_string(channels)},
            {"audio.position", joinPositions(labels)},
            {kTapProp, "true"},
            {PW_KEY_OBJECT_LINGER, linger ? "true" : "false"}};
    pw_properties* props = makeProperties(p);
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    return proxy;
  }

  ~Impl() {
    if (!loop) return;
    pw_thread_loop_lock(loop);
    if (reconnectTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconnectTimer);
    for (auto& [id, a] : arrays) destroyArray(*a);
    arrays.clear();
    for (auto& [id, st] : streams) destroyStream(*st);
    streams.clear();
    for (auto& [uid, proxy] : ownTaps) pw_proxy_destroy(proxy);
    ownTaps.clear();
    while (!ports.empty()) dropPort(ports.begin()->first);
    for (auto& [g, n] : nodes) {
      if (n->proxy) {
        spa_hook_remove(&n->listener);
        pw_proxy_destroy(n->proxy);
      }
    }
    nodes.clear();
    if (metadata) {
      spa_hook_remove(&metadataListener);
      pw_proxy_destroy(metadata);
    }
    if (registry) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  }
};

AudioTransport PipeWireAudioSystem::transportFor(const std::map<std::string, std::string>& nodeProps,
                                                 const std::map<std::string, std::string>& deviceProps) {
  auto pick = [&](const char* key) {
    std::string v = get(nodeProps, key);
    return v.empty() ? get(deviceProps, key) : v;
  };
  std::string bus = pick(PW_KEY_DEVICE_BUS), api = pick(PW_KEY_DEVICE_API);
  std::string formFactor = pick(PW_KEY_DEVICE_FORM_FACTOR);
  if (get(nodeProps, PW_KEY_MEDIA_CLASS) == "Audio/Sink" && truthy(get(nodeProps, kTapProp))) {
    return AudioTransport::virtualDevice;
  }
  if (bus == "bluetooth" || api == "bluez5") return AudioTransport::bluetooth;
  if (bus == "usb") return AudioTransport::usb;
  if (api == "raop" || bus == "network") return AudioTransport::airPlay;
  if (bus == "pci" || bus == "platform" || formFactor == "internal") return AudioTransport::builtIn;
  return AudioTransport::unknown;
}

// ---- Connection ----------------------------------------------------------------------------------

PipeWireAudioSystem::PipeWireAudioSystem() : impl_(std::make_unique<Impl>()) {}

PipeWireAudioSystem::~PipeWireAudioSystem() = default;

std::shared_ptr<PipeWireAudioSystem> PipeWireAudioSystem::connect(std::string* error) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
  std::shared_ptr<PipeWireAudioSystem> sys(new PipeWireAudioSystem());
  Impl& i = *sys->impl_;
  i.owner = std::to_string(getpid()) + ":" + std::to_string(instanceCounter.fetch_add(1));
  i.loop = pw_thread_loop_new("pw.audio", nullptr);
  if (!i.loop) {
    if (error) *error = "PipeWire could not start its thread loop.";
    return nullptr;
  }
  i.context = pw_context_new(pw_thread_loop_get_loop(i.loop), nullptr, 0);
  if (!i.context || pw_thread_loop_start(i.loop) < 0) {
    if (error) *error = "PipeWire could not start its thread loop.";
    return nullptr;
  }
  Impl::Lock lock(i);
  if (!i.connectCore()) {
    if (error) *error = "No PipeWire daemon answered (" + std::string(std::strerror(errno)) + ").";
    return nullptr;
  }
  i.reconnectTimer = pw_loop_add_timer(pw_thread_loop_get_loop(i.loop), Impl::onReconnectTimer, &i);
  // Two round trips: the globals, then what binding them brought (volumes, metadata).
  if (!i.sync() || !i.sync()) {
    if (error) *error = "The PipeWire daemon did not answer in time.";
    return nullptr;
  }
  return sys;
}

// ---- Devices ---------------------------------------------------------------------------------------

std::vector<AudioDeviceID> PipeWireAudioSystem::doDeviceIDs() {
  Impl::Lock lock(*impl_);
  std::vector<AudioDeviceID> out;
  for (uint32_t g : impl_->order) out.push_back(impl_->idFor(impl_->nodes[g]->name()));
  for (auto& [id, a] : impl_->arrays) out.push_back(id);
  return out;
}

std::optional<AudioDeviceInfo> PipeWireAudioSystem::doDeviceInfo(AudioDeviceID id) {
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
    return info;
  }
  Impl::Node* n = i.nodeByID(id);
  if (!n) return std::nullopt;
  info.uid = n->name();
  info.name = get(n->props, PW_KEY_NODE_DESCRIPTION, get(n->props, PW_KEY_NODE_NICK, info.uid));
  if (n->isForeignArray(i.owner)) {
    info.transport = AudioTransport::aggregate;
    info.nominalSampleRate = kGraphRate;
    return info;
  }
  info.transport = i.transportOf(*n);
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

AudioStatus PipeWireAudioSystem::doSetBufferFrames(AudioDeviceID, uint32_t frames) {
  // Our nodes ask the graph for 512 frames; the graph's quantum is the daemon's to choose.
  return frames == kBufferFrames ? AudioError::ok : AudioError::notSupported;
}

// ---- Defaults ----------------------------------------------------------------------------------------

std::optional<AudioDeviceID> PipeWireAudioSystem::doDefaultDevice(AudioScope scope) {
  Impl::Lock lock(*impl_);
  const std::string& name = scope == AudioScope::input ? impl_->defaultSource : impl_->defaultSink;
  if (name.empty() || !impl_->nodeByUID(name)) return std::nullopt;
  return impl_->idFor(name);
}

AudioStatus PipeWireAudioSystem::doSetDefaultDevice(AudioScope scope, AudioDeviceID id) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!i.metadata) return AudioError::notSupported;
  bool output = scope == AudioScope::output;
  if (output ? !n->isSink() : !(n->isSource() || n->isSink())) return AudioError::illegalOperation;
  std::string name = n->name();
  auto* meta = reinterpret_cast<pw_metadata*>(i.metadata);
  const char* key = output ? "default.configured.audio.sink" : "default.configured.audio.source";
  const std::string& effective = output ? i.defaultSink : i.defaultSource;
  auto configure = [&](const std::optional<std::string>& configured) {
    std::string value = nlohmann::json({{"name", configured.value_or(name)}}).dump();
    pw_metadata_set_property(meta, PW_ID_CORE, key, "Spa:String:JSON", value.c_str());
  };
  if (output && n->isTap()) {
    // The tap becomes the default: remember the user's own choice to put it back later.
    if (!i.beforeTap && effective != name) i.beforeTap = Impl::SavedDefault{i.configuredSink, effective};
    configure(name);
  } else if (output && i.beforeTap && i.beforeTap->effective == name) {
    // Back to the output from before the tap: the user's configured default as it was. When
    // there was none, the session manager would keep the tap, so the device itself is named.
    configure(i.beforeTap->configured ? i.beforeTap->configured : std::optional<std::string>(name));
    i.beforeTap.reset();
  } else {
    if (output) i.beforeTap.reset();
    configure(name);
  }
  // The session manager computes the effective default from the configured one.
  if (!i.waitFor([&] { return effective == name; })) return AudioError::illegalOperation;
  return AudioError::ok;
}

// ---- Volume and mute ------------------------------------------------------------------------------

std::optional<float> PipeWireAudioSystem::doVolumeScalar(AudioDeviceID id, uint32_t element) {
  Impl::Lock lock(*impl_);
  Impl::Node* n = impl_->nodeByID(id);
  if (!n || !n->haveVolume || n->volumes.empty()) return std::nullopt;
  float linear;
  if (element == 0) {
    linear = *std::max_element(n->volumes.begin(), n->volumes.end());
  } else if (element <= n->volumes.size()) {
    linear = n->volumes[element - 1];
  } else {
    return std::nullopt;
  }
  return std::clamp(std::cbrt(linear), 0.f, 1.f);
}

AudioStatus PipeWireAudioSystem::doSetVolumeScalar(AudioDeviceID id, uint32_t element, float scalar) {
  Impl::Lock lock(*impl_);
  Impl::Node* n = impl_->nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->haveVolume || !n->proxy) return AudioError::notSupported;
  std::vector<float> vols = n->volumes;
  float linear = scalar * scalar * scalar;
  if (element == 0) {
    std::fill(vols.begin(), vols.end(), linear);
  } else if (element <= vols.size()) {
    vols[element - 1] = linear;
  } else {
    return AudioError::notSupported;
  }
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
  spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, uint32_t(vols.size()), vols.data());
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &f));
  int res = pw_node_set_param(reinterpret_cast<pw_node*>(n->proxy), SPA_PARAM_Props, 0, pod);
  if (res < 0) return AudioError::unspecified;
  impl_->sync();
  return AudioError::ok;
}

std::optional<bool> PipeWireAudioSystem::doMute(AudioDeviceID id, uint32_t element) {
  Impl::Lock lock(*impl_);
  Impl::Node* n = impl_->nodeByID(id);
  if (!n || !n->haveMute || element != 0) return std::nullopt;
  return n->mute;
}

AudioStatus PipeWireAudioSystem::doSetMute(AudioDeviceID id, uint32_t element, bool muted) {
  Impl::Lock lock(*impl_);
  Impl::Node* n = impl_->nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->haveMute || !n->proxy || element != 0) return AudioError::notSupported;
  uint8_t buffer[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(&b, SPA_PROP_mute, 0);
  spa_pod_builder_bool(&b, muted);
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &f));
  if (pw_node_set_param(reinterpret_cast<pw_node*>(n->proxy), SPA_PARAM_Props, 0, pod) < 0) {
    return AudioError::unspecified;
  }
  impl_->sync();
  return AudioError::ok;
}

// ---- Layout, tap and published latency ----------------------------------------------------------------

std::optional<AudioChannelLayout> PipeWireAudioSystem::doPreferredLayout(AudioDeviceID id, AudioScope scope) {
  Impl::Lock lock(*impl_);
  Impl::Node* n = impl_->nodeByID(id);
  if (!n) return std::nullopt;
  if (scope == AudioScope::input && !(n->isTap() || n->isSource())) return std::nullopt;
  if (scope == AudioScope::output && !n->isSink()) return std::nullopt;
  std::string text = get(n->props, "audio.position");
  if (text.empty()) return std::nullopt;
  AudioChannelLayout layout;
  for (const auto& p : splitPositions(text)) layout.labels.push_back(labelOf(p));
  return layout;
}

AudioStatus PipeWireAudioSystem::doSetPreferredLayout(AudioDeviceID id, AudioScope, const AudioChannelLayout& layout) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->isTap()) return AudioError::notSupported;
  if (layout.tag != 0) return AudioError::notSupported;
  uint32_t channels = i.channelsOf(*n);
  if (layout.labels.size() != channels) return AudioError::badArgument;
  std::string wanted = joinPositions(layout.labels);
  std::vector<std::string> current = splitPositions(get(n->props, "audio.position"));
  std::vector<uint32_t> currentLabels;
  for (const auto& p : current) currentLabels.push_back(labelOf(p));
  if (currentLabels == layout.labels) return AudioError::ok;
  // The tap's positions are fixed when it is made: it is made again under the same name,
  // which an array linked to it would lose.
  std::string uid = n->name();
  for (auto& [aid, a] : i.arrays) {
    for (const auto& part : a->parts) {
      if (part.uid == uid) return AudioError::illegalOperation;
    }
  }
  std::string name = get(n->props, PW_KEY_NODE_DESCRIPTION, uid);
  bool linger = !i.ownTaps.count(uid);
  if (auto own = i.ownTaps.find(uid); own != i.ownTaps.end()) {
    pw_proxy_destroy(own->second);
    i.ownTaps.erase(own);
  } else {
    pw_registry_destroy(i.registry, n->global);
  }
  if (!i.waitFor([&] { return i.nodeByUID(uid) == nullptr; })) return AudioError::illegalOperation;
  pw_proxy* proxy = i.createTapNode(uid, name, channels, layout.labels, linger);
  if (!proxy) return AudioError::unspecified;
  if (!linger) i.ownTaps[uid] = proxy;
  const bool appeared = i.waitFor([&] { return i.nodeByUID(uid) != nullptr; });
  // A lingering tap outlives our handle on it: the handle is dropped at once, not kept until
  // the process ends (one was lost with every layout change).
  if (linger) pw_proxy_destroy(proxy);
  if (!appeared) return AudioError::deviceDead;
  i.sync();
  i.fire(id, AudioProperty::preferredLayout);
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doSetPublishedLatencyFrames(AudioDeviceID id, uint32_t frames) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->isTap() || !i.metadata) return AudioError::notSupported;
  uint32_t global = n->global;
  std::string value = std::to_string(frames);
  pw_metadata_set_property(reinterpret_cast<pw_metadata*>(i.metadata), global, kLatencyKey, "Spa:Int", value.c_str());
  if (!i.waitFor([&] { return i.tapLatency.count(global) && i.tapLatency[global] == frames; })) {
    return AudioError::illegalOperation;
  }
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doCreateTapDevice(const std::string& uid, const std::string& name, uint32_t channels) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  std::vector<uint32_t> labels;
  for (uint32_t c = 1; c <= channels; ++c) labels.push_back(c);
  pw_proxy* proxy = i.createTapNode(uid, name, channels, labels, false);
  if (!proxy) return AudioError::unspecified;
  i.ownTaps[uid] = proxy;
  if (!i.waitFor([&] { return i.nodeByUID(uid) != nullptr; })) return AudioError::unspecified;
  i.sync();
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doRemoveTapDevice(AudioDeviceID id) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->isTap()) return AudioError::illegalOperation;
  std::string uid = n->name();
  if (auto own = i.ownTaps.find(uid); own != i.ownTaps.end()) {
    pw_proxy_destroy(own->second);
    i.ownTaps.erase(own);
  } else {
    pw_registry_destroy(i.registry, n->global);
  }
  return i.waitFor([&] { return i.nodeByUID(uid) == nullptr; }) ? AudioError::ok : AudioError::illegalOperation;
}

// ---- Aggregates ---------------------------------------------------------------------------------------

AudioStatus PipeWireAudioSystem::doCreateAggregate(const AudioAggregateDescription& desc, AudioDeviceID* created) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  auto a = std::make_unique<Impl::Array>();
  a->impl = &i;
  a->desc = desc;
  a->main = desc.mainSubDeviceUID.empty() ? desc.subDeviceUIDs.front() : desc.mainSubDeviceUID;
  for (const auto& uid : desc.subDeviceUIDs) {
    Impl::Node* n = i.nodeByUID(uid);
    if (!n) return AudioError::badObject;
    if (n->isForeignArray(i.owner)) return AudioError::illegalOperation;
    Impl::Part part;
    part.uid = uid;
    part.node = n->global;
    if (n->isTap()) {
      part.inPorts = i.portsOf(n->global, true, true);
      part.inChannels = uint32_t(part.inPorts.size());
      part.outChannels = uint32_t(i.portsOf(n->global, false, false).size());  // silent placeholders
    } else if (n->isSink()) {
      part.outPorts = i.portsOf(n->global, false, false);
      part.outChannels = uint32_t(part.outPorts.size());
    } else {
      part.inPorts = i.portsOf(n->global, true, false);
      part.inChannels = uint32_t(part.inPorts.size());
    }
    a->parts.push_back(part);
  }

  // Buffers, one per sub-device and direction, made now: the process callback only fills them.
  a->inStorage.assign(size_t(a->inChannels()) * kMaxFrames, 0.f);
  a->outStorage.assign(size_t(a->outChannels()) * kMaxFrames, 0.f);
  size_t inOffset = 0, outOffset = 0;
  for (const auto& part : a->parts) {
    if (part.inChannels) {
      a->inBufs.push_back(AudioBuffer{part.inChannels, part.inChannels * kBufferFrames * 4u, a->inStorage.data() + inOffset});
      inOffset += size_t(part.inChannels) * kMaxFrames;
    }
    if (part.outChannels) {
      a->outBufs.push_back(
          AudioBuffer{part.outChannels, part.outChannels * kBufferFrames * 4u, a->outStorage.data() + outOffset});
      outOffset += size_t(part.outChannels) * kMaxFrames;
    }
  }

  Props p{{PW_KEY_NODE_NAME, desc.uid},
          {PW_KEY_NODE_DESCRIPTION, desc.name},
          {PW_KEY_MEDIA_TYPE, "Audio"},
          {PW_KEY_MEDIA_CATEGORY, "Filter"},
          {PW_KEY_MEDIA_ROLE, "DSP"},
          {PW_KEY_NODE_LATENCY, std::to_string(kBufferFrames) + "/48000"},
          {PW_KEY_NODE_LOCK_QUANTUM, "true"},
          {kArrayProp, "true"},
          {kOwnerProp, i.owner}};
  a->filter = pw_filter_new(i.core, desc.name.c_str(), makeProperties(p));
  if (!a->filter) return AudioError::unspecified;
  static const pw_filter_events filterEvents = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.state_changed = Impl::onFilterState;
    e.process = Impl::onFilterProcess;
    return e;
  }();
  pw_filter_add_listener(a->filter, &a->listener, &filterEvents, a.get());
  std::vector<std::string> inNames, outNames;
  uint32_t inBuf = 0, outBuf = 0;
  for (const auto& part : a->parts) {
    for (uint32_t c = 0; c < part.inChannels; ++c) {
      std::string portName = "in_" + std::to_string(inNames.size());
      Props pp{{PW_KEY_FORMAT_DSP, "32 bit float mono audio"}, {PW_KEY_PORT_NAME, portName}};
      a->inPorts.push_back(pw_filter_add_port(a->filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS,
                                              sizeof(uint64_t), makeProperties(pp), nullptr, 0));
      a->inMap.push_back({inBuf, c});
      inNames.push_back(portName);
    }
    if (part.inChannels) ++inBuf;
    for (uint32_t c = 0; c < part.outPorts.size(); ++c) {
      std::string portName = "out_" + std::to_string(outNames.size());
      Props pp{{PW_KEY_FORMAT_DSP, "32 bit float mono audio"}, {PW_KEY_PORT_NAME, portName}};
      a->outPorts.push_back(pw_filter_add_port(a->filter, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS,
                                               sizeof(uint64_t), makeProperties(pp), nullptr, 0));
      a->outMap.push_back({outBuf, c});
      outNames.push_back(portName);
    }
    if (part.outChannels) ++outBuf;
  }
  if (pw_filter_connect(a->filter, pw_filter_flags(PW_FILTER_FLAG_RT_PROCESS | PW_FILTER_FLAG_INACTIVE), nullptr, 0) <
      0) {
    i.destroyArray(*a);
    return AudioError::unspecified;
  }
  Impl::Array* raw = a.get();
  bool ready = i.waitFor([&] {
    return raw->state == PW_FILTER_STATE_ERROR ||
           (pw_filter_get_node_id(raw->filter) != SPA_ID_INVALID && raw->state >= PW_FILTER_STATE_PAUSED);
  });
  uint32_t nodeID = pw_filter_get_node_id(a->filter);
  auto ourPort = [&](const std::string& name) -> uint32_t {
    for (auto& [g, port] : i.ports) {
      if (port.node == nodeID && port.name == name) return g;
    }
    return 0;
  };
  ready = ready && a->state != PW_FILTER_STATE_ERROR && i.sync() && i.waitFor([&] {
            for (const auto& n : inNames) {
              if (!ourPort(n)) return false;
            }
            for (const auto& n : outNames) {
              if (!ourPort(n)) return false;
            }
            return true;
          });
  if (!ready) {
    i.destroyArray(*a);
    return AudioError::unspecified;
  }

  int errorsBefore = i.errors;
  size_t inIndex = 0, outIndex = 0;
  for (const auto& part : a->parts) {
    for (uint32_t src : part.inPorts) {
      a->links.push_back(i.createLink(part.node, src, nodeID, ourPort(inNames[inIndex++])));
    }
    for (uint32_t dst : part.outPorts) {
      a->links.push_back(i.createLink(nodeID, ourPort(outNames[outIndex++]), part.node, dst));
    }
  }
  i.sync();
  bool linked = i.errors == errorsBefore &&
                std::all_of(a->links.begin(), a->links.end(), [](pw_proxy* l) { return l != nullptr; });
  if (!linked) {
    i.destroyArray(*a);
    return AudioError::illegalOperation;
  }
  AudioDeviceID id = i.idFor(desc.uid);
  a->id = id;
  i.arrays[id] = std::move(a);
  *created = id;
  i.fire(kAudioSystemObject, AudioProperty::deviceList);
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doDestroyAggregate(AudioDeviceID id) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  if (Impl::Array* a = i.arrayByID(id)) {
    i.destroyArray(*a);
    i.arrays.erase(id);
    i.sync();
    i.fire(kAudioSystemObject, AudioProperty::deviceList);
    return AudioError::ok;
  }
  // Another process's array: ask the daemon to remove it.
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  uint32_t global = n->global;
  pw_registry_destroy(i.registry, global);
  return i.waitFor([&] { return !i.nodes.count(global); }) ? AudioError::ok : AudioError::illegalOperation;
}

std::optional<AudioAggregateComposition> PipeWireAudioSystem::doAggregateComposition(AudioDeviceID id) {
  Impl::Lock lock(*impl_);
  Impl::Array* a = impl_->arrayByID(id);
  if (!a) return std::nullopt;
  return AudioAggregateComposition{a->desc.subDeviceUIDs, a->main};
}

AudioStatus PipeWireAudioSystem::doSetMainSubDevice(AudioDeviceID id, const std::string& subDeviceUID) {
  Impl::Lock lock(*impl_);
  Impl::Array* a = impl_->arrayByID(id);
  if (!a) return AudioError::notSupported;
  if (a->main != subDeviceUID) {
    a->main = subDeviceUID;
    impl_->fire(id, AudioProperty::mainSubDevice);
  }
  return AudioError::ok;
}

// ---- IO ------------------------------------------------------------------------------------------------

AudioStatus PipeWireAudioSystem::doCreateIOProc(AudioDeviceID id, AudioIOCallback callback, AudioIOProcID* proc) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  if (Impl::Array* a = i.arrayByID(id)) {
    if (a->proc) return AudioError::notSupported;  // one IO callback per array
    a->callback = std::move(callback);
    a->proc = i.nextProc++;
    *proc = a->proc;
    return AudioError::ok;
  }
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (n->isForeignArray(i.owner)) return AudioError::notSupported;
  auto st = std::make_unique<Impl::Stream>();
  st->impl = &i;
  st->device = id;
  st->capture = !n->isSink();
  st->channels = i.channelsOf(*n);
  if (st->channels == 0 || st->channels > SPA_AUDIO_MAX_CHANNELS) return AudioError::illegalOperation;
  st->callback = std::move(callback);
  st->buffer.numberChannels = st->channels;
  Props p{{PW_KEY_MEDIA_TYPE, "Audio"},
          {PW_KEY_MEDIA_CATEGORY, st->capture ? "Capture" : "Playback"},
          {PW_KEY_MEDIA_ROLE, "Production"},
          {PW_KEY_TARGET_OBJECT, n->name()},
          {PW_KEY_NODE_LATENCY, std::to_string(kBufferFrames) + "/48000"},
          {PW_KEY_NODE_NAME, std::string("quillary.") + (st->capture ? "capture" : "playback")},
          {"node.dont-reconnect", "true"}};
  st->stream = pw_stream_new(i.core, st->capture ? "Quillary capture" : "Quillary playback", makeProperties(p));
  if (!st->stream) return AudioError::unspecified;
  static const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = Impl::onStreamProcess;
    return e;
  }();
  pw_stream_add_listener(st->stream, &st->listener, &streamEvents, st.get());
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = uint32_t(kGraphRate);
  info.channels = st->channels;
  info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                               PW_STREAM_FLAG_INACTIVE);
  if (pw_stream_connect(st->stream, st->capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params,
                        1) < 0) {
    i.destroyStream(*st);
    return AudioError::illegalOperation;
  }
  i.sync();
  st->proc = i.nextProc++;
  *proc = st->proc;
  i.streams[st->proc] = std::move(st);
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doDestroyIOProc(AudioDeviceID id, AudioIOProcID proc) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  if (Impl::Array* a = i.arrayByID(id)) {
    if (a->proc != proc) return AudioError::badObject;
    Impl::stopIO(*a);
    a->callback = nullptr;
    a->proc = 0;
    return AudioError::ok;
  }
  Impl::Stream* st = i.streamFor(id, proc);
  if (!st) return AudioError::badObject;
  i.destroyStream(*st);
  i.streams.erase(proc);
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doStartIO(AudioDeviceID id, AudioIOProcID proc) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  if (Impl::Array* a = i.arrayByID(id)) return a->proc == proc ? Impl::startIO(*a) : AudioError::badObject;
  Impl::Stream* st = i.streamFor(id, proc);
  return st ? Impl::startIO(*st) : AudioError::badObject;
}

AudioStatus PipeWireAudioSystem::doStopIO(AudioDeviceID id, AudioIOProcID proc) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  if (Impl::Array* a = i.arrayByID(id)) {
    if (a->proc != proc) return AudioError::badObject;
    Impl::stopIO(*a);
    return AudioError::ok;
  }
  Impl::Stream* st = i.streamFor(id, proc);
  if (!st) return AudioError::badObject;
  Impl::stopIO(*st);
  return AudioError::ok;
}

// ---- Listeners -----------------------------------------------------------------------------------------

AudioStatus PipeWireAudioSystem::doAddListener(AudioObjectID object, AudioProperty property,
                                               std::function<void()> callback, AudioListenerID* listener) {
  Impl::Lock lock(*impl_);
  AudioListenerID id = impl_->nextListener++;
  impl_->listeners[id] = Impl::Listener{object, property, std::move(callback)};
  *listener = id;
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doRemoveListener(AudioListenerID listener) {
  Impl::Lock lock(*impl_);
  return impl_->listeners.erase(listener) ? AudioError::ok : AudioError::badObject;
}
