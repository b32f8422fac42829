#include "model/SceneSnapshot.hpp"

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

nlohmann::json stateObject(const SceneSnapshot&) { return nullptr; }
