// Writes what the engine smoke tests play into the tap: 10 s of a 440 Hz tone at 0.3 on both
// channels, as a 48 kHz 16-bit stereo WAV file (argument: the path).
#include <cmath>
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tap_tone_wav <out.wav>\n");
    return 2;
  }
  constexpr uint32_t kRate = 48000, kFrames = 10 * kRate, kChannels = 2;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) std::fputc(int((v >> (8 * i)) & 0xFF), f); };
  auto u16 = [&](uint16_t v) { std::fputc(v & 0xFF, f); std::fputc(v >> 8, f); };
  const uint32_t dataBytes = kFrames * kChannels * 2;
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + dataBytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(kChannels);
  u32(kRate);
  u32(kRate * kChannels * 2);
  u16(kChannels * 2);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(dataBytes);
  for (uint32_t i = 0; i < kFrames; ++i) {
    const auto v = int16_t(0.3 * 32767.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate));
    for (uint32_t c = 0; c < kChannels; ++c) u16(uint16_t(v));
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
