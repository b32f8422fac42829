/*
 * Forwards requests about audio devices to a backend, after refusing input that can be judged
 * before the backend acts on it. A public call tests its arguments, often through knownDevice() or
 * deviceInfo(), then hands over to a virtual method with a do prefix; the base versions near the
 * end answer for a backend that does not override them. Lookups by uid walk the backend's device
 * list, and the tap and array calls build on them. No device state is cached here. The shared
 * state is a mutex-guarded map of listener flags, which addListener() fills and removeListener()
 * needs. The handle from createProcess() is what the start, stop and destroy calls take.
 */
#include "platform/audio/AudioSystem.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Buffer sizes a device may be asked for, in frames.
constexpr uint32_t kMinBufferFrames = 16;
// Both ends are allowed: setBufferFrames() passes 16 and 8192 on and refuses 15 and 8193. A size
// within the range need not be a power of two here.
constexpr uint32_t kMaxBufferFrames = 8192;
// Sample rates a device may be asked for, in Hz.
constexpr double kMinSampleRate = 8000;
// Inclusive as well, so exactly 8000 Hz passes and 7999.9 Hz does not. Whether a device can run at
// a rate within the range is left to the backend.
constexpr double kMaxSampleRate = 768000;
// Most labels a channel layout may carry.
constexpr size_t kMaxLayoutLabels = 64;

bool validScope(AudioScope scope) { return scope == AudioScope::output || scope == AudioScope::input; }

// addListener() uses this to pair properties with objects. A new property of the system object
// must be added here, or registering for it there is refused with badArgument.
bool isSystemProperty(AudioProperty p) {
  return p == AudioProperty::deviceList || p == AudioProperty::defaultOutput ||
         p == AudioProperty::defaultInput || p == AudioProperty::serviceRestarted;
}

}  // namespace

std::string audioStatusText(AudioStatus status) {
  switch (status) {
    case AudioError::ok: return "no error";
    case AudioError::notSupported: return "not supported by this audio system";
    case AudioError::badObject: return "no such audio device or object";
    case AudioError::badArgument: return "invalid argument";
    case AudioError::illegalOperation: return "the device refused the operation";
    case AudioError::deviceDead: return "the device stopped answering";
    case AudioError::notRunning: return "the audio system is not running";
    // A code without a case above keeps its number in the text, so it can still be told apart from
    // other failures.
    default: return "audio system error " + std::to_string(status);
  }
}

// Each known transport gives exactly four characters, so "usb " and "pci " end in a space that
// comparisons must keep. There is no default case: a value without a case of its own falls out of
// the switch and gives the empty text, as unknown does.
std::string audioTransportCode(AudioTransport transport) {
  switch (transport) {
    case AudioTransport::builtIn: return "bltn";
    case AudioTransport::usb: return "usb ";
    case AudioTransport::bluetooth: return "blue";
    case AudioTransport::bluetoothLE: return "blea";
    case AudioTransport::airPlay: return "airp";
    case AudioTransport::hdmi: return "hdmi";
    case AudioTransport::displayPort: return "dprt";
    case AudioTransport::thunderbolt: return "thun";
    case AudioTransport::pci: return "pci ";
    case AudioTransport::virtualDevice: return "virt";
    case AudioTransport::aggregate: return "grup";
    case AudioTransport::network: return "ntwk";
    case AudioTransport::unknown: break;
  }
  return "";
}

AudioSystem::~AudioSystem() = default;

// Tests only the form of the id, not whether the device exists: 0 stands for no device, and the
// system object takes listeners but is no device. The id of a device that has gone still passes,
// so a backend must cope with ids it no longer knows.
bool AudioSystem::knownDevice(AudioDeviceId id) { return id != 0 && id != kSystemObjectId; }

// ---- Devices -------------------------------------------------------------------------------

std::vector<AudioDeviceId> AudioSystem::deviceIDs() { return doDeviceIDs(); }

// The readers below for uid, name, transport, rate and buffer size go through here, each asking
// the backend for the whole record again. Two reads in a row may therefore describe different
// moments.
std::optional<AudioDeviceInfo> AudioSystem::deviceInfo(AudioDeviceId id) {
  if (!knownDevice(id)) return std::nullopt;
  return doDeviceInfo(id);
}

