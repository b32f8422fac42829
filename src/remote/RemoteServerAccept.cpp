// The way in of a connection (server queue): accepting from the listener, the admission choice
// after reading what came with the connect, the lobby, and reading the one request.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model/LifecycleNote.hpp"
#include "platform/net/TcpListener.hpp"
#include "remote/RemoteServer.hpp"
#include "remote/ReplyBytes.hpp"
#include "remote/RequestReader.hpp"
#include "remote/RequestSignature.hpp"
#include "remote/RouteTable.hpp"

namespace {

const char* const kTooLargeBody = R"({"ok":false,"error":"The upload is too large."})";

}  // namespace

// What the reader of one connection keeps between receives (server queue only).
struct RemoteServer::ReadState {
  explicit ReadState(RequestReader::Policy policy) : reader(std::move(policy)) {}
  RequestReader reader;
  EventLoop::TimerId deadline = 0;
  // What the head's proof of the token came to, kept from the reader's check (which takes a
  // signature's count, so it is made once) for the refusal or the body's digest.
  std::shared_ptr<std::optional<TokenCheck>> proof;
};

// ---- accept and read (server queue) ----

void RemoteServer::onListenerReady() {
  if (!listener_ || listenerFailed_) return;
  // A batch at a time: the listener is level-triggered, so the rest waits for the loop's next
  // turn, after the answers, streams and timers of the connections already admitted.
  for (std::size_t taken = 0; taken < HttpLimits::kAcceptBatch; ++taken) {
    auto accepted = listener_->acceptOne();
    if (accepted.fd >= 0) {
      accept(accepted.fd, accepted.peer, false);
      continue;
    }
    if (accepted.error == 0) return;  // nothing more pending
    const int fd = listener_->fd();
    loop_->unwatch(fd);
    if (TcpListener::isTransient(accepted.error)) {
      // Out of descriptors or memory, or a connection that died in the queue: pause, then go on.
      std::weak_ptr<RemoteServer> weak = weak_from_this();
      acceptPauseTimer_ = loop_->schedule(HttpLimits::kAcceptPause, 0, [weak, fd] {
        auto self = weak.lock();
        if (!self || !self->listener_ || self->listener_->fd() != fd) return;
        self->acceptPauseTimer_ = 0;
        self->loop_->watch(fd, EPOLLIN, [weak](uint32_t) {
          if (auto s = weak.lock()) s->onListenerReady();
        });
      });
      return;
    }
    // A failed listener stays in place, so start() does nothing until stop().
    listenerFailed_ = true;
    LifecycleNote::write(std::string("remote: listener failed ") + std::strerror(accepted.error));
    return;
  }
}

void RemoteServer::toLobby(int fd, const Endpoint& peer) {
  // The lobby is bounded: a newcomer beyond it ends the one that has waited longest.
  if (lobby_.size() >= HttpLimits::kLobby) leaveLobby(lobby_.begin()->first, true);
  const uint64_t turn = ++lobbyTurns_;
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  const auto timer = loop_->schedule(HttpLimits::kLobbyWait, 0, [weak, turn] {
    if (auto self = weak.lock()) self->leaveLobby(turn, true);
  });
  lobby_.emplace(turn, LobbySeat{fd, peer, timer});
  const bool watched = loop_->watch(fd, EPOLLIN | EPOLLRDHUP, [weak, turn](uint32_t) {
    auto self = weak.lock();
    if (!self) return;
    const auto seat = self->lobby_.find(turn);
    if (seat == self->lobby_.end()) return;
    const int ready = seat->second.fd;
    const Endpoint from = seat->second.peer;
    self->leaveLobby(turn, false);
    self->accept(ready, from, true);
  });
  if (!watched) leaveLobby(turn, true);
}

void RemoteServer::leaveLobby(uint64_t turn, bool close) {
  const auto seat = lobby_.find(turn);
  if (seat == lobby_.end()) return;
  loop_->unwatch(seat->second.fd);
  loop_->cancel(seat->second.timer);
  if (close) ::close(seat->second.fd);
  lobby_.erase(seat);
}

