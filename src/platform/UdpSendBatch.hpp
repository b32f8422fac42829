#pragma once
// UdpSendBatch: datagrams gathered for one socket and sent together, each with its own
// destination. A run of datagrams of one length to one destination (a stream's packets and
// their copies) goes out in one segmented send (UDP_SEGMENT: the kernel builds and routes the
// run once and cuts it into the same datagrams, which then travel as if sent one by one); the
// rest with sendmmsg, one system call for up to kCapacity datagrams. The datagrams leave in the
// order they were added, and each is sent or refused on its own as with one sendto per datagram:
// a segmented send that the system refuses (it takes or refuses a run whole) is sent again
// datagram by datagram. A kernel or path that cannot segment (no support, a route whose MTU
// fell below the datagram) is not asked again for kSegmentRetryNs; then one segmented send
// tries again, and a refused retry costs that one send.
// Every send is non-blocking: a socket whose send buffer is full refuses at once, and the rest
// of the batch is refused with it without another system call (counted in lastBlocked()).
// A destination the system cannot reach (its network unreachable or down) refuses the batch's
// later datagrams to it as well, without another call (counted in lastUnreachable()); the
// datagrams to other destinations still go.
// Many batches may leave in one system call (UdpSendRing): prepare() lays a batch out as its
// sends, the ring issues them, settle() takes each send's result and finish() completes the
// batch as send() would have.
// A fixed-size value (no heap): adding and sending allocate nothing, so a real-time thread may
// use it. The bytes added must stay valid until the next send(). One thread uses a batch.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class UdpSendBatch {
 public:
  static constexpr int kCapacity = 32;
  // How long a stream sends one by one after the system could not segment a run.
  static constexpr uint64_t kSegmentRetryNs = 5'000'000'000ull;

  UdpSendBatch() = default;
  // The messages point into the batch's own arrays: a copy would point into the original's.
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // Queues one datagram to `to`; false (nothing queued) when the batch is full.
  bool add(const sockaddr_in& to, std::span<const uint8_t> bytes);
  int size() const { return count_; }
  bool full() const { return count_ == kCapacity; }
  // Sends every queued datagram on fd and empties the batch. Answers how many the system
  // refused (a refused datagram is skipped and the ones after it are still sent, unless the
  // socket's send buffer was full: then they are refused with it).
  int send(int fd);
  // Of the datagrams the last send() refused, those refused because the socket's send buffer
  // was full (the link behind it does not take them as fast as they come).
  int lastBlocked() const { return blocked_; }
  // Of the datagrams the last send() refused, those whose destination could not be reached.
  int lastUnreachable() const { return unreachable_; }
  // System calls the last send() made (of finish(): the calls it made beyond the ring's).
  int lastCalls() const { return calls_; }

  // ---- sending through a ring (UdpSendRing) ----
  // Lays the queued datagrams out as sends: a run of equal datagrams to one destination as one
  // segmented send (while runs are segmented), every other datagram as a send of its own.
  // Answers how many; each is preparedSend(i), to be issued in order without waiting.
  int prepare();
  msghdr* preparedSend(int i) { return &sends_[std::size_t(i)].msg; }
  // The result of prepared send i: bytes sent, or −errno. The sends must be issued as a chain:
  // one that fails cancels those after it (−ECANCELED), which finish() then sends itself.
  void settle(int i, long result) { sends_[std::size_t(i)].result = result; }
  // Completes the batch after every prepared send was settled: a run the system could not
  // segment goes again one by one on fd (as send() does), the refusals are counted as send()
  // counts them, and the batch is emptied. Answers how many datagrams were refused.
  int finish(int fd);
  // Whether runs are sent segmented now (false from a run the system could not segment until
  // the retry is due).
  bool segments() const { return segments_; }
  // Tests: the clock the segmenting retry is timed by (host nanoseconds).
  void setClockForTesting(uint64_t (*now)()) { clock_ = now; }

 private:
  enum class Segmented { sent, refused, cannot, unreachable };
  // One send of a prepared batch: datagrams [from, to), as one message.
  struct Send {
    int from = 0;
    int to = 0;
    msghdr msg{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    long result = 0;
  };
  // The segmented message for the run [from, to) into msg/control.
  void segmentedMessage(int from, int to, msghdr& msg, char* control, std::size_t controlSize);
  // The system cannot segment now: runs go one by one until the retry is due.
  void stopSegmenting();
  // Whether a run starting at `at` is sent segmented now.
  bool segmentable(int at, int end) const;
  void maybeRetrySegmenting();
  // The destination of datagram `at` is unreachable: it and the batch's later datagrams to it
  // from `at` up to `to` are refused without a call; answers how many.
  int refuseUnreachable(int at, int to);
  // The end of the run from `from`: the datagrams of its length to its destination after it.
  int runEnd(int from) const;
  // Sends the datagrams from `at` on as send() does (the counters kept); answers how many were
  // refused.
  int sendFrom(int fd, int at);
  // Sends datagrams [from, to) one by one (sendmmsg); answers how many were refused.
  int sendEach(int fd, int from, int to);
  // Sends the run [from, to) of equal datagrams to one destination as one segmented send.
  Segmented sendSegmented(int fd, int from, int to);
  // The send buffer refused datagram `at`: it and every one after it are refused.
  int refuseRest(int at);

  std::array<mmsghdr, kCapacity> messages_{};
  std::array<iovec, kCapacity> pieces_{};
  std::array<sockaddr_in, kCapacity> to_{};
  int count_ = 0;
  int blocked_ = 0;
  int calls_ = 0;
  int unreachable_ = 0;
  // Datagrams already refused as unreachable within the current send (skipped, not sent).
  std::array<bool, kCapacity> skipped_{};
  std::array<Send, kCapacity> sends_{};
  int sendCount_ = 0;
  bool segments_ = true;
  uint64_t segmentRetryAt_ = 0;
  uint64_t (*clock_)() = nullptr;
};
