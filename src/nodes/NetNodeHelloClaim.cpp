#include "nodes/NetNodeHelloClaim.hpp"

#include <chrono>
#include <map>

#include "nodes/NetNodeIds.hpp"
#include "nodes/NetNodeKeys.hpp"
#include "nodes/NetNodeList.hpp"
#include "nodes/NetNodePi.hpp"
#include "platform/HmacSha256.hpp"

namespace NetNode {

namespace {

// The most proofs remembered at once. Only proofs whose tag verified under a held key are
// remembered, so only paired nodes fill it; past it the oldest goes first.
constexpr std::size_t kMaxRememberedProofs = 4096;

// Equal texts, compared in a time that does not depend on where they differ.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::function<int64_t()>& clockOverride() {
  static std::function<int64_t()> clock;
  return clock;
}

int64_t nowSeconds() {
  if (clockOverride()) return clockOverride()();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The tags taken inside the window, with their hello_time (main thread).
std::multimap<int64_t, std::string>& takenProofs() {
  static std::multimap<int64_t, std::string> taken;
  return taken;
}

bool alreadyTaken(const std::string& tag, int64_t now) {
  auto& taken = takenProofs();
  // A proof whose time has left the window is refused by its time: it need not be remembered.
  taken.erase(taken.begin(), taken.lower_bound(now - kHelloWindowSeconds));
  for (const auto& [time, t] : taken)
    if (t == tag) return true;
  return false;
}

void rememberProof(const HelloProof& proof) {
  auto& taken = takenProofs();
  if (taken.size() >= kMaxRememberedProofs) taken.erase(taken.begin());
  taken.emplace(proof.time, proof.tag);
}

HelloResult refusal(std::string_view uid, std::string_view host, uint16_t port, std::string sentence) {
  HelloResult r;
  r.uid = canonicalUID(uid);
  r.host = std::string(host);
  r.port = port;
  r.message = std::move(sentence);
  return r;
}

}  // namespace

std::string helloKeyTag(std::span<const uint8_t> key, std::string_view uid, uint16_t port, int64_t time,
                        std::string_view nonce) {
  const std::string message = "quillary hello " + std::string(uid) + " " + std::to_string(port) + " " +
                              std::to_string(time) + " " + std::string(nonce);
  const auto mac = HmacSha256Key(key).mac(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  return hexLower(mac);
}

bool usableHelloNonce(std::string_view text) {
  if (text.size() < 16 || text.size() > 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

void setHelloClock(std::function<int64_t()> unixSeconds) { clockOverride() = std::move(unixSeconds); }

HelloResult helloClaimed(std::string_view uid, std::string_view name, std::string_view host, uint16_t port,
                         std::optional<bool> zone, std::optional<int64_t> zoneLagMs, std::optional<int64_t> jitterMs,
                         const std::optional<HelloProof>& proof) {
  const std::string id = canonicalUID(uid);
  // The opt-in Pi node never pairs by hello, and an unpaired uid needs no proof: hello decides.
  const KeyState held = key(id);
  if (matchesPiUID(id) || held.kind != KeyState::Kind::present)
    return hello(uid, name, host, port, zone, zoneLagMs, jitterMs);

  const std::string taken = id + " is already paired; use that node's key file, or forget it on the host first";
  if (proof && usableHelloNonce(proof->nonce)) {
    const int64_t now = nowSeconds();
    if (!sameText(proof->tag, helloKeyTag(held.key, uid, port, proof->time, proof->nonce)))
      return refusal(uid, host, port, taken);
    if (proof->time < now - kHelloWindowSeconds || proof->time > now + kHelloWindowSeconds) {
      HelloResult r = refusal(uid, host, port,
                              id + ": its hello is stamped " + std::to_string(proof->time - now) +
                                  " s from this computer's clock (a replay, or the node's clock is off); "
                                  "nothing moved");
      r.hostTime = now;
      return r;
    }
    if (alreadyTaken(proof->tag, now))
      return refusal(uid, host, port, id + ": this hello was heard before (a replay); nothing moved");
    rememberProof(*proof);
    return hello(uid, name, host, port, zone, zoneLagMs, jitterMs);
  }

  // Without a proof, only exactly the listed place goes through, and nothing changes there.
  const auto listed = entry(id);
  if (!listed || listed->hostOrIP != host || listed->port != port) return refusal(uid, host, port, taken);
  HelloResult r;
  r.ok = true;
  r.uid = listed->uid;
  r.host = std::string(host);
  r.port = port;
  r.paired = true;
  r.reannounced = true;
  r.message = (listed->name.empty() ? withoutPrefix(id) : listed->name) + " re-announced itself (paired earlier \u2014 it keeps its key; a hello without its "
                             "key's proof changes nothing)";
  return r;
}

}  // namespace NetNode
