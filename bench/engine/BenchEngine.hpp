#pragma once
// A real engine started for a benchmark: made on the process's audio system, started with the
// request and waited for on the given loop (30 s at most).
#include <memory>
#include <optional>
#include <string>

#include "engine/RealAudioEngine.hpp"
#include "platform/RunLoop.hpp"

// The started engine; none with the reason in error.
inline std::shared_ptr<RealAudioEngine> startBenchEngine(const EngineState& state, RunLoop& loop, std::string& error) {
  auto engine = RealAudioEngine::make();
  bool finished = false;
  std::optional<EngineError> failure;
  engine->start(state, [&](std::optional<EngineError> e) {
    finished = true;
    failure = e;
  });
  loop.runUntil([&] { return finished; }, 30);
  if (finished && !failure) return engine;
  error = failure ? failure->localizedDescription() : "the start did not finish";
  return nullptr;
}
