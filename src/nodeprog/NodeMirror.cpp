/*
 * Decides for a window-stream datagram whether it comes from the host, then passes its payload to
 * the output and counts it as written, dropped or refused. The address check of onDatagram and the
 * session check of onRecord both end in write, which opens a lost output again. Nothing is queued,
 * so bytes the output can't take are gone.
 */
#include "nodeprog/NodeMirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nodeprog/NodeSessions.hpp"

NodeMirror::NodeMirror(std::string outPath, uint64_t maxFileBytes)
    : path_(std::move(outPath)), maxFileBytes_(maxFileBytes) {
  if (!path_.empty()) open(0, true);
}

NodeMirror::~NodeMirror() {
  if (fd_ >= 0) ::close(fd_);
}

void NodeMirror::open(uint64_t nowNs, bool first) {
  lastOpenTryNs_ = nowNs;
  // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of holding the thread.
  int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_CREAT | (first ? O_TRUNC : O_APPEND);
  // Only the constructor's open truncates; a later one appends, so what the file already holds
  // stays.
  fd_ = ::open(path_.c_str(), flags, 0644);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    regular_ = S_ISREG(st.st_mode);
    size_ = regular_ ? uint64_t(st.st_size) : 0;
  }
}

void NodeMirror::noteHost(uint32_t ipv4, uint64_t nowNs) {
  Host* slot = nullptr;
  for (auto& h : hosts_) {
    if (h.used && h.ipv4 == ipv4) {
      h.lastNs = nowNs;
      return;
    }
    // A free slot wins, otherwise the one heard longest ago: with all eight taken, a ninth address
    // replaces the stalest. The loop runs on because a later slot may already hold this address.
    if (!slot || !h.used || (slot->used && h.lastNs < slot->lastNs)) slot = &h;
  }
  *slot = {ipv4, nowNs, true};
}

bool NodeMirror::isHost(uint32_t ipv4, uint64_t nowNs) const {
  for (const auto& h : hosts_)
    if (h.used && h.ipv4 == ipv4 && nowNs - h.lastNs <= kHostWindowNs) return true;
  return false;
}

NodeMirror::Verdict NodeMirror::onDatagram(std::span<const uint8_t> bytes, uint32_t fromIpv4, uint64_t nowNs) {
  if (!isHost(fromIpv4, nowNs)) {
    ++refused_;
    return Verdict::refused;
  }
  return write(bytes, nowNs);
}

NodeMirror::Verdict NodeMirror::onRecord(std::span<uint8_t> record, NodeSessions& sessions, uint64_t nowNs) {
  std::size_t plainBytes = 0;
  if (record.size() < 4 || std::memcmp(record.data(), NodeRecord::kWindowStreamKind, 4) != 0 ||
      sessions.openRecord(record, &plainBytes) != NodeSessions::Check::taken) {
    ++refused_;
    return Verdict::refused;
  }
  // The opened length counts the four-byte kind, which must not reach the player.
  return write(record.subspan(4, plainBytes - 4), nowNs);
}

NodeMirror::Verdict NodeMirror::write(std::span<const uint8_t> bytes, uint64_t nowNs) {
  if (path_.empty() || bytes.empty()) {
    ++dropped_;
    return Verdict::dropped;
  }
  if (fd_ < 0 && nowNs - lastOpenTryNs_ >= kReopenEveryNs) open(nowNs, false);
  if (fd_ < 0) {
    ++dropped_;
    return Verdict::dropped;
  }
  // full_ latches: with 100 bytes left, a 1200-byte datagram sets it, and a 50-byte one after it
  // is dropped too.
  if (full_ || (regular_ && size_ + bytes.size() > maxFileBytes_)) {
    full_ = true;
    ++dropped_;
    return Verdict::dropped;
  }
  // A datagram is shorter than a pipe's atomic write, so a FIFO takes it whole or not at all.
  ssize_t n;
  do n = ::write(fd_, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  if (n > 0) size_ += uint64_t(n);
  if (n == ssize_t(bytes.size())) {
    ++written_;
    return Verdict::written;
  }
  if (n < 0 && errno == EPIPE) {
    // The reader went away: try again later.
    ::close(fd_);
    fd_ = -1;
    lastOpenTryNs_ = nowNs;
  }
  ++dropped_;
  return Verdict::dropped;
}