void RemoteServer::accept(int fd, const Endpoint& peer, bool fromLobby) {
  std::string address = peerAddress(peer);
  if (!admission_.addressHasRoom(address)) {
    ::close(fd);
    return;
  }
  std::weak_ptr<RemoteServer> weakServer = weak_from_this();
  RequestReader::Policy policy;
  auto proof = std::make_shared<std::optional<TokenCheck>>();
  policy.authorized = [weakServer, proof](const Request& request) {
    auto self = weakServer.lock();
    if (!self) return false;
    *proof = self->checkToken(request);
    return (*proof)->kind == TokenCheck::Kind::proven;
  };
  policy.isProtected = [](const std::string& method, const std::string& path) {
    return RouteTable::needsToken(RouteTable::match(method, path));
  };
  // No route without the token reads a body: such a request is answered on its head, so a body
  // trickled after it holds no slot.
  policy.takesBody = [](const std::string& method, const std::string& path) {
    return RouteTable::takesBody(RouteTable::match(method, path));
  };
  auto state = std::make_shared<ReadState>(std::move(policy));
  state->proof = std::move(proof);

  // What the peer sent with its connect is read before the admission choice: a request that
  // proves the token is then known as one, and tokenless connections give way to it.
  std::vector<uint8_t> first(HttpLimits::kReceiveSize);
  const ssize_t got = ::recv(fd, first.data(), first.size(), MSG_DONTWAIT);
  const int receiveError = got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR ? errno : 0;
  const bool heard = got >= 0 || receiveError != 0;
  const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
  const auto outcome = heard && receiveError == 0 ? state->reader.feed(first.data(), size, got == 0)
                                                  : RequestReader::Outcome::readMore;
  first = {};

  const auto now = std::chrono::steady_clock::now();
  std::optional<RemoteAdmission::Leaving> leaving;
  if (!admission_.makeRoom(state->reader.tokenShown(), now, leaving)) {
    // Full of token holders, and nothing has come from this one yet: it waits in the lobby,
    // holding no slot, until its first bytes tell whether it proves the token.
    if (!fromLobby && got < 0 && receiveError == 0) {
      toLobby(fd, peer);
    } else {
      ::close(fd);
    }
    return;
  }
  if (leaving) {
    if (leaving->phase == Phase::answered) {
      leaving->conn->cancelAfterDraining();  // its answer, still on its way, is not reset
    } else {
      drop(leaving->conn);
    }
  }

  auto conn = TcpConnection::adopt(*loop_, fd, peer);
  admission_.add(conn, std::move(address), Phase::head, state->reader.tokenShown(), size, now);
  std::weak_ptr<TcpConnection> weakConn = conn;
  const uint64_t id = conn->id();
  // The reader's state is held here (the connection's handlers hold this), so the read deadline
  // can be cancelled when the connection ends.
  auto forget = [weakServer, weakConn, state, id](bool cancelIt) {
    auto self = weakServer.lock();
    auto c = weakConn.lock();
    if (!self || !c) return;
    const auto isThis = [&](const Connection& other) { return other.get() == c.get(); };
    const bool wasStream = std::erase_if(self->subscribers_, isThis) + std::erase_if(self->faceSubscribers_, isThis) > 0;
    if (wasStream) self->countStreams();
    if (cancelIt && wasStream) c->cancel();
    if (auto phase = self->admission_.phase(id); cancelIt && phase) {
      // An answered connection whose peer has gone has nothing left to linger for, and a 401
      // that waits for its turn has nobody left to go to.
      if (*phase == Phase::answered) c->cancelAfterDraining();
      if (*phase == Phase::refusal) c->cancel();
    }
    if (!c->isOpen()) {
      self->admission_.erase(id);
      if (auto timer = self->pacing_.release(id)) self->loop_->cancel(*timer);
      // A connection that ends before its head is read (one that gave way, or failed) takes its
      // read deadline with it: the timer would otherwise hold the reader's memory for the whole
      // head deadline, and a churn of young heads piles up that many of them.
      if (state->deadline) {
        self->loop_->cancel(state->deadline);
        state->deadline = 0;
      }
    }
  };
  conn->start([forget](TcpConnection::State) { forget(false); },
              // A stream whose page went away ends at once, and so does an answered connection;
              // a connection still being answered gets its answer.
              [forget] { forget(true); });

  armDeadline(conn, state, options_.headDeadline);
  if (receiveError != 0) {
    onReceive(conn, state, nullptr, 0, false, receiveError);
  } else if (heard) {
    onOutcome(conn, state, outcome, false, size);
  } else {
    read(conn, state);
  }
}

