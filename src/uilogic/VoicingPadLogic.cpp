/*
 * Turns a position on the voicing pad into sound settings and captions, and converts between
 * pointer and pad coordinates. A pointer position becomes a point in the unit disc, blend mixes
 * the four poles' values for it, and nearestPole names the pole it leans to, which captionFor then
 * describes. The functions share no mutable state: all of them work from their arguments and the
 * constant pole table, and the point persists only through the Settings object passed in.
 */
#include "uilogic/VoicingPadLogic.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/Settings.hpp"

namespace VoicingPadLogic {

double PadPoint::length() const { return std::hypot(x, y); }

// The values are positional, in the order of DSPParams' fields, so reordering that struct would
// silently change the voicings.
DSPParams poleValues(Preset preset) {
  switch (preset) {
    case Preset::music:
      return DSPParams{1.1, 0.7, 0.5, 0.0, 120, 8, 0.55};
    case Preset::party:
      return DSPParams{1.2, 1.0, 0.6, 0.7, 120, 8, 1.0};
    case Preset::movie:
      return DSPParams{1.0, 0.7, 0.5, 0.0, 120, 8, 1.0};
    case Preset::night:
      return DSPParams{0.9, 0.4, 0.4, 0.0, 120, 8, 1.0};
  }
  return DSPParams{};
}

std::string_view caption(Preset preset) {
  switch (preset) {
    case Preset::music:
      return "Wider stereo, no dialogue EQ \u2014 lets the mix breathe.";
    case Preset::movie:
      return "Dialogue anchored to the center, full-range effects.";
    case Preset::night:
      return "Compressed dynamics \u2014 quiet stays audible, loud stays tame. Engages the adaptive program "
             "compressor.";
    case Preset::party:
      return "Everything to every driver \u2014 maximum output.";
  }
  return kNeutralCaption;
}

const Pole& pole(Preset preset) {
  for (const Pole& p : poles) {
    if (p.preset == preset) return p;
  }
  // A preset without a pole falls back to the first entry, Music, so the returned reference is
  // valid for any input.
  return poles[0];
}

namespace {

// The seven fields in DSPParams order.
constexpr std::array<double DSPParams::*, 7> kFields = {&DSPParams::loud,   &DSPParams::bass,  &DSPParams::exciter,
                                                        &DSPParams::bleed,  &DSPParams::xover, &DSPParams::delay,
                                                        &DSPParams::center};

}  // namespace

// Starts from the mean of the four poles and adds each pole's distance from that mean, scaled by
// how far p reaches towards it. At (0.6, 0.8) Music weighs 0.8 and Party 0.6; loud has the mean
// 1.05 and becomes 1.05 + 0.05 * 0.8 + 0.15 * 0.6 = 1.18. On a pole its weight is 1 and the others
// 0, which gives that pole's own values.
DSPParams blend(PadPoint p) {
  std::array<DSPParams, 4> values;
  for (size_t i = 0; i < poles.size(); ++i) values[i] = poleValues(poles[i].preset);
  const double t = p.length();
  std::array<double, 4> weights{};
  // Keeps the division below away from a zero length; the weights then stay 0.
  if (t > 0.0001) {
    const double ux = p.x / t, uy = p.y / t;
    for (size_t i = 0; i < poles.size(); ++i) {
      // Poles facing away from p are cut to 0, so at most two neighbouring poles contribute. The
      // weights need not add up to 1.
      weights[i] = t * std::max(0.0, ux * poles[i].direction.x + uy * poles[i].direction.y);
    }
  }
  DSPParams out;
  for (auto field : kFields) {
    const double m = (values[0].*field + values[1].*field + values[2].*field + values[3].*field) * 0.25;
    double v = m;
    if (t > 0.0001) {
      for (size_t i = 0; i < poles.size(); ++i) v += (values[i].*field - m) * weights[i];
    }
    out.*field = v;
  }
  return out;
}

std::optional<Preset> nearestPole(PadPoint p) {
  // A length of exactly 0.15 still counts as no pole.
  if (p.length() <= kNoPoleRadius) return std::nullopt;
  size_t best = 0;
  double bestDot = p.x * poles[0].direction.x + p.y * poles[0].direction.y;
  for (size_t i = 1; i < poles.size(); ++i) {
    const double dot = p.x * poles[i].direction.x + p.y * poles[i].direction.y;
    // The strict comparison keeps the earlier pole on a tie: (0.5, 0.5) scores 0.5 for Music and
    // Party and returns Music.
    if (dot > bestDot) {
      best = i;
      bestDot = dot;
    }
  }
  return poles[best].preset;
}

PadPoint loadPoint(const Settings& settings) {
  const auto x = settings.doubleValue(std::string(kKeyX));
  const auto y = settings.doubleValue(std::string(kKeyY));
  // One coordinate alone is not used, since half a point would name a place the user never chose.
  if (!x || !y) return PadPoint{};
  return PadPoint{*x, *y};
}

void storePoint(Settings& settings, PadPoint p) {
  settings.setDouble(std::string(kKeyX), p.x);
  settings.setDouble(std::string(kKeyY), p.y);
}

std::vector<SpeakerDevice> targets(const std::vector<SpeakerDevice>& speakers,
                                   const std::vector<SpeakerDevice>& selection, bool anySelected) {
  // An empty selection is returned as it is when anySelected is true; there is no fallback to the
  // routed speakers.
  if (anySelected) return selection;
  std::vector<SpeakerDevice> routed;
  for (const auto& d : speakers) {
    if (d.isRouted()) routed.push_back(d);
  }
  return routed;
}

bool selectionIsCustom(const std::vector<SpeakerDevice>& targets) {
  return std::any_of(targets.begin(), targets.end(), [](const SpeakerDevice& d) { return d.presetIsCustom; });
}

bool selectionIsMixed(const std::vector<SpeakerDevice>& targets, std::optional<Preset> sharedPreset) {
  if (selectionIsCustom(targets)) return false;
  if (sharedPreset) return false;
  return !targets.empty();
}

std::string_view captionFor(bool mixed, std::optional<Preset> nearest) {
  if (mixed) return kMixedCaption;
  return nearest ? caption(*nearest) : kNeutralCaption;
}

// r must not be 0. With the centre (100, 100) and r 50, a pointer at (160, 20) gives (1.2, 1.6),
// of length 2, and is pulled back to (0.6, 0.8). The sign of y flips because pointer coordinates
// grow downwards.
PadPoint pointFromPointer(double lx, double ly, double cx, double cy, double r) {
  PadPoint p{(lx - cx) / r, -(ly - cy) / r};
  const double len = p.length();
  if (len > 1) p = PadPoint{p.x / len, p.y / len};
  return p;
}

std::array<double, 2> drawnAt(PadPoint p, double cx, double cy, double k) { return {cx + p.x * k, cy - p.y * k}; }

}  // namespace VoicingPadLogic
