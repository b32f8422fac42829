#pragma once
// AudioSystem: the one interface to the machine's audio (devices, their properties and
// listeners, the default output and input, hardware volume and mute, channel layouts, the
// aggregate "array" device and IO callbacks). Backends derive from it: SimAudioSystem (always
// built; in-process devices) and the PipeWire backend. makeAudioSystem(name) is the single
// place that picks one.
//
// The public methods are the front end: they check their arguments and answer
// AudioError::badArgument / badObject before a backend sees them, so backends trust what they
// get. A capability a backend lacks answers AudioError::notSupported (or none for a read).
//
// Threads: every public method may be called from any normal thread (never from an IO
// callback). Listener callbacks run through the executor given at registration; IO callbacks
// run on the backend's IO thread under the contract written at AudioProcessCallback.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioTypes.hpp"

class AudioSystem {
 public:
  virtual ~AudioSystem();
  AudioSystem(const AudioSystem&) = delete;
  AudioSystem& operator=(const AudioSystem&) = delete;

  // The backend's name as makeAudioSystem() knows it ("sim", "pipewire").
  std::string name() const { return backendName(); }

  // ---- Devices ------------------------------------------------------------------------
  // Every device (aggregates included) in the system's order. Empty on error.
  std::vector<AudioDeviceId> deviceIDs();
  std::optional<AudioDeviceInfo> deviceInfo(AudioDeviceId id);
  // The device whose uid equals uid exactly (case-sensitive); none when absent or empty.
  std::optional<AudioDeviceId> deviceForUID(const std::string& uid);

  std::optional<std::string> deviceUID(AudioDeviceId id);
  std::optional<std::string> deviceName(AudioDeviceId id);
  std::optional<AudioTransport> transport(AudioDeviceId id);
  std::optional<double> nominalSampleRate(AudioDeviceId id);
  AudioStatus setNominalSampleRate(AudioDeviceId id, double hz);
  std::optional<uint32_t> bufferFrames(AudioDeviceId id);
  AudioStatus setBufferFrames(AudioDeviceId id, uint32_t frames);

  // ---- Default devices ----------------------------------------------------------------
  std::optional<AudioDeviceId> defaultOutputDevice();
  // The name the audio server gives its default output, also when it is no device of ours to
  // play to (defaultOutputDevice() is none then); none when it names none or cannot tell.
  std::optional<std::string> defaultOutputName();
  // Reads the defaults afresh from the audio server, which may leave a change of them untold;
  // nothing where what is told is always current.
  void rereadDefaults();
  // Refused (illegalOperation) for a device without output channels.
  AudioStatus setDefaultOutputDevice(AudioDeviceId id);
  std::optional<AudioDeviceId> defaultInputDevice();
  AudioStatus setDefaultInputDevice(AudioDeviceId id);

  // ---- Hardware volume and mute (output scope; element 0 = main, 1... = channels) ------
  bool hasVolume(AudioDeviceId id, uint32_t element);
  std::optional<float> volumeScalar(AudioDeviceId id, uint32_t element);
  // scalar must be within 0...1.
  AudioStatus setVolumeScalar(AudioDeviceId id, uint32_t element, float scalar);
  bool hasMute(AudioDeviceId id, uint32_t element);
  std::optional<bool> isMuted(AudioDeviceId id, uint32_t element);
  AudioStatus setMuted(AudioDeviceId id, uint32_t element, bool muted);

  // ---- Channel layout and the tap's published latency ---------------------------------
  // The preferred channel layout of a scope (output or input).
  std::optional<AudioChannelLayout> preferredLayout(AudioDeviceId id, AudioScope scope);
  AudioStatus setPreferredLayout(AudioDeviceId id, AudioScope scope, const AudioChannelLayout& layout);
  // Writes the array latency a tap device then reports as its output latency; 0 withdraws it
  // (the tap reports none). Devices other than a tap answer notSupported.
  AudioStatus setPublishedLatencyFrames(AudioDeviceId id, uint32_t frames);

  // ---- The tap device ---------------------------------------------------------------
  // Creates the system-audio tap: a virtual output device whose input carries what is played
  // into it, with 1...64 channels; it declares no layout until one is written. A device with
  // that uid must not exist. Removing answers illegalOperation for a device that is no tap.
  AudioStatus createTapDevice(const std::string& uid, const std::string& name, uint32_t channels);
  AudioStatus removeTapDevice(const std::string& uid);