// Costs one device list plus one info query for each device up to the match. The first match in
// the backend's order wins.
std::optional<AudioDeviceId> AudioSystem::deviceForUID(const std::string& uid) {
  if (uid.empty()) return std::nullopt;
  for (AudioDeviceId id : doDeviceIDs()) {
    auto info = doDeviceInfo(id);
    // A device may go between the listing and this query; it then has no info and is skipped, and
    // the search goes on.
    if (info && info->uid == uid) return id;
  }
  return std::nullopt;
}

std::optional<std::string> AudioSystem::deviceUID(AudioDeviceId id) {
  auto info = deviceInfo(id);
  if (!info) return std::nullopt;
  return info->uid;
}

std::optional<std::string> AudioSystem::deviceName(AudioDeviceId id) {
  auto info = deviceInfo(id);
  if (!info) return std::nullopt;
  return info->name;
}

std::optional<AudioTransport> AudioSystem::transport(AudioDeviceId id) {
  auto info = deviceInfo(id);
  if (!info) return std::nullopt;
  return info->transport;
}

std::optional<double> AudioSystem::nominalSampleRate(AudioDeviceId id) {
  auto info = deviceInfo(id);
  // A rate of zero or below counts as unknown, so a caller that divides by the result does not
  // meet a zero.
  if (!info || info->nominalSampleRate <= 0) return std::nullopt;
  return info->nominalSampleRate;
}

AudioStatus AudioSystem::setNominalSampleRate(AudioDeviceId id, double hz) {
  if (!knownDevice(id)) return AudioError::badObject;
  // The isfinite test is needed for NaN: it compares false with both limits, so the range test
  // alone would let it through.
  if (!std::isfinite(hz) || hz < kMinSampleRate || hz > kMaxSampleRate) return AudioError::badArgument;
  return doSetNominalSampleRate(id, hz);
}

// Unlike nominalSampleRate(), this passes a zero from the backend on as it is.
std::optional<uint32_t> AudioSystem::bufferFrames(AudioDeviceId id) {
  auto info = deviceInfo(id);
  if (!info) return std::nullopt;
  return info->bufferFrames;
}

AudioStatus AudioSystem::setBufferFrames(AudioDeviceId id, uint32_t frames) {
  if (!knownDevice(id)) return AudioError::badObject;
  if (frames < kMinBufferFrames || frames > kMaxBufferFrames) return AudioError::badArgument;
  return doSetBufferFrames(id, frames);
}

// ---- Default devices -----------------------------------------------------------------------

std::optional<AudioDeviceId> AudioSystem::defaultOutputDevice() { return doDefaultDevice(AudioScope::output); }
std::optional<std::string> AudioSystem::defaultOutputName() { return doDefaultOutputName(); }
std::optional<std::string> AudioSystem::doDefaultOutputName() { return std::nullopt; }
void AudioSystem::rereadDefaults() { doRereadDefaults(); }
void AudioSystem::doRereadDefaults() {}
std::optional<AudioDeviceId> AudioSystem::defaultInputDevice() { return doDefaultDevice(AudioScope::input); }

AudioStatus AudioSystem::setDefaultOutputDevice(AudioDeviceId id) {
  // The full info is read instead of testing only the id, because the channel count is needed. A
  // device that has gone is thus answered with badObject here, before the backend is asked to
  // switch.
  auto info = deviceInfo(id);
  if (!info) return AudioError::badObject;
  if (info->outputChannels == 0) return AudioError::illegalOperation;
  return doSetDefaultDevice(AudioScope::output, id);
}

AudioStatus AudioSystem::setDefaultInputDevice(AudioDeviceId id) {
  auto info = deviceInfo(id);
  if (!info) return AudioError::badObject;
  // A device with outputs only, say 0 inputs and 2 outputs, is refused here but accepted by
  // setDefaultOutputDevice().
  if (info->inputChannels == 0) return AudioError::illegalOperation;
  return doSetDefaultDevice(AudioScope::input, id);
}

// ---- Volume and mute -----------------------------------------------------------------------

bool AudioSystem::hasVolume(AudioDeviceId id, uint32_t element) {
  // Presence is found by trying to read: an element whose volume cannot be read counts as having
  // none. setVolumeScalar() does not consult this, so a write may still reach the backend when
  // this is false.
  return knownDevice(id) && doVolumeScalar(id, element).has_value();
}

