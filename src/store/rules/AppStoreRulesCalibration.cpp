// The calibration records the store reads from the user defaults: the source of the last
// calibration, the phone offsets and the stored maps of numbers.
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/Settings.hpp"
#include "store/rules/AppStoreRules.hpp"

std::optional<AppStoreRules::CalSource> AppStoreRules::calSource(const Settings& settings) {
  const auto source = settings.stringValue(CalSourceKeys::kSource);
  // A missing key leaves the optional empty, which equals neither constant, so it ends as none
  // like an unknown value.
  if (source == CalSourceKeys::kPhone) {
    return CalSource::phone(settings.stringValue(CalSourceKeys::kSourceName).value_or(""));
  }
  if (source == CalSourceKeys::kMac) return CalSource::mac();
  return std::nullopt;
}

// The leading :: is essential: without it the name would find this member and call itself without
// end.
void AppStoreRules::saveCalSource(const CalSource& source, Settings& settings) { ::saveCalSource(source, settings); }

std::optional<double> AppStoreRules::phoneOffsetMs(const std::string& uid, const Settings& settings) {
  const std::string key = "cal.phoneOffsetMs." + uid;
  // Testing for the key first keeps an unset offset (none) apart from a stored 0, which is
  // returned as 0.
  if (!settings.contains(key)) return std::nullopt;
  const double value = settings.doubleForKey(key);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

namespace {

// The values of a JSON object when every one is a number.
std::optional<std::map<std::string, double>> numbersOf(const nlohmann::json& object) {
  // A failed parse arrives here as a discarded value, which is not an object, so it needs no check
  // of its own.
  if (!object.is_object()) return std::nullopt;
  std::map<std::string, double> out;
  for (const auto& [key, value] : object.items()) {
    // One value that is not a number rejects the whole map: {"a": 1, "b": "2"} gives none, not a
    // map with "a" alone.
    if (!value.is_number()) return std::nullopt;
    out[key] = value.get<double>();
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, double>> AppStoreRules::jsonNumberObject(const std::string& key,
                                                                             const Settings& settings) {
  const auto data = settings.dataValue(key);
  if (!data) return std::nullopt;
  return numbersOf(nlohmann::json::parse(data->begin(), data->end(), nullptr, /*allow_exceptions=*/false));
}

std::map<std::string, double> AppStoreRules::jsonDoubleMap(const std::string& key, const Settings& settings) {
  // An empty JSON object counts as decoded, so it gives an empty map without consulting the
  // dictionary.
  if (auto decoded = jsonNumberObject(key, settings)) return *decoded;
  if (auto dictionary = settings.dictionaryForKey(key)) {
    if (auto numbers = numbersOf(*dictionary)) return *numbers;
  }
  return {};
}
