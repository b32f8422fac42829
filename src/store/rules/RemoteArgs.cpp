#include "store/rules/RemoteArgs.hpp"

#include <cmath>

namespace RemoteArgs {

namespace {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::optional<double> number(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<bool> boolean(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    const double n = v->get<double>();
    if (n == 0) return false;
    if (n == 1) return true;
  }
  return std::nullopt;
}

std::optional<std::string> text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

WholeMs wholeMs(const nlohmann::json& object, std::string_view key) {
  const std::optional<double> v = number(object, key);
  if (!v) return {};
  const double whole = std::trunc(*v);
  // 2^63 is the first double past the range; -2^63 itself fits.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(whole) || whole >= kLimit || whole < -kLimit) return {false, std::nullopt};
  return {true, static_cast<int64_t>(whole)};
}

}  // namespace RemoteArgs
