#pragma once
// EngineError: why the engine could not start, with the user sentence the store shows unchanged.
// Platform status codes go into the detail as "(status <code>)." by the code that makes it.
// Pure value; any thread but real-time.
#include <string>

struct EngineError {
  enum class Kind { aggregateFailed, streamFailed, tapMissing };

  Kind kind = Kind::tapMissing;
  std::string detail;  // empty for tapMissing

  static EngineError aggregateFailed(std::string detail);
  static EngineError streamFailed(std::string detail);
  static EngineError tapMissing();

  // "Could not build the array device: " + detail; "Could not start the audio engine: " +
  // detail; "The system-audio tap is not installed. Open Setup to install it (an administrator
  // types the computer’s password once)."
  std::string localizedDescription() const;

  bool operator==(const EngineError&) const = default;
};
