#include "nodes/NetNodeHelloClaim.hpp"

#include <array>
#include <climits>
#include <map>

#include "nodes/NetNodeIds.hpp"
#include "nodes/NetNodeKeys.hpp"
#include "nodes/NetNodeList.hpp"
#include "nodes/NetNodePi.hpp"
#include "platform/HmacSha256.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/UnixTime.hpp"

namespace NetNode {

namespace {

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

int64_t nowSeconds() { return clockOverride() ? clockOverride()() : UnixTime::seconds(); }

// The challenge given to each paired node whose good proof was not fresh (main thread). Only a
// hello whose tag verified under a held key is given one, so only paired uids are held here.
struct Challenge {
  std::string text;
  int64_t issuedAt = 0;
};
std::map<std::string, Challenge>& challenges() {
  static std::map<std::string, Challenge> held;
  return held;
}

// A new challenge for uid; none when the random generator failed.
std::optional<std::string> issueChallenge(const std::string& uid, int64_t now) {
  std::array<uint8_t, 16> bytes{};
  if (!SecureRandom::fill(bytes.data(), bytes.size())) return std::nullopt;
  const std::string text = hexLower(bytes);
  challenges()[uid] = Challenge{text, now};
  return text;
}

// Whether text is the challenge uid holds and still good; it is used up either way.
bool takeChallenge(const std::string& uid, std::string_view text, int64_t now) {
  auto it = challenges().find(uid);
  if (it == challenges().end()) return false;
  const bool good = sameText(it->second.text, text) && now - it->second.issuedAt <= kHelloChallengeSeconds &&
                    now >= it->second.issuedAt;
  challenges().erase(it);
  return good;
}

HelloResult refusal(std::string_view uid, std::string_view host, uint16_t port, std::string sentence,
                    std::string about) {
  HelloResult r;
  r.uid = canonicalUID(uid);
  r.host = std::string(host);
  r.port = port;
  r.message = std::move(sentence);
  r.refusal = std::move(about);
  return r;
}

}  // namespace

std::string helloKeyTag(std::span<const uint8_t> key, std::string_view uid, uint16_t port, int64_t time,
                        std::string_view nonce, std::string_view challenge) {
  std::string message = "quillary hello " + std::string(uid) + " " + std::to_string(port) + " " +
                        std::to_string(time) + " " + std::string(nonce);
  if (!challenge.empty()) message += " " + std::string(challenge);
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
                         const std::optional<HelloProof>& proof, bool tokenShown) {
  const std::string id = canonicalUID(uid);
  // The opt-in Pi node never pairs by hello, and an unpaired uid needs no proof: hello decides,
  // for a hello that shows the token.
  const KeyState held = key(id);
  if (matchesPiUID(id) || held.kind != KeyState::Kind::present) {
    if (!tokenShown)
      return refusal(uid, host, port,
                     id + " is not paired on this computer: its first hello needs the remote's token", "token");
    return hello(uid, name, host, port, zone, zoneLagMs, jitterMs);
  }

  const std::string taken = id + " is already paired; use that node's key file, or forget it on the host first";
  if (proof && usableHelloNonce(proof->nonce)) {
    const int64_t now = nowSeconds();
    if (!sameText(proof->tag, helloKeyTag(held.key, uid, port, proof->time, proof->nonce, proof->challenge)))
      return refusal(uid, host, port, taken, "key");
    const std::optional<int64_t> newest = NetNode::newestHelloTime(id);
    bool fresh;
    std::string why;
    if (!proof->challenge.empty()) {
      fresh = takeChallenge(id, proof->challenge, now);
      why = id + ": its hello signs a challenge that is used or too old (a replay); nothing moved";
    } else if (proof->time < now - kHelloWindowSeconds || proof->time > now + kHelloWindowSeconds) {
      fresh = false;
      why = id + ": its hello is stamped " + std::to_string(proof->time - now) +
            " s from this computer's clock (a replay, or the node's clock is off); nothing moved";
    } else {
      fresh = !newest || proof->time > *newest;
      why = id + ": this hello was heard before or is older than the last one taken from it (a replay); nothing moved";
    }
    if (!fresh) {
      HelloResult r = refusal(uid, host, port, why, "fresh");
      r.hostTime = now;
      r.challenge = issueChallenge(id, now);
      return r;
    }
    // A damaged record (the newest time possible) is replaced by the time of the proof the
    // challenge let in; a good one only ever moves forward.
    keepNewestHelloTime(id, newest && *newest != INT64_MAX ? std::max(*newest, proof->time) : proof->time);
    return hello(uid, name, host, port, zone, zoneLagMs, jitterMs);
  }

  // Without a proof, only a hello with the token from exactly the listed place goes through,
  // and nothing changes there.
  const auto listed = entry(id);
  if (!tokenShown || !listed || listed->hostOrIP != host || listed->port != port)
    return refusal(uid, host, port, taken, "key");
  HelloResult r;
  r.ok = true;
  r.uid = listed->uid;
  r.host = std::string(host);
  r.port = port;
  r.paired = true;
  r.reannounced = true;
  r.message = (listed->name.empty() ? withoutPrefix(id) : listed->name) +
              " re-announced itself (paired earlier \u2014 it keeps its key; a hello without its key's proof "
              "changes nothing)";
  return r;
}

}  // namespace NetNode
