#include "nodeprog/NodeSessions.hpp"

#include <algorithm>
#include <cstring>

#include "platform/HmacSha256.hpp"
#include "platform/SecureRandom.hpp"

NodeSessions::NodeSessions(std::span<const uint8_t> longTerm) {
  // A key longer than HMAC's block signs as its SHA-256 (NetNodeSign::Key does the same); the
  // session keys come from the bytes as the key file holds them, up to 64.
  if (longTerm.size() > longTerm_.size()) {
    const auto reduced = sha256(longTerm);
    std::memcpy(longTerm_.data(), reduced.data(), reduced.size());
    longTermBytes_ = reduced.size();
  } else {
    std::memcpy(longTerm_.data(), longTerm.data(), longTerm.size());
    longTermBytes_ = longTerm.size();
  }
  hk_ = NodeSession::handshakeKey(std::span<const uint8_t>(longTerm_.data(), longTermBytes_));
}

std::optional<NodeSession::Nonce> NodeSessions::checkInit(std::span<const uint8_t> bytes) {
  if (!hk_) return std::nullopt;
  const auto opened = NodeSession::open(bytes, NodeSession::Kind::init, *hk_);
  if (!opened) return std::nullopt;
  for (std::size_t i = 0; i < answeredHeld_; ++i)
    if (std::memcmp(answered_[i].data(), opened->nh.data(), 8) == 0) return std::nullopt;
  std::memcpy(answered_[answeredNext_].data(), opened->nh.data(), 8);
  answeredNext_ = (answeredNext_ + 1) % answered_.size();
  answeredHeld_ = std::min(answeredHeld_ + 1, answered_.size());
  return opened->nh;
}

bool NodeSessions::respond(const NodeSession::Nonce& nh, std::span<uint8_t> out) {
  if (!hk_ || out.size() < NodeSession::kPairBytes) return false;
  Pending p;
  p.used = true;
  p.order = ++pendingOrder_;
  p.nh = nh;
  if (!SecureRandom::fill(p.nn.data(), p.nn.size())) return false;
  // A free place, else the oldest pending handshake's.
  Pending& slot = *std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    if (a.used != b.used) return !a.used;
    return a.order < b.order;
  });
  slot = p;
  const auto r = NodeSession::response(p.nh, p.nn, *hk_);
  std::memcpy(out.data(), r.data(), r.size());
  return true;
}

bool NodeSessions::confirm(std::span<const uint8_t> bytes, std::span<uint8_t> out) {
  if (!hk_ || out.size() < NodeSession::kPairBytes) return false;
  const auto opened = NodeSession::open(bytes, NodeSession::Kind::confirm, *hk_);
  if (!opened) return false;
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.used && p.nh == opened->nh && p.nn == opened->nn;
  });
  if (it == pending_.end()) return false;
  *it = Pending{};
  const auto keys = NodeSession::deriveKeys(std::span<const uint8_t>(longTerm_.data(), longTermBytes_), opened->nh,
                                            opened->nn);
  if (!keys) return false;
  install(*keys);
  const auto a = NodeSession::ack(opened->nh, opened->nn, keys->toHost);
  std::memcpy(out.data(), a.data(), a.size());
  return true;
}

void NodeSessions::install(const NodeSession::Keys& keys) {
  sessions_[1] = sessions_[0];
  sessions_[0] = Session{};
  sessions_[0].used = true;
  sessions_[0].keys = keys;
  installed_ += 1;
}

bool NodeSessions::verifyAudio(std::span<const uint8_t> bytes) const {
  for (const Session& s : sessions_)
    if (s.used && NetNodeSign::verify(bytes, bytes.size(), s.keys.toNode)) return true;
  return false;
}

NodeSessions::Check NodeSessions::take(std::span<const uint8_t> bytes, Opener open, Taken* out) {
  for (Session& s : sessions_) {
    if (!s.used) continue;
    const auto request = open(bytes, s.keys.toNode);
    if (!request) continue;
    if (!s.window.take(request->count)) return Check::replayed;
    out->request = *request;
    out->keys = &s.keys;
    return Check::taken;
  }
  return Check::badTag;
}
