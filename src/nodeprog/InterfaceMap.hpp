#pragma once
// InterfaceMap: the node's answer to "IFS2" (a 20-byte request: "IFS2" and a 16-byte
// challenge) and to a session's "IFS3" (nodes/trust/Session.hpp): a JSON object with the challenge as 32 lower-case hex digits ("n"), the node's
// wired ("eth") and wireless ("wlan") IPv4 addresses when it has them, and, when the node holds
// the shared interface-map key, "mac": the lower-case hex HMAC-SHA256 under that key of the
// challenge, the "eth" text, the byte "|" and the "wlan" text. The host uses it to fail over
// between a node's two paths.
// Normal threads (the receive thread answers it).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/trust/Sign.hpp"

namespace InterfaceMap {

constexpr std::size_t kRequestBytes = 20;
constexpr std::size_t kMaxReplyBytes = 512;

struct Addresses {
  std::optional<std::string> eth;
  std::optional<std::string> wlan;
};

// The machine's first wired and first wireless IPv4 addresses (wireless: the interface has a
// wireless directory in /sys/class/net or its name begins "wl"; wired: a name beginning "en"
// or "eth"). Loopback and other interfaces are never reported.
Addresses discover();

// The challenge of a well-formed request; none otherwise.
std::optional<std::array<uint8_t, 16>> parseRequest(std::span<const uint8_t> bytes);

// The reply text (JSON), with "mac" when key is given. A session's "IFS3" is answered with this
// text sealed (NodeSession::mapAnswer).
std::string reply(const std::array<uint8_t, 16>& challenge, const Addresses& addresses,
                  const std::vector<uint8_t>* key);

// The shared key file text: white space anywhere ignored, letter case ignored, one leading
// "0x" dropped, then at least 32 hex digits, an even number of them. None otherwise.
std::optional<std::vector<uint8_t>> parseKey(std::string_view text);

}  // namespace InterfaceMap
