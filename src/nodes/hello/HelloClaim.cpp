#include "nodes/hello/HelloClaim.hpp"

#include <array>
#include <map>
#include <vector>

#include "nodes/trust/Ids.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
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

// The challenges given to each paired node whose good proof was not fresh (main thread), up to
// kHelloChallengesHeld per node, the oldest dropped first. Only a hello whose tag verified under
// a held key, straight from the node, is given one, so only paired uids are held here.
struct Challenge {
  std::string text;
  int64_t issuedAt = 0;
  std::string forNonce;  // the nonce of the hello it was given to
};
std::map<std::string, std::vector<Challenge>>& challenges() {
  static std::map<std::string, std::vector<Challenge>> held;
  return held;
}

// A challenge for uid's hello with nonce: the one that hello was given already while it is good
// (so a hello replayed over and over holds one place and pushes no other out), else a new one;
// none when the random generator failed.
std::optional<std::string> issueChallenge(const std::string& uid, const std::string& nonce, int64_t now) {
  auto& list = challenges()[uid];
  std::erase_if(list, [&](const Challenge& c) { return now - c.issuedAt > kHelloChallengeSeconds || now < c.issuedAt; });
  for (const auto& c : list)
    if (c.forNonce == nonce) return c.text;
  std::array<uint8_t, 16> bytes{};
  if (!SecureRandom::fill(bytes.data(), bytes.size())) return std::nullopt;
  const std::string text = hexLower(bytes);
  if (list.size() >= kHelloChallengesHeld) list.erase(list.begin());
  list.push_back(Challenge{text, now, nonce});
  return text;
}

// Whether text is a challenge uid holds and still good; it is used up.
bool takeChallenge(const std::string& uid, std::string_view text, int64_t now) {
  auto it = challenges().find(uid);
  if (it == challenges().end()) return false;
  auto& list = it->second;
  for (auto c = list.begin(); c != list.end(); ++c) {
    if (!sameText(c->text, text)) continue;
    const bool good = now - c->issuedAt <= kHelloChallengeSeconds && now >= c->issuedAt;
    list.erase(c);
    return good;
  }
  return false;
}

// One line of a tagged message: the name, then "-" or the value's length and the value.
void line(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  out += name;
  if (!value) {
    out += " -\n";
    return;
  }
  out += " " + std::to_string(value->size()) + " " + *value + "\n";
}
std::optional<std::string> decimal(std::optional<int64_t> v) {
  return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}
std::optional<std::string> flag(std::optional<bool> v) {
  return v ? std::optional<std::string>(*v ? "true" : "false") : std::nullopt;
}

std::string macHex(std::span<const uint8_t> key, const std::string& message) {
  return hexLower(HmacSha256Key(key).mac(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size())));
}

