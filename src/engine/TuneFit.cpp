/*
 * Turns tuning measurements into the numbers and words a speaker fit needs: the limits for its low
 * end and effort, a levelled response, the bass readings, the match between speakers and the
 * closing sentence. The functions share no state and work only on their arguments, so they can be
 * called in any order. Missing or unusable input leads to a default or to 0.
 */
#include "engine/TuneFit.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/RealEngineHAL.hpp"
#include "platform/Text.hpp"

namespace TuneFit {

namespace {

constexpr double kNormaliseLoHz = 400, kNormaliseHiHz = 2000;
constexpr double kMatchLoHz = 250, kMatchHiHz = 2000;
constexpr double kEffortPercentile = 0.95, kEffortScale = 1.5;

}  // namespace

std::string transportWord(uint32_t code) {
  using namespace RealEngineHAL;
  if (code == kTransportBluetooth || code == kTransportBluetoothLE) return "bt";
  if (code == kTransportBuiltIn) return "builtin";
  if (code == fourCC("usb ")) return "usb";
  return "other";
}

// NaN is caught first because std::clamp would pass it through: its comparisons are all false.
double clampedFLo(double fLo) { return std::isnan(fLo) ? kMinFLoHz : std::clamp(fLo, kMinFLoHz, kMaxFLoHz); }

double effortCapDB(const std::optional<std::vector<uint8_t>>& storedPrevious, const std::vector<double>& resp) {
  if (!storedPrevious) return kDefaultEffortCapDB;
  // With exceptions switched off, broken JSON gives a discarded value, which fails the array test
  // below and leads to the default.
  const auto j = nlohmann::json::parse(storedPrevious->begin(), storedPrevious->end(), nullptr, false);
  // The empty test also protects size() - 1 further down from wrapping around.
  if (!j.is_array() || j.size() != resp.size() || resp.empty()) return kDefaultEffortCapDB;
  std::vector<double> diffs;
  for (size_t i = 0; i < resp.size(); ++i) {
    if (!j[i].is_number()) return kDefaultEffortCapDB;
    diffs.push_back(std::abs(resp[i] - j[i].get<double>()));
  }
  std::sort(diffs.begin(), diffs.end());
  // The index is cut down to a whole number: 100 differences give 99 * 0.95 = 94.05, so element
  // 94. The few largest outliers do not set the cap.
  const auto at = size_t(double(diffs.size() - 1) * kEffortPercentile);
  // A difference of 2 dB asks for a cap of 3 dB before the limits apply. The default is also the
  // upper limit, so a previous measurement can only lower the cap.
  return std::clamp(diffs[at] * kEffortScale, kMinEffortCapDB, kDefaultEffortCapDB);
}

std::vector<double> normalised(const std::vector<double>& grid, const std::vector<double>& resp) {
  const double median = MeasureDSP::medianOver(grid, resp, kNormaliseLoHz, kNormaliseHiHz);
  std::vector<double> out(resp);
  // Subtracting one value shifts the level and keeps the curve's shape.
  for (double& v : out) v -= median;
  return out;
}

// The result is the worst pair's average difference: pairs at 0.8, 1.4 and 0.9 dB give 1.4. Fewer
// than two curves give 0.
double matchDB(const std::vector<double>& grid, const std::map<std::string, std::vector<double>>& curves) {
  double match = 0;
  for (auto a = curves.begin(); a != curves.end(); ++a) {
    for (auto b = std::next(a); b != curves.end(); ++b) {
      double sum = 0;
      int n = 0;
      for (size_t i = 0; i < grid.size() && i < a->second.size() && i < b->second.size(); ++i) {
        if (grid[i] < kMatchLoHz || grid[i] > kMatchHiHz) continue;
        sum += std::abs(a->second[i] - b->second[i]);
        ++n;
      }
      // A pair without a common point in the band is skipped, which also avoids dividing by zero.
      if (n > 0) match = std::max(match, sum / n);
    }
  }
  return match;
}

std::vector<std::pair<double, double>> bassResponse(const MeasureDSP::ESSDeconv& deconv) {
  std::vector<std::pair<double, double>> out;
  for (double f : kBassFrequencies) out.push_back(MeasureDSP::lfComplexResponse(deconv, f));
  return out;
}

std::string summary(const std::vector<std::string>& filterCounts, std::optional<double> match, int builtInCount) {
  std::string counts;
  for (const auto& c : filterCounts) counts += (counts.empty() ? "" : "/") + c;
  std::string text = "Tuned " + std::to_string(filterCounts.size()) + " speakers (" + counts +
                     " correction filters) \u2014 Room EQ now applies them.";
  if (match) {
    text += Text::format(" Inter-speaker match %.1f dB %s", *match, *match <= kMatchedAtMostDB ? "(matched)" : "(>1.0 dB)");
  }
  if (builtInCount >= 1) {
    text += " Built-in speakers skipped \u2014 the mic sits inside them, so their measurement is chassis, not room.";
  }
  return text;
}

}  // namespace TuneFit
