#pragma once
// SimAudioSystem: the simulated audio system, an AudioSystem backend with in-process devices.
// It is always built, selected when no audio server answers, and used by every test and every
// launch mode's CTest registration.
//
// The standard devices: built-in stereo speakers, a USB DAC, a Bluetooth speaker, a 5.1
// soundbar, a built-in microphone (input only) and the tap "Quillary" (uid "QuillaryTap_UID",
// 2, 12 or 16 channels in and out). Devices can be added, removed and made to fail at run time;
// every change fires the listeners a real system would.
//
// IO: one clock of 512-frame cycles at 48 kHz drives every started IO callback. Pacing::realtime
// runs the cycles on an IO thread of its own at the real rate; Pacing::manual runs them only when
// a test calls runCycles(), on the caller's thread, with host times that start at
// Options::manualStartHostTime, so tests are deterministic. Cycle k records input frames
// [k*512, k*512+512) and plays its output from frame (k+2)*512.
//
// Inputs: each input device plays a SimSignal (tone, noise, samples or a WAV file); the
// microphone can instead hear a simulated room: a delayed (optionally ramping), low-passed mix of chosen output
// channels plus noise. A tap's input is what was played into it one cycle earlier plus its own
// signal (standing for what other programs play), times its volume scalar cubed (a scalar is
// the cube root of the linear gain, as a mixer shows it), and silence while it is muted. Outputs: what every device played is kept for the room and, while a
// capture runs, recorded so tests can read what each speaker played.
//
// Threads: every method may be called from any normal thread (not from an IO callback).
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/SerialQueue.hpp"
#include "platform/UnfairLock.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "platform/audio/SimSignal.hpp"

// A simulated device.
struct SimDeviceSpec {
  std::string uid;
  std::string name;
  AudioTransport transport = AudioTransport::usb;
  uint32_t outputChannels = 2;
  uint32_t inputChannels = 0;
  double sampleRate = 48000;
  uint32_t outputLatencyFrames = 0;
  uint32_t inputLatencyFrames = 0;
  uint32_t safetyOffsetFrames = 0;
  uint32_t streamLatencyFrames = 0;
  // Elements with a volume control (0 = main, 1... = channels) and their starting scalar.
  std::vector<uint32_t> volumeElements{0};
  float volume = 1.f;
  bool hasMute = true;
  bool muted = false;
  // A tap accepts a published latency, which it then reports as its output latency.
  bool isTap = false;
  std::optional<int> batteryPercent;
  // The computer's own loudspeakers (AudioDeviceInfo::ownSpeakers).
  bool ownSpeakers = false;
  // The preferred layout of both scopes; empty labels and tag 0 = none reported.
  AudioChannelLayout layout;
};

// The simulated capture permission: determined (authorized, denied, restricted), or not
// determined with the answer the simulated prompt gives when asked (the state then becomes
// authorized or denied, as a real system remembers the user's answer).
enum class SimCaptureAccess { authorized, denied, restricted, askThenGrant, askThenRefuse };

// Reads of a device's description that fail: the rate and the latencies read as absent (0), the
// buffer size reads 0.
struct SimReadFaults {
  bool rate = false;
  bool latency = false;
  bool bufferFramesZero = false;
};

// How a device answers a write of its preferred channel layout.
enum class SimLayoutWrite { accept, refuse, ignore };

// One path of the simulated room: an output channel heard by the microphone.
// A biquad section (a0 = 1) a room path colours its sound with; the default passes it unchanged.
struct SimBiquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

struct SimRoomPath {
  std::string deviceUID;
  uint32_t channel = 0;
  float gain = 1.f;
  uint32_t delayFrames = 0;
  double lowpassHz = 0;  // a four-pole low-pass at this corner; 0 = no filter
  // The delay grows by this much per second of played frames from the moment the path is set
  // (a clock skew between the speaker and the microphone); fractional delays are interpolated.
  double rampMsPerSec = 0;
  SimBiquad colour{};  // after the low-pass (a room mode, a dip)
};

struct SimRoom {
  std::vector<SimRoomPath> paths;
  float noiseAmplitude = 0;
  uint32_t seed = 1;
};

