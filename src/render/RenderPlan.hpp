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
#include "platform/DeclaredFields.hpp"
#include "render/RenderDsp.hpp"

// The plan types declare their stored fields through lists (platform/DeclaredFields), so the
// plan fingerprint's field audit reads every field a type has: a field added here must be
// classified there. Field order is the declaration order.

// Which roles and folds one output channel mixes (cf: the channel carries the phantom-centre
// fold).
#define ROLE_MIX_FIELDS(F) \
  F(bool, l, = false)      \
  F(bool, r, = false)      \
  F(bool, c, = false)      \
  F(bool, sub, = false)    \
  F(bool, rl, = false)     \
  F(bool, rr, = false)     \
  F(bool, tl, = false)     \
  F(bool, tr, = false)     \
  F(bool, cf, = false)

struct RoleMix {
  DECLARED_FIELDS(ROLE_MIX_FIELDS)

  bool operator==(const RoleMix&) const = default;
};

// One channel's row of the sector layout renderer: weights of the five sector lanes
// (k = -2 ... +2) and the flags that shape its share.
#define LAYOUT_CHANNEL_FIELDS(F) \
  F(float, wM2, = 0)             \
  F(float, wM1, = 0)             \
  F(float, wZ, = 0)              \
  F(float, wP1, = 0)             \
  F(float, wP2, = 0)             \
  F(bool, latR, = false)         \
  F(bool, engL, = false)         \
  F(bool, engR, = false)         \
  F(bool, addL, = false)         \
  F(bool, addR, = false)         \
  F(bool, ctr, = false)          \
  F(bool, cfS0, = false)         \
  F(float, pairG, = 0)

struct LayoutChannel {
  DECLARED_FIELDS(LAYOUT_CHANNEL_FIELDS)

  bool operator==(const LayoutChannel&) const = default;
};

using ChannelStateRef = std::shared_ptr<ChannelDSPState>;
using OptionalLayoutChannel = std::optional<LayoutChannel>;

// One output channel of a device in a plan. index: the output channel within the device;
// gainTarget: the channel's linear gain (trim, loudness, level), glided; cfGain: the
// phantom-centre fold gain; then the stereo-path, bass, discrete-path and audition weights;
// state: the carried DSP state; lf: the layout row. handSideW, handSideWR, handCtrW: bass handed
// over from protected speakers, the weights of the left, right and centre sources whose low
// band this channel reproduces (0 when it receives none).
#define CHANNEL_PLAN_FIELDS(F)              \
  F(int, index, = 0)                        \
  F(RoleMix, mix, )                         \
  F(float, gainTarget, = 0)                 \
  F(float, cfGain, = 0)                     \
  F(float, bedSideW, = 0)                   \
  F(float, bedSideWR, = 0)                  \
  F(float, pureSideWR, = 0)                 \
  F(float, bedCtrW, = 0)                    \
  F(float, pureSideW, = 0)                  \
  F(float, pureCtrW, = 0)                   \
  F(float, subShareW, = 0)                  \
  F(float, dLW, = 0)                        \
  F(float, dRW, = 0)                        \
  F(float, dLsW, = 0)                       \
  F(float, dRsW, = 0)                       \
  F(float, dCW, = 0)                        \
  F(float, dLFEW, = 0)                      \
  F(float, dTLW, = 0)                       \
  F(float, dTRW, = 0)                       \
  F(float, auditionGain, = 0)               \
  F(ChannelStateRef, state, )               \
  F(OptionalLayoutChannel, lf, )            \
  F(float, handSideW, = 0)                  \
  F(float, handSideWR, = 0)                 \
  F(float, handCtrW, = 0)

struct ChannelPlan {
  DECLARED_FIELDS(CHANNEL_PLAN_FIELDS)
};

using OptionalBiquad = std::optional<BiquadCoeffs>;
using DeviceStateRef = std::shared_ptr<DeviceEngineState>;

