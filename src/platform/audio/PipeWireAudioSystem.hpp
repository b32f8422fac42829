#pragma once
// PipeWireAudioSystem: the AudioSystem backend on a PipeWire daemon.
//
// - Devices are the daemon's Audio/Sink nodes (outputs) and Audio/Source nodes (inputs); the
//   uid is the node's name, the name its description. A sink marked "quillary.tap" is the tap:
//   its monitor ports are its input channels.
// - The default output and input are read from the "default" metadata's default.audio.sink /
//   default.audio.source and set by writing default.configured.audio.sink / .source, from which
//   the session manager computes the effective default.
// - Hardware volume and mute are the node's channel volumes and mute (element 0 = all
//   channels; scalar = cube root of the linear volume, as desktop mixers show it).
// - The tap's layout is its audio.position; writing it re-creates the tap node with the same
//   name; an array that uses the tap keeps running and is linked to the new tap's monitor. Its
//   published latency is a metadata property.
// - The rate read is the node's audio.rate. A rate write answers not supported, except 48 kHz
//   on a Bluetooth node that runs a headset profile: its card is switched back to its
//   high-quality (A2DP) profile when it offers one.
// - The graph's driver is the daemon's choice: an array reports a driver change as its main
//   member, and refuses a main member that does not drive its graph once it runs.
// - An aggregate ("array") device is one filter node of ours whose input ports are linked to the
//   input members' ports (the tap's monitor) and whose output ports are linked to each output
//   sink's playback ports, in order. The tap's own output channels are kept in the IO buffers as
//   silent placeholders so the channel space matches every other backend.
// - IO callbacks run on the daemon's real-time data thread with the graph's quantum (512 frames
//   asked); the output host time is the cycle's monotonic time plus the driver's playback delay.
//
// Threads: as AudioSystem. All daemon state is touched under the thread loop's lock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioSystem.hpp"

class PipeWireAudioSystem final : public AudioSystem {
 public:
  // Connects to the daemon named by the environment (PIPEWIRE_REMOTE, XDG_RUNTIME_DIR); none
  // with a sentence in *error when no daemon answers. With waitForDaemon, a daemon that does
  // not answer yet is waited for instead: the system is made with the sentence in *error, runs
  // as during an outage (no devices, serviceRunning() false, a new connection tried every
  // second) and fires serviceRestarted once the daemon's registry is read.
  static std::shared_ptr<PipeWireAudioSystem> connect(std::string* error, bool waitForDaemon = false);
  ~PipeWireAudioSystem() override;

  // How a node is attached, from its properties and those of its device: bluetooth (bus or the
  // bluez5 api), usb, AirPlay (raop api or a network bus), built-in (pci, platform or an internal
  // form factor), virtual for the tap, else unknown (shown as "Wired").
  static AudioTransport transportFor(const std::map<std::string, std::string>& nodeProps,
                                     const std::map<std::string, std::string>& deviceProps);
  // Whether a node is the computer's own loudspeakers: its (or its device's) form factor is
  // "internal".
  static bool isOwnSpeakers(const std::map<std::string, std::string>& nodeProps,
                            const std::map<std::string, std::string>& deviceProps);

  // One profile of a sound card, as its EnumProfile parameters list it.
  struct CardProfile {
    uint32_t index = 0;
    std::string name;
    int32_t priority = 0;
    bool available = true;  // not marked unavailable
  };
  // The high-quality Bluetooth profile to select: of the available profiles named "a2dp…", the
  // one of highest priority (the first on a tie); none when the card offers none.
  static std::optional<uint32_t> highQualityProfile(const std::vector<CardProfile>& profiles);

  struct Impl;

 protected:
  std::string backendName() const override { return "pipewire"; }
  std::vector<AudioDeviceId> doDeviceIDs() override;
  std::optional<AudioDeviceInfo> doDeviceInfo(AudioDeviceId id) override;
  AudioStatus doSetBufferFrames(AudioDeviceId id, uint32_t frames) override;
  AudioStatus doSetNominalSampleRate(AudioDeviceId id, double hz) override;
  std::optional<AudioDeviceId> doDefaultDevice(AudioScope scope) override;
  std::optional<std::string> doDefaultOutputName() override;
  void doRereadDefaults() override;
  AudioStatus doSetDefaultDevice(AudioScope scope, AudioDeviceId id) override;
  std::optional<float> doVolumeScalar(AudioDeviceId id, uint32_t element) override;
  AudioStatus doSetVolumeScalar(AudioDeviceId id, uint32_t element, float scalar) override;
  std::optional<bool> doMute(AudioDeviceId id, uint32_t element) override;
  AudioStatus doSetMute(AudioDeviceId id, uint32_t element, bool muted) override;
  std::optional<AudioChannelLayout> doPreferredLayout(AudioDeviceId id, AudioScope scope) override;
  AudioStatus doSetPreferredLayout(AudioDeviceId id, AudioScope scope, const AudioChannelLayout& layout) override;
  AudioStatus doSetPublishedLatencyFrames(AudioDeviceId id, uint32_t frames) override;
  AudioStatus doCreateTapDevice(const std::string& uid, const std::string& name, uint32_t channels) override;
  AudioStatus doRemoveTapDevice(AudioDeviceId id) override;
  AudioStatus doCreateArray(const AudioArrayDescription& description, AudioDeviceId* created) override;
  AudioStatus doDestroyArray(AudioDeviceId id) override;
  std::optional<AudioArrayComposition> doArrayComposition(AudioDeviceId id) override;
  AudioStatus doSetMainMember(AudioDeviceId id, const std::string& memberUID) override;
  AudioStatus doRelinkArrayMember(AudioDeviceId id, const std::string& memberUID) override;
  AudioStatus doCreateProcess(AudioDeviceId id, AudioProcessCallback callback, AudioProcessHandle* proc) override;
  AudioStatus doDestroyProcess(AudioDeviceId id, AudioProcessHandle proc) override;
  AudioStatus doStartProcess(AudioDeviceId id, AudioProcessHandle proc) override;
  AudioStatus doStopProcess(AudioDeviceId id, AudioProcessHandle proc) override;
  AudioStatus doAddListener(AudioObjectId object, AudioProperty property, std::function<void()> callback,
                            AudioListenerID* listener) override;
  AudioStatus doRemoveListener(AudioListenerID listener) override;
  // The Bluetooth sink of that name → its BlueZ address → the battery BlueZ reports.
  std::optional<int> doBatteryPercent(const std::string& deviceName) override;
  // The module globals of the registry; none while the daemon is lost.
  std::optional<std::vector<std::string>> doLoadedModuleNames() override;
  std::optional<std::string> doArrayInputStandsFor(AudioDeviceId id) override;
  std::vector<std::string> doArrayFeedback(AudioDeviceId tap) override;
  bool doServiceRunning() override;
  // Linux has no per-application microphone permission: capture is always authorised.
  AudioCaptureAuthorization doCaptureAuthorization() override { return AudioCaptureAuthorization::authorized; }

 private:
  PipeWireAudioSystem();
  std::unique_ptr<Impl> impl_;
};
