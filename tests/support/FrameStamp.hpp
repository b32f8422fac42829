#pragma once
// FrameStamp: a test signal whose every sample tells which stream frame it is, and the decoder
// that turns a recording of it back into what the listener heard: runs of the stream in order,
// and each repeat, drop, reorder and silence between them, with where and how long.
//
// The signal is a rising ramp: frame f sounds at kLow + kSpan × ((f mod kPeriod) + ½) / kPeriod,
// so one sample gives the frame modulo kPeriod (5.46 s at 48 kHz) to a small fraction of a
// frame, and a steered output (linear interpolation between neighbouring frames) still reads as
// the fractional frame it played. The ramp never comes near zero, so silence is told apart from
// any frame. A path that changes the gain (a fade, concealment) reads as "garbled": neither
// silence nor stream. Positions are unwrapped against the recording's own clock (an output plays
// one frame per frame), so a silence or a jump shorter than half the period is read exactly.
//
// Normal threads; plain values; no dependencies beyond the standard library.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace FrameStamp {

constexpr int64_t kPeriod = int64_t(1) << 18;
constexpr double kLow = 0.1;
constexpr double kSpan = 0.5;
// Samples this close to zero are silence (the ramp never falls below kLow).
constexpr double kSilent = 0.01;

// The signal at stream frame `frame` (any channel).
float sample(int64_t frame);
// Fills frames × channels interleaved samples from stream frame `first` on.
void fill(float* out, int64_t first, int frames, int channels = 1);
// The frame (modulo kPeriod, fractional) one sample reads as; negative when it reads as none.
double read(float value);

enum class Kind { repeat, drop, reorder, silence, garbled };
const char* kindName(Kind k);

// A stretch of the recording that plays the stream in order, one frame per sample or close to
// it (a steered or gliding output).
struct Run {
  int64_t at = 0;      // recording sample of its first frame
  int64_t frames = 0;  // recording samples it lasts
  double from = 0;     // stream frame of its first sample (unwrapped)
  double to = 0;       // stream frame of its last sample
  double rate() const { return frames > 1 ? (to - from) / double(frames - 1) : 1.0; }
};

struct Event {
  Kind kind = Kind::silence;
  int64_t at = 0;        // recording sample where it is heard
  int64_t position = 0;  // stream frame where it happens (the first repeated, dropped or late one)
  int64_t frames = 0;    // its length: stream frames (repeat, drop, reorder), samples (silence, garbled)
};

struct Options {
  int channels = 1;  // the recording's interleaved channels
  int channel = 0;   // the one decoded
  // Silence shorter than this (samples) is not reported (a zero-crossing fade's tail).
  int64_t minSilence = 24;
  // Consecutive in-order samples needed to count as a run.
  int64_t minRun = 8;
  // A step between neighbouring samples within 1 ± this (frames) continues a run.
  double rateTolerance = 0.25;
  // The stream frame the recording's first sample is near (for unwrapping a late start).
  int64_t expectedFirst = 0;
};

struct Decoded {
  std::vector<Run> runs;
  std::vector<Event> events;  // in recording order
  // Samples before the first run and after the last (silence, or a fade in or out).
  int64_t leadingSilence = 0;
  int64_t trailingSilence = 0;

  int64_t count(Kind k) const;
  // Sum of the events' lengths, and the longest one, of a kind (0 when none).
  int64_t frames(Kind k) const;
  int64_t longest(Kind k) const;
  // Every event of a kind longer than minFrames.
  std::vector<Event> of(Kind k, int64_t minFrames = 0) const;
  // Highest stream frame heard (exclusive), 0 when none.
  int64_t heardEnd() const;
  // One line per run and event, for a failing test's message.
  std::string describe(std::size_t maxLines = 40) const;
};

Decoded decode(std::span<const float> recording, const Options& options = {});

}  // namespace FrameStamp
