// Role code lists and the stored JSON of scenes, the scene watch and the role-code maps (link
// holds, the video-mode stash). Every key is required when reading except the watch's
// "sceneID"; a value of the wrong type makes the whole value unreadable.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/Identifiers.hpp"
#include "platform/JsonText.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace {

using json = nlohmann::json;
using RoleCodes = AppStoreRules::RoleCodes;
using RoleCodesMap = AppStoreRules::RoleCodesMap;
using SceneDef = AppStoreRules::SceneDef;
using SceneWatch = AppStoreRules::SceneWatch;
using Bytes = AppStoreRules::Bytes;

// Thrown inside the decoders for a value of the wrong shape; never leaves this file.
struct Unreadable {};

// The result refers into the parsed document and is valid only as long as that document; callers
// copy what they keep.
const json& field(const json& object, const char* key) {
  if (!object.is_object()) throw Unreadable{};
  auto it = object.find(key);
  if (it == object.end()) throw Unreadable{};
  return *it;
}

// The type is tested before get because get would throw the library's own exception, which decode
// does not catch. The same holds for number and flag.
std::string text(const json& v) {
  if (!v.is_string()) throw Unreadable{};
  return v.get<std::string>();
}

// Integers count as numbers too, so a stored 1 reads as 1.0.
double number(const json& v) {
  if (!v.is_number()) throw Unreadable{};
  return v.get<double>();
}

bool flag(const json& v) {
  if (!v.is_boolean()) throw Unreadable{};
  return v.get<bool>();
}

// Needed before every loop over a list: the library iterates a bare string or number as one
// element and null as none, so a wrong type would otherwise pass as a short list.
const json& array(const json& v) {
  if (!v.is_array()) throw Unreadable{};
  return v;
}

// A UUID's canonical text (upper case); either case reads.
std::string uuid(const json& v) {
  auto bytes = Identifiers::parseUUID(text(v));
  if (!bytes) throw Unreadable{};
  return Identifiers::formatUUID(*bytes);
}

// Keeps the stored order and does not check that a text names a role; unknown codes are dropped
// only later, in roleSet.
RoleCodes roleCodesOf(const json& v) {
  RoleCodes rows;
  for (const auto& row : array(v)) {
    std::vector<std::string> codes;
    for (const auto& code : array(row)) codes.push_back(text(code));
    rows.push_back(std::move(codes));
  }
  return rows;
}

// Takes a copy so that sorting leaves the caller's lists alone; sorted codes make the same roles
// give the same text whatever order they came in.
json roleCodesJSON(RoleCodes rows) {
  for (auto& codes : rows) std::sort(codes.begin(), codes.end());
  return rows;
}

RoleCodesMap roleCodesMapOf(const json& v) {
  // Asking an iterator for its key throws a library exception on anything but an object, so the
  // type is settled first.
  if (!v.is_object()) throw Unreadable{};
  RoleCodesMap map;
  for (auto it = v.begin(); it != v.end(); ++it) map[it.key()] = roleCodesOf(it.value());
  return map;
}

json roleCodesMapJSON(const RoleCodesMap& map) {
  // Starting from an explicit object makes an empty map "{}"; a default value would be written as
  // null, which roleCodesMapOf refuses.
  json out = json::object();
  for (const auto& [id, rows] : map) out[id] = roleCodesJSON(rows);
  return out;
}

// The first missing or mistyped field throws and so ends the decoding of the whole list, not just
// of this device. Keys not named here are ignored.
SceneDef::SceneDevice sceneDeviceOf(const json& v) {
  SceneDef::SceneDevice d;
  d.roles = roleCodesOf(field(v, "roles"));
  for (const auto& trim : array(field(v, "trims"))) d.trims.push_back(number(trim));
  d.preset = text(field(v, "preset"));
  d.loud = number(field(v, "loud"));
  d.bass = number(field(v, "bass"));
  d.exciter = number(field(v, "exciter"));
  d.bleed = number(field(v, "bleed"));
  d.xover = number(field(v, "xover"));
  d.delay = number(field(v, "delay"));
  d.center = number(field(v, "center"));
  return d;
}

json sceneDeviceJSON(const SceneDef::SceneDevice& d) {
  // The library builds an object from a brace list only when each element is a pair that starts
  // with a string. The keys must match those sceneDeviceOf reads, since it requires every one.
  return {{"roles", roleCodesJSON(d.roles)}, {"trims", d.trims},     {"preset", d.preset},
          {"loud", d.loud},                  {"bass", d.bass},       {"exciter", d.exciter},
          {"bleed", d.bleed},                {"xover", d.xover},     {"delay", d.delay},
          {"center", d.center}};
}

SceneDef sceneOf(const json& v) {
  SceneDef s;
  // The id is normalised here, so scenes stored with lower-case ids compare equal to the canonical
  // text.
  s.id = uuid(field(v, "id"));
  s.name = text(field(v, "name"));
  s.master = number(field(v, "master"));
  s.separation = number(field(v, "separation"));
  s.eqOn = flag(field(v, "eqOn"));
  const json& devices = field(v, "devices");
  if (!devices.is_object()) throw Unreadable{};
  for (auto it = devices.begin(); it != devices.end(); ++it) s.devices[it.key()] = sceneDeviceOf(it.value());
  return s;
}