std::optional<float> AudioSystem::volumeScalar(AudioDeviceId id, uint32_t element) {
  if (!knownDevice(id)) return std::nullopt;
  return doVolumeScalar(id, element);
}

AudioStatus AudioSystem::setVolumeScalar(AudioDeviceId id, uint32_t element, float scalar) {
  if (!knownDevice(id)) return AudioError::badObject;
  // Values outside the range are refused, not clamped: 1.0 passes, 1.01 is badArgument. NaN needs
  // the isfinite test, as it fails neither comparison. The element is not checked and goes to the
  // backend as given.
  if (!std::isfinite(scalar) || scalar < 0.f || scalar > 1.f) return AudioError::badArgument;
  return doSetVolumeScalar(id, element, scalar);
}

bool AudioSystem::hasMute(AudioDeviceId id, uint32_t element) {
  // has_value() asks whether the state can be read, not what it is: an unmuted device reads false
  // and still has a mute.
  return knownDevice(id) && doMute(id, element).has_value();
}

std::optional<bool> AudioSystem::isMuted(AudioDeviceId id, uint32_t element) {
  if (!knownDevice(id)) return std::nullopt;
  return doMute(id, element);
}

AudioStatus AudioSystem::setMuted(AudioDeviceId id, uint32_t element, bool muted) {
  if (!knownDevice(id)) return AudioError::badObject;
  return doSetMute(id, element, muted);
}

// ---- Layout and published latency ----------------------------------------------------------

std::optional<AudioChannelLayout> AudioSystem::preferredLayout(AudioDeviceId id, AudioScope scope) {
  // A bad id, a bad scope and a device without a layout all give none, so the caller cannot tell
  // them apart from the result.
  if (!knownDevice(id) || !validScope(scope)) return std::nullopt;
  return doPreferredLayout(id, scope);
}

AudioStatus AudioSystem::setPreferredLayout(AudioDeviceId id, AudioScope scope,
                                            const AudioChannelLayout& layout) {
  if (!knownDevice(id)) return AudioError::badObject;
  // Up to 64 labels pass and 65 are refused. An empty layout passes too, and the labels are not
  // compared with the device's channel count here.
  if (!validScope(scope) || layout.labels.size() > kMaxLayoutLabels) return AudioError::badArgument;
  return doSetPreferredLayout(id, scope, layout);
}

AudioStatus AudioSystem::setPublishedLatencyFrames(AudioDeviceId id, uint32_t frames) {
  if (!knownDevice(id)) return AudioError::badObject;
  return doSetPublishedLatencyFrames(id, frames);
}

// ---- The tap --------------------------------------------------------------------------------

AudioStatus AudioSystem::createTapDevice(const std::string& uid, const std::string& name, uint32_t channels) {
  // Channels share the limit for layout labels, so a tap with the most channels, 64, can still be
  // given a layout with one label for each.
  if (uid.empty() || name.empty() || channels == 0 || channels > kMaxLayoutLabels) return AudioError::badArgument;
  if (deviceForUID(uid)) return AudioError::illegalOperation;
  return doCreateTapDevice(uid, name, channels);
}

AudioStatus AudioSystem::removeTapDevice(const std::string& uid) {
  auto id = deviceForUID(uid);
  // Only the existence of the uid is settled here. Whether the device is a tap is for
  // doRemoveTapDevice() to decide.
  if (!id) return AudioError::badObject;
  return doRemoveTapDevice(*id);
}

// ---- Aggregates ----------------------------------------------------------------------------

