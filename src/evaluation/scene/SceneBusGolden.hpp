#pragma once
// SceneBusGolden: the fixed reference run of the extraction bus. One synthetic 3 s stereo mixture,
// the same to the bit on every call, goes through a bus in 480-frame calls at separation 0.5;
// each of the bus's twelve output lanes is reduced to a fingerprint (FNV-1a 64 of its sample
// patterns, energy, four sample words). The recorded table of those fingerprints is
// SceneEval::golden; comparing a fresh run with it proves a change left the lanes untouched.
// Pure; runs on the caller's thread.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ExtractionBus;

namespace SceneBusGolden {

inline constexpr int kSamples = 144000;  // 3 s at 48 kHz
inline constexpr int kFrames = 480;
inline constexpr float kSeparation = 0.5f;
inline constexpr int kFirstIndex = 1200;

struct Lane {
  std::string name;
  uint64_t hash = 0;
  double energy = 0;
  std::vector<uint32_t> first;  // sample patterns at 1200 ... 1203
};

struct Mixture {
  std::vector<float> l, r;
};

// A harmonic tone in both channels, one noise panned left and an independent noise per channel.
Mixture mixture();

// The mixture through `bus` (built by the caller at 48 kHz) in 300 calls of 480 frames at
// separation 0.5; beforeCall (may be empty) gets the 0-based index of each coming call. Twelve
// fingerprints in lane order.
std::vector<Lane> run(ExtractionBus& bus, const std::function<void(int)>& beforeCall = {});

// The fingerprint of one lane's samples.
Lane fingerprint(const std::string& name, const std::vector<float>& samples);

// Lane-for-lane identity: names, hashes, energy patterns and first words equal.
bool matches(const Lane& fresh, const Lane& recorded);
// The same without the names.
bool sameSamples(const Lane& a, const Lane& b);

// One line per lane: "<name> hash 0x... energy 0x... (<%.9g>) first 0x...,0x...,0x...,0x...".
std::vector<std::string> describe(const std::vector<Lane>& lanes);

}  // namespace SceneBusGolden
