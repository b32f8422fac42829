// The PipeWire backend's registry cache: the daemon's globals (nodes, ports, links, other
// programs' players, devices, the "default" metadata) as they come and go, the node and port
// parameters we watch (volumes, mute, latencies), and what a device's description is read
// from. Runs on the thread loop's thread.
#include "platform/audio/PipeWireImpl.hpp"

#include <spa/param/latency-utils.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cstring>

using namespace pwaudio;

// ---- Reading the cache ------------------------------------------------------------------------

// The node's ports of one kind, in port order.
std::vector<uint32_t> Impl::portsOf(uint32_t node, bool output, bool monitor) {
  std::vector<const Port*> found;
  for (auto& [g, p] : ports) {
    if (p.node == node && p.output == output && p.monitor == monitor) found.push_back(&p);
  }
  std::sort(found.begin(), found.end(), [](const Port* a, const Port* b) { return a->index < b->index; });
  std::vector<uint32_t> out;
  for (const Port* p : found) out.push_back(p->global);
  return out;
}

Impl::Description Impl::descriptionOf(const Node& n) {
  return {deviceNameOf(n.props, ""), channelsOf(n)};
}

uint32_t Impl::channelsOf(const Node& n) {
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

std::pair<uint32_t, uint32_t> Impl::latencyOf(const Node& n) {
  uint32_t fixed = n.processLatencyFrames;
  float quantums = n.processQuantums;
  for (auto& [g, p] : ports) {
    if (p.node != n.global || !p.haveLatency) continue;
    fixed = std::max(fixed, p.latencyFrames);
    quantums = std::max(quantums, p.latencyQuantums);
  }
  return {fixed, quantumFrames(quantums)};
}

uint32_t Impl::graphQuantum() const {
  uint32_t largest = 0;
  for (const auto& [id, a] : arrays) largest = std::max(largest, a->quantum.load(std::memory_order_relaxed));
  return largest ? largest : kBufferFrames;
}

Props Impl::devicePropsOf(const Node& n) {
  std::string deviceID = get(n.props, PW_KEY_DEVICE_ID);
  if (!deviceID.empty()) {
    try {
      auto it = devices.find(uint32_t(std::stoul(deviceID)));
      if (it != devices.end()) return it->second;
    } catch (...) {
    }
  }
  return {};
}

AudioTransport Impl::transportOf(const Node& n) { return PipeWireAudioSystem::transportFor(n.props, devicePropsOf(n)); }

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

bool PipeWireAudioSystem::isOwnSpeakers(const std::map<std::string, std::string>& nodeProps,
                                        const std::map<std::string, std::string>& deviceProps) {
  std::string formFactor = get(nodeProps, PW_KEY_DEVICE_FORM_FACTOR);
  if (formFactor.empty()) formFactor = get(deviceProps, PW_KEY_DEVICE_FORM_FACTOR);
  return formFactor == "internal";
}

// ---- Node and port parameters ----------------------------------------------------------------

void Impl::onNodeInfo(void* data, const pw_node_info* info) {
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
  const Description before = n->impl->descriptionOf(*n);
  for (auto& [k, v] : fresh) n->props[k] = v;
  // A tap's front says so by properties of its own, which only its info carries (a node's
  // global names a few keys): it is no device, and the front of another program is known by it.
  if (!get(n->props, kFrontTapProp).empty()) {
    Impl* impl = n->impl;
    const uint32_t global = n->global;
    impl->fronts[global] = SeenFront{n->name(), get(n->props, kFrontTapProp), get(n->props, kFrontForProp)};
    // Not removed inside its own proxy's event: after what is queued, under the lock.
    impl->notify.async([impl, global] {
      Lock lock(*impl);
      impl->unlistFront(global);
    });
    return;
  }
  AudioDeviceId id = n->impl->idFor(n->uid);
  if (rate) n->impl->fire(id, AudioProperty::nominalSampleRate);
  if (layout) n->impl->fire(id, AudioProperty::preferredLayout);
  // The node's info often completes what its global said (the description, the channel count):
  // the device list is read again.
  if (n->impl->descriptionOf(*n) != before) n->impl->fire(kSystemObjectId, AudioProperty::deviceList);
}

void Impl::onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
  auto* n = static_cast<Node*>(data);
  if (id == SPA_PARAM_ProcessLatency && param) {
    spa_process_latency_info info;
    if (spa_process_latency_parse(param, &info) < 0) return;
    uint32_t fixed = info.rate + uint32_t(double(info.ns) * kGraphRate / 1e9);
    if (fixed != n->processLatencyFrames || info.quantum != n->processQuantums) {
      n->processLatencyFrames = fixed;
      n->processQuantums = info.quantum;
      n->impl->fire(n->impl->idFor(n->uid), AudioProperty::latency);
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
  AudioDeviceId id2 = n->impl->idFor(n->uid);
  if ((volumeChanged || muteChanged) && n->impl->front && n->impl->front->tapUID == n->name()) {
    n->impl->frontVolumeFollows();
  }
  if (volumeChanged) n->impl->fire(id2, AudioProperty::volume);
  if (muteChanged) n->impl->fire(id2, AudioProperty::mute);
  pw_thread_loop_signal(n->impl->loop, false);
}

void Impl::onPortParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
  auto* p = static_cast<Port*>(data);
  if (id != SPA_PARAM_Latency || !param) return;
  spa_latency_info info;
  if (spa_latency_parse(param, &info) < 0) return;
  // Playback ports of a sink carry the input-direction latency, capture ports the output one.
  if (info.direction != (p->output ? SPA_DIRECTION_OUTPUT : SPA_DIRECTION_INPUT)) return;
  const uint32_t before = p->latencyFrames;
  const float beforeQ = p->latencyQuantums;
  p->latencyFrames = info.min_rate + uint32_t(double(info.min_ns) * kGraphRate / 1e9);
  p->latencyQuantums = info.min_quantum;
  p->haveLatency = true;
  if (before != p->latencyFrames || beforeQ != p->latencyQuantums) {
    auto it = p->impl->nodes.find(p->node);
    if (it != p->impl->nodes.end()) p->impl->fire(p->impl->idFor(it->second->uid), AudioProperty::latency);
  }
  pw_thread_loop_signal(p->impl->loop, false);
}

// ---- Globals --------------------------------------------------------------------------------

// The metadata's connection hears of the default metadata itself and binds it there: the daemon
// refuses a binding of a global the binding connection has not been told of yet.
void Impl::onMetadataGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict) {
  auto* self = static_cast<Impl*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || !dict) return;
  const char* name = spa_dict_lookup(dict, PW_KEY_METADATA_NAME);
  if (name && std::strcmp(name, "default") == 0 && !self->metadata) self->bindMetadata(id);
}

