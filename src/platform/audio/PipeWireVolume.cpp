// The PipeWire backend's hardware volume and mute: a node's channel volumes and mute (element 0 =
// all channels, the loudest when read; scalar = cube root of the linear volume). Runs on any
// normal thread under the thread loop's lock.
#include "platform/audio/PipeWireImpl.hpp"

#include <spa/param/props.h>

#include <algorithm>
#include <cmath>

using namespace pwaudio;

// Wraps whatever properties build appends in one Props object on the stack and sends it to the
// node. doSetVolumeScalar and doSetMute both end here. The caller holds the lock and has already
// checked n.proxy, which is used here unchecked. An ok means the request was sent, not that the
// node has applied it.
AudioStatus Impl::setNodeProps(Node& n, const std::function<void(spa_pod_builder&)>& build) {
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  build(b);
  auto* pod = static_cast<spa_pod*>(spa_pod_builder_pop(&b, &f));
  if (pw_node_set_param(reinterpret_cast<pw_node*>(n.proxy), SPA_PARAM_Props, 0, pod) < 0) {
    return AudioError::unspecified;
  }
  sync();
  return AudioError::ok;
}

std::optional<float> PipeWireAudioSystem::doVolumeScalar(AudioDeviceId id, uint32_t element) {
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
  // Undoes the cube applied in doSetVolumeScalar: a linear 0.125 reads as 0.5. A channel amplified
  // beyond linear 1 still reads as 1.
  return std::clamp(std::cbrt(linear), 0.f, 1.f);
}

AudioStatus PipeWireAudioSystem::doSetVolumeScalar(AudioDeviceId id, uint32_t element, float scalar) {
  Impl::Lock lock(*impl_);
  Impl::Node* n = impl_->nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->haveVolume || !n->proxy) return AudioError::notSupported;
  // The property carries the whole channel array, so the write starts from the last known volumes;
  // setting one element leaves the others at their values.
  std::vector<float> vols = n->volumes;
  float linear = scalar * scalar * scalar;
  if (element == 0) {
    // Element 0 levels all channels and loses their balance: {0.5, 0.25} set to scalar 0.5 becomes
    // {0.125, 0.125}.
    std::fill(vols.begin(), vols.end(), linear);
  } else if (element <= vols.size()) {
    vols[element - 1] = linear;
  } else {
    return AudioError::notSupported;
  }
  return impl_->setNodeProps(*n, [&](spa_pod_builder& b) {
    spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
    spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, uint32_t(vols.size()), vols.data());
  });
}

std::optional<bool> PipeWireAudioSystem::doMute(AudioDeviceId id, uint32_t element) {
  Impl::Lock lock(*impl_);
  Impl::Node* n = impl_->nodeByID(id);
  // Mute is one flag for the whole node, so per-channel elements have no answer; nullopt means
  // unknown, not unmuted.
  if (!n || !n->haveMute || element != 0) return std::nullopt;
  return n->mute;
}

AudioStatus PipeWireAudioSystem::doSetMute(AudioDeviceId id, uint32_t element, bool muted) {
  Impl::Lock lock(*impl_);
  Impl::Node* n = impl_->nodeByID(id);
  if (!n) return AudioError::badObject;
  if (!n->haveMute || !n->proxy || element != 0) return AudioError::notSupported;
  return impl_->setNodeProps(*n, [&](spa_pod_builder& b) {
    spa_pod_builder_prop(&b, SPA_PROP_mute, 0);
    spa_pod_builder_bool(&b, muted);
  });
}
