#pragma once
// buildRenderPlan: turns an engine state and the engine's per-device tables into one immutable
// RenderPlan. It never fails and reports no error, and it is deterministic: equal arguments,
// empty tables and a new empty carried map build equal plans (maps are walked in key order,
// devices in the state's order; no time, randomness or pointer order enters).
//
// Threads: any control thread (allocates); never the IO thread. The carried map and the layout
// memories are read and updated, so one engine builds its plans on one thread at a time.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "model/DeviceCapability.hpp"
#include "model/EngineState.hpp"
#include "model/TapMap.hpp"
#include "render/LayoutMemory.hpp"
#include "render/RenderPlan.hpp"

// The builder's arguments, in the order the engine passes them. Defaults are those of an
// offline render (tap of 2 channels, 4 outputs, 48 kHz, empty tables).
struct RenderPlanArgs {
  EngineState state;
  std::map<std::string, int> channelOffset;  // first output channel after the tap's channels
  int tapOutputChannels = 2;
  int totalOutputChannels = 4;
  double sampleRate = 48000;
  std::map<std::string, double> alignmentMs;
  std::map<std::string, RoomEQProfile> roomEQ;
  std::map<std::string, double> levelDB;
  double loudnessScalar = 1.0;
  std::map<std::string, double> pilotGains;
  std::map<std::string, double> pilotCarriers;  // Hz
  std::map<std::string, MeasureDSP::DeviceCapability> capability;
  std::map<std::string, double> bassPolarity;  // +1 or -1
  bool heightVirtual = false;
  bool additive = true;
  bool lfeCinema = true;
  double ambienceAmount = 0;
  std::map<std::string, double> trimVelocities;  // ms per second
  // Failed speakers play nothing: a local one a plan with this carried map placed before stays
  // with its gains at 0 (it ducks on the 5 ms glide); any other sits out and, when it heals,
  // returns on the glide from 0.
  std::set<std::string> failedOver;
  std::map<std::string, int> netLanes;
  // Each node's sender slot in the front end (uid -> slot), fixed at the array's start: a node
  // keeps its slot when another leaves the plan, and one without a slot gets no stage block.
  // Absent: slots in plan order (an offline plan has no senders).
  std::optional<std::map<std::string, int>> netSlots;
  TapMap tapMap = TapMap::legacy714;
  bool layoutRender = false;
  bool layoutForce = false;
  LayoutKernelReport layoutRampKernel;
};

using CarriedStates = std::map<std::string, std::shared_ptr<DeviceEngineState>>;

// Builds the plan. carried: device uid -> carried state, reused, created and dropped by uid.
// layoutMemory / layoutRamp: the engine's layout memories, or null offline.
std::shared_ptr<const RenderPlan> buildRenderPlan(const RenderPlanArgs& args,
                                                  CarriedStates& carried,
                                                  LayoutMemory* layoutMemory = nullptr,
                                                  LayoutRampMemory* layoutRamp = nullptr);

// The delay-line store every channel state gets at this sample rate (covers the largest
// alignment the engine applies).
int channelDelayCapacity(double sampleRate);
