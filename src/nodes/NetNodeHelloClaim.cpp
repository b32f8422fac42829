#include "nodes/NetNodeHelloClaim.hpp"

#include "nodes/NetNodeKeys.hpp"
#include "nodes/NetNodeList.hpp"
#include "nodes/NetNodePi.hpp"
#include "platform/HmacSha256.hpp"

namespace NetNode {

namespace {

// Equal texts, compared in a time that does not depend on where they differ.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string helloKeyTag(std::span<const uint8_t> key, std::string_view uid, uint16_t port) {
  const std::string message = "quillary hello " + std::string(uid) + " " + std::to_string(port);
  const auto mac = HmacSha256Key(key).mac(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  return hexLower(mac);
}

std::optional<std::string> pairedClaimRefusal(std::string_view uid, std::string_view host, uint16_t port,
                                              const std::optional<std::string>& keyTag) {
  const std::string id = canonicalUID(uid);
  const KeyState held = key(id);
  if (held.kind != KeyState::Kind::present) return std::nullopt;
  if (keyTag) {
    if (sameText(*keyTag, helloKeyTag(held.key, uid, port))) return std::nullopt;
  } else if (auto listed = entry(id); listed && listed->hostOrIP == host && listed->port == port) {
    return std::nullopt;
  }
  return id + " is already paired; use that node's key file, or forget it on the host first";
}

HelloResult helloClaimed(std::string_view uid, std::string_view name, std::string_view host, uint16_t port,
                         std::optional<bool> zone, std::optional<int64_t> zoneLagMs, std::optional<int64_t> jitterMs,
                         const std::optional<std::string>& keyTag) {
  // The opt-in Pi node never pairs by hello: hello's own refusal says so.
  if (auto refusal = matchesPiUID(canonicalUID(uid)) ? std::nullopt : pairedClaimRefusal(uid, host, port, keyTag)) {
    HelloResult r;
    r.uid = canonicalUID(uid);
    r.host = std::string(host);
    r.port = port;
    r.message = std::move(*refusal);
    return r;
  }
  return hello(uid, name, host, port, zone, zoneLagMs, jitterMs);
}

}  // namespace NetNode
