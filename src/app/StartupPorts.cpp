#include "app/StartupPorts.hpp"

#include <charconv>

namespace StartupPorts {

std::optional<uint16_t> parsePort(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

uint16_t portOr(const Environment& env, const char* variable, uint16_t fallback) {
  auto it = env.find(variable);
  if (it == env.end()) return fallback;
  return parsePort(it->second).value_or(fallback);
}

}  // namespace

uint16_t remotePort(const Environment& env) { return portOr(env, "QUILLARY_REMOTE_PORT", kRemotePort); }
uint16_t returnPort(const Environment& env) { return portOr(env, "QUILLARY_RETURN_PORT", kReturnPort); }
uint16_t faceSmokePort(const Environment& env) { return portOr(env, "TWK_REMOTE_PORT", kFaceSmokePort); }

}  // namespace StartupPorts
