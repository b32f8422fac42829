#include "nodeprog/support/CaptureAnalysis.hpp"

#include <algorithm>
#include <cmath>

#include "nodeprog/NodeCapture.hpp"
#include "nodeprog/NodeClock.hpp"
#include "nodeprog/support/SenderFeed.hpp"

namespace {
constexpr double kPeriod = SenderFeed::kRampFrames;
constexpr double kWrapGuard = 3;  // frames next to the ramp's restart are mixed by interpolation

double wrapped(double d) {
  while (d > kPeriod / 2) d -= kPeriod;
  while (d <= -kPeriod / 2) d += kPeriod;
  return d;
}
}  // namespace

std::optional<CaptureTrack> CaptureTrack::load(const std::string& path, std::string* error) {
  auto file = NodeCapture::read(path, error);
  if (!file) return std::nullopt;
  CaptureTrack t;
  for (const auto& b : file->blocks) {
    for (int i = 0; i < b.frames; ++i) {
      t.times_.push_back(double(b.heardHostNs) / 1000.0 + double(i) * file->hostNsPerFrame / 1000.0);
      t.frames_.push_back(SenderFeed::contentFrame(b.samples[std::size_t(i) * std::size_t(file->channels)]));
    }
  }
  return t;
}

std::optional<double> CaptureTrack::frameAt(double hostUs) const {
  auto it = std::upper_bound(times_.begin(), times_.end(), hostUs);
  if (it == times_.begin() || it == times_.end()) return std::nullopt;
  const std::size_t i = std::size_t(it - times_.begin()) - 1;
  const double a = frames_[i], b = frames_[i + 1];
  if (a < kWrapGuard || a > kPeriod - kWrapGuard || b < kWrapGuard || b > kPeriod - kWrapGuard) return std::nullopt;
  if (std::fabs(b - a) > 2) return std::nullopt;  // not a steady stretch
  const double f = (hostUs - times_[i]) / (times_[i + 1] - times_[i]);
  return a + (b - a) * f;
}

int CaptureTrack::jumps(double fromUs, double toUs) const { return int(jumpTimes(fromUs, toUs).size()); }

std::vector<double> CaptureTrack::jumpTimes(double fromUs, double toUs) const {
  std::vector<double> n;
  for (std::size_t i = 1; i < times_.size(); ++i) {
    if (times_[i] < fromUs || times_[i] >= toUs) continue;
    const double d = wrapped(frames_[i] - frames_[i - 1]);
    const bool nearWrap = frames_[i] < kWrapGuard || frames_[i] > kPeriod - kWrapGuard ||
                          frames_[i - 1] < kWrapGuard || frames_[i - 1] > kPeriod - kWrapGuard;
    if (nearWrap) continue;
    if (d < 0.99 || d > 1.01) n.push_back(times_[i]);
  }
  return n;
}

std::vector<double> outputOffsetsUs(const CaptureTrack& a, const CaptureTrack& b, double fromUs, double toUs,
                                    double stepUs) {
  std::vector<double> out;
  for (double t = fromUs; t < toUs; t += stepUs) {
    auto fa = a.frameAt(t), fb = b.frameAt(t);
    if (!fa || !fb) continue;
    // a plays frame fa at t; b played it (fb − fa) frames earlier.
    out.push_back(wrapped(*fb - *fa) / SenderFeed::kRampFrames * 1e6);
  }
  return out;
}

double absQuantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  for (double& v : values) v = std::fabs(v);
  std::sort(values.begin(), values.end());
  const std::size_t i = std::min(values.size() - 1, std::size_t(std::ceil(q * double(values.size()))) - (q > 0 ? 1 : 0));
  return values[i];
}

std::optional<double> deadlineErrorUs(const CaptureTrack& track, uint64_t startHostNs, const NodeClock& clock,
                                      double hostUs, double delayUs) {
  auto mod = track.frameAt(hostUs);
  if (!mod) return std::nullopt;
  // The absolute frame: the one with this ramp position nearest to where the delay puts it.
  const double startUs = double(startHostNs) / 1000.0;
  const double estimate = (hostUs - startUs - delayUs) * 0.048;
  const double frame = *mod + kPeriod * std::round((estimate - *mod) / kPeriod);
  const double frameHostUs = startUs + frame * (1e6 / 48000.0);
  const double due = clock.fromHostNs(uint64_t(frameHostUs * 1000.0)) + delayUs;
  return clock.fromHostNs(uint64_t(hostUs * 1000.0)) - due;
}