// What a device played while a capture ran: interleaved, `channels` wide.
struct SimCapture {
  uint32_t channels = 0;
  uint32_t frames = 0;
  std::vector<float> samples;

  float at(uint32_t frame, uint32_t channel) const { return samples[size_t(frame) * channels + channel]; }
  // RMS of one channel over frames [from, to).
  double rms(uint32_t channel, uint32_t from = 0, uint32_t to = UINT32_MAX) const;
};

class SimAudioSystem final : public AudioSystem {
 public:
  enum class Pacing { realtime, manual };
  struct Options {
    Pacing pacing = Pacing::realtime;
    uint32_t tapChannels = 2;  // 2, 12 or 16
    bool standardDevices = true;
    uint64_t manualStartHostTime = 1'000'000'000ull;
  };

  static constexpr uint32_t kCycleFrames = 512;
  static constexpr double kSampleRate = 48000;
  // Longest room delay, in frames.
  static constexpr uint32_t kMaxRoomDelayFrames = 96000;

  static constexpr const char* kSpeakerUID = "BuiltInSpeakerDevice";
  static constexpr const char* kMicrophoneUID = "BuiltInMicrophoneDevice";
  static constexpr const char* kUSBUID = "USB-DAC-4711";
  static constexpr const char* kBluetoothUID = "BT-00-11-22-33-44-55";
  static constexpr const char* kSoundbarUID = "HDMI-Soundbar-51";
  static constexpr const char* kTapUID = "QuillaryTap_UID";
  static constexpr const char* kTapName = "Quillary";

  SimAudioSystem();
  explicit SimAudioSystem(Options options);
  ~SimAudioSystem() override;

  // The specs of the standard devices, in system order.
  static std::vector<SimDeviceSpec> standardDeviceSpecs(uint32_t tapChannels);
  // A tap's description: channels in and out, an identity table as its layout.
  static SimDeviceSpec tapSpec(const std::string& uid, const std::string& name, uint32_t channels);

  // ---- Devices at run time ----
  // Adds a device at the end of the list; 0 when the uid is empty or taken.
  AudioDeviceId addDevice(const SimDeviceSpec& deviceSpec);
  bool removeDevice(const std::string& uid);
  // The device stops answering: not alive, its own IO stops, aggregates holding it stop
  // hearing it. Fires deviceAlive (and ioStoppedAbnormally on its aggregates).
  bool failDevice(const std::string& uid);
  // The audio server "restarted": fires serviceRestarted on the system object.
  void restartService();
  // The audio server goes away (its daemon died): every device, arrays included, is gone and
  // serviceRunning() answers false. restoreService() brings the devices it had back (not the
  // arrays), answers true again and fires serviceRestarted, as a reconnection does.
  void loseService();
  void restoreService();
  // The server names a default output it has not described yet (a headset chosen the moment it
  // connects): defaultOutputDevice() has none while defaultOutputName() names it. Fires
  // defaultOutput. listChosenDefault() then lists it as the default, firing only the device list:
  // the server's choice does not change again when the device is described.
  void chooseUnlistedDefault(const std::string& uid);
  AudioDeviceId listChosenDefault(const SimDeviceSpec& deviceSpec);
  bool setDeviceLatency(const std::string& uid, uint32_t outputLatencyFrames, uint32_t safetyOffsetFrames);
  bool setLayoutWriteBehavior(const std::string& uid, SimLayoutWrite behavior);
  bool setReadFaults(const std::string& uid, SimReadFaults faults);
  // Sets the stored preferred layout of one scope as it is, bypassing the write behaviour; none
  // = the device has no layout property in that scope.
  bool setLayout(const std::string& uid, AudioScope scope, std::optional<AudioChannelLayout> layout);
  void setCaptureAccess(SimCaptureAccess access);
  // IO-proc creation and IO starts fail with these statuses while they are not ok (0).
  void setIOFailures(AudioStatus createStatus, AudioStatus startStatus);
  // Writes of the default output are refused with this status while it is not ok (0).
  void setDefaultOutputRefusal(AudioStatus status);
  // How many listeners are registered now.
  size_t listenerCount();
  // How many times stopProcess() was asked (any device).
  uint64_t ioStopCalls() const { return ioStopCalls_.load(); }
  // Whether a process callback is started on the device (by uid).
  bool ioRunning(const std::string& uid);
  // How many times startProcess() was asked (any device).
  uint64_t ioStartCalls() const { return ioStartCalls_.load(); }
  // Returns once every listener event fired so far has been handed to its executor.
  void flushNotifications() { notify_.sync([] {}); }
  // Every nominal-rate write asked of the system (device, rate), in order.
  std::vector<std::pair<AudioDeviceId, double>> rateWrites();
  // The device's rate changes as if the device renegotiated it (fires nominalSampleRate; no
  // write is recorded).
  bool setRateBySystem(const std::string& uid, double hz);
  // The aggregate's clock moves to another member by the system's own decision (fires
  // mainMember); the next `refusals` main member writes answer illegalOperation.
  bool moveMainMemberBySystem(AudioDeviceId aggregate, const std::string& memberUID);
  void refuseMainMemberWrites(int refusals);
  // The next `failures` listener registrations answer unspecified.
  void failListenerRegistrations(int failures);
  // How many published-latency writes a tap accepted.
  uint64_t publishedLatencyWrites() const { return publishedLatencyWrites_.load(); }
  // The tap forgets its published latency and reports 0 again (as after a restart of the
  // audio service).
  bool losePublishedLatency(const std::string& uid) { return setDeviceLatency(uid, 0, 0); }
  // The module list the simulated server answers (none by default: the simulation has no
  // server modules to read). Tests script one.
  void setLoadedModuleNames(std::optional<std::vector<std::string>> names);
  // Drift-compensated members of an aggregate, as asked at creation.
  std::vector<std::string> driftCompensated(AudioDeviceId aggregate);

