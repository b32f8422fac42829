/*
 * Flattens a scene snapshot in two ways: as a plain float list and as a rounded JSON object. For
 * the JSON, stateObject first derives the valid flags from the band energies, then sends the band
 * arrays through bandArray and roundedBand. The energies themselves are not written; they show
 * only as those flags and in whether icMean is null.
 */
#include "model/SceneSnapshot.hpp"

#include <cmath>

std::vector<float> SceneSnapshot::allValues() const {
  std::vector<float> values;
  values.reserve(8 * bandCount + 2);
  for (const Bands* list :
       {&pi, &theta, &ic, &centreShare, &diffuse, &diffuseGated, &piSpread, &energy})
    values.insert(values.end(), list->begin(), list->end());
  values.push_back(thetaMean);
  values.push_back(icMean);
  return values;
}

namespace {

// Widened to double and rounded half away from zero to the given decimals; null when not finite.
nlohmann::json roundedBand(float value, int decimals) {
  double x = static_cast<double>(value);
  // The null keeps its place in the list, so later bands don't shift.
  if (!std::isfinite(x)) return nullptr;
  double scale = std::pow(10.0, decimals);
  // With 2 decimals, 0.125 scales to 12.5, rounds to 13 and returns 0.13; -0.125 returns -0.13.
  return std::round(x * scale) / scale;
}

nlohmann::json bandArray(const SceneSnapshot::Bands& bands, int decimals) {
  nlohmann::json list = nlohmann::json::array();
  for (float v : bands) list.push_back(roundedBand(v, decimals));
  return list;
}

}  // namespace

nlohmann::json stateObject(const SceneSnapshot& s) {
  nlohmann::json valid = nlohmann::json::array();
  bool anyValid = false;
  for (float e : s.energy) {
    // A NaN energy fails this comparison, so its band counts as not valid.
    bool ok = e > 1e-12f;
    anyValid = anyValid || ok;
    valid.push_back(ok);
  }
  nlohmann::json bands = {
      {"centreHz", bandArray(s.centreHz, 0)},   {"valid", std::move(valid)},
      {"pi", bandArray(s.pi, 4)},               {"theta", bandArray(s.theta, 2)},
      {"ic", bandArray(s.ic, 4)},               {"centreShare", bandArray(s.centreShare, 4)},
      {"diffuse", bandArray(s.diffuse, 4)},     {"diffuseGated", bandArray(s.diffuseGated, 4)},
      {"piSpread", bandArray(s.piSpread, 6)},
  };
  return {
      {"hop", s.hop},
      {"bands", std::move(bands)},
      {"thetaMean", s.thetaBands < 1 ? nlohmann::json(nullptr) : roundedBand(s.thetaMean, 2)},
      {"thetaBands", s.thetaBands},
      {"icMean", anyValid ? roundedBand(s.icMean, 4) : nlohmann::json(nullptr)},
  };
}
