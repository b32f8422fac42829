/*
 * Builds the face's URL, the JSON frame that carries it, and the length-prefixed bytes to send.
 * Each step takes the result of the one before as plain arguments, and no state is kept.
 */
#include "remote/FaceBeacon.hpp"

#include <limits>

namespace FaceBeacon {

std::string url(std::string_view ip, uint16_t port, std::string_view credential) {
  std::string out = "http://" + std::string(ip) + ":" + std::to_string(port) + "/face";
  if (!credential.empty()) out += "#t=" + std::string(credential);
  return out;
}

nlohmann::json frame(const std::string& faceURL, const nlohmann::json& light) {
  // A null or array snapshot is replaced by an empty object, because setting a named key on an
  // array would throw.
  nlohmann::json out = light.is_object() ? light : nlohmann::json::object();
  out["v"] = 2;
  out["face_url"] = faceURL;
  // Last, so images never travel in a beacon whatever the light snapshot held.
  out.erase("art");
  out.erase("cut");
  out.erase("mark");
  return out;
}

std::optional<std::vector<uint8_t>> wire(std::string_view json) {
  if (json.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const auto n = static_cast<uint32_t>(json.size());
  std::vector<uint8_t> out;
  out.reserve(4 + json.size());
  // Most significant byte first: a 300-byte text gets the prefix 0, 0, 1, 44.
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

}  // namespace FaceBeacon
