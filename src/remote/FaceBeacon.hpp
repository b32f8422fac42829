#pragma once
// FaceBeacon: the format of the beacon that tells a node with a screen where this computer's
// TV face lives and what plays: the face URL (with the face's credential only for a keyed node,
// and never the pairing token), the frame (the light snapshot plus the URL, with
// the heavy image keys removed) and its bytes on the wire (a 4-byte big-endian length, then
// the JSON). Pure functions; any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace FaceBeacon {

// "http://" + ip + ":" + port + "/face#t=" + credential (the face's own credential, never the
// pairing token, in the fragment, which a browser keeps to itself), nothing escaped; without a
// credential, "http://" + ip + ":" + port + "/face".
std::string url(std::string_view ip, uint16_t port, std::string_view credential);
// A copy of light with "v" 2 and "face_url" set, and "art", "cut" and "mark" removed.
nlohmann::json frame(const std::string& faceURL, const nlohmann::json& light);
// The length of json as 4 big-endian bytes, then json unchanged; none for 2^32 bytes or more.
std::optional<std::vector<uint8_t>> wire(std::string_view json);

}  // namespace FaceBeacon
