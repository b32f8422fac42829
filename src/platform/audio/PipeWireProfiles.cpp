// The PipeWire backend's rate writes: the graph runs at one rate, so a device's rate cannot be
// written, except that a Bluetooth speaker dropped into a headset profile (16 or 8 kHz) is put
// back on its card's high-quality (A2DP) profile when 48 kHz is asked for. Runs on any normal
// thread under the thread loop's lock.
#include <spa/param/param.h>
#include <spa/param/profile.h>
#include <spa/pod/builder.h>
#include <spa/pod/parser.h>

#include <array>
#include <cmath>

#include "platform/audio/PipeWireImpl.hpp"

using namespace pwaudio;

namespace {

// The rate that asks for the high-quality profile.
constexpr double kHighQualityRate = 48000;
// The Bluetooth node property naming the profile it runs.
constexpr const char* kBluezProfileProp = "api.bluez5.profile";
constexpr const char* kHighQualityPrefix = "a2dp";

// The profiles one EnumProfile query lists.
struct ProfileQuery {
  std::vector<PipeWireAudioSystem::CardProfile> profiles;
};

void onDeviceParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
  if (id != SPA_PARAM_EnumProfile || !param) return;
  uint32_t index = 0;
  const char* name = nullptr;
  int32_t priority = 0;
  uint32_t available = SPA_PARAM_AVAILABILITY_unknown;
  if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_ParamProfile, nullptr, SPA_PARAM_PROFILE_index, SPA_POD_Int(&index),
                           SPA_PARAM_PROFILE_name, SPA_POD_String(&name), SPA_PARAM_PROFILE_priority,
                           SPA_POD_OPT_Int(&priority), SPA_PARAM_PROFILE_available, SPA_POD_OPT_Id(&available)) < 0 ||
      !name) {
    return;
  }
  static_cast<ProfileQuery*>(data)->profiles.push_back(
      PipeWireAudioSystem::CardProfile{index, name, priority, available != SPA_PARAM_AVAILABILITY_no});
}

bool sameRate(const std::string& text, double hz) {
  try {
    return !text.empty() && std::fabs(std::stod(text) - hz) < 0.5;
  } catch (...) {
    return false;
  }
}

std::optional<uint32_t> globalNumber(const std::string& text) {
  try {
    return text.empty() ? std::nullopt : std::optional<uint32_t>(uint32_t(std::stoul(text)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<uint32_t> PipeWireAudioSystem::highQualityProfile(const std::vector<CardProfile>& profiles) {
  const CardProfile* best = nullptr;
  for (const auto& p : profiles) {
    if (!p.available || p.name.rfind(kHighQualityPrefix, 0) != 0) continue;
    if (!best || p.priority > best->priority) best = &p;
  }
  return best ? std::optional<uint32_t>(best->index) : std::nullopt;
}

AudioStatus PipeWireAudioSystem::doSetNominalSampleRate(AudioDeviceId id, double hz) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  Impl::Node* n = i.nodeByID(id);
  if (!n) return i.arrayByID(id) ? AudioError::notSupported : AudioError::badObject;
  if (sameRate(get(n->props, PW_KEY_AUDIO_RATE), hz)) return AudioError::ok;
  const AudioTransport transport = i.transportOf(*n);
  const bool bluetooth = transport == AudioTransport::bluetooth || transport == AudioTransport::bluetoothLE;
  if (hz != kHighQualityRate || !bluetooth) return AudioError::notSupported;
  if (get(n->props, kBluezProfileProp).rfind(kHighQualityPrefix, 0) == 0) return AudioError::notSupported;
  const auto deviceGlobal = globalNumber(get(n->props, PW_KEY_DEVICE_ID));
  if (!deviceGlobal || !i.devices.count(*deviceGlobal)) return AudioError::notSupported;

  // The card's profiles, asked of a handle bound for this write only, on the connection that owns
  // none of our nodes: a card is a device the session manager serves, and the daemon holds back
  // a client that binds one until the session manager has answered; on the main connection that
  // hold would keep our own nodes from answering the session manager meanwhile.
  if (!i.metadataRegistry) return AudioError::notSupported;
  auto* device = static_cast<pw_device*>(pw_registry_bind(i.metadataRegistry, *deviceGlobal, PW_TYPE_INTERFACE_Device,
                                                          PW_VERSION_DEVICE, 0));
  if (!device) return AudioError::notSupported;
  ProfileQuery query;
  spa_hook listener{};
  static const pw_device_events events = [] {
    pw_device_events e{};
    e.version = PW_VERSION_DEVICE_EVENTS;
    e.param = onDeviceParam;
    return e;
  }();
  pw_device_add_listener(device, &listener, &events, &query);
  pw_device_enum_params(device, 0, SPA_PARAM_EnumProfile, 0, UINT32_MAX, nullptr);
  i.syncMetadata(kSessionManagerWait);
  const std::optional<uint32_t> profile = highQualityProfile(query.profiles);
  AudioStatus status = AudioError::notSupported;
  if (profile) {
    std::array<uint8_t, 256> buffer{};
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer.data(), uint32_t(buffer.size()));
    auto* pod = static_cast<spa_pod*>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamProfile, SPA_PARAM_Profile,
                                                                 SPA_PARAM_PROFILE_index, SPA_POD_Int(int32_t(*profile)),
                                                                 SPA_PARAM_PROFILE_save, SPA_POD_Bool(true)));
    const int errorsBefore = i.metadataErrors;
    pw_device_set_param(device, SPA_PARAM_Profile, 0, pod);
    status = i.syncMetadata(kSessionManagerWait) && i.metadataErrors == errorsBefore ? AudioError::ok
                                                                                     : AudioError::illegalOperation;
  }
  spa_hook_remove(&listener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(device));
  return status;
}
