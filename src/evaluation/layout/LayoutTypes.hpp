#pragma once
// The vocabulary of the offline layout instruments: a programme input, a fixture device, the
// leg of a plan a render keeps, the options and timed events of one offline render, and the
// fingerprint of one built render plan with its printable tables. Plain values, copied freely;
// none refers to an engine object. Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/RawValue.hpp"
#include "model/Role.hpp"

// One programme as the offline render consumes it: one sample list per tap channel at 48 kHz,
// in the programme's own order (stereo L, R; 5.1 L, R, C, LFE, Ls, Rs; 7.1 adds two rears).
struct LayoutInput {
  std::vector<std::vector<float>> chans;

  // The shortest channel's length (0 without channels): what a render renders.
  int frames() const;
};

// One device of a fixture room.
struct LayoutDev {
  std::string uid;
  // One entry per output channel, in channel order: the roles it plays (the first is the
  // lane's role); an entry may be empty.
  std::vector<std::vector<Role>> chans;
  double tuneFLo = 30;  // Hz
  bool builtin = false;
  std::optional<double> azimuthDeg;  // drawn azimuth, negative to the left

  bool operator==(const LayoutDev&) const = default;
};

// The part of a built plan an offline render keeps.
enum class LayoutLeg { all, bed, side, centre, phantom, bass, velvet };

inline constexpr std::array<LayoutLeg, 7> allLayoutLegs = {
    LayoutLeg::all,     LayoutLeg::bed,  LayoutLeg::side,  LayoutLeg::centre,
    LayoutLeg::phantom, LayoutLeg::bass, LayoutLeg::velvet};

// "all", "bed", "side", "centre", "phantom", "bass", "velvet".
std::string_view toRaw(LayoutLeg leg);
template <>
std::optional<LayoutLeg> fromRaw<LayoutLeg>(std::string_view text);

// A timed change of the device list.
struct LayoutMove {
  int at = 0;  // input frame
  std::vector<LayoutDev> devs;
};

// A faulty read of the kernel's layout report for one rebuild.
struct LayoutKernelRead {
  int staleCalls = 0;      // calls before the newest report
  bool ignoreGen = false;  // the read carries no plan generation
};

// One timed event of an offline render.
struct LayoutEvent {
  int at = 0;  // applies before the first call starting at or after this input frame
  std::optional<std::vector<LayoutDev>> devs;
  std::optional<bool> on;  // false also forgets the layout decision memory
  std::optional<std::set<std::string>> failed;
  bool restart = false;  // an engine restart: memories forgotten, a fresh front end
  std::optional<std::set<std::string>> clear;  // "*" clears every device
  std::optional<LayoutKernelRead> kernelRead;
};

// Options of one offline render; instruments start from the defaults and change single fields.
struct LayoutRenderOpts {
  bool on = false;
  bool force = false;
  float ceiling = 1.0f;  // clamped to 0...1 (negative or NaN: 0)
  std::vector<LayoutMove> moves;
  bool timing = false;
  std::vector<LayoutEvent> events;
  bool forceBus = false;
  std::optional<uint8_t> step5 = uint8_t(0);
  std::optional<double> floorDB;
  bool captureBus = false;
  bool mallocCount = false;
  int mallocFrom = 0;
  std::optional<float> rampFreeze;
  bool traceRamp = false;
};

// One output channel of a device plan: the nine role-mix flags ("L", "R", "C", "SUB", "RL",
// "RR", "TL", "TR", "cf") and the eighteen weights ("gain", "cfGain", "bedL", "bedR", "pureR",
// "bedC", "pureL", "pureC", "sub", "dL", "dR", "dLs", "dRs", "dC", "dLFE", "dTL", "dTR", "aud").
struct LayoutPlanRow {
  std::string uid;
  int index = 0;
  std::array<bool, 9> flags{};
  std::array<float, 18> weights{};

  bool operator==(const LayoutPlanRow&) const = default;
};

// One device plan.
struct LayoutDevRow {
  std::string uid;
  int outputOffset = 0;
  float ambGain = 0;
  bool hasHP = false, hasHPLow = false, hasPresence = false;
  bool duck = false, keepAlive = false;
  int delaySamples = 0;
  float subShelfGain = 0, centerGain = 0, exGain = 0, bleed = 0;

  bool operator==(const LayoutDevRow&) const = default;
};

// One channel's layout row: the five lane weights (wM2, wM1, wZ, wP1, wP2) and the seven
// lane flags (latR, engL, engR, addL, addR, ctr, cfS0).
struct LayoutLaneEntry {
  std::string uid;
  int index = 0;
  std::array<float, 5> w{};
  std::array<bool, 7> flags{};

  bool operator==(const LayoutLaneEntry&) const = default;
};

// The fingerprint and tables of one built render plan.
struct LayoutPlanSnapshot {
  uint64_t numeric = 0;
  int numericFields = 0;
  uint64_t text = 0;
  std::vector<LayoutPlanRow> rows;
  std::vector<LayoutDevRow> devices;
  std::vector<std::string> folds;
  bool layoutEngaged = false;
  // One per output channel, in row order; absent where the channel has no layout row.
  std::vector<std::optional<LayoutLaneEntry>> lf;

  bool operator==(const LayoutPlanSnapshot&) const = default;
};
