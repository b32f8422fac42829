#pragma once
// Pilot: the inaudible spread-spectrum sync pilot — its Gold codes, burst waveforms, the slot
// each acoustic speaker plays in and the cycle timing. Stateless functions except the burst
// cache of waveform(), which is guarded by a lock. Any thread but the real-time ones: plans copy
// the burst when they are built.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/EngineState.hpp"

namespace Pilot {

// Number of distinct pilot codes; slots 0 ... 6 carry one, later slots none.
constexpr int kCodeCount = 7;
// Tap masks of the two m-sequences whose sums are the Gold codes.
constexpr uint8_t kTapsA = 0x1D;
constexpr uint8_t kTapsB = 0xC3;
// The burst waveform peaks at 1. A speaker plays it scaled by renderLevel (times its pilot
// gain): a burst RMS of about 0.009 at gain 1.
constexpr float kRenderLevel = 0.0135f;
// Chip rate of the codes: the correlation peak of a burst is about one chip wide.
constexpr double kChipRateHz = 1000.0;
// Carriers: 18.5 kHz, and 17.8 kHz for Bluetooth speakers.
constexpr double kCarrierHz = 18500.0;
constexpr double kBluetoothCarrierHz = 17800.0;

// 255 chips (0 or 1) of the 8-bit register from state 1: feedback = parity(state & taps),
// state = feedback * 128 + (state >> 1).
std::vector<uint8_t> mls(uint8_t taps);

// Gold code index mod 7 as +-1 chips: m1 XOR (m2 rotated by the index).
std::vector<int8_t> goldCode(int index);

// The burst of Gold code (index mod 7) on the carrier, in phase (cos) or in quadrature (sin):
// 1 kHz BPSK chips with raised-cosine transitions under a raised-cosine fade, 256 chip lengths
// (12288 samples, 256 ms at 48 kHz); peak 1. Cached
// per (index, fs, carrier, quadrature).
const std::vector<float>& waveform(int index, double fs, double carrierHz, bool quadrature);

// The acoustic uids of a routing: uids not beginning "net:", first occurrence kept, in order.
std::vector<std::string> acousticUIDs(const std::vector<std::string>& routedUIDs);
// The same over device render states: those with at least one channel, in device order.
std::vector<std::string> acousticUIDs(const std::vector<DeviceRenderState>& devices);

// uid -> slot 0, 1, 2, ... in acoustic order, with no upper limit; network uids get none.
std::map<std::string, int> slotMap(const std::vector<std::string>& routedUIDs);
std::map<std::string, int> slotMap(const std::vector<DeviceRenderState>& devices);

// The pilot cycle in samples: Int(fs * s), s = 2 for 0 or 1 device, the count for 2 ... 6, 7
// for more.
int64_t cycleSamples(int deviceCount, double fs);
// Where in the cycle the slot `index` starts: (index mod c) * Int(fs * s / c), c = clamp(count,
// 1, 7).
int64_t offsetSamples(int index, int deviceCount, double fs);
// The longest lag searched for a burst: clamp(1000 s / c - 300, 120, 700) ms.
double maxLagMs(int deviceCount);

}  // namespace Pilot
