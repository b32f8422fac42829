#pragma once
// NodeMirror: the node's end of the window stream. The host sends its window as H.264 in plain
// UDP datagrams whose payloads, concatenated in arrival order, are an Annex-B byte stream; the
// node writes them to a file or a FIFO that a video player reads (opened without blocking, so
// a FIFO without a reader drops the data and is tried again at most once a second), or, with
// no output, counts and drops them.
//
// Only the host is heard. A keyed node takes the window stream only as sealed records of a
// session it holds (NodeRecord::kWindowStreamKind, the payload inside), each once, and trusts no
// address: anything else is refused and counted, whatever its source. An unkeyed node takes a
// plain datagram when its source address streamed this node's audio in the last 10 s; any other
// sender is refused. A status poll does not count: anyone can send one with any address.
//
// A regular file stops growing at kMaxFileBytes (about half an hour of a 1 Mbit/s window
// stream): later datagrams are dropped. A FIFO has no such bound (its reader drains it).
//
// Used by the node's receive thread only.
#include <array>
#include <cstdint>
#include <span>
#include <string>

class NodeSessions;

class NodeMirror {
 public:
  static constexpr uint64_t kHostWindowNs = 10'000'000'000ull;
  static constexpr uint64_t kReopenEveryNs = 1'000'000'000ull;
  static constexpr std::size_t kMaxDatagramBytes = 2048;
  static constexpr uint64_t kMaxFileBytes = 256ull << 20;

  enum class Verdict { written, dropped, refused };

  // outPath empty: no output (datagrams are counted and dropped). maxFileBytes: the bound of a
  // regular file (tests make it small).
  explicit NodeMirror(std::string outPath, uint64_t maxFileBytes = kMaxFileBytes);
  ~NodeMirror();
  NodeMirror(const NodeMirror&) = delete;
  NodeMirror& operator=(const NodeMirror&) = delete;

  // The address ipv4 streamed this node's audio at nowNs.
  void noteHost(uint32_t ipv4, uint64_t nowNs);
  bool isHost(uint32_t ipv4, uint64_t nowNs) const;

  // One window-stream datagram from fromIpv4 at nowNs (an unkeyed node).
  Verdict onDatagram(std::span<const uint8_t> bytes, uint32_t fromIpv4, uint64_t nowNs);
  // One window-stream datagram at a keyed node: opened in place under the session it names.
  Verdict onRecord(std::span<uint8_t> record, NodeSessions& sessions, uint64_t nowNs);

  int64_t written() const { return written_; }
  int64_t dropped() const { return dropped_; }
  int64_t refused() const { return refused_; }
  // Whether the output is a regular file that reached its bound.
  bool full() const { return full_; }

 private:
  void open(uint64_t nowNs, bool first);
  Verdict write(std::span<const uint8_t> payload, uint64_t nowNs);

  struct Host {
    uint32_t ipv4 = 0;
    uint64_t lastNs = 0;
    bool used = false;
  };
  std::array<Host, 8> hosts_{};
  std::string path_;
  int fd_ = -1;
  bool regular_ = false;  // the output is a regular file (its size is held to kMaxFileBytes)
  uint64_t size_ = 0;     // its size
  bool full_ = false;
  uint64_t maxFileBytes_;
  uint64_t lastOpenTryNs_ = 0;
  int64_t written_ = 0, dropped_ = 0, refused_ = 0;
};