  // ---- Aggregate devices ---------------------------------------------------------------
  // Creates an aggregate device; on success *created is its id. Every member must exist;
  // the uid must not be taken.
  AudioStatus createArrayDevice(const AudioArrayDescription& description, AudioDeviceId* created);
  AudioStatus destroyArrayDevice(AudioDeviceId id);
  std::optional<AudioArrayComposition> arrayComposition(AudioDeviceId id);
  // The uid of an aggregate's main (clock) member; none when unreadable or empty.
  std::optional<std::string> mainMember(AudioDeviceId id);
  AudioStatus setMainMember(AudioDeviceId id, const std::string& memberUID);
  // Links an output member that left the array and is back (its device gone, then listed again
  // under the same uid with as many channels) to the running array again, in the place it had:
  // the other members play on untouched. notSupported where the backend cannot (the caller
  // makes the array again); badArgument when the uid is no output member of the array;
  // illegalOperation when the device's channels no longer fit its place.
  AudioStatus relinkArrayMember(AudioDeviceId id, const std::string& memberUID);

  // ---- IO ---------------------------------------------------------------------------------
  // Registers an IO callback on a device; it runs once started. On success *proc is its id.
  AudioStatus createProcess(AudioDeviceId id, AudioProcessCallback callback, AudioProcessHandle* proc);
  // Stops (when started) and removes it; when this returns the callback no longer runs.
  AudioStatus destroyProcess(AudioDeviceId id, AudioProcessHandle proc);
  AudioStatus startProcess(AudioDeviceId id, AudioProcessHandle proc);
  // When this returns the callback no longer runs.
  AudioStatus stopProcess(AudioDeviceId id, AudioProcessHandle proc);

  // ---- Listeners ------------------------------------------------------------------------
  // Calls callback (through executor) whenever the property of the object changes. The
  // system object's properties are deviceList, defaultOutput, defaultInput and serviceRestarted
  // (the audio server restarted; a backend that cannot tell answers notSupported). On success
  // *listener is the id for removeListener().
  AudioStatus addListener(AudioObjectId object, AudioProperty property, AudioExecutor executor,
                          std::function<void()> callback, AudioListenerID* listener);
  // After this returns the callback is not called again (a call already running finishes).
  AudioStatus removeListener(AudioListenerID listener);

  // ---- Capture authorisation -------------------------------------------------------------
  AudioCaptureAuthorization captureAuthorization();
  // Asks for capture access (a prompt where the system has one). done(granted) runs once: at
  // once on the calling thread when the answer is already determined, else on the backend's
  // notification thread when the user answers.
  void requestCaptureAccess(std::function<void(bool granted)> done);

  // ---- Speaker arrays on this computer ----------------------------------------------------
  // When the device is the input of a speaker array on this computer (a tap, which its front
  // stands for while the array plays): the uid of the output that array stands in for (the
  // user's own device, the default before the array took it), empty when that is not known.
  // None for any other device. What plays into such a device comes out of the array.
  std::optional<std::string> arrayInputStandsFor(AudioDeviceId id);
  // What plays the array's own sound back into this tap now (a node program on this computer
  // linked to it, a speaker's monitor), one phrase each; empty when nothing does. A change is
  // told through AudioProperty::feedback on the tap.
  std::vector<std::string> arrayFeedback(AudioDeviceId tap);
  // ---- Other --------------------------------------------------------------------------------
  // The battery charge of a Bluetooth device with that name, 0...100; none when unknown. May
  // take long: call it off the main thread.
  std::optional<int> batteryPercent(const std::string& deviceName);
  // The names of the modules the audio server has loaded (a module may be listed more than
  // once); none when the server does not answer or the backend cannot tell.
  std::optional<std::vector<std::string>> loadedModuleNames();
  // Whether the audio server is there: false while its connection is lost (every device is
  // gone meanwhile). A backend without a server of its own always answers true.
  bool serviceRunning();

 protected:
  AudioSystem() = default;

