// The PipeWire backend's array ("aggregate") device: one filter node of ours linked to every
// member's ports, its IO cycle and host times. The process callback runs on the daemon's
// data thread; everything else on a normal thread under the thread loop's lock.
#include "platform/audio/PipeWireImpl.hpp"

#include <spa/utils/result.h>

#include <algorithm>

#include "platform/HostClock.hpp"

using namespace pwaudio;

// ---- The filter node --------------------------------------------------------------------------

void Impl::onFilterState(void* data, pw_filter_state, pw_filter_state state, const char*) {
  auto* a = static_cast<Array*>(data);
  a->state = state;
  // The graph stopped our node while its IO was meant to run.
  if (state == PW_FILTER_STATE_ERROR && a->started && a->id) a->impl->fire(a->id, AudioProperty::ioStoppedAbnormally);
  pw_thread_loop_signal(a->impl->loop, false);
}

// Real-time: called once per graph cycle on the data thread. Allocates nothing, locks nothing.
void Impl::onFilterProcess(void* data, spa_io_position* position) {
  auto* a = static_cast<Array*>(data);
  if (!position) return;
  // The driver writes the next cycle's clock into the position while a late cycle still runs:
  // this cycle's times are taken now.
  const uint64_t wokeNs = HostClock::now(), cycleNs = position->clock.nsec, nextCycleNs = position->clock.next_nsec;
  uint32_t n = uint32_t(std::min<uint64_t>(position->clock.duration, kMaxFrames));
  const uint64_t skipped = a->gap.next(position->clock.position, n, position->clock.id) + a->wokeTooLate;
  for (auto& b : a->inBufs) b.dataByteSize = n * b.numberChannels * 4u;
  for (auto& b : a->outBufs) b.dataByteSize = n * b.numberChannels * 4u;
  for (size_t i = 0; i < a->inPorts.size(); ++i) {
    const float* src = static_cast<const float*>(pw_filter_get_dsp_buffer(a->inPorts[i], n));
    auto [bi, ch] = a->inMap[i];
    AudioBuffer& b = a->inBufs[bi];
    float* dst = b.data + ch;
    const size_t stride = b.numberChannels;
    if (src) {
      for (uint32_t f = 0; f < n; ++f) dst[f * stride] = src[f];
    } else {
      for (uint32_t f = 0; f < n; ++f) dst[f * stride] = 0.f;
    }
  }
  // The output buffers are zero here, as the callback is promised: they are made zeroed and the
  // copy to the ports below zeroes every sample it hands on, so no cycle clears them first.

  a->driver.store(position->clock.id, std::memory_order_relaxed);
  a->quantum.store(n, std::memory_order_relaxed);
  a->inCallback.fetch_add(1);
  if (a->enabled.load() && a->callback) {
    const uint32_t rate = position->clock.rate.denom ? position->clock.rate.denom : uint32_t(kGraphRate);
    const uint64_t nsPerFrameNum = 1'000'000'000ull;
    AudioProcessTimes t;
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
    t.framesSkipped = skipped;
    AudioBufferListView in{a->inBufs.data(), uint32_t(a->inBufs.size())};
    AudioBufferListView out{a->outBufs.data(), uint32_t(a->outBufs.size())};
    a->callback(in, out, t);
  }
  a->inCallback.fetch_sub(1);

  // Each channel to its port, then the buffer's n frames zeroed in one go for the next cycle
  // (a buffer without ports, the tap's silent placeholders, only zeroed). The ports follow the
  // buffers in order. The callback writes within the cycle's n frames only, so those are all
  // that can be non-zero.
  size_t port = 0;
  for (size_t bi = 0; bi < a->outBufs.size(); ++bi) {
    AudioBuffer& b = a->outBufs[bi];
    const size_t stride = b.numberChannels;
    for (; port < a->outPorts.size() && a->outMap[port].first == bi; ++port) {
      const float* src = b.data + a->outMap[port].second;
      float* dst = static_cast<float*>(pw_filter_get_dsp_buffer(a->outPorts[port], n));
      if (!dst) continue;
      if (stride == 1) {
        std::copy_n(src, n, dst);
      } else {
        for (uint32_t f = 0; f < n; ++f) dst[f] = src[f * stride];
      }
    }
    std::fill_n(b.data, size_t(n) * stride, 0.f);
  }
  a->wokeTooLate = GraphCycleGap::wokeTooLate(cycleNs, nextCycleNs, wokeNs, HostClock::now(), n);
}

void Impl::destroyArray(Array& a) {
  quiesce(a);
  for (pw_proxy* l : a.links) {
    if (l) pw_proxy_destroy(l);  // a failed or dropped link has no proxy
  }
  a.links.clear();
  if (a.filter) {
    takeOffGraph(a.filter);
    spa_hook_remove(&a.listener);
    pw_filter_destroy(a.filter);
    a.filter = nullptr;
  }
}

