/*
 * Builds the test signals that an input device can play and works out their value at a given
 * frame. A signal is a plain description made by one of the factories; the WAV reader decodes a
 * whole file to floats and hands them to the samples factory. sampleAt keeps no state, so a tone
 * or sample value depends on the frame, channel and rate passed in. Noise is the exception: it
 * needs a running generator state, so sampleAt returns 0 for it and the caller draws it.
 */
#include "platform/audio/SimSignal.hpp"
#include "platform/MathConstants.hpp"

#include <cmath>
#include <cstring>
#include <fstream>

namespace {

constexpr uint32_t kWavRate = 48000;
// Largest WAV file read into memory, in bytes.
constexpr uintmax_t kMaxWavBytes = 512ull * 1024 * 1024;

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Built byte by byte, so the result does not depend on the host's byte order. Widening before the
// shift keeps a high top byte out of the sign bit of an int.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

SimSignal SimSignal::tone(double frequencyHz, float amplitude, std::vector<uint32_t> channels) {
  SimSignal s;
  s.kind = Kind::tone;
  s.frequencyHz = frequencyHz;
  s.amplitude = amplitude;
  s.channels = std::move(channels);
  return s;
}

SimSignal SimSignal::noise(float amplitude, uint32_t seed, std::vector<uint32_t> channels) {
  SimSignal s;
  s.kind = Kind::noise;
  s.amplitude = amplitude;
  s.seed = seed ? seed : 1;
  s.channels = std::move(channels);
  return s;
}

SimSignal SimSignal::fromSamples(std::vector<float> interleaved, uint32_t channels, bool loop) {
  SimSignal s;
  s.kind = Kind::samples;
  // At least one channel, because sampleAt divides by this number.
  s.sampleChannels = channels ? channels : 1;
  // Shared and const, so copies of the signal use one buffer.
  s.samples = std::make_shared<const std::vector<float>>(std::move(interleaved));
  s.loop = loop;
  return s;
}

// Walks the chunks to find the format and the data, then converts to floats. A failure returns an
// empty result and fills error if one was given; success leaves error untouched.
std::optional<SimSignal> SimSignal::fromWavFile(const std::filesystem::path& path, bool loop, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<SimSignal> {
    if (error) *error = "Could not read WAV file " + path.string() + ": " + why;
    return std::nullopt;
  };
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("the file cannot be opened");
  // Checked before the buffer for the file is allocated.
  if (size > kMaxWavBytes) return fail("the file is too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("the file cannot be opened");
  std::vector<unsigned char> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return fail("the file cannot be read");
  if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail("not a RIFF/WAVE file");
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const unsigned char* data = nullptr;
  size_t dataSize = 0;
  size_t pos = 12;
  while (pos + 8 <= size) {
    const unsigned char* chunk = bytes.data() + pos;
    uint32_t chunkSize = le32(chunk + 4);
    size_t body = pos + 8;
    size_t available = size - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // Both the declared size and the bytes really present must cover the 16 bytes read below.
      if (chunkSize < 16 || available < 16) return fail("the format chunk is short");
      format = le16(chunk + 8);
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      bits = le16(chunk + 22);
      // In the extensible format the real code is in the first two bytes of the subformat, 24
      // bytes into the chunk body, hence the need for 26.
      if (format == 0xFFFE && chunkSize >= 26 && available >= 26) format = le16(chunk + 32);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = bytes.data() + body;
      // A data chunk that claims more than the file holds is cut to what is there.
      dataSize = std::min<size_t>(chunkSize, available);
    }
    // Chunks are padded to an even length: a 5-byte body moves the position on by 6.
    pos = body + chunkSize + (chunkSize & 1u);
  }
  if (channels == 0 || !data) return fail("no format or no data chunk");
  if (rate != kWavRate) return fail("the sample rate is " + std::to_string(rate) + " Hz, not 48000 Hz");
  bool pcm = format == 1 && (bits == 16 || bits == 24 || bits == 32);
  bool flt = format == 3 && bits == 32;
  if (!pcm && !flt) return fail("unsupported sample format");
  size_t bytesPer = bits / 8;
  size_t count = dataSize / bytesPer;
  // Drops an incomplete last frame: 7 stereo samples become 6.
  count -= count % channels;
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* p = data + i * bytesPer;
    if (flt) {
      uint32_t u = le32(p);
      float f;
      std::memcpy(&f, &u, 4);
      samples[i] = f;
    } else if (bits == 16) {
      samples[i] = float(int16_t(le16(p))) / 32768.f;
    } else if (bits == 24) {
      // The three bytes go to the top of the word so that the shift back down carries the sign: FF
      // FF FF becomes -1 and not 16777215.
      int32_t v = int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >> 8;
      samples[i] = float(v) / 8388608.f;
    } else {
      // Divided as double, since a float cannot hold every 32-bit integer exactly.
      samples[i] = float(double(int32_t(le32(p))) / 2147483648.0);
    }
  }
  return fromSamples(std::move(samples), channels, loop);
}

// An empty list means every channel.
bool SimSignal::playsOn(uint32_t channel) const {
  if (channels.empty()) return true;
  for (uint32_t c : channels) {
    if (c == channel) return true;
  }
  return false;
}

float SimSignal::sampleAt(uint64_t frame, uint32_t channel, double sampleRate) const {
  switch (kind) {
    case Kind::silence:
    case Kind::noise:
      return 0.f;
    case Kind::tone: {
      if (!playsOn(channel)) return 0.f;
      // The phase from the absolute frame keeps the tone continuous across cycles.
      double cycles = std::fmod(double(frame) * frequencyHz / sampleRate, 1.0);
      return float(amplitude * std::sin(kTwoPi * cycles));
    }
    case Kind::samples: {
      if (!samples || channel >= sampleChannels) return 0.f;
      uint64_t frames = samples->size() / sampleChannels;
      if (frames == 0) return 0.f;
      // Past the end, a looping signal wraps and any other is silent: with 3 frames, frame 7 reads
      // frame 1.
      if (frame >= frames) {
        if (!loop) return 0.f;
        frame %= frames;
      }
      return (*samples)[frame * sampleChannels + channel];
    }
  }
  return 0.f;
}
