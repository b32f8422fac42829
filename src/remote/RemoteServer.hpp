#pragma once
// RemoteServer: the web remote's HTTP/1.1 server for phones, the TV face page, network nodes
// and the companion apps on the local network. It reads exactly one request per connection,
// hands it to the route table and writes one response (or keeps the connection as an event
// stream). The store owns it and is held weakly; every store call hops to the main queue.
//
// Threads: make(), start(), stop(), regenerateToken(), pairingURL() and faceURL() run on the
// main thread; everything about connections runs on the server's own queue ("twk.remote").
// token() and port() may be read from any thread. The static helpers keep no state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote/HttpLimits.hpp"
#include "remote/RemoteStore.hpp"

// What a server is built with besides its store and port. The times default to HttpLimits;
// tests shorten them, bind loopback and never advertise.
struct RemoteServerOptions {
  std::string bindAddress;  // numeric address to listen on; empty = every interface
  bool advertise = true;    // publish the DNS-SD service while started
  double linger = HttpLimits::kLinger;
  double packageLinger = HttpLimits::kPackageLinger;
  double heartbeat = HttpLimits::kHeartbeat;
  double headDeadline = HttpLimits::kHeadDeadline;
  double bodyIdle = HttpLimits::kBodyIdle;
};

class RemoteServer : public std::enable_shared_from_this<RemoteServer> {
 public:
  using Options = RemoteServerOptions;

  // Builds a server on port (0: a free port, chosen at the first start and kept). Picks the
  // pairing token; does not listen. Main thread.
  static std::shared_ptr<RemoteServer> make(std::weak_ptr<RemoteStore> store, uint16_t port,
                                            Options options = {});
  virtual ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // Opens the listener, advertises the service and starts the heartbeat; nothing while a
  // listener is present (also a failed one). Main thread.
  virtual void start();
  // Closes the listener and the heartbeat and ends every event stream. Main thread.
  virtual void stop();
  // Pushes the state document to the /events streams when it changed (or always with force).
  virtual void broadcastIfChanged(bool force);
  // Sends one meters event to every TV face stream.
  virtual void pushFaceMeters(double voice, double left, double right, double ride, double master);

  // The port listened on: the one asked for, or the one the first start got for port 0.
  uint16_t port() const { return port_.load(); }
  // The current pairing token; empty when no secure random source could make one.
  std::string token() const;
  const Options& options() const { return options_; }

  // Replaces the token with a fresh one, stores it and ends every open stream. Main thread.
  void regenerateToken();

  // "http://" + LAN address + ":" + port + "/?t=" + token; none without a LAN address.
  std::optional<std::string> pairingURL() const;
  // "http://" + LAN address + ":" + port + "/face?t=" + token; none without a LAN address.
  std::optional<std::string> faceURL() const;

  // 16 secure random bytes as 32 lower-case hexadecimal digits; none when the source fails.
  static std::optional<std::string> freshToken();
  // This computer's LAN IPv4 address in dotted decimal, or none.
  static std::optional<std::string> lanIPv4();
  // Whether a dotted-decimal IPv4 address lies in a local range.
  static bool isLAN(std::string_view address);

 protected:
  // For make() and for test stand-ins that record calls and open nothing.
  RemoteServer(std::weak_ptr<RemoteStore> store, uint16_t port, Options options);

 private:
  void setToken(std::string token);

  std::atomic<uint16_t> port_;
  Options options_;
  std::weak_ptr<RemoteStore> store_;
  mutable std::mutex tokenMutex_;
  std::shared_ptr<const std::string> token_;
};
