#pragma once
// Shared set-up of the TV face tests: the store fixture plus a TEST-NET LAN address, a real web
// remote on 127.0.0.1 port 0, a TCP listener that collects beacon frames, a node that answers
// its status probe (so it counts as seen), and the lifecycle log's new lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "model/EventLog.hpp"
#include "model/LifecycleNote.hpp"
#include "nodes/list/Pi.hpp"
#include "platform/net/InterfaceAddresses.hpp"
#include "StoreFixture.hpp"
#include "support/TempDir.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

// Listens on 127.0.0.1 (a port of its own, or the one given) and reads one beacon frame per
// connection: a 4-byte big-endian length, then that many bytes of JSON.
class BeaconListener {
 public:
  explicit BeaconListener(uint16_t port = 0, int backlog = 16, bool accepting = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (accepting) thread_ = std::thread([this] { acceptLoop(); });
  }
  ~BeaconListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }

  // The raw frames received so far.
  std::vector<std::string> frames() const {
    std::lock_guard<std::mutex> l(mutex_);
    return frames_;
  }
  // Waits (up to seconds) until n frames arrived.
  bool waitFor(std::size_t n, double seconds = 10) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (frames().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return frames().size() >= n;
  }
  // The JSON of frame i (after the length).
  nlohmann::json json(std::size_t i) const { return nlohmann::json::parse(frames().at(i).substr(4)); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string bytes;
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        bytes.append(buf, std::size_t(n));
      }
      ::close(c);
      std::lock_guard<std::mutex> l(mutex_);
      frames_.push_back(bytes);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
};

class FaceFixture : public StoreFixture {
 protected:
  static constexpr const char* kLan = "192.0.2.10";

  void SetUp() override {
    StoreFixture::SetUp();
    InterfaceAddresses::setSource([]() -> std::optional<std::vector<InterfaceAddresses::Entry>> {
      InterfaceAddresses::Entry e;
      e.name = "eth9";
      e.family = AF_INET;
      e.address = kLan;
      e.up = true;
      e.defaultRoute = true;
      e.physical = true;
      return std::vector<InterfaceAddresses::Entry>{e};
    });
    std::error_code ec;
    notesAtStart = std::filesystem::file_size(LifecycleNote::fileURL(), ec);
    if (ec) notesAtStart = 0;
  }

  void TearDown() override {
    AppStore::waitForBeaconsForTesting();
    loop.drain();
    for (auto& s : remotes) s->stop();
    remotes.clear();
    InterfaceAddresses::setSource(std::nullopt);
    StoreFixture::TearDown();
  }

  // Every port 0 but the beacon's, which goes to the listener.
  AppStore::Options faceOptions(uint16_t beaconPort) {
    AppStore::Options o = options();
    o.beaconPort = beaconPort;
    return o;
  }

  // A sample-data store (no device refresh, so no timers of its own) with a real web remote on
  // 127.0.0.1 port 0, started.
  std::shared_ptr<AppStore> faceStore(AppStore::Options o) {
    auto store = AppStore::make(engine, discovery, true, std::move(o));
    attachRemote(store);
    return store;
  }
  // Gives the store a real web remote on 127.0.0.1 port 0 (never advertised), started.
  void attachRemote(const std::shared_ptr<AppStore>& store) {
    RemoteServer::Options ro;
    ro.bindAddress = "127.0.0.1";
    ro.advertise = false;
    store->remote = RemoteServer::make(store, 0, ro);
    store->remote->start();
    remotes.push_back(store->remote);
  }

  // A shared event log in a temporary folder for the life of the object; the previous one
  // comes back after it.
  struct ScopedEventLog {
    ScopedEventLog() : log(std::make_shared<EventLog>(dir.path(), 1 << 20)), previous(EventLog::shared()) {
      EventLog::setShared(log);
    }
    ~ScopedEventLog() { EventLog::setShared(previous); }
    TempDir dir;
    std::shared_ptr<EventLog> log;
    std::shared_ptr<EventLog> previous;
  };

  // Lists the node (the opt-in primary node when primary) on 127.0.0.1 at the responder's port
  // and polls its probe once, so it counts as seen when the responder answers.
  void listNode(const std::string& uid, bool answering = true) {
    auto entries = NetNode::configuredNodes();
    NetNode::Entry e(uid, "127.0.0.1", uid, responder.statPort());
    entries.push_back(e);
    NetNode::setHostsOverride(entries);
    responder.setAnswering("127.0.0.1", answering);
    auto probe = NetNodeProbe::forNode(uid);
    probe->kick();
    probe->waitForPolls();
    loop.drain();
  }
  static std::string primaryUID() { return NetNode::optInPiEntry().uid; }

  // The lifecycle log's lines written since the test began.
  std::vector<std::string> newNotes() const {
    std::ifstream in(LifecycleNote::fileURL());
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    text = text.size() > notesAtStart ? text.substr(notesAtStart) : "";
    std::vector<std::string> lines;
    std::istringstream lineStream(text);
    for (std::string line; std::getline(lineStream, line);) lines.push_back(line);
    return lines;
  }
  std::size_t notesContaining(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : newNotes()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  // Runs the main loop and the beacon worker until done() holds or seconds pass.
  bool settle(const std::function<bool()>& done, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      loop.drain();
      AppStore::waitForBeaconsForTesting();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  NodeStatusResponder responder;
  std::vector<std::shared_ptr<RemoteServer>> remotes;
  std::uintmax_t notesAtStart = 0;
};
