#pragma once
// NodeMirror: the node's end of the window stream. The host sends its window as H.264 in plain
// UDP datagrams whose payloads, concatenated in arrival order, are an Annex-B byte stream; the
// node writes them to a file or a FIFO that a video player reads (opened without blocking, so
// a FIFO without a reader drops the data and is tried again at most once a second), or, with
// no output, counts and drops them.
//
// Only the host is heard: a datagram counts when its source address polled the node's status
// or streamed audio to it in the last 10 s; any other sender is refused.
//
// Used by the node's receive thread only.
#include <array>
#include <cstdint>
#include <span>
#include <string>

class NodeMirror {
 public:
  static constexpr uint64_t kHostWindowNs = 10'000'000'000ull;
  static constexpr uint64_t kReopenEveryNs = 1'000'000'000ull;
  static constexpr std::size_t kMaxDatagramBytes = 2048;

  enum class Verdict { written, dropped, refused };

  // outPath empty: no output (datagrams are counted and dropped).
  explicit NodeMirror(std::string outPath);
  ~NodeMirror();
  NodeMirror(const NodeMirror&) = delete;
  NodeMirror& operator=(const NodeMirror&) = delete;

  // The address ipv4 polled the status or streamed audio at nowNs.
  void noteHost(uint32_t ipv4, uint64_t nowNs);
  bool isHost(uint32_t ipv4, uint64_t nowNs) const;

  // One window-stream datagram from fromIpv4 at nowNs.
  Verdict onDatagram(std::span<const uint8_t> bytes, uint32_t fromIpv4, uint64_t nowNs);

  int64_t written() const { return written_; }
  int64_t dropped() const { return dropped_; }
  int64_t refused() const { return refused_; }

 private:
  void open(uint64_t nowNs, bool first);

  struct Host {
    uint32_t ipv4 = 0;
    uint64_t lastNs = 0;
    bool used = false;
  };
  std::array<Host, 8> hosts_{};
  std::string path_;
  int fd_ = -1;
  uint64_t lastOpenTryNs_ = 0;
  int64_t written_ = 0, dropped_ = 0, refused_ = 0;
};
