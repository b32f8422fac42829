#pragma once
// RenderPlan: one immutable render configuration. It is built whole off the render thread by
// buildRenderPlan, published to the EngineCore and read by the render kernel on the IO
// thread. The plan's fields never change once built; the mutable DSP state it renders with
// lives in the carried objects it points at (DeviceEngineState, ChannelDSPState), which are
// shared with the plans built after it for the same device uid.
//
// Threads: built and copied on control threads; read (never written) on the IO thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/LayoutRenderStatus.hpp"
#include "model/PlayingRow.hpp"
#include "model/TapIndices.hpp"
#include "model/TapMap.hpp"
#include "render/DeviceEngineState.hpp"
#include "render/RenderDsp.hpp"

// Which roles and folds one output channel mixes.
struct RoleMix {
  bool l = false, r = false, c = false, sub = false, rl = false, rr = false, tl = false,
       tr = false;
  bool cf = false;  // the channel carries the phantom-centre fold

  bool operator==(const RoleMix&) const = default;
};

// One channel's row of the sector layout renderer: weights of the five sector lanes
// (k = -2 ... +2) and the flags that shape its share.
struct LayoutChannel {
  float wM2 = 0, wM1 = 0, wZ = 0, wP1 = 0, wP2 = 0;
  bool latR = false, engL = false, engR = false, addL = false, addR = false, ctr = false,
       cfS0 = false;
  float pairG = 0;

  bool operator==(const LayoutChannel&) const = default;
};

// One output channel of a device in a plan.
struct ChannelPlan {
  int index = 0;  // the output channel within the device
  RoleMix mix;
  float gainTarget = 0;  // the channel's linear gain (trim, loudness, level), glided
  float cfGain = 0;      // phantom-centre fold gain
  float bedSideW = 0, bedSideWR = 0, pureSideWR = 0, bedCtrW = 0, pureSideW = 0, pureCtrW = 0;
  float subShareW = 0;
  float dLW = 0, dRW = 0, dLsW = 0, dRsW = 0, dCW = 0, dLFEW = 0, dTLW = 0, dTRW = 0;
  float auditionGain = 0;
  std::shared_ptr<ChannelDSPState> state;
  std::optional<LayoutChannel> lf;
  // Bass handed over from protected speakers: weights of the left, right and centre sources
  // whose low band this channel reproduces (0 when it receives none).
  float handSideW = 0, handSideWR = 0, handCtrW = 0;
};

// One device of a plan: where its channels go and the voicing its chain applies.
struct DevicePlan {
  std::string uid;
  int outputOffset = 0;  // global channel of the device's channel 0 (tap channels first)
  std::vector<ChannelPlan> channels;
  bool roomEQOn = false;
  std::optional<BiquadCoeffs> presence;
  BiquadCoeffs cfComp, cfShelf;
  float ambGain = 0;
  bool heightOn = false;
  BiquadCoeffs height7k, height12k;
  std::optional<BiquadCoeffs> hpLow;
  bool hpPinned = false;
  std::optional<BiquadCoeffs> hp;
  BiquadCoeffs subLP;
  float subPolarity = 1, subShelfGain = 1, centerGain = 1, exGain = 0;
  BiquadCoeffs exSubLP, exPostHP, exPostLP;
  float bleed = 0;
  int delaySamples = 0;
  std::vector<BiquadCoeffs> roomCoeffs;
  float roomTrim = 1;
  std::vector<float> pilot;  // empty = no pilot
  int pilotOffset = 0, pilotCycle = 0;
  float pilotGain = 1;
  float trimVelPerSample = 0;
  int velEpoch = 0;
  bool duck = false;
  bool keepAlive = false;
  // Bass hand-over split (Linkwitz-Riley halves at the protected speaker's limit) of a device
  // that reproduces bass protected speakers cannot; none when it receives none.
  std::optional<BiquadCoeffs> handLP, handHP;
  // Level-dependent excursion high-pass: the speaker's tuned low limit in Hz (0 = none).
  float excursionFLo = 0;
  BiquadCoeffs excFixed;  // its fixed stage (half an octave-pair below the limit)
  bool audible = true;  // false: every sample of the device stays exactly 0
  int netSlot = -1;     // a node's stage slot (-1: a local device)
  int netLanes = 0;     // lanes of the node's stage block
  std::shared_ptr<DeviceEngineState> state;
};

struct RenderPlan {
  // A node's lanes in the front end's stage buffer of its slot.
  struct NetBlock {
    std::string uid;
    int globalStart = 0;
    int lanes = 0;
    int slot = 0;
    bool operator==(const NetBlock&) const = default;
  };
  struct Truth {
    std::vector<PlayingRow> stereo;
    std::vector<PlayingRow> discrete;
  };

  double sampleRate = 48000;
  int tapOutputChannels = 2;
  int totalOutputChannels = 0;
  std::vector<DevicePlan> devices;
  float separation = 0;
  bool comp = false;
  bool roomOn = false;
  float gainA = 0;       // one-pole coefficient of the 5 ms gain glide
  float roomWetStep = 0;  // per-sample step of the 50 ms room-EQ wet fade
  bool heightsLeft = false, heightsRight = false;
  TapMap tapMap;
  TapIndices tapIdx;
  TapIndices demoIdx;
  bool surroundLeft = false, surroundRight = false;
  bool netActive = false;
  std::vector<NetBlock> netBlocks;
  std::map<std::string, Truth> truthByUID;
  std::vector<std::string> activeFolds;
  bool auditionActive = false;
  bool auditionIsSub = false;
  bool lfeCinema = true;
  bool layoutEngaged = false;
  std::optional<LayoutRenderStatus> layoutStatus;
  uint64_t layoutGen = 0;
  bool syncTracking = false;  // the pilot is emitted only with sync tracking on

  // The plan with everything but the four derived fields given; those (tapIdx, demoIdx,
  // gainA, roomWetStep) are computed from tapMap and sampleRate.
  static RenderPlan make(double sampleRate, TapMap tapMap);
  // Recomputes the derived fields from tapMap and sampleRate.
  void deriveFields();
};