// Its removal is heard there too, before a new one (a session manager started again) is: the main
// connection's news of the removal may come after the new metadata's on this one.
void Impl::onMetadataGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<Impl*>(data);
  if (id == self->metadataGlobal) self->forgetMetadata();
}

void Impl::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict) {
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
    auto node = self->nodes.find(p.node);
    std::optional<Description> before;
    if (node != self->nodes.end()) before = self->descriptionOf(*node->second);
    Port& stored = self->ports[id] = p;
    bool devicePort = node != self->nodes.end() && !p.monitor &&
                      ((node->second->isSink() && !p.output) || (node->second->isSource() && p.output));
    // A node whose global names no channel count counts its ports: each one that arrives
    // changes what the device list says of it.
    if (before && self->descriptionOf(*node->second) != *before) {
      self->fire(kSystemObjectId, AudioProperty::deviceList);
    }
    // A tap listed again after the daemon came back, while the configured default still names
    // its front: the front is made again once the tap is whole (off this thread, which the
    // making waits on).
    if (devicePort && !self->front && node->second->isTap() && self->configuredSink &&
        self->configuredSink->rfind(kFrontPrefix, 0) == 0) {
      self->takeBackFrontLater();
    }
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
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Module) == 0) {
    self->modules[id] = get(props, PW_KEY_MODULE_NAME);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    GraphLink link;
    try {
      link.outNode = uint32_t(std::stoul(get(props, PW_KEY_LINK_OUTPUT_NODE, "0")));
      link.inNode = uint32_t(std::stoul(get(props, PW_KEY_LINK_INPUT_NODE, "0")));
      link.inPort = uint32_t(std::stoul(get(props, PW_KEY_LINK_INPUT_PORT, "0")));
    } catch (...) {
      return;
    }
    self->graphLinks[id] = link;
    self->movePlayerOffTap(link.outNode, link.inNode);
    self->lookForFeedback(link);
    pw_thread_loop_signal(self->loop, false);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    std::string cls = get(props, PW_KEY_MEDIA_CLASS);
    if (cls == "Stream/Output/Audio") {
      // Another program's player (a node program on this computer included, whatever its
      // stream is named; our own streams are those of our own client): only where the session
      // manager links it is watched.
      if (!self->ownNode(props)) {
        self->players.insert(id);
        self->playerProps[id] = props;
      }
      pw_thread_loop_signal(self->loop, false);
      return;
    }
    if (get(props, PW_KEY_NODE_NAME) == kStereoStepName) {
      self->stereoSteps.insert(id);
      pw_thread_loop_signal(self->loop, false);
      return;
    }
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
    n->uid = self->uidForNew(n->name());
    self->idFor(n->uid);
    self->nodes[id] = std::move(n);
    self->order.push_back(id);
    self->fire(kSystemObjectId, AudioProperty::deviceList);
    pw_thread_loop_signal(self->loop, false);
  }
}