  // ---- Inputs ----
  bool setInputSignal(const std::string& uid, SimSignal signal);
  // The device (normally the microphone) hears the room instead of its signal. Every path's
  // device must exist and the delay be at most kMaxRoomDelayFrames.
  bool setRoom(const std::string& uid, const SimRoom& room);
  // Changes one path's delay (and ramp, which starts again now) of the room the device hears,
  // keeping its filter state and everything the sources played.
  bool setRoomPathDelay(const std::string& uid, size_t path, uint32_t delayFrames, double rampMsPerSec = 0);

  // Adds sound from outside the simulated devices (a network node's speaker in the same room) to
  // the room the device hears: samples[0] at hostTime on the IO clock, the rest one frame apart,
  // times gain. Frames whose input was already made, or more than the room's history ahead, are
  // dropped. False when the device hears no room.
  bool addRoomSound(const std::string& uid, uint64_t hostTime, const float* samples, size_t count, float gain = 1.f);

  // ---- Output capture ----
  // Starts (or restarts) recording what the device plays, up to maxFrames.
  bool startCapture(const std::string& uid, uint32_t maxFrames);
  std::optional<SimCapture> capture(const std::string& uid);

  // ---- Clock ----
  // Manual pacing: runs n cycles on the calling thread. Returns false under realtime pacing.
  bool runCycles(uint32_t n);
  uint64_t cyclesRun() const { return cycles_.load(); }
  // The host time at which the next IO cycle's input begins.
  uint64_t hostTimeNow();
  Pacing pacing() const { return options_.pacing; }

