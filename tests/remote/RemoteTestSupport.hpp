#pragma once
// Helpers for the web remote's server tests: a server whose route table records what reaches
// it, and a blocking loopback client with generous time limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/LifecycleNote.hpp"
#include "remote/RemoteServer.hpp"

// Options for a test server: loopback, no advertisement, short times. Requests may carry the
// token itself ("?t=", bearer), so tests of other rules write plain requests; the tests of how a
// request proves the token (RequestSignatureTest) turn that off.
inline RemoteServer::Options testOptions(std::string bindAddress = "127.0.0.1") {
  RemoteServer::Options o;
  o.bindAddress = std::move(bindAddress);
  o.advertise = false;
  o.linger = 0.05;
  o.heartbeat = 0.05;
  o.headDeadline = 5;
  o.bodyIdle = 5;
  o.bearerTokens = true;
  return o;
}

// A server whose route answers 200 "text/plain" with the body's length, and records each route.
class RecordingServer : public RemoteServer {
 public:
  struct Routed {
    Request request;
    std::vector<uint8_t> body;
  };
  using Handler = std::function<void(RecordingServer&, const Request&, const Connection&)>;

  static std::shared_ptr<RecordingServer> create(Options options, uint16_t port = 0) {
    return std::shared_ptr<RecordingServer>(new RecordingServer(std::move(options), port));
  }

  std::vector<Routed> routed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return routed_;
  }
  int heartbeats() const { return heartbeats_.load(); }
  void setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }

  // A route that answers every request as an event stream and keeps it in the list its path
  // names (/face/events: faceSubscribers_, else subscribers_).
  static Handler streams() {
    return [](RecordingServer& s, const Request& r, const Connection& conn) {
      s.respond(conn, 200, "text/event-stream", TcpConnection::Bytes{}, false, {"Connection: keep-alive"});
      (r.path == "/face/events" ? s.faceSubscribers_ : s.subscribers_).push_back(conn);
    };
  }
  // The number of open streams in both lists (read on the server queue).
  std::size_t streamCount() {
    std::size_t n = 0;
    queue().sync([&] { n = subscribers_.size() + faceSubscribers_.size(); });
    return n;
  }

  using RemoteServer::cancelSubscribers;
  using RemoteServer::respond;
  using RemoteServer::writeFrame;
  using RemoteServer::subscribers_;
  using RemoteServer::faceSubscribers_;

 protected:
  void route(const Request& request, std::vector<uint8_t> body, const Connection& conn) override {
    Handler handler;
    const std::size_t size = body.size();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      routed_.push_back({request, std::move(body)});
      handler = handler_;
    }
    if (handler) {
      handler(*this, request, conn);
      return;
    }
    const std::string text = std::to_string(size);
    respond(conn, 200, "text/plain", TcpConnection::Bytes(text.begin(), text.end()));
  }
  void heartbeat() override { ++heartbeats_; }

 private:
  RecordingServer(Options options, uint16_t port) : RemoteServer({}, port, std::move(options)) {}
  std::mutex mutex_;
  std::vector<Routed> routed_;
  Handler handler_;
  std::atomic<int> heartbeats_{0};
};

// A blocking TCP client on loopback. Reads wait at most the given seconds.
class TestClient {
 public:
  explicit TestClient(uint16_t port, const char* host = "127.0.0.1") {
    const bool v6 = std::string(host).find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host, &a.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host, &a.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the server closes (or the time runs out: closed() then stays false).
  std::string readAll(double seconds = 10.0) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      if (!waitReadable(static_cast<int>(left.count()))) return out;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether the server closed within seconds without sending anything more.
  bool closesWithin(double seconds) {
    const std::string rest = readAll(seconds);
    return closed_ && rest.empty();
  }
  // Reads what arrives within seconds (the reply head of a stream, which stays open).
  std::string readFor(double seconds) { return readAll(seconds); }
  bool closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  bool waitReadable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// The whole lifecycle log of this test process.
inline std::string lifecycleLog() {
  std::ifstream in(LifecycleNote::fileURL());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the lifecycle log took since `from` (its length at an earlier read): the lines of the
// test that took the mark, not of the tests this process ran before it.
inline std::string lifecycleLogSince(std::size_t from) {
  const std::string log = lifecycleLog();
  return from < log.size() ? log.substr(from) : std::string();
}

inline int countOccurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Waits (generously) until pred holds.
inline bool eventually(const std::function<bool()>& pred, double seconds = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}
