#include "platform/JsonText.hpp"

#include <algorithm>
#include <cmath>

namespace JsonText {

bool numbersFinite(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) return std::all_of(value.begin(), value.end(), numbersFinite);
  return true;
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace JsonText
