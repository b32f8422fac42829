#pragma once
// The plain values of the audio-system layer: object ids, status codes, scopes, transports,
// the properties a listener can watch, a device's description, channel layouts, the aggregate
// ("array") device description and the IO callback contract. No behaviour beyond small
// helpers; every thread may use these.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioBufferList.hpp"

// An object of the audio system: the system object (kSystemObjectId) or a device. Device
// ids are never reused within one audio system; 0 is never a valid id.
using AudioObjectId = uint32_t;
using AudioDeviceId = uint32_t;
constexpr AudioObjectId kSystemObjectId = 1;

// Status of an audio-system call: 0 is success, every error is negative. Printed as a number
// in messages ("status -5"), described by audioStatusText().
using AudioStatus = int32_t;
namespace AudioError {
constexpr AudioStatus ok = 0;
constexpr AudioStatus unspecified = -1;
constexpr AudioStatus notSupported = -2;   // the backend lacks this capability
constexpr AudioStatus badObject = -3;      // no such device, process callback or listener
constexpr AudioStatus badArgument = -4;    // the front end refused the arguments
constexpr AudioStatus illegalOperation = -5;  // the device refuses (e.g. output on an input-only device)
constexpr AudioStatus deviceDead = -6;     // the device stopped answering
constexpr AudioStatus notRunning = -7;     // the audio system is not available
}  // namespace AudioError

// One sentence for a status ("not supported by this audio system", ...).
std::string audioStatusText(AudioStatus status);

enum class AudioScope { global, output, input };

// Whether this program may capture audio input (the microphone, the tap's input). A system
// without per-application permission answers authorized.
enum class AudioCaptureAuthorization { notDetermined, restricted, denied, authorized };

// How a device is attached. Four-character codes as the engine prints them: audioTransportCode().
enum class AudioTransport {
  unknown,
  builtIn,
  usb,
  bluetooth,
  bluetoothLE,
  airPlay,
  hdmi,
  displayPort,
  thunderbolt,
  pci,
  virtualDevice,
  aggregate,
  network,
};

// "bltn", "usb ", "blue", "blea", "airp", "hdmi", "dprt", "thun", "pci ", "virt", "grup",
// "ntwk"; "" for unknown.
std::string audioTransportCode(AudioTransport transport);

// The properties a listener can watch. System-object properties: deviceList, defaultOutput,
// defaultInput. Device properties: the rest (mainMember and ioStoppedAbnormally on
// aggregate devices).
enum class AudioProperty {
  deviceList,
  defaultOutput,
  defaultInput,
  deviceAlive,
  nominalSampleRate,
  latency,        // output or input device latency (also the tap's published latency)
  safetyOffset,
  bufferFrames,
  volume,
  mute,
  preferredLayout,
  mainMember,
  ioStoppedAbnormally,
  serviceRestarted,  // the system object: the audio server restarted and was connected again
  feedback,          // a tap: something plays what the array plays back into it (arrayFeedback)
};

// A snapshot of a device's description. Channel counts are summed over the scope's streams;
// latencies and safety offsets are in frames at the nominal rate.
struct AudioDeviceInfo {
  AudioDeviceId id = 0;
  std::string uid;
  std::string name;
  AudioTransport transport = AudioTransport::unknown;
  uint32_t outputChannels = 0;
  uint32_t inputChannels = 0;
  uint32_t outputStreams = 0;
  uint32_t inputStreams = 0;
  double nominalSampleRate = 0;
  uint32_t outputLatencyFrames = 0;
  uint32_t inputLatencyFrames = 0;
  uint32_t outputSafetyOffsetFrames = 0;
  uint32_t inputSafetyOffsetFrames = 0;
  // Largest latency among the scope's streams.
  uint32_t outputStreamLatencyFrames = 0;
  uint32_t inputStreamLatencyFrames = 0;
  uint32_t bufferFrames = 0;
  bool alive = true;
  // The computer's own loudspeakers (a laptop's, a monitor's built-in pair): a microphone in the
  // same case hears them from inside it. A built-in transport alone does not say so (it also
  // covers plug-in cards and HDMI outputs).
  bool ownSpeakers = false;

  bool isAggregate() const { return transport == AudioTransport::aggregate; }
};

// A channel layout: a layout tag, or (tag 0) one label per channel.
struct AudioChannelLayout {
  uint32_t tag = 0;
  uint32_t bitmap = 0;
  std::vector<uint32_t> labels;

  bool operator==(const AudioChannelLayout&) const = default;
};

// What an aggregate device is made of. Members are given by uid in order: the aggregate's
// output channels are their output channels in that order, its input channels their input
// channels in that order. The main member clocks the aggregate; drift compensation is
// asked for on the listed members.
struct AudioArrayDescription {
  std::string uid;
  std::string name;
  std::vector<std::string> memberUIDs;
  std::string mainMemberUID;
  std::vector<std::string> driftCompensatedUIDs;
  bool isPrivate = false;
};

// The composition an aggregate device reports.
struct AudioArrayComposition {
  std::vector<std::string> memberUIDs;
  std::string mainMemberUID;
};

// Times of one IO cycle. Host times are HostClock nanoseconds; sample times count frames
// since the device's clock started. The input holds frames recorded before the cycle; the
// output is played from outputHostTime on.
struct AudioProcessTimes {
  uint64_t nowHostTime = 0;
  uint64_t inputHostTime = 0;
  uint64_t outputHostTime = 0;
  double inputSampleTime = 0;
  double outputSampleTime = 0;
  // Frames the device's clock ran on without this IO since its previous cycle (cycles the graph
  // ran without it, or went on without what it made after waking it too late); 0 where the
  // backend cannot tell.
  uint64_t framesSkipped = 0;
};

using AudioProcessHandle = uint64_t;

// The IO callback, called once per IO cycle on the audio system's IO thread.
//
// Contract: real-time. It must not allocate, block, log, throw, or call the audio system. The
// input list holds one buffer per input stream (interleaved floats; count 0 when the device has
// no input); the output list holds one buffer per output stream, zeroed before the call; every
// buffer holds the same number of frames (the device's buffer size). Writes outside the output
// buffers are undefined.
using AudioProcessCallback =
    std::function<void(const AudioBufferListView& input, const AudioBufferListView& output,
                       const AudioProcessTimes& times)>;

using AudioListenerID = uint64_t;

// Where a listener's callback runs: given the call, runs it somewhere (a serial queue, the main
// loop). An empty executor runs it on the audio system's notification thread.
using AudioExecutor = std::function<void(std::function<void()>)>;
