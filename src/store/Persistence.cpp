/*
 * Turns a device's settings into JSON text under its key and back again. save copies the device
 * into a Blob and encodes it; restore parses the text, tries Blob first and LegacyBlob second, and
 * merges whichever decodes into one set of locals before touching the device. Decoding is all or
 * nothing: one mistyped entry rejects the record, and a record that neither form accepts leaves
 * the device as it was.
 */
#include "store/Persistence.hpp"

#include <algorithm>
#include <cmath>

#include "platform/Settings.hpp"

namespace Persistence {

namespace {

using json = nlohmann::json;

// Accepts integers as well as fractions, so a stored 1 reads as 1.0. A missing or mistyped key
// leaves out untouched.
bool readNumber(const json& o, const char* k, double& out) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// An optional key: absent or null is none; any other type fails.
template <class T>
bool readOptional(const json& o, const char* k, std::optional<T>& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    // Checked first because get<T>() throws on a mismatched type.
    if (!it->is_number()) return false;
  }
  out = it->get<T>();
  return true;
}

bool readTrims(const json& o, std::map<std::string, double>& out) {
  auto it = o.find("trims");
  if (it == o.end() || !it->is_object()) return false;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_number()) return false;
    out[e.key()] = e.value().get<double>();
  }
  return true;
}

bool readPreset(const json& o, std::string& out) {
  auto it = o.find("preset");
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A template because Blob and LegacyBlob share these six field names but no base type.
template <class B>
bool readVoicing(const json& o, B& b) {
  return readNumber(o, "loud", b.loud) && readNumber(o, "bass", b.bass) && readNumber(o, "exciter", b.exciter) &&
         readNumber(o, "bleed", b.bleed) && readNumber(o, "xover", b.xover) && readNumber(o, "delay", b.delay);
}

// JSON has no NaN or infinity and the library writes them as null. For a needed key such as loud,
// readNumber would then refuse the null and the whole record would be lost to the next restore.
bool finite(const SpeakerDevice& d) {
  const DSPParams& p = d.dsp;
  for (double v : {p.loud, p.bass, p.exciter, p.bleed, p.xover, p.delay, p.center, d.x, d.y}) {
    if (!std::isfinite(v)) return false;
  }
  return std::all_of(d.chans.begin(), d.chans.end(), [](const ChannelState& c) { return std::isfinite(c.trim); });
}

}  // namespace

std::optional<Blob> Blob::decode(const json& o) {
  if (!o.is_object()) return std::nullopt;
  Blob b;
  auto roles = o.find("rolesV2");
  if (roles == o.end() || !roles->is_object()) return std::nullopt;
  for (auto e = roles->begin(); e != roles->end(); ++e) {
    if (!e.value().is_array()) return std::nullopt;
    // Creates the entry before reading the codes, so a channel with an empty array is kept with no
    // roles.
    auto& codes = b.rolesV2[e.key()];
    for (const auto& code : e.value()) {
      if (!code.is_string()) return std::nullopt;
      codes.push_back(code.get<std::string>());
    }
  }
  if (!readTrims(o, b.trims) || !readPreset(o, b.preset) || !readVoicing(o, b)) return std::nullopt;
  if (!readOptional(o, "posX", b.posX) || !readOptional(o, "posY", b.posY) || !readOptional(o, "eqOn", b.eqOn) ||
      !readOptional(o, "center", b.center) || !readOptional(o, "userPlaced", b.userPlaced)) {
    return std::nullopt;
  }
  return b;
}

json Blob::encode() const {
  json o = json::object();
  o["rolesV2"] = rolesV2;
  o["trims"] = trims;
  o["preset"] = preset;
  o["loud"] = loud;
  o["bass"] = bass;
  o["exciter"] = exciter;
  o["bleed"] = bleed;
  o["xover"] = xover;
  o["delay"] = delay;
  // Unset values are written as null, which readOptional takes as none.
  o["posX"] = posX ? json(*posX) : json(nullptr);
  o["posY"] = posY ? json(*posY) : json(nullptr);
  o["eqOn"] = eqOn ? json(*eqOn) : json(nullptr);
  o["center"] = center ? json(*center) : json(nullptr);
  o["userPlaced"] = userPlaced ? json(*userPlaced) : json(nullptr);
  return o;
}

std::optional<LegacyBlob> LegacyBlob::decode(const json& o) {
  if (!o.is_object()) return std::nullopt;
  LegacyBlob b;
  auto roles = o.find("roles");
  if (roles == o.end() || !roles->is_object()) return std::nullopt;
  for (auto e = roles->begin(); e != roles->end(); ++e) {
    if (!e.value().is_string()) return std::nullopt;
    b.roles[e.key()] = e.value().get<std::string>();
  }
  if (!readTrims(o, b.trims) || !readPreset(o, b.preset) || !readVoicing(o, b)) return std::nullopt;
  return b;
}

