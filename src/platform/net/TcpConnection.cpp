#include "platform/net/TcpConnection.hpp"

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/net/EventLoop.hpp"

namespace {
std::atomic<uint64_t> gNextId{1};
constexpr std::size_t kSendfileStep = 1 << 20;
}  // namespace

TcpConnection::FileRegion::~FileRegion() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<TcpConnection> TcpConnection::adopt(EventLoop& loop, int fd, Endpoint remote) {
  return std::shared_ptr<TcpConnection>(new TcpConnection(loop, fd, std::move(remote)));
}

TcpConnection::TcpConnection(EventLoop& loop, int fd, Endpoint remote)
    : loop_(loop), fd_(fd), remote_(std::move(remote)), id_(gNextId++) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    local_ = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) {
    if (started_ && loop_.isCurrent()) loop_.unwatch(fd_);
    ::close(fd_);
  }
}

void TcpConnection::start(StateHandler stateHandler, std::function<void()> peerClosed) {
  if (fd_ < 0 || started_) return;
  stateHandler_ = std::move(stateHandler);
  peerClosed_ = std::move(peerClosed);
  started_ = true;
  std::weak_ptr<TcpConnection> weak = weak_from_this();
  interest_ = EPOLLRDHUP;
  if (!loop_.watch(fd_, interest_, [weak](uint32_t events) {
        if (auto self = weak.lock()) self->onEvents(events);
      })) {
    fail(errno ? errno : EBADF);
  }
}

void TcpConnection::receive(std::size_t maxBytes, ReceiveHandler handler) {
  if (fd_ < 0) return;
  receiveMax_ = maxBytes == 0 ? 1 : maxBytes;
  receiveHandler_ = std::move(handler);
  updateInterest();
}

void TcpConnection::send(Bytes head, Body body, bool final, SendHandler done) {
  if (fd_ < 0 || shutWrite_) {
    if (done) done(fd_ < 0 ? ECANCELED : EPIPE);
    return;
  }
  Chunk headChunk;
  headChunk.bytes = std::move(head);
  unsent_ += headChunk.bytes.size();
  Chunk bodyChunk;
  if (auto* bytes = std::get_if<Bytes>(&body)) {
    bodyChunk.bytes = std::move(*bytes);
    unsent_ += bodyChunk.bytes.size();
  } else {
    bodyChunk.file = std::get<std::shared_ptr<const FileRegion>>(body);
    if (bodyChunk.file) unsent_ += bodyChunk.file->length;
  }
  bodyChunk.final = final;
  bodyChunk.done = std::move(done);
  outgoing_.push_back(std::move(headChunk));
  outgoing_.push_back(std::move(bodyChunk));
  flush();
}

void TcpConnection::cancel() { closeSocket(State::cancelled, ECANCELED); }

void TcpConnection::cancelAfterDraining() {
  if (fd_ < 0) return;
  // Bounded: a peer that still sends cannot keep the loop here.
  char scratch[16384];
  for (int i = 0; i < 64 && ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  cancel();
}

void TcpConnection::onEvents(uint32_t events) {
  auto keep = shared_from_this();
  if (fd_ < 0) return;
  if (events & EPOLLERR) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    fail(error ? error : EIO);
    return;
  }
  if (events & EPOLLHUP) hungUp_ = true;
  if (receiveHandler_ && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) readOnce();
  if (fd_ < 0) return;
  if (!outgoing_.empty() && (events & (EPOLLOUT | EPOLLHUP))) flush();
  if (fd_ < 0) return;
  if ((events & (EPOLLRDHUP | EPOLLHUP)) && !receiveHandler_ && !peerFinished_) {
    peerFinished_ = true;
    if (peerClosed_) {
      auto notify = std::move(peerClosed_);
      notify();
    }
  }
  if (fd_ < 0) return;
  updateInterest();
}

void TcpConnection::readOnce() {
  std::vector<uint8_t> buffer(receiveMax_);
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  ReceiveHandler handler = std::move(receiveHandler_);
  receiveHandler_ = nullptr;
  if (n < 0) {
    const int error = errno;
    handler(nullptr, 0, false, error);
    return;
  }
  if (n == 0) peerFinished_ = true;
  handler(buffer.data(), static_cast<std::size_t>(n), n == 0, 0);
}

void TcpConnection::flush() {
  while (fd_ >= 0 && !outgoing_.empty()) {
    Chunk& chunk = outgoing_.front();
    if (chunk.file) {
      const uint64_t left = chunk.file->length - chunk.fileDone;
      if (left > 0) {
        off_t offset = static_cast<off_t>(chunk.file->offset + chunk.fileDone);
        const ssize_t n = ::sendfile(fd_, chunk.file->fd, &offset, static_cast<std::size_t>(std::min<uint64_t>(left, kSendfileStep)));
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          fail(errno);
          return;
        }
        if (n == 0) {  // the file is shorter than its region
          fail(EIO);
          return;
        }
        chunk.fileDone += static_cast<uint64_t>(n);
        unsent_ -= static_cast<uint64_t>(n);
        continue;
      }
    } else if (chunk.offset < chunk.bytes.size()) {
      const ssize_t n = ::send(fd_, chunk.bytes.data() + chunk.offset, chunk.bytes.size() - chunk.offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        fail(errno);
        return;
      }
      chunk.offset += static_cast<std::size_t>(n);
      unsent_ -= static_cast<uint64_t>(n);
      continue;
    }
    Chunk finished = std::move(chunk);
    outgoing_.pop_front();
    if (finished.final) {
      ::shutdown(fd_, SHUT_WR);
      shutWrite_ = true;
    }
    if (finished.done) finished.done(0);
  }
  if (fd_ >= 0) updateInterest();
}

void TcpConnection::fail(int error) {
  if (fd_ < 0) return;
  closeSocket(State::failed, error);
}

void TcpConnection::closeSocket(State state, int sendError) {
  if (fd_ < 0) return;
  auto keep = shared_from_this();
  if (started_) loop_.unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  state_ = state;
  receiveHandler_ = nullptr;
  std::deque<Chunk> pending;
  pending.swap(outgoing_);
  unsent_ = 0;
  for (auto& chunk : pending) {
    if (chunk.done) chunk.done(sendError);
  }
  if (stateHandler_) {
    auto handler = std::move(stateHandler_);
    handler(state);
  }
}

void TcpConnection::updateInterest() {
  if (fd_ < 0 || !started_) return;
  uint32_t interest = 0;
  if (!peerFinished_) interest |= EPOLLRDHUP;
  if (receiveHandler_) interest |= EPOLLIN;
  if (!outgoing_.empty()) interest |= EPOLLOUT;
  if (hungUp_ && interest == 0) {
    // Both directions are gone and nothing is asked: stop hearing the (level-triggered) hang-up.
    loop_.unwatch(fd_);
    started_ = false;
    return;
  }
  if (interest != interest_) {
    interest_ = interest;
    loop_.modify(fd_, interest);
  }
}
