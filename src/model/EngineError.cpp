/*
 * Builds engine start errors and turns them into user sentences. The factories pair a kind with
 * its detail, which localizedDescription() appends unchanged for the two failure kinds and ignores
 * for tapMissing.
 */
#include "model/EngineError.hpp"

#include <utility>

EngineError EngineError::aggregateFailed(std::string detail) {
  return EngineError{Kind::aggregateFailed, std::move(detail)};
}

EngineError EngineError::streamFailed(std::string detail) {
  return EngineError{Kind::streamFailed, std::move(detail)};
}

EngineError EngineError::tapMissing() { return EngineError{Kind::tapMissing, {}}; }

std::string EngineError::localizedDescription() const {
  switch (kind) {
    case Kind::aggregateFailed:
      return "Could not build the array device: " + detail;
    case Kind::streamFailed:
      return "Could not start the audio engine: " + detail;
    case Kind::tapMissing:
      return "The system-audio tap is not installed. Open Setup to install it (an administrator "
             "types the computer\u2019s password once).";
  }
  // Reached only by a kind outside the enumerators, since each case returns.
  return {};
}
