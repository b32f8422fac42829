#pragma once
// TcpConnection: one accepted, non-blocking TCP connection driven by an EventLoop. Receives are
// one-shot requests for 1 to N bytes; sends go through an outgoing queue and complete in order.
// A message is a head of bytes and a body that is either bytes or a region of an open file
// (sent with sendfile, never copied into memory). A final message is followed by
// shutdown(SHUT_WR) once it has drained; cancel() closes the socket.
//
// Loop thread only (the loop given at adoption), except remote(), local() and id().
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/net/Endpoint.hpp"

class EventLoop;

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  // An open file and a region of it; the fd is closed when the last holder lets go.
  struct FileRegion {
    FileRegion(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
    ~FileRegion();
    FileRegion(const FileRegion&) = delete;
    FileRegion& operator=(const FileRegion&) = delete;
    int fd;
    uint64_t offset;
    uint64_t length;
  };
  using Bytes = std::vector<uint8_t>;
  using Body = std::variant<Bytes, std::shared_ptr<const FileRegion>>;

  enum class State { ready, failed, cancelled };

  // Received bytes (possibly none), whether the peer finished sending, and an errno (0: none).
  using ReceiveHandler = std::function<void(const uint8_t* data, std::size_t size, bool finished, int error)>;
  // Called once per message with 0 on success or the errno that ended it (ECANCELED on cancel).
  using SendHandler = std::function<void(int error)>;
  using StateHandler = std::function<void(State state)>;

  // Takes over a connected, non-blocking socket. Call start() on the loop's thread.
  static std::shared_ptr<TcpConnection> adopt(EventLoop& loop, int fd, Endpoint remote);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Watches the socket. stateHandler hears of failed and cancelled; peerClosed hears once that
  // the peer ended its sending while no receive was asked for (a stream's page went away).
  void start(StateHandler stateHandler, std::function<void()> peerClosed = {});
  // Asks for at least 1 and at most maxBytes bytes; the handler runs once.
  void receive(std::size_t maxBytes, ReceiveHandler handler);
  // Queues head then body as one uninterrupted sequence. final: shut the sending side after it.
  void send(Bytes head, Body body, bool final, SendHandler done);
  // Closes the socket; pending sends complete with ECANCELED. Idempotent.
  void cancel();
  // Reads and discards whatever the peer sent that nobody asked for, then cancels. For a
  // connection whose last message has gone out and whose peer has finished sending: a close with
  // unread bytes would reset the connection and could cost the peer the tail of that message.
  void cancelAfterDraining();

  State state() const { return state_; }
  bool isOpen() const { return fd_ >= 0; }
  // Whether the peer has ended its sending (seen by a receive or while none was asked for).
  bool peerFinished() const { return peerFinished_; }
  // Bytes queued and not yet written (file regions count their remaining length).
  uint64_t unsentBytes() const { return unsent_; }
  const Endpoint& remote() const { return remote_; }
  // This side's address and port of the connection (read when adopted; none when the socket
  // could not say).
  const std::optional<Endpoint>& local() const { return local_; }
  uint64_t id() const { return id_; }

 private:
  TcpConnection(EventLoop& loop, int fd, Endpoint remote);
  struct Chunk {
    Bytes bytes;
    std::size_t offset = 0;
    std::shared_ptr<const FileRegion> file;
    uint64_t fileDone = 0;
    bool final = false;
    SendHandler done;  // on the last chunk of a message
  };
  void onEvents(uint32_t events);
  void readOnce();
  void flush();
  void fail(int error);
  void closeSocket(State state, int sendError);
  void updateInterest();

  EventLoop& loop_;
  int fd_;
  Endpoint remote_;
  std::optional<Endpoint> local_;
  uint64_t id_;
  State state_ = State::ready;
  StateHandler stateHandler_;
  std::function<void()> peerClosed_;
  bool started_ = false;
  bool peerFinished_ = false;
  bool hungUp_ = false;
  bool shutWrite_ = false;
  std::size_t receiveMax_ = 0;
  ReceiveHandler receiveHandler_;
  std::deque<Chunk> outgoing_;
  uint64_t unsent_ = 0;
  uint32_t interest_ = 0;
};