AudioStatus AudioSystem::createArrayDevice(const AudioArrayDescription& d, AudioDeviceId* created) {
  // The pointer must be tested before the write below it. A refusal on this line leaves *created
  // untouched; the later refusals in this method leave it 0.
  if (!created || d.uid.empty() || d.name.empty() || d.memberUIDs.empty()) return AudioError::badArgument;
  *created = 0;
  // Compares each member with those before it. For members A, B, A the third (i = 2) matches the
  // first (j = 0) and the call is refused. The test against d.uid keeps an array from naming
  // itself as a member.
  for (size_t i = 0; i < d.memberUIDs.size(); ++i) {
    if (d.memberUIDs[i].empty() || d.memberUIDs[i] == d.uid) return AudioError::badArgument;
    for (size_t j = 0; j < i; ++j) {
      if (d.memberUIDs[j] == d.memberUIDs[i]) return AudioError::badArgument;
    }
  }
  auto isSub = [&](const std::string& uid) {
    for (const auto& s : d.memberUIDs) {
      if (s == uid) return true;
    }
    return false;
  };
  // An empty main member is allowed and reaches the backend as empty. One that is given must be
  // among the members, as must each drift-compensated uid below.
  if (!d.mainMemberUID.empty() && !isSub(d.mainMemberUID)) return AudioError::badArgument;
  for (const auto& u : d.driftCompensatedUIDs) {
    if (!isSub(u)) return AudioError::badArgument;
  }
  // Lookups come after the checks on the description alone, because each one walks the backend's
  // device list. A taken uid is illegalOperation, while a missing member below is badObject.
  if (deviceForUID(d.uid)) return AudioError::illegalOperation;
  for (const auto& s : d.memberUIDs) {
    if (!deviceForUID(s)) return AudioError::badObject;
  }
  return doCreateArray(d, created);
}

AudioStatus AudioSystem::destroyArrayDevice(AudioDeviceId id) {
  auto info = deviceInfo(id);
  if (!info) return AudioError::badObject;
  // Without this an ordinary device's id would be handed to doDestroyArray().
  if (!info->isAggregate()) return AudioError::illegalOperation;
  return doDestroyArray(id);
}

std::optional<AudioArrayComposition> AudioSystem::arrayComposition(AudioDeviceId id) {
  if (!knownDevice(id)) return std::nullopt;
  return doArrayComposition(id);
}

std::optional<std::string> AudioSystem::mainMember(AudioDeviceId id) {
  auto c = arrayComposition(id);
  // No composition and a composition without a main member both give none.
  if (!c || c->mainMemberUID.empty()) return std::nullopt;
  return c->mainMemberUID;
}

AudioStatus AudioSystem::setMainMember(AudioDeviceId id, const std::string& memberUID) {
  if (!knownDevice(id)) return AudioError::badObject;
  if (memberUID.empty()) return AudioError::badArgument;
  auto c = doArrayComposition(id);
  // The id has a valid form but the backend gives no composition for it, as for a device that is
  // no aggregate. The answer is illegalOperation, to keep it apart from a bad id.
  if (!c) return AudioError::illegalOperation;
  bool member = false;
  // Membership is judged by the composition the backend reports now, not by the description the
  // array was created from.
  for (const auto& s : c->memberUIDs) member = member || s == memberUID;
  if (!member) return AudioError::badArgument;
  return doSetMainMember(id, memberUID);
}

AudioStatus AudioSystem::relinkArrayMember(AudioDeviceId id, const std::string& memberUID) {
  if (!knownDevice(id)) return AudioError::badObject;
  if (memberUID.empty()) return AudioError::badArgument;
  auto c = doArrayComposition(id);
  if (!c) return AudioError::illegalOperation;
  if (std::find(c->memberUIDs.begin(), c->memberUIDs.end(), memberUID) == c->memberUIDs.end()) {
    return AudioError::badArgument;
  }
  // A uid can still be listed in the composition while its device is away. The earlier test asks
  // whether it belongs to the array, this one whether the device is back; badObject means it is
  // not listed at present.
  if (!deviceForUID(memberUID)) return AudioError::badObject;
  return doRelinkArrayMember(id, memberUID);
}

// ---- IO --------------------------------------------------------------------------------------

AudioStatus AudioSystem::createProcess(AudioDeviceId id, AudioProcessCallback callback, AudioProcessHandle* proc) {
  // An empty callback is refused because calling an empty std::function throws, and that would
  // first show on the IO thread.
  if (!proc || !callback) return AudioError::badArgument;
  *proc = 0;
  // Creating needs a device that exists now. The destroy, start and stop calls below test only the
  // form of the id, so a process can still be destroyed through the backend after its device has
  // gone.
  if (!deviceInfo(id)) return AudioError::badObject;
  return doCreateProcess(id, std::move(callback), proc);
}

AudioStatus AudioSystem::destroyProcess(AudioDeviceId id, AudioProcessHandle proc) {
  // Handle 0 is what createProcess() stores before it asks the backend, so a caller that ignored a
  // failed creation is stopped here.
  if (!knownDevice(id) || proc == 0) return AudioError::badObject;
  return doDestroyProcess(id, proc);
}

