#pragma once
// RealEngineHAL: the engine's small set of audio-system reads and writes (devices by uid, text
// and number properties, buffer size, transport, reported latency, hardware volume and mute,
// preferred channel layouts, an aggregate's main member, finding the system-audio tap), each
// with a fixed fallback instead of an error: a none or 0 from the audio system counts as absent
// or failed. Free functions on the process's audio system (sharedAudioSystem()); no state, no
// lock; any normal thread (never the IO thread).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/AudioSystem.hpp"

namespace RealEngineHAL {

// A transport type as its four-character code, read big-endian ('blue' = 0x626C7565); 0 for a
// code that is not four characters.
constexpr uint32_t fourCC(std::string_view code) {
  if (code.size() != 4) return 0;
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint32_t(uint8_t(code[3]));
}
inline constexpr uint32_t kTransportBluetooth = fourCC("blue");
inline constexpr uint32_t kTransportBluetoothLE = fourCC("blea");
inline constexpr uint32_t kTransportAirPlay = fourCC("airp");
inline constexpr uint32_t kTransportBuiltIn = fourCC("bltn");
inline constexpr uint32_t kTransportAggregate = fourCC("grup");

// Frames per IO cycle when a device does not say (or says 0).
inline constexpr uint32_t kFallbackBufferFrames = 512;
// The rate a latency is converted at when the device's rate does not read.
inline constexpr double kFallbackSampleRate = 48000;

// Every device in the audio system's order; empty on failure.
std::vector<AudioDeviceId> allDeviceIDs();
// The device whose uid is exactly uid; none when absent.
std::optional<AudioDeviceId> deviceID(const std::string& uid);

enum class TextProperty { uid, name };
// None when the read fails or answers no text.
std::optional<std::string> stringProp(AudioDeviceId id, TextProperty property);

enum class NumberProperty {
  latency,        // device latency, frames
  safetyOffset,   // frames
  streamLatency,  // the largest of the scope's streams, frames
  channels,
  streams,
};
// The property in the scope (output or input); 0 when absent or the read fails.
uint32_t u32Prop(AudioDeviceId id, NumberProperty property, AudioScope scope);

// Frames per IO cycle: 512 when absent, on failure or when the device answers 0.
uint32_t bufferFrames(AudioDeviceId id);
// The four-character transport code; 0 when absent or unknown.
uint32_t transportType(AudioDeviceId id);
// The nominal sample rate; 48000 Hz when it does not read or is not above 0.
double nominalRate(AudioDeviceId id);
// (device latency + largest output stream latency) / rate x 1000 ms; parts that fail count as 0,
// a rate that fails or is not above 0 counts as 48000 Hz. Safety offset and buffer not included.
double reportedOutputLatencyMs(AudioDeviceId id);

// The output volume of element 0, else element 1: the first that exists and reads; none else.
std::optional<float> volumeScalar(AudioDeviceId id);
// Clamps to 0 ... 1 and writes elements 0, 1 and 2, each where it exists (statuses ignored).
void setVolumeScalar(AudioDeviceId id, float scalar);
// Element 0, else element 1: the first that exists and reads; false when neither does.
bool isMuted(AudioDeviceId id);

// A preferred channel layout as the engine reads it: its tag and bitmap, and the labels of its
// channel descriptions (only for tag 0; a tagged layout gives none).
struct Layout {
  uint32_t tag = 0;
  uint32_t bitmap = 0;
  std::vector<uint32_t> labels;

  bool operator==(const Layout&) const = default;
};
// The byte form of a layout: tag, bitmap and description count (32 bits each, native order),
// then 20-byte descriptions (label, flags, three coordinates). encodeLayout writes tag 0 and one
// description per label in 12 + 20 x max(labels, 1) zeroed bytes; decodeLayout gives none below
// 12 bytes and, for tag 0, the labels of the first min(count, (size - 12) / 20) descriptions.
std::vector<uint8_t> encodeLayout(const std::vector<uint32_t>& labels);
std::optional<Layout> decodeLayout(std::span<const uint8_t> bytes);
// None when the device has no layout in the scope.
std::optional<Layout> preferredLayout(AudioDeviceId id, AudioScope scope);
// Writes the labels as channel descriptions (tag 0) and returns the audio system's status.
AudioStatus setPreferredLayout(AudioDeviceId id, AudioScope scope, const std::vector<uint32_t>& labels);

// The uid the computer's own speakers carry on the system the design came from.
inline constexpr const char* kBuiltInSpeakerUID = "BuiltInSpeakerDevice";
// Whether uid is the computer's own speakers, whose sound a microphone in the same case hears
// from inside: the uid is kBuiltInSpeakerUID, or its device's uid property equals that, its
// name contains "MacBook", or the audio system marks it as the computer's own speakers. A uid
// without a device is not.
bool isBuiltInSpeaker(const std::string& uid);

// An aggregate's main member uid; none on failure or when empty.
std::optional<std::string> mainMember(AudioDeviceId id);

// The system-audio tap's uid: TapPreference::pick over every device (uid, name, aggregate when
// its transport is 'grup', usable when it has input streams); none when none qualifies.
std::optional<std::string> findTapUID();

}  // namespace RealEngineHAL