// An accepted hello of a listed, paired node that changes nothing (yet): the listed name, then
// what it says.
HelloResult unchanged(const Entry& listed, std::string_view host, uint16_t port, const std::string& says) {
  HelloResult r;
  r.ok = true;
  r.uid = listed.uid;
  r.host = std::string(host);
  r.port = port;
  r.paired = true;
  r.reannounced = true;
  r.message = (listed.name.empty() ? withoutPrefix(listed.uid) : listed.name) + says;
  return r;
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

std::string helloMessage(const HelloFields& f, const HelloProof& p) {
  std::string m = "quillary hello 2\n";
  line(m, "uid", f.uid);
  line(m, "name", f.name);
  line(m, "port", std::to_string(f.port));
  line(m, "lanes", std::to_string(f.lanes));
  line(m, "advert", f.advert);
  line(m, "zone", flag(f.zone));
  line(m, "zone_lag_ms", decimal(f.zoneLagMs));
  line(m, "jitter_ms", decimal(f.jitterMs));
  line(m, "hello_time", std::to_string(p.time));
  line(m, "hello_nonce", p.nonce);
  line(m, "hello_to", p.to);
  line(m, "hello_from", p.from);
  line(m, "hello_challenge", p.challenge);
  return m;
}

std::string helloKeyTag(std::span<const uint8_t> key, const HelloFields& fields, const HelloProof& proof) {
  return macHex(key, helloMessage(fields, proof));
}

std::string helloAnswerMessage(std::string_view nonce, const HelloResult& r) {
  std::string m = "quillary hello answer 2\n";
  line(m, "hello_nonce", std::string(nonce));
  line(m, "ok", flag(r.ok));
  line(m, "paired", flag(r.paired));
  line(m, "refusal", r.refusal);
  line(m, "hello_challenge", r.challenge);
  line(m, "host_time", decimal(r.hostTime));
  line(m, "message", r.message);
  return m;
}

std::string helloAnswerTag(std::span<const uint8_t> key, std::string_view nonce, const HelloResult& result) {
  return macHex(key, helloAnswerMessage(nonce, result));
}

bool usableHelloNonce(std::string_view text) {
  if (text.size() < 16 || text.size() > 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

void setHelloClock(std::function<int64_t()> unixSeconds) { clockOverride() = std::move(unixSeconds); }

int64_t helloClockNow() { return nowSeconds(); }

namespace {

// A paired node's hello as hello() takes it: what it says moves the node's entry.
HelloResult applyHello(const HelloFields& f, std::string_view host, const KeyGrant& grant) {
  return hello(f.uid, f.name, host, f.port, f.zone, f.zoneLagMs, f.jitterMs, grant);
}

std::string alreadyPaired(const std::string& id) {
  return id + " is already paired; use that node's key file, or forget it on the host first";
}

// Whether a proven hello is fresh, and if not, the sentence that says why.
struct Freshness {
  bool fresh = false;
  std::string why;
};
Freshness freshness(const std::string& id, const HelloProof& proof, std::optional<int64_t> newest, int64_t now) {
  if (!proof.challenge.empty())
    return {takeChallenge(id, proof.challenge, now),
            id + ": its hello signs a challenge that is used or too old (a replay); nothing moved"};
  if (proof.time < now - kHelloWindowSeconds || proof.time > now + kHelloWindowSeconds)
    return {false, id + ": its hello is stamped " + std::to_string(proof.time - now) +
                       " s from this computer's clock (a replay, or the node's clock is off); nothing moved"};
  if (!newest)
    return {false,
            id + ": the record of its last hello is missing or damaged, so it proves itself afresh; nothing moved yet"};
  return {proof.time > *newest,
          id + ": this hello was heard before or is older than the last one taken from it (a replay); nothing moved"};
}

// A fresh hello: its time is recorded, then it moves the node (a move to another place is taken
// only once the node answers there: the caller checks) or is applied.
HelloResult takeFresh(const HelloFields& f, std::string_view host, const KeyGrant& grant, const std::string& id,
                      const KeyState& held, int64_t time, std::optional<int64_t> newest) {
  keepHelloRecord(id, held.key, newest ? std::max(*newest, time) : time);
  const auto listed = entry(id);
  if (listed && (listed->hostOrIP != host || listed->port != f.port) && isIPv4Literal(host) && f.port != 0) {
    const std::string place = std::string(host) + ":" + std::to_string(f.port);
    HelloResult r = unchanged(*listed, host, f.port,
                              " says it moved from " + listed->hostOrIP + ":" + std::to_string(listed->port) +
                                  " to " + place +
                                  " (paired earlier \u2014 it keeps its key); the move is taken once it answers there");
    r.checkAt = place;
    return r;
  }
  return applyHello(f, host, grant);
}

// A paired node's hello with a proof of its key (version and nonce usable).
HelloResult provenHello(const HelloFields& f, std::string_view host, const HelloProof& proof,
                        std::string_view reachedAt, const KeyGrant& grant, const std::string& id,
                        const KeyState& held) {
  if (!sameText(proof.tag, helloKeyTag(held.key, f, proof)))
    return refusal(f.uid, host, f.port, alreadyPaired(id), "key");
  // The node's own hello, but not sent here by the node: another device relays it (from its
  // own address, or to a host it was not meant for). Nothing moves, and the answer carries no
  // proof of this computer's key: it is not an answer to the node.
  if (proof.from != host || proof.to.empty() || proof.to != reachedAt)
    return refusal(f.uid, host, f.port,
                   id + ": this hello was meant for " + proof.to + " from " + proof.from + ", not " +
                       std::string(reachedAt) + " from " + std::string(host) + " (a relay); nothing moved",
                   "relay");
  const int64_t now = nowSeconds();
  HelloResult r;
  const std::optional<int64_t> record = helloRecordTime(id, held.key);
  // A record ahead of this computer's clock by more than the window is not believed: one bad
  // clock must not make every later hello need a challenge for good.
  const std::optional<int64_t> newest = record && *record <= now + kHelloWindowSeconds ? record : std::nullopt;
  Freshness judged = freshness(id, proof, newest, now);
  if (!judged.fresh) {
    r = refusal(f.uid, host, f.port, std::move(judged.why), "fresh");
    r.challenge = issueChallenge(id, proof.nonce, now);
  } else {
    r = takeFresh(f, host, grant, id, held, proof.time, newest);
  }
  // Straight from the node, under its key: the answer proves this computer holds it too.
  r.hostTime = now;
  r.hostTag = helloAnswerTag(held.key, proof.nonce, r);
  return r;
}

}  // namespace

HelloResult helloClaimed(const HelloFields& f, std::string_view host, const std::optional<HelloProof>& proof,
                         bool tokenShown, std::string_view reachedAt, const KeyGrant& grant) {
  const std::string id = canonicalUID(f.uid);
  // The opt-in Pi node never pairs by hello, and an unpaired uid needs no proof: hello decides,
  // for a hello that shows the token.
  const KeyState held = key(id);
  if (matchesPiUID(id) || held.kind != KeyState::Kind::present) {
    if (!tokenShown)
      return refusal(f.uid, host, f.port,
                     id + " is not paired on this computer: its first hello needs the remote's token", "token");
    return applyHello(f, host, grant);
  }
  if (proof && proof->version == kHelloVersion && usableHelloNonce(proof->nonce))
    return provenHello(f, host, *proof, reachedAt, grant, id, held);

  // Without a proof, only a hello with the token from exactly the listed place goes through,
  // and nothing changes there.
  const auto listed = entry(id);
  if (!tokenShown || !listed || listed->hostOrIP != host || listed->port != f.port)
    return refusal(f.uid, host, f.port, alreadyPaired(id), "key");
  return unchanged(*listed, host, f.port,
                   " re-announced itself (paired earlier \u2014 it keeps its key; a hello without its key's proof "
                   "changes nothing)");
}

}  // namespace NetNode
