// The PipeWire backend's tap: our null sink whose monitor ports carry what is played into it, its
// channel positions (the layout), and the published latency kept in the "default" metadata. Runs
// on any normal thread under the thread loop's lock.
#include "platform/audio/PipeWireImpl.hpp"
#include "platform/audio/TapNodeProperties.hpp"

using namespace pwaudio;

namespace {

using TapNodeProperties::joinPositions;
using TapNodeProperties::labelOf;
using TapNodeProperties::splitPositions;

}  // namespace

pw_proxy* Impl::createTapNode(const std::string& uid, const std::string& name, uint32_t channels,
                                   const std::vector<uint32_t>& labels, bool linger) {
  Props p;
  for (auto& [key, value] : TapNodeProperties::make(uid, name, channels, labels, linger)) p[key] = value;
  return createObject("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, p);
}

bool Impl::waitForTap(const std::string& uid, uint32_t channels) {
  return waitFor([&] {
    Node* n = nodeByUID(uid);
    return n && portsOf(n->global, true, true).size() >= channels && portsOf(n->global, false, false).size() >= channels;
  });
}

bool Impl::dropTapNode(const std::string& uid, uint32_t global) {
  if (auto own = ownTaps.find(uid); own != ownTaps.end()) {
    pw_proxy_destroy(own->second);
    ownTaps.erase(own);
  } else {
    pw_registry_destroy(registry, global);
  }
  return waitFor([&] { return nodeByUID(uid) == nullptr; });
}

// ---- Layout, tap and published latency-------------------------------------------------------------

std::optional<AudioChannelLayout> PipeWireAudioSystem::doPreferredLayout(AudioDeviceId id, AudioScope scope) {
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

AudioStatus PipeWireAudioSystem::doSetPreferredLayout(AudioDeviceId id, AudioScope, const AudioChannelLayout& layout) {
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
  // The tap's positions are fixed when it is made: it is made again under the same name. An
  // array that takes its input from the tap keeps running; its links to the old tap go first
  // and it is linked to the new tap's monitor once that is listed (a short gap in its input).
  std::string uid = n->name();
  std::vector<std::pair<Impl::Array*, size_t>> users;
  for (auto& [aid, a] : i.arrays) {
    for (size_t p = 0; p < a->parts.size(); ++p) {
      if (a->parts[p].uid == uid) users.emplace_back(a.get(), p);
    }
  }
  for (auto& [a, p] : users) i.unlinkPartInput(*a, p);
  std::string name = deviceNameOf(n->props, uid);
  bool linger = !i.ownTaps.count(uid);
  // The front's ports carry the tap's positions: it is made again with the tap (the configured
  // default still names it, so the session manager takes it back once it is there).
  const bool front = !i.frontName(uid).empty();
  if (front) i.dropFront();
  if (!i.dropTapNode(uid, n->global)) return AudioError::illegalOperation;
  pw_proxy* proxy = i.createTapNode(uid, name, channels, layout.labels, linger);
  if (!proxy) return AudioError::unspecified;
  if (!linger) i.ownTaps[uid] = proxy;
  const bool appeared = i.waitForTap(uid, channels);
  // A lingering tap outlives our handle on it: the handle is dropped at once, not kept until
  // the process ends (one was lost with every layout change).
  if (linger) pw_proxy_destroy(proxy);
  if (!appeared) return AudioError::deviceDead;
  i.sync();
  bool relinked = true;
  for (auto& [a, p] : users) relinked = i.linkPartInput(*a, p) && relinked;
  if (front) i.makeFront(uid);
  i.fire(id, AudioProperty::preferredLayout);
  return relinked ? AudioError::ok : AudioError::illegalOperation;
}

AudioStatus PipeWireAudioSystem::doSetPublishedLatencyFrames(AudioDeviceId id, uint32_t frames) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->isTap() || !i.metadata) return AudioError::notSupported;
  uint32_t global = n->global;
  if (frames == 0) {
    // Withdrawn: the key goes, so players see no array latency once the array is stopped.
    if (!i.tapLatency.count(global)) return AudioError::ok;
    i.writeNodeProperty(global, kLatencyKey, nullptr, nullptr);
    return i.waitForMetadata([&] { return !i.tapLatency.count(global); }, kDaemonWait) ? AudioError::ok
                                                                                       : AudioError::illegalOperation;
  }
  std::string value = std::to_string(frames);
  i.writeNodeProperty(global, kLatencyKey, "Spa:Int", value.c_str());
  if (!i.waitForMetadata([&] { return i.tapLatency.count(global) && i.tapLatency[global] == frames; }, kDaemonWait)) {
    return AudioError::illegalOperation;
  }
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doCreateTapDevice(const std::string& uid, const std::string& name, uint32_t channels) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  pw_proxy* proxy = i.createTapNode(uid, name, channels, TapNodeProperties::defaultLabels(channels), false);
  if (!proxy) return AudioError::unspecified;
  i.ownTaps[uid] = proxy;
  if (!i.waitForTap(uid, channels)) return AudioError::unspecified;
  i.sync();
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doRemoveTapDevice(AudioDeviceId id) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->isTap()) return AudioError::illegalOperation;
  std::string uid = n->name();
  return i.dropTapNode(uid, n->global) ? AudioError::ok : AudioError::illegalOperation;
}
