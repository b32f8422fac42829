/*
 * Builds the pilot bursts and the timetable in which speakers play them. Two shift-register
 * sequences combine into a Gold code, which makeWaveform shapes into pulses, fades and puts on a
 * carrier; waveform keeps each result in a locked cache. Slots come from the order of the acoustic
 * uids, and the cycle, offset and lag functions all derive from the same seconds(), so they stay
 * consistent with one another.
 */
#include "model/Pilot.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <tuple>

namespace Pilot {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kChips = 255;
// Fade of the burst's ends, in chips.
constexpr int kFadeChips = 4;

// Cycle length in seconds: 1 device gives 2, 3 devices give 3, and 9 devices give 7.
double seconds(int deviceCount) {
  if (deviceCount <= 1) return 2.0;
  if (deviceCount <= 6) return static_cast<double>(deviceCount);
  return 7.0;
}

std::vector<float> makeWaveform(int index, double fs, double carrierHz, bool quadrature) {
  const std::vector<int8_t> code = goldCode(index);
  // Whole samples per chip, rounded down: 48 at 48000 Hz, 44 at 44100 Hz. The lower bound of 1
  // keeps the pulse length from being zero at very low rates.
  const int chip = std::max(1, static_cast<int>(fs / kChipRateHz));
  // Each chip is a raised-cosine pulse two chips long; neighbours overlap by half, so equal
  // chips sum to a flat level and a sign change swings smoothly over one chip.
  const int pulse = 2 * chip;
  // The last pulse starts at chip 254 and is two chips long, so one extra chip is needed: 256 * 48
  // = 12288 samples.
  const std::size_t n = static_cast<std::size_t>(kChips * chip + chip);
  std::vector<double> base(n, 0.0);
  for (int k = 0; k < kChips; ++k) {
    for (int j = 0; j < pulse; ++j) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (j + 0.5) / pulse);
      base[static_cast<std::size_t>(k * chip + j)] += code[static_cast<std::size_t>(k)] * w;
    }
  }
  const std::size_t fade = static_cast<std::size_t>(kFadeChips * chip);
  std::vector<float> out(n);
  double peak = 0;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    double env = 1.0;
    if (i < fade) env = 0.5 - 0.5 * std::cos(kPi * (static_cast<double>(i) + 0.5) / fade);
    if (n - 1 - i < fade)
      env = 0.5 - 0.5 * std::cos(kPi * (static_cast<double>(n - 1 - i) + 0.5) / fade);
    const double ph = 2.0 * kPi * carrierHz * static_cast<double>(i) / fs;
    v[i] = base[i] * env * (quadrature ? std::sin(ph) : std::cos(ph));
    // The peak is taken before the carrier is applied, so the cosine and sine bursts of a code get
    // the same scale.
    peak = std::max(peak, std::fabs(base[i] * env));
  }
  const double scale = peak > 0 ? 1.0 / peak : 0.0;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i] * scale);
  return out;
}

}  // namespace

std::vector<uint8_t> mls(uint8_t taps) {
  std::vector<uint8_t> chips(kChips);
  unsigned state = 1;
  // With taps 0x1D, state 1 emits chip 1, its feedback parity is 1, and the next state is 128. The
  // register must not start at 0, since it would then stay there.
  for (int i = 0; i < kChips; ++i) {
    chips[static_cast<std::size_t>(i)] = static_cast<uint8_t>(state & 1u);
    const unsigned fb = static_cast<unsigned>(__builtin_parity(state & taps));
    state = ((fb << 7) | (state >> 1)) & 0xFFu;
  }
  return chips;
}

std::vector<int8_t> goldCode(int index) {
  // The second modulo brings negative indices into range: -1 becomes 6, and 7 becomes 0.
  const int i = ((index % kCodeCount) + kCodeCount) % kCodeCount;
  static const std::vector<uint8_t> a = mls(kTapsA);
  static const std::vector<uint8_t> b = mls(kTapsB);
  // Rotations of the second sequence spread well apart, one per code.
  const int shift = i * 36;
  std::vector<int8_t> code(kChips);
  for (int k = 0; k < kChips; ++k) {
    const uint8_t bit = a[static_cast<std::size_t>(k)] ^ b[static_cast<std::size_t>((k + shift) % kChips)];
    code[static_cast<std::size_t>(k)] = bit ? int8_t{-1} : int8_t{1};
  }
  return code;
}

const std::vector<float>& waveform(int index, double fs, double carrierHz, bool quadrature) {
  using Key = std::tuple<int, double, double, bool>;
  static std::mutex lock;
  static std::map<Key, std::vector<float>> cache;
  // Reduced before the key is made, so indices 1 and 8 share one entry.
  const int code = ((index % kCodeCount) + kCodeCount) % kCodeCount;
  const Key key{code, fs, carrierHz, quadrature};
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(key);
  // A missing burst is built while the lock is held, so two threads never build the same one.
  // Inserting into a std::map does not move its existing entries.
  if (it == cache.end()) it = cache.emplace(key, makeWaveform(code, fs, carrierHz, quadrature)).first;
  // Entries are never erased, so the reference stays valid for the life of the process.
  return it->second;
}

std::vector<std::string> acousticUIDs(const std::vector<std::string>& routedUIDs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& uid : routedUIDs) {
    if (uid.rfind("net:", 0) == 0) continue;
    if (seen.insert(uid).second) out.push_back(uid);
  }
  return out;
}

std::vector<std::string> acousticUIDs(const std::vector<DeviceRenderState>& devices) {
  // Devices without channels are dropped before slots are counted, so they leave no gap.
  std::vector<std::string> routed;
  for (const DeviceRenderState& d : devices)
    if (!d.channels.empty()) routed.push_back(d.uid);
  return acousticUIDs(routed);
}

std::map<std::string, int> slotMap(const std::vector<DeviceRenderState>& devices) {
  std::map<std::string, int> out;
  int slot = 0;
  for (const std::string& uid : acousticUIDs(devices)) out[uid] = slot++;
  return out;
}

std::map<std::string, int> slotMap(const std::vector<std::string>& routedUIDs) {
  std::map<std::string, int> out;
  int slot = 0;
  for (const std::string& uid : acousticUIDs(routedUIDs)) out[uid] = slot++;
  return out;
}

int64_t cycleSamples(int deviceCount, double fs) {
  return static_cast<int64_t>(fs * seconds(deviceCount));
}

int64_t offsetSamples(int index, int deviceCount, double fs) {
  // Beyond 7 devices the offsets repeat: with 8 devices, index 7 starts where index 0 does. With 3
  // devices at 48000 Hz the starts are 0, 48000 and 96000.
  const int c = std::clamp(deviceCount, 1, 7);
  const int slot = ((index % c) + c) % c;
  return static_cast<int64_t>(slot) * static_cast<int64_t>(fs * seconds(deviceCount) / c);
}

double maxLagMs(int deviceCount) {
  const int c = std::clamp(deviceCount, 1, 7);
  return std::clamp(1000.0 * seconds(deviceCount) / c - 300.0, 120.0, 700.0);
}

}  // namespace Pilot
