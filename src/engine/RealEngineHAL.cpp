/*
 * Turns the shared audio system's optional answers into plain values the engine can compute with.
 * Calls fetch the shared pointer afresh and hold it only while they run, so a missing system leads
 * to the fallback instead of a crash. Text and number properties come from one device-info lookup,
 * while buffer size, transport, rate, volume and mute have their own queries. Channel layouts pass
 * through a byte form in both directions, so reads and writes obey the same decoding rules. The
 * tap search combines several of these reads, which are separate queries and not one snapshot.
 */
#include "engine/RealEngineHAL.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/TapPreference.hpp"

namespace RealEngineHAL {

namespace {

// Tag, bitmap and count sit at bytes 0, 4 and 8, so the first label is at byte 12 and the second
// at byte 32.
constexpr size_t kLayoutHeaderBytes = 12;
constexpr size_t kDescriptionBytes = 20;

std::shared_ptr<AudioSystem> audio() { return sharedAudioSystem(); }

std::optional<AudioDeviceInfo> info(AudioDeviceId id) {
  auto sys = audio();
  return sys ? sys->deviceInfo(id) : std::nullopt;
}

// Copies with memcpy because the span's data need not be aligned for a 32-bit read. There is no
// bounds check: the caller must ensure that offset + 4 lies within the bytes.
uint32_t readU32(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

void writeU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) { std::memcpy(bytes.data() + offset, &v, sizeof v); }

// The layer's layout in its byte form (tag, bitmap, one description per label).
std::vector<uint8_t> bytesOf(const AudioChannelLayout& layout) {
  // encodeLayout leaves tag and bitmap at 0, so the layout's own values are written over them
  // afterwards.
  std::vector<uint8_t> bytes = encodeLayout(layout.labels);
  writeU32(bytes, 0, layout.tag);
  writeU32(bytes, 4, layout.bitmap);
  return bytes;
}

}  // namespace

std::vector<AudioDeviceId> allDeviceIDs() {
  auto sys = audio();
  return sys ? sys->deviceIDs() : std::vector<AudioDeviceId>{};
}

std::optional<AudioDeviceId> deviceID(const std::string& uid) {
  auto sys = audio();
  return sys ? sys->deviceForUID(uid) : std::nullopt;
}

std::optional<std::string> stringProp(AudioDeviceId id, TextProperty property) {
  auto i = info(id);
  if (!i) return std::nullopt;
  std::string text = property == TextProperty::uid ? i->uid : i->name;
  if (text.empty()) return std::nullopt;
  return text;
}

uint32_t u32Prop(AudioDeviceId id, NumberProperty property, AudioScope scope) {
  auto i = info(id);
  if (!i) return 0;
  const bool in = scope == AudioScope::input;
  switch (property) {
    case NumberProperty::latency: return in ? i->inputLatencyFrames : i->outputLatencyFrames;
    case NumberProperty::safetyOffset: return in ? i->inputSafetyOffsetFrames : i->outputSafetyOffsetFrames;
    case NumberProperty::streamLatency: return in ? i->inputStreamLatencyFrames : i->outputStreamLatencyFrames;
    case NumberProperty::channels: return in ? i->inputChannels : i->outputChannels;
    case NumberProperty::streams: return in ? i->inputStreams : i->outputStreams;
  }
  return 0;
}

uint32_t bufferFrames(AudioDeviceId id) {
  auto sys = audio();
  // An absent system, a failed read and a reported 0 all become 0 here, so one test covers them.
  const uint32_t frames = sys ? sys->bufferFrames(id).value_or(0) : 0;
  return frames == 0 ? kFallbackBufferFrames : frames;
}

uint32_t transportType(AudioDeviceId id) {
  auto sys = audio();
  auto transport = sys ? sys->transport(id) : std::nullopt;
  if (!transport) return 0;
  return fourCC(audioTransportCode(*transport));
}

double nominalRate(AudioDeviceId id) {
  auto sys = audio();
  // The test above 0 also rejects NaN, which keeps the division in reportedOutputLatencyMs valid.
  if (auto nominal = sys ? sys->nominalSampleRate(id) : std::nullopt; nominal && *nominal > 0) return *nominal;
  return kFallbackSampleRate;
}

// For example, 96 device frames and 384 stream frames at 48000 Hz give 480 / 48000 x 1000 = 10 ms.
double reportedOutputLatencyMs(AudioDeviceId id) {
  const double device = u32Prop(id, NumberProperty::latency, AudioScope::output);
  const double stream = u32Prop(id, NumberProperty::streamLatency, AudioScope::output);
  return (device + stream) / nominalRate(id) * 1000.0;
}

bool isBuiltInSpeaker(const std::string& uid) {
  // Compared before any lookup, so this uid is recognised even when no such device is present.
  if (uid == kBuiltInSpeakerUID) return true;
  auto id = deviceID(uid);
  if (!id) return false;
  auto i = info(*id);
  if (!i) return false;
  return i->uid == kBuiltInSpeakerUID || i->name.find("MacBook") != std::string::npos || i->ownSpeakers;
}

std::optional<float> volumeScalar(AudioDeviceId id) {
  auto sys = audio();
  if (!sys) return std::nullopt;
  for (uint32_t element : {0u, 1u}) {
    if (auto v = sys->volumeScalar(id, element)) return v;
  }
  return std::nullopt;
}

void setVolumeScalar(AudioDeviceId id, float scalar) {
  auto sys = audio();
  if (!sys) return;
  // NaN must be replaced first, because std::clamp would pass it through unchanged.
  const float v = std::clamp(std::isnan(scalar) ? 0.f : scalar, 0.f, 1.f);
  for (uint32_t element : {0u, 1u, 2u}) {
    if (sys->hasVolume(id, element)) sys->setVolumeScalar(id, element, v);
  }
}

bool isMuted(AudioDeviceId id) {
  auto sys = audio();
  if (!sys) return false;
  for (uint32_t element : {0u, 1u}) {
    if (auto m = sys->isMuted(id, element)) return *m;
  }
  return false;
}

std::vector<uint8_t> encodeLayout(const std::vector<uint32_t>& labels) {
  // An empty list still gets one zeroed description: 32 bytes with a count of 0. Two labels take
  // 52 bytes.
  std::vector<uint8_t> bytes(kLayoutHeaderBytes + kDescriptionBytes * std::max<size_t>(labels.size(), 1), 0);
  writeU32(bytes, 8, uint32_t(labels.size()));
  for (size_t i = 0; i < labels.size(); ++i) writeU32(bytes, kLayoutHeaderBytes + kDescriptionBytes * i, labels[i]);
  return bytes;
}

std::optional<Layout> decodeLayout(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLayoutHeaderBytes) return std::nullopt;
  Layout layout;
  layout.tag = readU32(bytes, 0);
  layout.bitmap = readU32(bytes, 4);
  // A tagged layout returns before its count is read, so its descriptions are ignored.
  if (layout.tag != 0) return layout;
  // The stored count is capped by the whole descriptions that fit, which keeps the reads in
  // bounds: 52 bytes claiming 5 descriptions yield (52 - 12) / 20 = 2.
  const size_t count = std::min<size_t>(readU32(bytes, 8), (bytes.size() - kLayoutHeaderBytes) / kDescriptionBytes);
  for (size_t i = 0; i < count; ++i) layout.labels.push_back(readU32(bytes, kLayoutHeaderBytes + kDescriptionBytes * i));
  return layout;
}