pw_proxy* Impl::createLink(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort) {
  Props p{{PW_KEY_LINK_OUTPUT_NODE, std::to_string(outNode)},
          {PW_KEY_LINK_OUTPUT_PORT, std::to_string(outPort)},
          {PW_KEY_LINK_INPUT_NODE, std::to_string(inNode)},
          {PW_KEY_LINK_INPUT_PORT, std::to_string(inPort)},
          {PW_KEY_OBJECT_LINGER, "false"}};
  return createObject("link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, p);
}

// ---- The driver watch ---------------------------------------------------------------------------

// The processing thread writes the driver word each cycle: it must never take a lock.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

void Impl::onDriverTimer(void* data, uint64_t) {
  auto* self = static_cast<Impl*>(data);
  for (auto& [id, a] : self->arrays) self->driverCheck(*a);
}

void Impl::watchDrivers() {
  if (!driverTimer) return;
  timespec every{0, arrays.empty() ? 0 : kDriverWatchNanos};  // zero: disarmed
  pw_loop_update_timer(pw_thread_loop_get_loop(loop), driverTimer, &every, &every, false);
}

std::optional<std::string> Impl::driverOf(const Array& a) {
  if (a.seenDriver == SPA_ID_INVALID) return std::nullopt;
  auto it = nodes.find(a.seenDriver);
  return it == nodes.end() ? std::string() : it->second->uid;
}

void Impl::driverCheck(Array& a) {
  const uint32_t now = a.driver.load(std::memory_order_relaxed);
  const uint32_t quantum = a.quantum.load(std::memory_order_relaxed);
  if (now == SPA_ID_INVALID) return;
  if (quantum != a.seenQuantum && now == a.seenDriver) {
    a.seenQuantum = quantum;
    fire(a.id, AudioProperty::latency);
  }
  if (now == a.seenDriver) return;
  const bool first = a.seenDriver == SPA_ID_INVALID;
  a.seenDriver = now;
  a.seenQuantum = quantum;
  fire(a.id, AudioProperty::latency);
  if (first) return;
  const std::string uid = driverOf(a).value_or("");
  if (uid.empty() || uid == a.main) return;
  a.main = uid;
  fire(a.id, AudioProperty::mainMember);
}

uint32_t Impl::filterPort(const Array& a, const std::string& name) {
  const uint32_t node = a.filter ? pw_filter_get_node_id(a.filter) : SPA_ID_INVALID;
  for (auto& [g, port] : ports) {
    if (port.node == node && port.name == name) return g;
  }
  return 0;
}

namespace {

// Where member `part`'s links start in a.links, and its first input port's number.
std::pair<size_t, size_t> partStarts(const Impl::Array& a, size_t part) {
  size_t link = 0, input = 0;
  for (size_t p = 0; p < part; ++p) {
    link += a.parts[p].inPorts.size() + a.parts[p].outPorts.size();
    input += a.parts[p].inPorts.size();
  }
  return {link, input};
}

}  // namespace

void Impl::unlinkPartInput(Array& a, size_t part) {
  const size_t first = partStarts(a, part).first;
  for (size_t k = 0; k < a.parts[part].inPorts.size() && first + k < a.links.size(); ++k) {
    if (a.links[first + k]) pw_proxy_destroy(a.links[first + k]);
    a.links[first + k] = nullptr;
  }
  sync();
}

bool Impl::linkPartInput(Array& a, size_t part) {
  Part& p = a.parts[part];
  Node* n = nodeByUID(p.uid);
  if (!n || !a.filter) return false;
  const std::vector<uint32_t> sources = n->isTap() ? portsOf(n->global, true, true) : portsOf(n->global, true, false);
  if (sources.size() != p.inPorts.size()) return false;
  const auto [first, input] = partStarts(a, part);
  const uint32_t filterNode = pw_filter_get_node_id(a.filter);
  const int errorsBefore = errors;
  p.node = n->global;
  p.inPorts = sources;
  bool linked = true;
  for (size_t k = 0; k < sources.size() && first + k < a.links.size(); ++k) {
    const uint32_t ours = filterPort(a, "in_" + std::to_string(input + k));
    a.links[first + k] = ours ? createLink(p.node, sources[k], filterNode, ours) : nullptr;
    linked = linked && a.links[first + k];
  }
  sync();
  return linked && errors == errorsBefore;
}

bool Impl::linkPartOutput(Array& a, size_t part) {
  Part& p = a.parts[part];
  Node* n = nodeByUID(p.uid);
  if (!n || !a.filter || !n->isSink() || n->isTap()) return false;
  // A device is listed before its ports are: they are waited for.
  const uint32_t global = n->global;
  std::vector<uint32_t> sinks;
  waitFor([&] {
    sinks = portsOf(global, false, false);
    return sinks.size() >= p.outPorts.size();
  });
  if (!nodes.count(global) || sinks.size() != p.outPorts.size()) return false;
  // The part's output links follow its input links; our ports are numbered across the parts.
  const size_t first = partStarts(a, part).first + p.inPorts.size();
  size_t output = 0;
  for (size_t q = 0; q < part; ++q) output += a.parts[q].outPorts.size();
  const uint32_t filterNode = pw_filter_get_node_id(a.filter);
  const int errorsBefore = errors;
  p.node = global;
  p.outPorts = sinks;
  bool linked = true;
  for (size_t k = 0; k < sinks.size() && first + k < a.links.size(); ++k) {
    // The link to the device that left went with it; only its handle is left to drop.
    if (a.links[first + k]) pw_proxy_destroy(a.links[first + k]);
    const uint32_t ours = filterPort(a, "out_" + std::to_string(output + k));
    a.links[first + k] = ours ? createLink(filterNode, ours, global, sinks[k]) : nullptr;
    linked = linked && a.links[first + k];
  }
  sync();
  return linked && errors == errorsBefore;
}

// ---- Aggregates ---------------------------------------------------------------------------------------

AudioStatus PipeWireAudioSystem::doCreateArray(const AudioArrayDescription& desc, AudioDeviceId* created) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  auto a = std::make_unique<Impl::Array>();
  a->impl = &i;
  a->desc = desc;
  a->main = desc.mainMemberUID.empty() ? desc.memberUIDs.front() : desc.mainMemberUID;
  for (const auto& uid : desc.memberUIDs) {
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

  // Buffers, one per member and direction, made now: the process callback only fills them.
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
  // One mono port per channel, named in_N / out_N in array order, mapped to (buffer, channel).
  auto addPort = [&](bool input, uint32_t buf, uint32_t channel) {
    std::vector<std::string>& names = input ? inNames : outNames;
    std::string portName = (input ? "in_" : "out_") + std::to_string(names.size());
    Props pp{{PW_KEY_FORMAT_DSP, "32 bit float mono audio"}, {PW_KEY_PORT_NAME, portName}};
    void* port = pw_filter_add_port(a->filter, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                    PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(uint64_t), makeProperties(pp), nullptr, 0);
    (input ? a->inPorts : a->outPorts).push_back(port);
    (input ? a->inMap : a->outMap).push_back({buf, channel});
    names.push_back(portName);
  };
  uint32_t inBuf = 0, outBuf = 0;
  for (const auto& part : a->parts) {
    for (uint32_t c = 0; c < part.inChannels; ++c) addPort(true, inBuf, c);
    if (part.inChannels) ++inBuf;
    for (uint32_t c = 0; c < part.outPorts.size(); ++c) addPort(false, outBuf, c);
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
  auto ourPort = [&](const std::string& name) { return i.filterPort(*a, name); };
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
  AudioDeviceId id = i.idFor(desc.uid);
  a->id = id;
  i.arrays[id] = std::move(a);
  i.watchDrivers();
  *created = id;
  i.fire(kSystemObjectId, AudioProperty::deviceList);
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doDestroyArray(AudioDeviceId id) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  if (Impl::Array* a = i.arrayByID(id)) {
    i.destroyArray(*a);
    i.arrays.erase(id);
    i.watchDrivers();
    i.sync();
    i.fire(kSystemObjectId, AudioProperty::deviceList);
    return AudioError::ok;
  }
  // Another process's array: ask the daemon to remove it.
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  uint32_t global = n->global;
  pw_registry_destroy(i.registry, global);
  return i.waitFor([&] { return !i.nodes.count(global); }) ? AudioError::ok : AudioError::illegalOperation;
}

std::optional<AudioArrayComposition> PipeWireAudioSystem::doArrayComposition(AudioDeviceId id) {
  Impl::Lock lock(*impl_);
  Impl::Array* a = impl_->arrayByID(id);
  if (!a) return std::nullopt;
  return AudioArrayComposition{a->desc.memberUIDs, a->main};
}

AudioStatus PipeWireAudioSystem::doSetMainMember(AudioDeviceId id, const std::string& memberUID) {
  Impl::Lock lock(*impl_);
  Impl::Array* a = impl_->arrayByID(id);
  if (!a) return AudioError::notSupported;
  if (a->main == memberUID) return AudioError::ok;
  // The daemon elects the graph's driver by the drivers' own priorities; no client can move it.
  // A main is taken only while the graph has not run yet or already runs under that device.
  if (auto driver = impl_->driverOf(*a); driver && *driver != memberUID) return AudioError::illegalOperation;
  a->main = memberUID;
  impl_->fire(id, AudioProperty::mainMember);
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doRelinkArrayMember(AudioDeviceId id, const std::string& memberUID) {
  Impl::Lock lock(*impl_);
  Impl::Array* a = impl_->arrayByID(id);
  if (!a) return AudioError::notSupported;
  for (size_t part = 0; part < a->parts.size(); ++part) {
    if (a->parts[part].uid != memberUID) continue;
    if (a->parts[part].outPorts.empty()) return AudioError::badArgument;  // the tap: no output of the array
    return impl_->linkPartOutput(*a, part) ? AudioError::ok : AudioError::illegalOperation;
  }
  return AudioError::badArgument;
}
