#include "nodeprog/NodeSessions.hpp"

#include <algorithm>
#include <cstring>

#include "nodes/trust/NoiseCrypto.hpp"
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

bool NodeSessions::answeredBefore(std::span<const uint8_t> bytes) const {
  if (bytes.size() != NodeSession::kInitBytes) return false;
  const uint8_t* mac1 = bytes.data() + NodeSession::kMac1At;
  const std::size_t kept = std::min(answeredCount_, answered_.size());
  for (std::size_t i = 0; i < kept; ++i)
    if (std::memcmp(answered_[i].data(), mac1, NodeSession::kMacBytes) == 0) return true;
  return false;
}

NodeSessions::Accept NodeSessions::accept(std::span<const uint8_t> bytes, std::span<uint8_t> out, bool underLoad) {
  if (!statics_ || out.size() < NodeSession::kReplyBytes) return Accept::forged;
  if (answeredBefore(bytes)) return Accept::replayed;
  auto opening =
      NodeSession::readOpening(bytes, std::span<const uint8_t>(longTerm_.data(), longTermBytes_), *statics_);
  if (!opening) return Accept::forged;
  // Weighed before the answer's own Diffie-Hellmans are spent: one of the proven run that is not
  // newer is a replay; a stale one of another run waits until the node is not busy.
  if (!fresh(opening->stamp) && (underLoad || (sessions_[0].used && opening->run == sessions_[0].run)))
    return Accept::replayed;
  // A host's stamps rise within its run: one not above the newest answered of its run was
  // answered already (its mac1 may have left the table since).
  if (const RunStamp* answered = answeredOf(opening->run); answered && opening->stamp <= answered->stamp)
    return Accept::replayed;
  auto accepted = NodeSession::answerOpening(*opening);
  if (!accepted) return Accept::forged;
  await(bytes, *accepted);
  std::memcpy(out.data(), accepted->reply.data(), accepted->reply.size());
  NoiseCrypto::wipe(accepted->keys);
  return Accept::answered;
}

const NodeSessions::RunStamp* NodeSessions::answeredOf(uint64_t run) const {
  for (const RunStamp& r : answeredRuns_)
    if (r.used && r.run == run) return &r;
  return nullptr;
}

void NodeSessions::await(std::span<const uint8_t> bytes, const NodeSession::Accepted& accepted) {
  RunStamp* place = &answeredRuns_[0];
  for (RunStamp& r : answeredRuns_) {
    if (r.used && r.run == accepted.run) {
      place = &r;
      break;
    }
    if (!r.used || r.at < place->at) place = &r;
  }
  *place = RunStamp{true, accepted.run, std::max(place->run == accepted.run ? place->stamp : 0, accepted.stamp),
                    ++answeredCount_};
  std::memcpy(answered_[answeredNext_].data(), bytes.data() + NodeSession::kMac1At, NodeSession::kMacBytes);
  answeredNext_ = (answeredNext_ + 1) % answered_.size();
  Session& slot = waiting_[waitingNext_];
  waitingNext_ = (waitingNext_ + 1) % waiting_.size();
  slot = Session{};
  slot.used = true;
  slot.run = accepted.run;
  slot.stamp = accepted.stamp;
  slot.keys = accepted.keys;
}

void NodeSessions::prove(Session& waiting) {
  // The proof makes its stamp the newest taken, lower than the one before or not: a host that
  // lost its floor teaches the node its new one this way.
  provenStamp_ = waiting.stamp;
  proven_ = true;
  // A session dropped here is overwritten in place: its keys are gone with it.
  Session kept = waiting;
  waiting = Session{};
  sessions_[1] = sessions_[0].used && sessions_[0].run == kept.run ? sessions_[0] : Session{};
  sessions_[0] = kept;
  NoiseCrypto::wipe(kept.keys);
  installed_ += 1;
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

NodeSessions::Session* NodeSessions::named(const NodeRecord::Sid& sid) {
  for (Session& s : sessions_)
    if (s.used && s.keys.sealToNode.sid == sid) return &s;
  for (Session& s : waiting_)
    if (s.used && s.keys.sealToNode.sid == sid) return &s;
  return nullptr;
}

NodeSessions::Check NodeSessions::openRecord(std::span<uint8_t> record, std::size_t* plainBytes) {
  const auto names = NodeRecord::namesOf(record);
  if (!names) return Check::badTag;
  Session* s = named(names->sid);
  if (!s) return Check::badTag;
  if (!s->window.fresh(names->counter)) return Check::replayed;
  const auto len = cipher_.open(record, s->keys.sealToNode);
  if (!len) return Check::badTag;
  s->window.take(names->counter);
  if (s >= waiting_.data() && s < waiting_.data() + waiting_.size()) prove(*s);
  *plainBytes = *len;
  return Check::taken;
}

NodeSessions::Check NodeSessions::take(std::span<const uint8_t> bytes, const char* kind, Taken* out) {
  // Opened on a copy: a request is at most an interface request long.
  std::array<uint8_t, NodeSession::kIfs3Bytes> copy{};
  if (bytes.size() > copy.size()) return Check::badTag;
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  const auto record = std::span<uint8_t>(copy.data(), bytes.size());
  const auto names = NodeRecord::namesOf(record);
  if (!names) return Check::badTag;
  Session* s = named(names->sid);
  if (!s) return Check::badTag;
  if (!s->window.fresh(names->counter)) return Check::replayed;
  const auto len = cipher_.open(record, s->keys.sealToNode);
  if (!len) return Check::badTag;
  // The kind is part of what the seal covers: a record of another kind is refused, untaken.
  const auto request = NodeSession::readRequest(kind, record.first(*len), names->counter);
  if (!request) return Check::badTag;
  s->window.take(names->counter);
  if (s >= waiting_.data() && s < waiting_.data() + waiting_.size()) {
    prove(*s);
    s = &sessions_[0];
  }
  out->request = *request;
  out->keys = &s->keys;
  return Check::taken;
}
