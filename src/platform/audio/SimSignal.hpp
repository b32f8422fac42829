#pragma once
// SimSignal: what the simulated audio system plays into a device's input (the tap's "system
// audio", the microphone): silence, a sine tone, deterministic white noise, or a block of
// interleaved samples (from memory or a WAV file), played once or looped.
//
// Values; made on a normal thread. sampleAt() is real-time safe (no allocation, no lock).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SimSignal {
  enum class Kind { silence, tone, noise, samples };

  Kind kind = Kind::silence;
  double frequencyHz = 0;
  float amplitude = 0;
  // Channels the tone or noise is played on (0-based); empty = every channel.
  std::vector<uint32_t> channels;
  uint32_t seed = 1;
  // Interleaved samples with sampleChannels channels; channel c of the device plays sample
  // channel c (silence beyond sampleChannels).
  std::shared_ptr<const std::vector<float>> samples;
  uint32_t sampleChannels = 0;
  bool loop = false;

  static SimSignal silence() { return {}; }
  static SimSignal tone(double frequencyHz, float amplitude, std::vector<uint32_t> channels = {});
  static SimSignal noise(float amplitude, uint32_t seed = 1, std::vector<uint32_t> channels = {});
  static SimSignal fromSamples(std::vector<float> interleaved, uint32_t channels, bool loop);
  // Reads a WAV file (PCM 16, 24 or 32 bit, or 32-bit float) at 48000 Hz. On failure none,
  // with a sentence in *error.
  static std::optional<SimSignal> fromWavFile(const std::filesystem::path& path, bool loop, std::string* error);

  bool playsOn(uint32_t channel) const;
  // The sample on a channel at an absolute frame index (48 kHz), given the device's rate.
  // Noise is not served here (it carries state): SimAudioSystem draws it.
  float sampleAt(uint64_t frame, uint32_t channel, double sampleRate) const;
};
