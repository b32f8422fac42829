#pragma once
// Zone alignment: the per-device alignment delays that line the array's devices, its network
// nodes (with their jitter margins) and its whole-home zones up, and the array latency published
// to the system-audio tap. Pure functions; any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace ZoneAlignment {

// Frames the published latency never exceeds (4 s at 48 kHz).
constexpr double kMaxPublishedFrames = 192000.0;

struct Result {
  double maxBase = 0;                  // ms; the largest raised base among non-zone devices
  std::map<std::string, double> align;  // uid → alignment delay in ms

  bool operator==(const Result&) const = default;
};

// bases: uid → base delay (ms); zoneLags: the zone members with their lag in force (ms);
// trims: uid → sync trim (ms); lipMs: the lip-sync trim; stepMs: the whole-home step;
// margins: uid → jitter margin in force (ms); isNet: whether a uid is a network node.
// Margins raise bases (zones' too); zones never raise maxBase and ignore their trims.
Result compute(const std::map<std::string, double>& bases, const std::map<std::string, int>& zoneLags,
               const std::map<std::string, double>& trims, double lipMs, int stepMs,
               const std::map<std::string, int>& margins,
               const std::function<bool(const std::string&)>& isNet);

// The uid test `compute` is given in the application: true when the uid begins with "net:".
bool isNetUID(const std::string& uid);

// The array latency: ioFrames (the devices' own buffers) + processFrames (what the render
// holds back: the limiter's lead-in and the bus staging) + (maxBase + trim + step + speakerMs)
// / 1000 × sampleRate, clamped to 0…192000, truncated. speakerMs is the largest delay a speaker
// adds on top of the shared alignment (its own delay setting and sync trim).
uint32_t publishedFrames(double ioFrames, double maxBaseMs, double trimMs, int stepMs,
                         double sampleRate, double processFrames = 0, double speakerMs = 0);

}  // namespace ZoneAlignment