std::optional<Layout> preferredLayout(AudioDeviceId id, AudioScope scope) {
  auto sys = audio();
  auto layout = sys ? sys->preferredLayout(id, scope) : std::nullopt;
  if (!layout) return std::nullopt;
  // The round trip drops the labels of a layout whose tag is not 0.
  return decodeLayout(bytesOf(*layout));
}

AudioStatus setPreferredLayout(AudioDeviceId id, AudioScope scope, const std::vector<uint32_t>& labels) {
  auto sys = audio();
  if (!sys) return AudioError::notRunning;
  // Dereferenced below without a check, which holds because encodeLayout returns at least 32 bytes
  // and decodeLayout refuses only fewer than 12.
  const auto written = decodeLayout(encodeLayout(labels));
  return sys->setPreferredLayout(id, scope, AudioChannelLayout{written->tag, written->bitmap, written->labels});
}

std::optional<std::string> mainMember(AudioDeviceId id) {
  auto sys = audio();
  return sys ? sys->mainMember(id) : std::nullopt;
}

std::optional<std::string> findTapUID() {
  std::vector<TapPreference::Candidate> candidates;
  for (AudioDeviceId id : allDeviceIDs()) {
    TapPreference::Candidate c;
    c.uid = stringProp(id, TextProperty::uid).value_or("");
    c.name = stringProp(id, TextProperty::name).value_or("");
    c.isAggregate = transportType(id) == kTransportAggregate;
    c.usable = u32Prop(id, NumberProperty::streams, AudioScope::input) > 0;
    candidates.push_back(std::move(c));
  }
  auto picked = TapPreference::pick(candidates);
  if (!picked) return std::nullopt;
  // The pick is an index into candidates, so the list must keep its order and size between the two
  // uses.
  return candidates[*picked].uid;
}

}  // namespace RealEngineHAL
