/*
 * Converts capabilities to JSON and back, singly, as a map by uid, or as text.
 * capabilityFromJson() holds the acceptance rules: it checks all the required keys before it
 * extracts a value. The map and text readers both go through it, the first dropping a rejected
 * entry and the second answering none.
 */
#include "model/DeviceCapability.hpp"

#include <nlohmann/json.hpp>

namespace MeasureDSP {

namespace {
// Each number that capabilityFromJson() extracts without a fallback has to be listed here;
// transport is checked apart because it is a string.
constexpr const char* kRequiredNumbers[] = {"fLo",   "nbd",      "sm",       "lfx",
                                            "score", "compLFDB", "relSensDB"};

std::optional<double> optionalNumber(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
}  // namespace

nlohmann::json toJson(const DeviceCapability& c) {
  nlohmann::json o = nlohmann::json::object();
  o["fLo"] = c.fLo;
  o["nbd"] = c.nbd;
  o["sm"] = c.sm;
  o["lfx"] = c.lfx;
  o["score"] = c.score;
  o["compLFDB"] = c.compLFDB;
  o["relSensDB"] = c.relSensDB;
  o["transport"] = c.transport;
  if (c.dirSensDB) o["dirSensDB"] = *c.dirSensDB;
  if (c.c50DB) o["c50DB"] = *c.c50DB;
  return o;
}

std::optional<DeviceCapability> capabilityFromJson(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  // This check must come first: operator[] on a const object requires the key to exist, and
  // get<double>() throws on a value such as a string. Integers pass as numbers and are converted.
  for (const char* key : kRequiredNumbers) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
  }
  auto transport = o.find("transport");
  if (transport == o.end() || !transport->is_string()) return std::nullopt;
  DeviceCapability c;
  c.fLo = o["fLo"].get<double>();
  c.nbd = o["nbd"].get<double>();
  c.sm = o["sm"].get<double>();
  c.lfx = o["lfx"].get<double>();
  c.score = o["score"].get<double>();
  c.compLFDB = o["compLFDB"].get<double>();
  c.relSensDB = o["relSensDB"].get<double>();
  c.transport = transport->get<std::string>();
  c.dirSensDB = optionalNumber(o, "dirSensDB");
  c.c50DB = optionalNumber(o, "c50DB");
  return c;
}

nlohmann::json toJson(const std::map<std::string, DeviceCapability>& byUID) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [uid, c] : byUID) o[uid] = toJson(c);
  return o;
}

std::map<std::string, DeviceCapability> capabilityMapFromJson(const nlohmann::json& o) {
  std::map<std::string, DeviceCapability> map;
  if (!o.is_object()) return map;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (auto c = capabilityFromJson(it.value())) map.emplace(it.key(), std::move(*c));
  return map;
}

// JSON has no NaN or infinity, and dump() writes them as null, so a required number must be finite
// for the text to read back.
std::string toJsonText(const DeviceCapability& c) { return toJson(c).dump(); }

std::optional<DeviceCapability> capabilityFromJsonText(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is tested before use.
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return capabilityFromJson(parsed);
}

}  // namespace MeasureDSP