json sceneJSON(const SceneDef& s) {
  json devices = json::object();
  for (const auto& [id, d] : s.devices) devices[id] = sceneDeviceJSON(d);
  return {{"id", s.id},
          {"name", s.name},
          {"master", s.master},
          {"separation", s.separation},
          {"eqOn", s.eqOn},
          {"devices", std::move(devices)}};
}

// Text that is not valid UTF-8 (an id from outside) is written with replacement characters, so
// one odd id cannot keep the rest from being stored.
Bytes compactBytesOf(const json& v) {
  const std::string s = JsonText::compact(v);
  return Bytes(s.begin(), s.end());
}

// Parses without exceptions, then lets the reader walk the value; an Unreadable thrown at any
// depth becomes none. The parsed value dies on return, so a reader must return data that owns its
// content.
template <typename T, typename Read>
std::optional<T> decode(const Bytes& data, Read read) {
  const json v = json::parse(data.begin(), data.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  try {
    return read(v);
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

}  // namespace

AppStoreRules::RoleCodes AppStoreRules::roleCodes(const SpeakerDevice& device) {
  RoleCodes rows;
  for (const auto& c : device.chans) {
    std::vector<std::string> codes;
    for (Role r : c.roles) codes.emplace_back(toRaw(r));
    std::sort(codes.begin(), codes.end());
    rows.push_back(std::move(codes));
  }
  return rows;
}

RoleSet AppStoreRules::roleSet(const std::vector<std::string>& codes) {
  RoleSet roles;
  for (const auto& code : codes) {
    if (auto role = fromRaw<Role>(code)) roles.insert(*role);
  }
  return roles;
}

void AppStoreRules::restoreRoles(SpeakerDevice& device, const RoleCodes& codes) {
  // Both bounds matter: surplus rows are ignored, and channels beyond the stored rows keep their
  // present roles. With one row and two channels only channel 0 changes; an empty row clears its
  // channel.
  for (std::size_t j = 0; j < codes.size() && j < device.chans.size(); ++j) device.chans[j].roles = roleSet(codes[j]);
}

std::optional<AppStoreRules::Bytes> AppStoreRules::encodeScenes(const std::vector<SceneDef>& scenes) {
  json list = json::array();
  for (const auto& s : scenes) list.push_back(sceneJSON(s));
  // Checked on the finished JSON, so master, separation, trims and every device value are covered
  // by one test.
  if (!JsonText::numbersFinite(list)) return std::nullopt;
  return compactBytesOf(list);
}

std::optional<std::vector<AppStoreRules::SceneDef>> AppStoreRules::decodeScenes(const Bytes& data) {
  // One unreadable scene rejects the entire list. An empty list is valid and gives an empty
  // vector, which differs from none.
  return decode<std::vector<SceneDef>>(data, [](const json& v) {
    std::vector<SceneDef> scenes;
    for (const auto& s : array(v)) scenes.push_back(sceneOf(s));
    return scenes;
  });
}

AppStoreRules::Bytes AppStoreRules::encodeSceneWatch(const SceneWatch& watch) {
  json v = {{"name", watch.name},
            {"members", json(std::vector<std::string>(watch.members.begin(), watch.members.end()))},
            {"newcomers", roleCodesMapJSON(watch.newcomers)}};
  // Left out when unset. A set id must be UUID text, because decodeSceneWatch refuses the whole
  // watch otherwise.
  if (watch.sceneID) v["sceneID"] = *watch.sceneID;
  return compactBytesOf(v);
}

std::optional<AppStoreRules::SceneWatch> AppStoreRules::decodeSceneWatch(const Bytes& data) {
  return decode<SceneWatch>(data, [](const json& v) {
    SceneWatch w;
    if (!v.is_object()) throw Unreadable{};
    // A missing key and null both mean no scene; any other value must be a UUID.
    if (auto id = v.find("sceneID"); id != v.end() && !id->is_null()) w.sceneID = uuid(*id);
    w.name = text(field(v, "name"));
    for (const auto& member : array(field(v, "members"))) w.members.insert(text(member));
    w.newcomers = roleCodesMapOf(field(v, "newcomers"));
    return w;
  });
}

AppStoreRules::Bytes AppStoreRules::encodeRoleCodesMap(const RoleCodesMap& map) { return compactBytesOf(roleCodesMapJSON(map)); }

std::optional<AppStoreRules::RoleCodesMap> AppStoreRules::decodeRoleCodesMap(const Bytes& data) {
  return decode<RoleCodesMap>(data, roleCodesMapOf);
}

std::vector<int> AppStoreRules::lanesCut(const NetNode::Admission& verdict, const std::vector<int>& routedLanes) {
  if (verdict.kind != NetNode::Admission::Kind::lighter) return {};
  std::vector<int> cut;
  for (int lane : routedLanes) {
    // A lane equal to the tier's count survives: with 2 lanes, routed lanes 8, 2 and 6 give 6 and
    // 8 after the sort.
    if (lane > verdict.tier.lanes) cut.push_back(lane);
  }
  std::sort(cut.begin(), cut.end());
  return cut;
}
