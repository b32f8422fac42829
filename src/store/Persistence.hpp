#pragma once
// Persistence: one JSON record per device in the standard settings under "dev:" + its id (a data
// value holding the UTF-8 text): roles, trims, voicing, stage position and a few flags. Written
// after every edit of a device; read back when a device is first found in a run. The older
// record form (one role per channel) is still read. Main thread (the settings themselves may be
// used from any thread).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/SpeakerDevice.hpp"

namespace Persistence {

// The record as written now: fourteen keys, the last five optional when read.
struct Blob {
  std::map<std::string, std::vector<std::string>> rolesV2;  // channel id → role codes
  std::map<std::string, double> trims;                      // channel id → dB
  std::string preset;
  double loud = 0, bass = 0, exciter = 0, bleed = 0, xover = 0, delay = 0;
  std::optional<double> posX, posY;
  std::optional<bool> eqOn;
  std::optional<double> center;
  std::optional<bool> userPlaced;

  // None when a needed key is missing or a key holds the wrong type.
  static std::optional<Blob> decode(const nlohmann::json& object);
  nlohmann::json encode() const;
};

// The older record: one role code per channel; all nine keys needed.
struct LegacyBlob {
  std::map<std::string, std::string> roles;
  std::map<std::string, double> trims;
  std::string preset;
  double loud = 0, bass = 0, exciter = 0, bleed = 0, xover = 0, delay = 0;

  static std::optional<LegacyBlob> decode(const nlohmann::json& object);
};

// The settings key of a device's record.
std::string key(const std::string& deviceId);
// Writes the device's record, replacing the old one. A value that is not a finite number
// writes nothing (the old record stays).
void save(const SpeakerDevice& device);
// Applies the device's record, if one reads, to its channels, preset, voicing, position and
// flags; never touches presetIsCustom, muted, solo, name, kind, conn, status, lat, sr, extra.
void restore(SpeakerDevice& device);

}  // namespace Persistence