  // Backend operations. Arguments are already checked: ids are non-zero, texts non-empty,
  // numbers in range, callbacks present. Defaults answer "not supported".
  virtual std::string backendName() const = 0;
  virtual std::vector<AudioDeviceId> doDeviceIDs() = 0;
  virtual std::optional<AudioDeviceInfo> doDeviceInfo(AudioDeviceId id) = 0;
  virtual AudioStatus doSetNominalSampleRate(AudioDeviceId id, double hz);
  virtual AudioStatus doSetBufferFrames(AudioDeviceId id, uint32_t frames);
  virtual std::optional<AudioDeviceId> doDefaultDevice(AudioScope scope) = 0;
  virtual std::optional<std::string> doDefaultOutputName();
  virtual void doRereadDefaults();
  virtual AudioStatus doSetDefaultDevice(AudioScope scope, AudioDeviceId id);
  virtual std::optional<float> doVolumeScalar(AudioDeviceId id, uint32_t element);
  virtual AudioStatus doSetVolumeScalar(AudioDeviceId id, uint32_t element, float scalar);
  virtual std::optional<bool> doMute(AudioDeviceId id, uint32_t element);
  virtual AudioStatus doSetMute(AudioDeviceId id, uint32_t element, bool muted);
  virtual std::optional<AudioChannelLayout> doPreferredLayout(AudioDeviceId id, AudioScope scope);
  virtual AudioStatus doSetPreferredLayout(AudioDeviceId id, AudioScope scope, const AudioChannelLayout& layout);
  virtual AudioStatus doSetPublishedLatencyFrames(AudioDeviceId id, uint32_t frames);
  virtual AudioStatus doCreateTapDevice(const std::string& uid, const std::string& name, uint32_t channels);
  virtual AudioStatus doRemoveTapDevice(AudioDeviceId id);
  virtual AudioStatus doCreateArray(const AudioArrayDescription& description, AudioDeviceId* created);
  virtual AudioStatus doDestroyArray(AudioDeviceId id);
  virtual std::optional<AudioArrayComposition> doArrayComposition(AudioDeviceId id);
  virtual AudioStatus doSetMainMember(AudioDeviceId id, const std::string& memberUID);
  virtual AudioStatus doRelinkArrayMember(AudioDeviceId id, const std::string& memberUID);
  virtual AudioStatus doCreateProcess(AudioDeviceId id, AudioProcessCallback callback, AudioProcessHandle* proc);
  virtual AudioStatus doDestroyProcess(AudioDeviceId id, AudioProcessHandle proc);
  virtual AudioStatus doStartProcess(AudioDeviceId id, AudioProcessHandle proc);
  virtual AudioStatus doStopProcess(AudioDeviceId id, AudioProcessHandle proc);
  // The backend calls callback on its own notification thread when the property changes.
  virtual AudioStatus doAddListener(AudioObjectId object, AudioProperty property,
                                    std::function<void()> callback, AudioListenerID* listener);
  virtual AudioStatus doRemoveListener(AudioListenerID listener);
  virtual std::optional<std::string> doArrayInputStandsFor(AudioDeviceId id);
  virtual std::vector<std::string> doArrayFeedback(AudioDeviceId tap);
  virtual std::optional<int> doBatteryPercent(const std::string& deviceName);
  virtual std::optional<std::vector<std::string>> doLoadedModuleNames();
  virtual bool doServiceRunning();
  // Defaults: authorized, and a request that grants at once.
  virtual AudioCaptureAuthorization doCaptureAuthorization();
  virtual void doRequestCaptureAccess(std::function<void(bool granted)> done);

 private:
  bool knownDevice(AudioDeviceId id);

  std::mutex listenerMutex_;
  std::map<AudioListenerID, std::shared_ptr<std::atomic<bool>>> listenerLive_;
};

// Picks and makes an audio system. name "sim" or "pipewire" asks for that backend; an empty
// name takes the environment variable QUILLARY_AUDIO. PipeWire asked for is never replaced by
// the simulation: a daemon that does not answer yet is waited for (the system runs as during
// an outage until it answers). With neither name nor variable: an audio server that answers;
// else, when this user has a PipeWire on its way (its socket in the runtime folder, or an
// enabled user service with a user service manager running), PipeWire waited for; else the
// simulation. An unknown name fails with a sentence that lists the available backends.
struct AudioSystemChoice {
  std::shared_ptr<AudioSystem> system;
  std::string error;
  // Why this backend, for the terminal: why the simulation runs, or what PipeWire waits for;
  // empty when the asked or first backend simply answered.
  std::string note;
  // PipeWire did not answer yet and is waited for.
  bool waiting = false;
};
AudioSystemChoice makeAudioSystem(const std::string& name = "");

// The backend names makeAudioSystem() knows, in the order an empty name tries them.
std::vector<std::string> availableAudioSystems();

// The process's audio system, made with makeAudioSystem("") on first use (falling back to the
// simulation, with a log line, only when that fails: an unknown QUILLARY_AUDIO).
// setSharedAudioSystem() replaces it (tests, launch modes). sharedAudioSystemNote() is the note
// of the choice that made it (empty for one set by hand).
std::shared_ptr<AudioSystem> sharedAudioSystem();
std::string sharedAudioSystemNote();
void setSharedAudioSystem(std::shared_ptr<AudioSystem> system);