void Impl::dropPort(uint32_t id, bool announce) {
  auto it = ports.find(id);
  if (it == ports.end()) return;
  auto node = nodes.find(it->second.node);
  std::optional<Description> before;
  if (announce && node != nodes.end()) before = descriptionOf(*node->second);
  if (it->second.proxy) {
    spa_hook_remove(&it->second.listener);
    pw_proxy_destroy(it->second.proxy);
  }
  ports.erase(it);
  if (announce && before && descriptionOf(*node->second) != *before) fire(kSystemObjectId, AudioProperty::deviceList);
}

void Impl::unlistFront(uint32_t global) {
  auto it = nodes.find(global);
  if (it == nodes.end() || !fronts.count(global)) return;
  if (it->second->proxy) {
    spa_hook_remove(&it->second->listener);
    pw_proxy_destroy(it->second->proxy);
  }
  nodes.erase(it);
  order.erase(std::remove(order.begin(), order.end(), global), order.end());
  fire(kSystemObjectId, AudioProperty::deviceList);
  pw_thread_loop_signal(loop, false);
}

void Impl::onGlobalRemove(void* data, uint32_t id) {
  auto* self = static_cast<Impl*>(data);
  self->dropPort(id, true);
  self->devices.erase(id);
  self->modules.erase(id);
  self->graphLinks.erase(id);
  self->forgetPlayer(id);
  self->stereoSteps.erase(id);
  self->fronts.erase(id);
  if (id == self->metadataGlobal) self->forgetMetadata();
  auto it = self->nodes.find(id);
  if (it != self->nodes.end()) {
    AudioDeviceId devID = self->idFor(it->second->uid);
    if (it->second->proxy) {
      spa_hook_remove(&it->second->listener);
      pw_proxy_destroy(it->second->proxy);
    }
    self->nodes.erase(it);
    self->order.erase(std::remove(self->order.begin(), self->order.end(), id), self->order.end());
    self->tapLatency.erase(id);
    self->fire(devID, AudioProperty::deviceAlive);
    self->fire(kSystemObjectId, AudioProperty::deviceList);
  }
  pw_thread_loop_signal(self->loop, false);
}