AudioStatus AudioSystem::startProcess(AudioDeviceId id, AudioProcessHandle proc) {
  if (!knownDevice(id) || proc == 0) return AudioError::badObject;
  return doStartProcess(id, proc);
}

AudioStatus AudioSystem::stopProcess(AudioDeviceId id, AudioProcessHandle proc) {
  if (!knownDevice(id) || proc == 0) return AudioError::badObject;
  return doStopProcess(id, proc);
}

// ---- Listeners -----------------------------------------------------------------------------

AudioStatus AudioSystem::addListener(AudioObjectId object, AudioProperty property, AudioExecutor executor,
                                     std::function<void()> callback, AudioListenerID* listener) {
  if (!listener || !callback) return AudioError::badArgument;
  *listener = 0;
  if (object == 0) return AudioError::badObject;
  // Both sides must agree. The system object with deviceList gives true and true and passes; a
  // device with deviceList gives false and true and is refused, as is the system object with a
  // device's own property.
  if ((object == kSystemObjectId) != isSystemProperty(property)) return AudioError::badArgument;
  // The system object has to skip this lookup, since deviceInfo() answers none for it.
  if (object != kSystemObjectId && !deviceInfo(object)) return AudioError::badObject;

  // The live flag lets removeListener() stop calls already handed to the executor.
  auto live = std::make_shared<std::atomic<bool>>(true);
  std::function<void()> wrapped;
  if (executor) {
    // The backend may call this many times, so each task handed to the executor gets its own copy
    // of the callback and a share in the flag. The task can therefore outlive the wrapper.
    wrapped = [executor = std::move(executor), callback = std::move(callback), live] {
      // Saves handing over a task for a listener already removed. The second test, inside the
      // task, covers a removal made while the task was waiting in the executor.
      if (!live->load()) return;
      executor([callback, live] {
        if (live->load()) callback();
      });
    };
  } else {
    // With no executor the callback runs directly on whichever thread the backend notifies from.
    wrapped = [callback = std::move(callback), live] {
      if (live->load()) callback();
    };
  }
  // The backend assigns the id, so the flag can be filed only afterwards. The lock is not held
  // during this call, and a failed registration leaves no entry in the map.
  AudioStatus status = doAddListener(object, property, std::move(wrapped), listener);
  if (status == AudioError::ok) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listenerLive_[*listener] = live;
  }
  return status;
}

// Takes the flag out of the map under the lock, then clears it and tells the backend with the lock
// released, so backend code is not run while listenerMutex_ is held.
AudioStatus AudioSystem::removeListener(AudioListenerID listener) {
  std::shared_ptr<std::atomic<bool>> live;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    auto it = listenerLive_.find(listener);
    // An id that was never given out, or was already removed, ends here, so a second removal does
    // not reach the backend.
    if (it == listenerLive_.end()) return AudioError::badObject;
    live = it->second;
    listenerLive_.erase(it);
  }
  // Cleared before the backend is told, so notifications arriving during its removal find the flag
  // off. Tasks still waiting share the same flag, which is why erasing the map entry does not
  // destroy it under them.
  live->store(false);
  return doRemoveListener(listener);
}

AudioCaptureAuthorization AudioSystem::captureAuthorization() { return doCaptureAuthorization(); }

void AudioSystem::requestCaptureAccess(std::function<void(bool granted)> done) {
  // Without a callback nothing is asked at all, so no prompt can result from such a call.
  if (!done) return;
  doRequestCaptureAccess(std::move(done));
}

std::optional<int> AudioSystem::batteryPercent(const std::string& deviceName) {
  if (deviceName.empty()) return std::nullopt;
  return doBatteryPercent(deviceName);
}

std::optional<std::vector<std::string>> AudioSystem::loadedModuleNames() { return doLoadedModuleNames(); }

std::optional<std::string> AudioSystem::arrayInputStandsFor(AudioDeviceId id) {
  if (!knownDevice(id)) return std::nullopt;
  return doArrayInputStandsFor(id);
}

std::vector<std::string> AudioSystem::arrayFeedback(AudioDeviceId tap) {
  // An invalid id gives the same empty list as a tap with no feedback.
  if (!knownDevice(tap)) return {};
  return doArrayFeedback(tap);
}
bool AudioSystem::serviceRunning() { return doServiceRunning(); }

// ---- Backend defaults: capabilities a backend lacks ------------------------------------------

