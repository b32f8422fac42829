#pragma once
// CaptureAnalysis: reads what a node played (its capture file) as a track of (host time heard,
// ramp frame) pairs and compares tracks: which ramp frame a node played at a host time, the
// offset between two nodes' outputs, and jumps (a gap or a repeat) in one node's output.
// Channel 0 carries SenderFeed's ramp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CaptureTrack {
 public:
  // Reads a capture file; none when it cannot be read.
  static std::optional<CaptureTrack> load(const std::string& path, std::string* error = nullptr);

  // The ramp frame (0 … SenderFeed::kRampFrames) heard at host time t (µs), interpolated
  // between the two samples around t; none outside the capture or next to the ramp's restart.
  std::optional<double> frameAt(double hostUs) const;
  // Samples in [fromUs, toUs) whose step from the previous sample is not a steady advance of
  // about one frame (a gap, a repeat, silence or a concealed packet), not counting the ramp's
  // restart.
  int jumps(double fromUs, double toUs) const;
  // Host times (µs) of those jumps.
  std::vector<double> jumpTimes(double fromUs, double toUs) const;
  double firstUs() const { return times_.empty() ? 0 : times_.front(); }
  double lastUs() const { return times_.empty() ? 0 : times_.back(); }
  std::size_t size() const { return times_.size(); }

 private:
  std::vector<double> times_;   // host µs at which each sample is heard
  std::vector<double> frames_;  // ramp frame of each sample
};

// Offsets (µs) between two nodes' outputs, sampled every stepUs in [fromUs, toUs): how much
// later a's output plays the same ramp frame than b's.
std::vector<double> outputOffsetsUs(const CaptureTrack& a, const CaptureTrack& b, double fromUs, double toUs,
                                    double stepUs);

class NodeClock;
// How late a node played against its ideal deadlines: at host time t, the node time at which it
// played the frame heard then, minus that frame's ideal deadline on the node's clock: the
// node-clock reading at the frame's host time (startHostNs + frame / 48 kHz, as the feed
// staged it) plus delayUs (the node's playout delay and any margin the sender adds). The
// sender's deadlines differ from these only by its clock fit's error. None where the capture
// has no answer.
std::optional<double> deadlineErrorUs(const CaptureTrack& track, uint64_t startHostNs, const NodeClock& clock,
                                      double hostUs, double delayUs);

// The value at quantile q (0 … 1) of |values|.
double absQuantile(std::vector<double> values, double q);
