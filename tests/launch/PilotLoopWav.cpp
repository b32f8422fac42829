// Writes a 2-second loop for the simulated microphone: pilot code 0 on the 18.5 kHz carrier at
// 0.5 s under faint noise, as a 48 kHz 16-bit mono WAV file (argument: the path). PILOT_DIAG's
// launch test plays it to the microphone, so the diagnosis finds code 0 every 2 s.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "model/Pilot.hpp"
#include "measure/XorShift.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pilot_loop_wav <out.wav>\n");
    return 2;
  }
  const auto& pilot = Pilot::waveform(0, 48000, Pilot::kCarrierHz, false);
  std::vector<float> x(96000, 0.0f);
  MeasureDSP::XorShift rng{7};
  for (auto& v : x) v = 0.002f * rng.bipolar();
  for (std::size_t k = 0; k < pilot.size(); ++k) x[24000 + k] += 0.1f * pilot[k];
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f); };
  auto u16 = [&](uint16_t v) { std::fputc(v & 0xFF, f); std::fputc(v >> 8, f); };
  const uint32_t dataBytes = static_cast<uint32_t>(x.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + dataBytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  std::fwrite("data", 1, 4, f);
  u32(dataBytes);
  for (float v : x) u16(static_cast<uint16_t>(static_cast<int16_t>(v * 32767.0f)));
  return std::fclose(f) == 0 ? 0 : 1;
}