AudioStatus AudioSystem::doSetNominalSampleRate(AudioDeviceId, double) { return AudioError::notSupported; }
AudioStatus AudioSystem::doSetBufferFrames(AudioDeviceId, uint32_t) { return AudioError::notSupported; }
AudioStatus AudioSystem::doSetDefaultDevice(AudioScope, AudioDeviceId) { return AudioError::notSupported; }
// Answering none here also makes hasVolume() false; doMute() below does the same for hasMute().
std::optional<float> AudioSystem::doVolumeScalar(AudioDeviceId, uint32_t) { return std::nullopt; }
AudioStatus AudioSystem::doSetVolumeScalar(AudioDeviceId, uint32_t, float) { return AudioError::notSupported; }
std::optional<bool> AudioSystem::doMute(AudioDeviceId, uint32_t) { return std::nullopt; }
AudioStatus AudioSystem::doSetMute(AudioDeviceId, uint32_t, bool) { return AudioError::notSupported; }
std::optional<AudioChannelLayout> AudioSystem::doPreferredLayout(AudioDeviceId, AudioScope) { return std::nullopt; }
AudioStatus AudioSystem::doSetPreferredLayout(AudioDeviceId, AudioScope, const AudioChannelLayout&) {
  return AudioError::notSupported;
}
AudioStatus AudioSystem::doSetPublishedLatencyFrames(AudioDeviceId, uint32_t) { return AudioError::notSupported; }
AudioStatus AudioSystem::doCreateTapDevice(const std::string&, const std::string&, uint32_t) {
  return AudioError::notSupported;
}
AudioStatus AudioSystem::doRemoveTapDevice(AudioDeviceId) { return AudioError::notSupported; }
// *created keeps the 0 that createArrayDevice() wrote before calling.
AudioStatus AudioSystem::doCreateArray(const AudioArrayDescription&, AudioDeviceId*) {
  return AudioError::notSupported;
}
AudioStatus AudioSystem::doDestroyArray(AudioDeviceId) { return AudioError::notSupported; }
// With this default, setMainMember() and relinkArrayMember() answer illegalOperation for a
// well-formed id and non-empty uid, and do not get as far as the notSupported defaults below. A
// backend with arrays must override this for either to work.
std::optional<AudioArrayComposition> AudioSystem::doArrayComposition(AudioDeviceId) { return std::nullopt; }
AudioStatus AudioSystem::doSetMainMember(AudioDeviceId, const std::string&) { return AudioError::notSupported; }
AudioStatus AudioSystem::doRelinkArrayMember(AudioDeviceId, const std::string&) { return AudioError::notSupported; }
AudioStatus AudioSystem::doCreateProcess(AudioDeviceId, AudioProcessCallback, AudioProcessHandle*) {
  return AudioError::notSupported;
}
AudioStatus AudioSystem::doDestroyProcess(AudioDeviceId, AudioProcessHandle) { return AudioError::notSupported; }
AudioStatus AudioSystem::doStartProcess(AudioDeviceId, AudioProcessHandle) { return AudioError::notSupported; }
AudioStatus AudioSystem::doStopProcess(AudioDeviceId, AudioProcessHandle) { return AudioError::notSupported; }
// As this is not ok, addListener() files no flag and *listener stays 0.
AudioStatus AudioSystem::doAddListener(AudioObjectId, AudioProperty, std::function<void()>, AudioListenerID*) {
  return AudioError::notSupported;
}
AudioStatus AudioSystem::doRemoveListener(AudioListenerID) { return AudioError::notSupported; }
std::optional<int> AudioSystem::doBatteryPercent(const std::string&) { return std::nullopt; }

std::optional<std::vector<std::string>> AudioSystem::doLoadedModuleNames() { return std::nullopt; }
std::optional<std::string> AudioSystem::doArrayInputStandsFor(AudioDeviceId) { return std::nullopt; }
std::vector<std::string> AudioSystem::doArrayFeedback(AudioDeviceId) { return {}; }
bool AudioSystem::doServiceRunning() { return true; }
AudioCaptureAuthorization AudioSystem::doCaptureAuthorization() { return AudioCaptureAuthorization::authorized; }
// Runs done on the calling thread before returning. It needs no test for an empty function, since
// requestCaptureAccess() returns early for one.
void AudioSystem::doRequestCaptureAccess(std::function<void(bool granted)> done) { done(true); }