 protected:
  std::string backendName() const override { return "sim"; }
  std::vector<AudioDeviceId> doDeviceIDs() override;
  std::optional<AudioDeviceInfo> doDeviceInfo(AudioDeviceId id) override;
  AudioStatus doSetNominalSampleRate(AudioDeviceId id, double hz) override;
  AudioStatus doSetBufferFrames(AudioDeviceId id, uint32_t frames) override;
  std::optional<AudioDeviceId> doDefaultDevice(AudioScope scope) override;
  std::optional<std::string> doDefaultOutputName() override;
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
  AudioStatus doCreateProcess(AudioDeviceId id, AudioProcessCallback callback, AudioProcessHandle* proc) override;
  AudioStatus doDestroyProcess(AudioDeviceId id, AudioProcessHandle proc) override;
  AudioStatus doStartProcess(AudioDeviceId id, AudioProcessHandle proc) override;
  AudioStatus doStopProcess(AudioDeviceId id, AudioProcessHandle proc) override;
  AudioStatus doAddListener(AudioObjectId object, AudioProperty property, std::function<void()> callback,
                            AudioListenerID* listener) override;
  AudioStatus doRemoveListener(AudioListenerID listener) override;
  std::optional<int> doBatteryPercent(const std::string& deviceName) override;
  std::optional<std::vector<std::string>> doLoadedModuleNames() override;
  bool doServiceRunning() override;
  AudioCaptureAuthorization doCaptureAuthorization() override;
  void doRequestCaptureAccess(std::function<void(bool granted)> done) override;

 private:
  struct Device;
  struct Proc;
  struct Listener {
    AudioObjectId object;
    AudioProperty property;
    std::function<void()> callback;
  };
  using Fired = std::vector<std::function<void()>>;

  Device* findLocked(AudioDeviceId id);
  Device* findLocked(const std::string& uid);
  AudioDeviceId addDeviceLocked(const SimDeviceSpec& deviceSpec, Fired& fired);
  void collectLocked(AudioObjectId object, AudioProperty property, Fired& fired);
  void fire(Fired fired);
  void stopProcsOfLocked(Device* device);
  void moveDefaultsAwayLocked(Device* device, Fired& fired);
  void removeLocked(Device* device, Fired& fired);
  // Runs change(Device&, Fired&) on the device (by id or uid) under the lock (badObject when there
  // is none), then fires the listeners it collected and returns its status.
  template <class Key, class Change>
  AudioStatus changeDevice(const Key& idOrUID, Change&& change);
  void ensureHistoryLocked(Device* device);
  void runCycleLocked();
  void generateInputLocked(Device& d, uint64_t firstFrame);
  // The tap: adds what was played into it last cycle to its input and applies its volume and
  // mute; then keeps this cycle's played frames for the next one.
  void tapInputLocked(Device& tap);
  void keepTapLoopLocked(Device& tap);
  void ioThreadMain();
  void wakeIOThread();

  Options options_;
  UnfairLock lock_;  // guards everything below; the IO cycle holds it while it runs
  std::vector<std::shared_ptr<Device>> devices_;  // system order
  // While the server is lost: the devices it had, to come back with it.
  std::optional<std::vector<SimDeviceSpec>> lostServiceDevices_;
  std::map<AudioProcessHandle, std::unique_ptr<Proc>> procs_;
  std::map<AudioListenerID, Listener> listeners_;
  AudioDeviceId nextDeviceID_ = 100;
  AudioProcessHandle nextProcID_ = 1;
  AudioListenerID nextListenerID_ = 1;
  AudioDeviceId defaultOutput_ = 0;
  std::optional<std::string> unlistedDefault_;  // chooseUnlistedDefault's name until it is listed
  AudioDeviceId defaultInput_ = 0;
  SimCaptureAccess captureAccess_ = SimCaptureAccess::authorized;
  AudioStatus createFailure_ = AudioError::ok;
  AudioStatus startFailure_ = AudioError::ok;
  AudioStatus defaultOutputRefusal_ = AudioError::ok;
  std::atomic<uint64_t> ioStopCalls_{0};
  std::atomic<uint64_t> publishedLatencyWrites_{0};
  std::atomic<uint64_t> ioStartCalls_{0};
  // Under lock_: the rate-write record and the injected refusals.
  std::vector<std::pair<AudioDeviceId, double>> rateWrites_;
  int mainSubRefusals_ = 0;
  int listenerFailures_ = 0;
  uint64_t cycle_ = 0;  // next cycle to run
  uint64_t anchorHost_ = 0;
  std::atomic<uint64_t> cycles_{0};
  std::atomic<int> startedProcs_{0};

  SerialQueue notify_{"sim.audio.notify"};

  std::mutex wakeMutex_;
  std::mutex modulesMutex_;
  std::optional<std::vector<std::string>> modules_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread ioThread_;
};
