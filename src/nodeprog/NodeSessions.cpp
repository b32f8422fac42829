#include "nodeprog/NodeSessions.hpp"

#include <algorithm>
#include <cstring>

#include "platform/HmacSha256.hpp"

NodeSessions::NodeSessions(std::span<const uint8_t> longTerm, const std::optional<NodeSession::Statics>& statics) {
  // A key longer than HMAC's block signs as its SHA-256 (NetNodeSign::Key does the same); the
  // handshake's psk comes from the bytes as the key file holds them, up to 64.
  if (longTerm.size() > longTerm_.size()) {
    const auto reduced = sha256(longTerm);
    std::memcpy(longTerm_.data(), reduced.data(), reduced.size());
    longTermBytes_ = reduced.size();
  } else {
    std::memcpy(longTerm_.data(), longTerm.data(), longTerm.size());
    longTermBytes_ = longTerm.size();
  }
  statics_ = statics ? statics
                     : NodeSession::derivedStatics(std::span<const uint8_t>(longTerm_.data(), longTermBytes_), false);
  if (statics_) {
    mac1Key_ = NodeSession::mac1Key(statics_->own.publicKey);
    cookies_.emplace(statics_->own.publicKey);
  }
}

bool NodeSessions::mac1Holds(std::span<const uint8_t> bytes) const {
  return statics_ && NodeSession::mac1Holds(bytes, mac1Key_);
}

bool NodeSessions::needsCookie(std::span<const uint8_t> bytes, const Source& from) {
  return from.underLoad && (!cookies_ || !cookies_->mac2Holds(bytes, from.ipv4, from.nowNs));
}

bool NodeSessions::writeCookie(std::span<const uint8_t> bytes, const Source& from, std::span<uint8_t> out) {
  return cookies_ && cookies_->reply(bytes, from.ipv4, from.nowNs, out);
}

NodeSessions::Accept NodeSessions::accept(std::span<const uint8_t> bytes, std::span<uint8_t> out) {
  if (!statics_ || out.size() < NodeSession::kReplyBytes) return Accept::forged;
  const auto accepted =
      NodeSession::accept(bytes, std::span<const uint8_t>(longTerm_.data(), longTermBytes_), *statics_);
  if (!accepted) return Accept::forged;
  // One number is all the memory a replay needs: the newest stamp taken in this run.
  if (accepted->stamp <= newestStamp_) return Accept::replayed;
  newestStamp_ = accepted->stamp;
  install(accepted->keys, accepted->run);
  std::memcpy(out.data(), accepted->reply.data(), accepted->reply.size());
  return Accept::installed;
}

void NodeSessions::install(const NodeSession::Keys& keys, uint64_t run) {
  // The session before stays only when it is of the same host run.
  sessions_[1] = sessions_[0].used && sessions_[0].run == run ? sessions_[0] : Session{};
  sessions_[0] = Session{};
  sessions_[0].used = true;
  sessions_[0].run = run;
  sessions_[0].keys = keys;
  installed_ += 1;
}

NodeSessions::Check NodeSessions::openRecord(std::span<uint8_t> record, std::size_t* plainBytes) {
  const auto names = NodeRecord::namesOf(record);
  if (!names) return Check::badTag;
  for (Session& s : sessions_) {
    if (!s.used || s.keys.sealToNode.sid != names->sid) continue;
    if (!s.window.fresh(names->counter)) return Check::replayed;
    const auto len = cipher_.open(record, s.keys.sealToNode);
    if (!len) return Check::badTag;
    s.window.take(names->counter);
    *plainBytes = *len;
    return Check::taken;
  }
  return Check::badTag;
}

NodeSessions::Check NodeSessions::take(std::span<const uint8_t> bytes, const char* kind, Taken* out) {
  // Opened on a copy: a request is at most an interface request long.
  std::array<uint8_t, NodeSession::kIfs3Bytes> copy{};
  if (bytes.size() > copy.size()) return Check::badTag;
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  const auto record = std::span<uint8_t>(copy.data(), bytes.size());
  const auto names = NodeRecord::namesOf(record);
  if (!names) return Check::badTag;
  for (Session& s : sessions_) {
    if (!s.used || s.keys.sealToNode.sid != names->sid) continue;
    if (!s.window.fresh(names->counter)) return Check::replayed;
    const auto len = cipher_.open(record, s.keys.sealToNode);
    if (!len) return Check::badTag;
    // The kind is part of what the seal covers: a record of another kind is refused, untaken.
    const auto request = NodeSession::readRequest(kind, record.first(*len), names->counter);
    if (!request) return Check::badTag;
    s.window.take(names->counter);
    out->request = *request;
    out->keys = &s.keys;
    return Check::taken;
  }
  return Check::badTag;
}