// One device of a plan: where its channels go and the voicing its chain applies.
// outputOffset: the global channel of the device's channel 0 (tap channels first); pilot: empty
// = no pilot. handLP, handHP: the bass hand-over split (Linkwitz-Riley halves at the protected
// speaker's limit) of a device that reproduces bass protected speakers cannot, none when it
// receives none. excursionFLo: the speaker's tuned low limit in Hz for the level-dependent
// excursion high-pass (0 = none), excFixed its fixed stage (half an octave-pair below the
// limit). audible false: every sample of the device stays exactly 0. netSlot: a node's stage
// slot (-1: a local device); netLanes: lanes of the node's stage block.
#define DEVICE_PLAN_FIELDS(F)                  \
  F(std::string, uid, )                        \
  F(int, outputOffset, = 0)                    \
  F(std::vector<ChannelPlan>, channels, )      \
  F(bool, roomEQOn, = false)                   \
  F(OptionalBiquad, presence, )                \
  F(BiquadCoeffs, cfComp, )                    \
  F(BiquadCoeffs, cfShelf, )                   \
  F(float, ambGain, = 0)                       \
  F(bool, heightOn, = false)                   \
  F(BiquadCoeffs, height7k, )                  \
  F(BiquadCoeffs, height12k, )                 \
  F(OptionalBiquad, hpLow, )                   \
  F(bool, hpPinned, = false)                   \
  F(OptionalBiquad, hp, )                      \
  F(BiquadCoeffs, subLP, )                     \
  F(float, subPolarity, = 1)                   \
  F(float, subShelfGain, = 1)                  \
  F(float, centerGain, = 1)                    \
  F(float, exGain, = 0)                        \
  F(BiquadCoeffs, exSubLP, )                   \
  F(BiquadCoeffs, exPostHP, )                  \
  F(BiquadCoeffs, exPostLP, )                  \
  F(float, bleed, = 0)                         \
  F(int, delaySamples, = 0)                    \
  F(std::vector<BiquadCoeffs>, roomCoeffs, )   \
  F(float, roomTrim, = 1)                      \
  F(std::vector<float>, pilot, )               \
  F(int, pilotOffset, = 0)                     \
  F(int, pilotCycle, = 0)                      \
  F(float, pilotGain, = 1)                     \
  F(float, trimVelPerSample, = 0)              \
  F(int, velEpoch, = 0)                        \
  F(bool, duck, = false)                       \
  F(bool, keepAlive, = false)                  \
  F(OptionalBiquad, handLP, )                  \
  F(OptionalBiquad, handHP, )                  \
  F(float, excursionFLo, = 0)                  \
  F(BiquadCoeffs, excFixed, )                  \
  F(bool, audible, = true)                     \
  F(int, netSlot, = -1)                        \
  F(int, netLanes, = 0)                        \
  F(DeviceStateRef, state, )

struct DevicePlan {
  DECLARED_FIELDS(DEVICE_PLAN_FIELDS)
};

// A node's lanes in the front end's stage buffer of its slot.
#define RENDER_PLAN_NET_BLOCK_FIELDS(F) \
  F(std::string, uid, )                 \
  F(int, globalStart, = 0)              \
  F(int, lanes, = 0)                    \
  F(int, slot, = 0)

struct RenderPlanTruth {
  std::vector<PlayingRow> stereo;
  std::vector<PlayingRow> discrete;
};
using RenderPlanTruthMap = std::map<std::string, RenderPlanTruth>;
struct RenderPlanNetBlock {
  DECLARED_FIELDS(RENDER_PLAN_NET_BLOCK_FIELDS)
  bool operator==(const RenderPlanNetBlock&) const = default;
};
using OptionalLayoutStatus = std::optional<LayoutRenderStatus>;

// gainA: the one-pole coefficient of the 5 ms gain glide; roomWetStep: the per-sample step of
// the 50 ms room-EQ wet fade; syncTracking: the pilot is emitted only with sync tracking on.
#define RENDER_PLAN_FIELDS(F)                         \
  F(double, sampleRate, = 48000)                      \
  F(int, tapOutputChannels, = 2)                      \
  F(int, totalOutputChannels, = 0)                    \
  F(std::vector<DevicePlan>, devices, )               \
  F(float, separation, = 0)                           \
  F(bool, comp, = false)                              \
  F(bool, roomOn, = false)                            \
  F(float, gainA, = 0)                                \
  F(float, roomWetStep, = 0)                          \
  F(bool, heightsLeft, = false)                       \
  F(bool, heightsRight, = false)                      \
  F(TapMap, tapMap, )                                 \
  F(TapIndices, tapIdx, )                             \
  F(TapIndices, demoIdx, )                            \
  F(bool, surroundLeft, = false)                      \
  F(bool, surroundRight, = false)                     \
  F(bool, netActive, = false)                         \
  F(std::vector<RenderPlanNetBlock>, netBlocks, )     \
  F(RenderPlanTruthMap, truthByUID, )                 \
  F(std::vector<std::string>, activeFolds, )          \
  F(bool, auditionActive, = false)                    \
  F(bool, auditionIsSub, = false)                     \
  F(bool, lfeCinema, = true)                          \
  F(bool, layoutEngaged, = false)                     \
  F(OptionalLayoutStatus, layoutStatus, )             \
  F(uint64_t, layoutGen, = 0)                         \
  F(bool, syncTracking, = false)

struct RenderPlan {
  using NetBlock = RenderPlanNetBlock;
  using Truth = RenderPlanTruth;

  DECLARED_FIELDS(RENDER_PLAN_FIELDS)

  // The plan with everything but the four derived fields given; those (tapIdx, demoIdx,
  // gainA, roomWetStep) are computed from tapMap and sampleRate.
  static RenderPlan make(double sampleRate, TapMap tapMap);
  // Recomputes the derived fields from tapMap and sampleRate.
  void deriveFields();
};
