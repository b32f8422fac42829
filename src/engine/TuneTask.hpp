#pragma once
// TuneWork: the working values one Tune run's three stages share: the speakers it measures, the
// layout it plays through, the stimuli and the inverse filter, and what the sweep pass measured
// per speaker. Created empty when the stage list is built; touched only by the task's worker.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "measure/MeasureDSP.hpp"
#include "model/AggregateLayout.hpp"
#include "model/EngineState.hpp"

struct TuneWork {
  // Fixed when the list is built: the routed devices that are not the computer's own speakers,
  // in state order, and how many routed ones are.
  std::vector<DeviceRenderState> candidates;
  int routedCount = 0;
  int builtInCount = 0;

  // Stage 1.
  std::optional<AggregateLayout> layout;
  std::vector<float> sweep, bed, inverse;
  int64_t refIdx = 0;
  float refVal = 1.0f;
  std::optional<MeasureDSP::ESSDeconv> refDeconv;

  // Stage 2, by uid.
  std::map<std::string, MeasureDSP::GridResponse> quiet;
  std::map<std::string, std::vector<double>> loud;  // brought back to the quiet level
  std::map<std::string, MeasureDSP::ESSDeconv> deconvs;
  std::map<std::string, double> sweepLevels;  // dB re 0.08 RMS
};