std::string key(const std::string& deviceId) { return "dev:" + deviceId; }

void save(const SpeakerDevice& d) {
  if (!finite(d)) return;
  Blob b;
  for (const auto& c : d.chans) {
    std::string id = std::to_string(c.id);
    // A channel without roles gets no entry; restore reads the gap as an empty set. Its trim is
    // still written.
    if (!c.roles.empty()) {
      std::vector<std::string> codes;
      for (Role r : c.roles) codes.emplace_back(toRaw(r));
      // Sorted by text, so that equal role sets store the same list.
      std::sort(codes.begin(), codes.end());
      b.rolesV2[id] = std::move(codes);
    }
    b.trims[id] = c.trim;
  }
  b.preset = std::string(toRaw(d.preset));
  b.loud = d.dsp.loud;
  b.bass = d.dsp.bass;
  b.exciter = d.dsp.exciter;
  b.bleed = d.dsp.bleed;
  b.xover = d.dsp.xover;
  b.delay = d.dsp.delay;
  b.posX = d.x;
  b.posY = d.y;
  b.eqOn = d.eqOn;
  b.center = d.dsp.center;
  b.userPlaced = d.userPlaced;
  std::string text = b.encode().dump();
  Settings::standard().setData(key(d.id), Settings::Bytes(text.begin(), text.end()));
}

void restore(SpeakerDevice& d) {
  auto data = Settings::standard().dataValue(key(d.id));
  if (!data) return;
  // Unparsable text gives a discarded value here, which both decode calls refuse.
  json o = json::parse(data->begin(), data->end(), nullptr, false);
  std::map<std::string, RoleSet> roleMap;
  std::map<std::string, double> trims;
  std::string preset;
  double loud = 0, bass = 0, exciter = 0, bleed = 0, xover = 0, delay = 0;
  std::optional<Blob> blob = Blob::decode(o);
  std::optional<LegacyBlob> legacy;
  if (blob) {
    for (const auto& [id, codes] : blob->rolesV2) {
      RoleSet set;
      for (const auto& code : codes) {
        // An unknown code is dropped and the channel keeps its other roles.
        if (auto role = fromRaw<Role>(code)) set.insert(*role);
      }
      roleMap[id] = set;
    }
    trims = blob->trims;
    preset = blob->preset;
    loud = blob->loud, bass = blob->bass, exciter = blob->exciter, bleed = blob->bleed, xover = blob->xover;
    delay = blob->delay;
  } else if ((legacy = LegacyBlob::decode(o))) {
    for (const auto& [id, code] : legacy->roles) {
      auto role = fromRaw<Role>(code);
      roleMap[id] = role ? RoleSet{*role} : RoleSet{};
    }
    trims = legacy->trims;
    preset = legacy->preset;
    loud = legacy->loud, bass = legacy->bass, exciter = legacy->exciter, bleed = legacy->bleed;
    xover = legacy->xover, delay = legacy->delay;
  } else {
    return;
  }
  // Walks the device's present channels: entries for other ids are ignored, and a channel the
  // record lacks is reset to no roles and 0 dB, not left as it was.
  for (auto& c : d.chans) {
    std::string id = std::to_string(c.id);
    auto r = roleMap.find(id);
    c.roles = r == roleMap.end() ? RoleSet{} : r->second;
    auto t = trims.find(id);
    c.trim = t == trims.end() ? 0.0 : t->second;
  }
  d.preset = fromRaw<Preset>(preset).value_or(Preset::movie);
  d.dsp.loud = loud;
  d.dsp.bass = bass;
  d.dsp.exciter = exciter;
  d.dsp.bleed = bleed;
  d.dsp.xover = xover;
  d.dsp.delay = delay;
  if (blob) {
    // Position is taken as a pair; with only one coordinate stored the device keeps both of its
    // own.
    if (blob->posX && blob->posY) {
      d.x = *blob->posX;
      d.y = *blob->posY;
    }
    if (blob->eqOn) d.eqOn = *blob->eqOn;
    // Unlike eqOn, which stays as it was when absent, userPlaced and center fall back to false and
    // 1.0.
    d.userPlaced = blob->userPlaced.value_or(false);
    d.dsp.center = blob->center.value_or(1.0);
  } else {
    // The older form has no center, so it gets the same 1.0; position, eqOn and userPlaced stay as
    // they are.
    d.dsp.center = 1.0;
  }
}

}  // namespace Persistence
