#pragma once
// The ports the start-up hands the store and FACE_SMOKE's server, read from the environment.
// Pure; any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace StartupPorts {

using Environment = std::map<std::string, std::string>;

inline constexpr uint16_t kRemotePort = 41110;
inline constexpr uint16_t kReturnPort = 41103;
inline constexpr uint16_t kFaceSmokePort = 41999;

// A decimal unsigned 16-bit number (the whole text); none otherwise.
std::optional<uint16_t> parsePort(const std::string& text);
// QUILLARY_REMOTE_PORT when set (0 = any free port), else 41110.
uint16_t remotePort(const Environment& env);
// QUILLARY_RETURN_PORT when set (0 = any free port), else 41103.
uint16_t returnPort(const Environment& env);
// TWK_REMOTE_PORT; 41999 when absent, empty or unreadable.
uint16_t faceSmokePort(const Environment& env);

}  // namespace StartupPorts
