#pragma once
// UdpSendRing: the datagrams of many batches, each on its own socket, sent in one system call
// (an io_uring submission). Every batch's sends are issued in order, non-blocking, each
// refused or taken on its own exactly as the batch's own send() would have it: a full send
// buffer refuses only that socket's datagrams, so one socket's congested link costs the other
// sockets nothing. A batch's sends form one chain: the first that fails cancels the batch's
// later ones, and UdpSendBatch::finish sends those itself, in order (a run the system could not
// segment again one by one; after a full send buffer or an unreachable destination nothing more
// to it) — further calls only in those cases.
//
// The ring is made on a normal thread (open()); add() and submit() allocate nothing and may run
// on a real-time thread. A system without the ring (no io_uring, or refused) gives none: the
// caller then sends each batch itself. One thread uses a ring.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/UdpSendBatch.hpp"

// A non-blocking receive that rides a ring's next submission (UdpSendRing::addReceive): the
// message it fills and, once that submission has returned, its result. It stays where it is
// while queued (the ring holds its address).
struct UdpRingReceive {
  // Room for a receive's control data, or an error-queue message's (a send stamp).
  static constexpr std::size_t kControlRoom = 256;
  msghdr msg{};
  iovec iov{};
  sockaddr_in from{};
  alignas(cmsghdr) unsigned char control[kControlRoom]{};
  long result = 0;      // the bytes received, or -errno (-EAGAIN: nothing waited)
  bool queued = false;  // in the ring, its result not come yet
  bool done = false;    // its result has come and was not taken yet
  // Points the message at buffer (and at the sender's address and the control room afresh).
  void prepare(std::span<uint8_t> buffer);
  // The result once, when it has come: clears `done`.
  bool take() {
    if (!done) return false;
    done = false;
    return true;
  }
};

class UdpSendRing {
 public:
  static constexpr int kMaxBatches = 64;
  static constexpr unsigned kEntries = 512;

  ~UdpSendRing();
  UdpSendRing(const UdpSendRing&) = delete;
  UdpSendRing& operator=(const UdpSendRing&) = delete;

  // A new ring; none when the system offers none (a sentence in error).
  static std::unique_ptr<UdpSendRing> open(std::string* error = nullptr);

  // Queues a batch's datagrams to leave on fd with the next submit(); false (nothing queued)
  // when the ring has no room for it: submit() first. An empty batch is not queued. The batch
  // and the bytes it points to must stay as they are until submit().
  bool add(UdpSendBatch& batch, int fd);
  int batches() const { return count_; }
  // Sends everything queued and completes each batch (UdpSendBatch::finish). Answers the system
  // calls made (1, more only where a batch had to send a run again one by one; 0 with nothing
  // queued). Each batch's refusals are read from it afterwards through refusedOf(i) and the
  // batch's own lastBlocked()/lastUnreachable().
  int submit();
  // Whether a receive can ride a submission (addReceive): the system completes a non-blocking
  // receive within the submission, so it neither waits for a datagram nor outlives the call.
  bool canReceive() const { return canReceive_; }
  // Queues a non-blocking receive on fd (flags besides MSG_DONTWAIT: MSG_ERRQUEUE reads the
  // error queue) to run with the next submit() or submitAndSleep(), which return only once it
  // has its result. False (nothing queued) without room or without canReceive().
  bool addReceive(UdpRingReceive& r, int fd, int flags);
  // Receives queued and not yet submitted.
  int receivesQueued() const { return int(receives_); }
  // The datagrams refused of the i-th batch of the last submit().
  int refusedOf(int i) const { return refused_[std::size_t(i)]; }

  // Whether the ring can also sleep (submitAndSleep): a futex wait through the ring and a wait
  // until an absolute time (Linux 6.12 on; a wait for a span of time would begin only after the
  // sends, later by as long as they took).
  bool canSleep() const { return canSleep_; }
  // submit() and a sleep in the same system call: sends everything queued and sleeps until
  // `deadline` (host ns, the monotonic clock) or, with a word, until the word is woken
  // (FUTEX_WAKE) or holds another value than `seen`. Answers the system calls made (1 where the
  // sends and the sleep went together); *timedOut: the deadline ended the sleep. A futex wait
  // left from an earlier sleep that the deadline ended stays armed and serves the next one.
  int submitAndSleep(uint64_t deadline, const std::atomic<uint32_t>* word, uint32_t seen, bool* timedOut);

 private:
  UdpSendRing() = default;
  bool enter(unsigned submit, unsigned wait);
  // Takes every completion there is: each send's result into its batch; the futex wait's
  // marks it no longer armed and answers true.
  bool drain(unsigned& done);
  // Completes every batch after its sends were settled (UdpSendBatch::finish); the calls made.
  int finishBatches();
  // Whether the system completes a non-blocking receive within its submission (open()).
  bool receivesCompleteInline();
  // Tells every queued receive that has no result as cancelled (a submission the ring refused).
  void abandonReceives();

  int ringFd_ = -1;
  void* sqMap_ = nullptr;
  std::size_t sqMapSize_ = 0;
  void* cqMap_ = nullptr;
  std::size_t cqMapSize_ = 0;
  void* sqeMap_ = nullptr;
  std::size_t sqeMapSize_ = 0;
  unsigned* sqHead_ = nullptr;
  unsigned* sqTail_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned sqEntries_ = 0;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  void* cqes_ = nullptr;

  std::array<UdpSendBatch*, kMaxBatches> batch_{};
  std::array<int, kMaxBatches> fd_{};
  std::array<int, kMaxBatches> refused_{};
  int count_ = 0;
  unsigned queued_ = 0;  // sends queued since the last submit
  static constexpr unsigned kMaxReceives = 128;
  std::array<UdpRingReceive*, kMaxReceives> receive_{};
  unsigned receives_ = 0;  // receives queued since the last submit
  bool canReceive_ = false;
  UdpRingReceive probe_;
  uint8_t probeByte_ = 0;
  bool canSleep_ = false;
  bool futexArmed_ = false;  // a futex wait of the ring is pending
};