void RemoteServer::armDeadline(const Connection& conn, const std::shared_ptr<ReadState>& state, double seconds) {
  if (state->deadline) loop_->cancel(state->deadline);
  std::weak_ptr<TcpConnection> weakConn = conn;
  std::weak_ptr<ReadState> weakState = state;
  state->deadline = loop_->schedule(seconds, 0, [weakConn, weakState] {
    auto c = weakConn.lock();
    auto st = weakState.lock();
    if (!c || !st || st->reader.finished()) return;
    c->cancel();  // as for a peer that ended early: no reply
  });
}

void RemoteServer::read(const Connection& conn, const std::shared_ptr<ReadState>& state) {
  std::weak_ptr<RemoteServer> weakServer = weak_from_this();
  std::weak_ptr<TcpConnection> weakConn = conn;
  conn->receive(HttpLimits::kReceiveSize,
                [weakServer, weakConn, state](const uint8_t* data, std::size_t size, bool finished, int error) {
                  auto self = weakServer.lock();
                  auto c = weakConn.lock();
                  if (!self || !c) return;
                  self->onReceive(c, state, data, size, finished, error);
                });
}

void RemoteServer::onReceive(const Connection& conn, const std::shared_ptr<ReadState>& state, const uint8_t* data,
                             std::size_t size, bool finished, int error) {
  if (error != 0) {
    if (state->deadline) loop_->cancel(state->deadline);
    conn->cancel();
    return;
  }
  admission_.progress(conn->id(), size);
  const bool hadHead = state->reader.headComplete();
  onOutcome(conn, state, state->reader.feed(data, size, finished), hadHead, size);
}

void RemoteServer::onOutcome(const Connection& conn, const std::shared_ptr<ReadState>& state,
                             RequestReader::Outcome outcome, bool hadHead, std::size_t size) {
  if (!hadHead && state->reader.tokenShown()) admission_.setToken(conn->id());
  if (outcome != RequestReader::Outcome::readMore) {
    setPhase(conn, Phase::routed);
  } else if (!hadHead && state->reader.headComplete()) {
    setPhase(conn, Phase::body);
  }
  if (outcome != RequestReader::Outcome::readMore) {
    if (state->deadline) loop_->cancel(state->deadline);
    state->deadline = 0;
  }
  switch (outcome) {
    case RequestReader::Outcome::readMore:
      // The head has its own deadline; a body may go quiet for at most bodyIdle at a time.
      if (state->reader.headComplete() && (!hadHead || size > 0)) armDeadline(conn, state, options_.bodyIdle);
      read(conn, state);
      return;
    case RequestReader::Outcome::cancel:
      conn->cancel();
      return;
    case RequestReader::Outcome::unauthorized:
      unauthorized(conn, *state->proof ? (*state->proof)->kind : TokenCheck::Kind::wrong);
      return;
    case RequestReader::Outcome::tooLarge:
      respond(conn, 413, "application/json", bytesOf(kTooLargeBody));
      return;
    case RequestReader::Outcome::route: {
      auto body = state->reader.takeBody();
      // A signature covers its body by digest: a body that is not the one signed is refused as
      // a wrong signature would be.
      if (*state->proof && !(*state->proof)->bodyDigest.empty() &&
          RequestSignature::digestHex(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())) !=
              (*state->proof)->bodyDigest) {
        unauthorized(conn);
        return;
      }
      route(state->reader.request(), std::move(body), conn);
      return;
    }
  }
}
