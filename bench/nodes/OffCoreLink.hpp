#pragma once
// A link to the bench's receivers that charges the sending thread as a network card would. On
// loopback the receivers' side of every datagram (segmenting a run, finding the socket, queueing
// it, waking the receiving thread) runs inside the sender's send call and is counted as the
// sender's; a card takes the datagrams away and the receiving host does that work. Here the
// senders' sockets live in one private network namespace and the receivers' in another, joined by
// a veth pair; the receiving end steers its packet processing (RPS) to a processor the sending
// thread is kept off, so the sender pays its own side only: building the datagrams, routing,
// and, as on a card without UDP segmentation offload, cutting its runs into datagrams itself
// (the offload is turned off on its end).
//
// make() moves the calling thread into the senders' namespace (sockets it opens afterwards belong
// there); the destructor moves it back and the namespaces, the pair with them, go away. It needs
// root (to make the namespaces and steer their receive work), `ip` and `ethtool`, and at least
// two processors to run on; the sending thread is kept on the first, the receiving side on the
// second.
#include <functional>
#include <memory>
#include <string>
#include <variant>

class OffCoreLink {
 public:
  // The link, or why it cannot be made here.
  static std::variant<std::unique_ptr<OffCoreLink>, std::string> make();
  ~OffCoreLink();
  OffCoreLink(const OffCoreLink&) = delete;
  OffCoreLink& operator=(const OffCoreLink&) = delete;

  // The receivers' address, reachable from the senders' namespace over the pair.
  static constexpr const char* kReceiverAddress = "10.203.1.2";
  // The processor the sending thread runs on, and the one the receiving side runs on.
  int sendCpu() const { return sendCpu_; }
  int receiveCpu() const { return receiveCpu_; }
  // Runs fn on the calling thread inside the receivers' namespace (sockets fn opens belong there).
  void inReceiverNamespace(const std::function<void()>& fn) const;
  // Keeps thread tid (0: the calling thread) on one processor.
  static bool pin(int tid, int cpu);

 private:
  OffCoreLink() = default;

  int original_ = -1;
  int senders_ = -1;
  int receivers_ = -1;
  int sendCpu_ = -1;
  int receiveCpu_ = -1;
};
