#pragma once
// MeasureDSP::DeviceCapability: a speaker's measured capability (lowest usable frequency,
// narrow-band deviation, smoothness, quality score, low-frequency compression, sensitivities),
// passed through the engine unchanged and stored as JSON. The measurement code computes it; this
// header only holds the value and its JSON form. Field order is part of the contract.
// Pure; any thread but real-time.
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace MeasureDSP {

struct DeviceCapability {
  double fLo = 0.0;  // lowest usable frequency, Hz
  double nbd = 0.0;  // narrow-band deviation, dB
  double sm = 0.0;   // smoothness 0…1
  double lfx = 0.0;  // log10 of fLo
  double score = 0.0;      // 0…10
  double compLFDB = 0.0;   // low-frequency compression quiet vs loud, dB
  double relSensDB = 0.0;  // relative sensitivity, dB
  std::string transport;   // transport word such as "usb"
  std::optional<double> dirSensDB;
  std::optional<double> c50DB;

  bool operator==(const DeviceCapability&) const = default;
};

// The JSON object with the keys "fLo", "nbd", "sm", "lfx", "score", "compLFDB", "relSensDB"
// (numbers), "transport" (string), and "dirSensDB", "c50DB" (numbers) only when present.
nlohmann::json toJson(const DeviceCapability& capability);
// Reads that object back: none when it is not an object or a required key is missing or of the
// wrong type; an optional key that is absent, null or not a number reads as none.
std::optional<DeviceCapability> capabilityFromJson(const nlohmann::json& object);

// The capability map as stored: a JSON object uid → capability object.
nlohmann::json toJson(const std::map<std::string, DeviceCapability>& byUID);
// Reads a stored map; entries that do not read are left out; anything but an object gives an
// empty map.
std::map<std::string, DeviceCapability> capabilityMapFromJson(const nlohmann::json& object);

// The same as compact JSON text, for callers that keep the JSON header out.
std::string toJsonText(const DeviceCapability& capability);
std::optional<DeviceCapability> capabilityFromJsonText(std::string_view text);

}  // namespace MeasureDSP
