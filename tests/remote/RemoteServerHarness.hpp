#pragma once
// A real RemoteServer over a FixtureStore on loopback, with a main loop running on a thread of
// its own (the store's calls must land there), plus small HTTP helpers for the route tests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/RunLoop.hpp"
#include "remote/RemoteServer.hpp"
#include "remote/RemoteTestSupport.hpp"
#include "remote_fixture/FixtureStore.hpp"

// The main queue on a thread of its own for the life of a test.
class MainThread {
 public:
  MainThread() {
    MainLoop::setMain(&loop_);
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, &running] {
      loop_.post([&running] { running.set_value(); });
      loop_.run();
    });
    started.wait();
  }
  ~MainThread() {
    loop_.stop();
    thread_.join();
    MainLoop::setMain(nullptr);
  }
  // Runs task on the main thread and waits for it.
  void sync(const std::function<void()>& task) {
    std::promise<void> done;
    loop_.post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }
  RunLoop& loop() { return loop_; }

 private:
  RunLoop loop_;
  std::thread thread_;
};

// The server with its protected stream state opened up for assertions.
class TestRemoteServer : public RemoteServer {
 public:
  static std::shared_ptr<TestRemoteServer> create(std::weak_ptr<RemoteStore> store, Options options) {
    return std::shared_ptr<TestRemoteServer>(new TestRemoteServer(std::move(store), std::move(options)));
  }
  // Both lists' sizes, read on the server queue.
  std::pair<std::size_t, std::size_t> streamCounts() {
    std::pair<std::size_t, std::size_t> n;
    queue().sync([&] { n = {subscribers_.size(), faceSubscribers_.size()}; });
    return n;
  }
  std::string lastPushed() {
    std::string text;
    queue().sync([&] { text = lastPushedText(); });
    return text;
  }
  FaceInput faceLastInput() {
    FaceInput input;
    queue().sync([&] { input = faceHost().lastInput(); });
    return input;
  }
  void setArtEncoder(FaceHost::ArtEncoder encoder) {
    queue().sync([&] { faceHost().setArtEncoderForTesting(std::move(encoder)); });
  }
  bool artReady() {
    bool ready = false;
    queue().sync([&] { ready = faceHost().artJPEG() != nullptr; });
    return ready;
  }
  // How many requests reached the route table.
  int routedCount() const { return routed_.load(); }
  // The bodies of the keyed hellos that reached it, in order (what a listener on the path heard).
  std::vector<std::string> keyedHellos() {
    std::lock_guard<std::mutex> lock(heardMutex_);
    return keyedHellos_;
  }
  void beat() {
    queue().sync([&] { heartbeat(); });
  }

 protected:
  void route(const Request& request, std::vector<uint8_t> body, const Connection& conn) override {
    if (request.path == "/hello/keyed") {
      std::lock_guard<std::mutex> lock(heardMutex_);
      keyedHellos_.emplace_back(body.begin(), body.end());
    }
    RemoteServer::route(request, std::move(body), conn);
    ++routed_;
  }

 private:
  TestRemoteServer(std::weak_ptr<RemoteStore> store, Options options)
      : RemoteServer(std::move(store), 0, std::move(options)) {}
  std::atomic<int> routed_{0};
  std::mutex heardMutex_;
  std::vector<std::string> keyedHellos_;
};

// One server with its store and main thread; records every send the server issues.
class RemoteHarness {
 public:
  struct Send {
    uint64_t connection;
    std::string bytes;
  };

  explicit RemoteHarness(RemoteServer::Options options = testOptions()) {
    store = std::make_shared<FixtureStore>();
    // The record outlives the harness: a connection's handler that is still running on the
    // server's loop when the harness goes keeps the server, and so the observer, a moment longer.
    options.sendObserver = [record = record_](uint64_t id, std::string_view bytes) {
      std::lock_guard<std::mutex> lock(record->mutex);
      record->sends.push_back({id, std::string(bytes)});
    };
    server = TestRemoteServer::create(store, std::move(options));
    main.sync([&] { server->start(); });
  }
  ~RemoteHarness() {
    if (!server) return;
    std::weak_ptr<TestRemoteServer> gone = server;
    main.sync([&] { server.reset(); });
    // A handler still running on the server's queue keeps the server a moment longer, and may
    // still hand work to the main thread: the main thread stays until the server has gone.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone.expired() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string token() const { return server->token(); }
  std::string withToken(const std::string& path) const {
    return path + (path.find('?') == std::string::npos ? "?t=" : "&t=") + token();
  }
  // One whole exchange: the request as given, everything until the server closes.
  std::string exchange(const std::string& request) {
    TestClient client(server->port());
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.readAll();
  }
  std::string get(const std::string& target) { return exchange("GET " + target + " HTTP/1.1\r\n\r\n"); }
  std::string post(const std::string& target, const std::string& body) {
    return exchange("POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
  }
  void broadcast(bool force) {
    main.sync([&] { server->broadcastIfChanged(force); });
  }
  std::vector<Send> sends() {
    std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->sends;
  }

  MainThread main;
  std::shared_ptr<FixtureStore> store;
  std::shared_ptr<TestRemoteServer> server;

 private:
  struct SendRecord {
    std::mutex mutex;
    std::vector<Send> sends;
  };
  std::shared_ptr<SendRecord> record_ = std::make_shared<SendRecord>();
};

// The status code of a reply ("HTTP/1.1 200 OK..."), 0 when there is none.
inline int statusOf(const std::string& reply) {
  if (reply.size() < 12 || reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(reply.substr(9, 3));
}
// The body of a complete reply.
inline std::string bodyOf(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}
// The value of one header line of a reply, or "" when absent.
inline std::string headerOf(const std::string& reply, const std::string& name) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + 4 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Reads from a stream until text holds needle (or seconds pass); returns everything read.
inline std::string readUntil(TestClient& client, std::string& text, const std::string& needle, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}
