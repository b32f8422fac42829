#pragma once
// DemoProgramme: the built-in 10-second demo of the array as six discrete lanes (5.1): a
// sweep walks L → C → R → Rs → Ls, one 1.9 s window each from 0.25 s, while ten 55 Hz pulses
// mark time on the LFE lane. Every lane is exactly silent outside its cues.
//
// Threads: pure functions; render() allocates (call it off the main thread).
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "model/RawValue.hpp"

namespace DemoProgramme {

enum class Lane : uint8_t { L, R, C, LFE, Ls, Rs };
inline constexpr std::array<Lane, 6> allCases = {Lane::L,   Lane::R,  Lane::C,
                                                 Lane::LFE, Lane::Ls, Lane::Rs};
inline constexpr std::array<Lane, 5> walkOrder = {Lane::L, Lane::C, Lane::R, Lane::Rs, Lane::Ls};

enum class Kind : uint8_t { sweep, pulse };

struct Cue {
  Lane lane = Lane::L;
  double start = 0;  // s
  double end = 0;    // s
  Kind kind = Kind::sweep;
  bool operator==(const Cue&) const = default;
};

inline constexpr double kSampleRate = 48000;
inline constexpr double kSeconds = 10;
inline constexpr int kFrames = 480000;
inline constexpr double kWalkStart = 0.25, kWalkStep = 1.9;
inline constexpr double kPulseHz = 55;
inline constexpr double kSweepFromHz = 200, kSweepToHz = 4000, kSweepFadeS = 0.02;
inline constexpr float kSweepAmplitude = 0.25f, kPulseAmplitude = 0.4f;

// The lane's text: its case name.
std::string_view toRaw(Lane lane);

// The 15 cues: the five walking sweeps, then the ten LFE pulses, each in time order.
const std::vector<Cue>& cues();
// Lanes with a cue at t (start ≤ t < end).
std::set<Lane> lanes(double t);
// The first non-LFE lane playing at t, or none.
std::optional<Lane> walkLane(double t);
// The programme: six lanes (allCases order) of kFrames samples at 48 kHz.
std::vector<std::vector<float>> render();

}  // namespace DemoProgramme

template <>
std::optional<DemoProgramme::Lane> fromRaw<DemoProgramme::Lane>(std::string_view text);
