#include "platform/UdpSendRing.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace {

int ringSetup(unsigned entries, io_uring_params* p) { return int(::syscall(__NR_io_uring_setup, entries, p)); }

int ringEnter(int fd, unsigned submit, unsigned wait, unsigned flags) {
  return int(::syscall(__NR_io_uring_enter, fd, submit, wait, flags, nullptr, 0));
}

// The futex wait through the ring (Linux 6.7), newer than the system's headers may know: its
// opcode follows IORING_OP_READ_MULTISHOT and IORING_OP_WAITID; the ring's probe says whether
// the kernel has it. Its flags are futex2's: a 32-bit private word.
constexpr uint8_t kOpFutexWait = 51;
static_assert(IORING_OP_SENDMSG_ZC == 48, "io_uring opcodes as numbered by the kernel");
constexpr uint32_t kFutex2SizeU32 = 0x02;
constexpr uint32_t kFutex2Private = 128;
constexpr uint64_t kFutexMatchAny = 0xffffffffu;
// The futex wait's completion, told from the sends' (batch index << 32 | send index) and the
// receives' (their address with the top bit set: no user-space address has it).
constexpr uint64_t kFutexUserData = ~uint64_t(0);
constexpr uint64_t kReceiveBit = uint64_t(1) << 63;

io_uring_sqe& nextEntry(void* sqeMap, unsigned* sqArray, unsigned tail, unsigned mask) {
  const unsigned index = tail & mask;
  io_uring_sqe& e = static_cast<io_uring_sqe*>(sqeMap)[index];
  std::memset(&e, 0, sizeof e);
  sqArray[index] = index;
  return e;
}

void recvEntry(io_uring_sqe& e, UdpRingReceive& r, int fd, int flags) {
  e.opcode = IORING_OP_RECVMSG;
  e.fd = fd;
  e.addr = reinterpret_cast<uint64_t>(&r.msg);
  e.len = 1;
  e.msg_flags = unsigned(flags | MSG_DONTWAIT);
  e.user_data = reinterpret_cast<uint64_t>(&r) | kReceiveBit;
}

bool kernelHasFutexWait(int fd) {
  // The probe: a header, then one entry per opcode.
  alignas(io_uring_probe) unsigned char bytes[sizeof(io_uring_probe) + 256 * sizeof(io_uring_probe_op)] = {};
  auto* probe = reinterpret_cast<io_uring_probe*>(bytes);
  if (::syscall(__NR_io_uring_register, fd, IORING_REGISTER_PROBE, probe, 256) < 0) return false;
  return probe->last_op >= kOpFutexWait && (probe->ops[kOpFutexWait].flags & IO_URING_OP_SUPPORTED);
}

// IORING_ENTER_ABS_TIMER (Linux 6.12), newer than the system's headers may know: the wait's
// timeout is a time on the ring's clock (the monotonic clock), not a span. A span is counted from
// the end of the submission, so a sleep submitted with the slot's sends would end later by as
// long as the sends took.
constexpr unsigned kEnterAbsTimer = 1u << 5;

// Whether the kernel takes an absolute timeout: a wait for no completion returns at once, and a
// flag the kernel does not know is refused (EINVAL).
bool kernelHasAbsTimer(int fd) {
  __kernel_timespec ts{};
  io_uring_getevents_arg arg{};
  arg.sigmask_sz = _NSIG / 8;
  arg.ts = reinterpret_cast<uint64_t>(&ts);
  const long rc = ::syscall(__NR_io_uring_enter, fd, 0, 0, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG | kEnterAbsTimer,
                            &arg, sizeof arg);
  return rc >= 0 || errno == ETIME;
}

uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

unsigned loadAcquire(const unsigned* p) { return std::atomic_ref<const unsigned>(*p).load(std::memory_order_acquire); }
void storeRelease(unsigned* p, unsigned v) { std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release); }

void* mapRing(int fd, std::size_t size, off_t offset) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

UdpSendRing::~UdpSendRing() {
  if (sqeMap_) ::munmap(sqeMap_, sqeMapSize_);
  if (cqMap_ && cqMap_ != sqMap_) ::munmap(cqMap_, cqMapSize_);
  if (sqMap_) ::munmap(sqMap_, sqMapSize_);
  if (ringFd_ >= 0) ::close(ringFd_);
}

std::unique_ptr<UdpSendRing> UdpSendRing::open(std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<UdpSendRing> {
    if (error) *error = why + ": " + std::strerror(errno);
    return nullptr;
  };
  io_uring_params p{};
  // Every queued send is submitted even when one fails (a refused send is that send's own).
  p.flags = IORING_SETUP_SUBMIT_ALL;
  int fd = ringSetup(kEntries, &p);
  if (fd < 0 && errno == EINVAL) {
    p = io_uring_params{};
    fd = ringSetup(kEntries, &p);
  }
  if (fd < 0) return fail("io_uring_setup");
  std::unique_ptr<UdpSendRing> ring(new UdpSendRing);
  ring->ringFd_ = fd;
  ring->sqMapSize_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  ring->cqMapSize_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const bool single = p.features & IORING_FEAT_SINGLE_MMAP;
  if (single) ring->sqMapSize_ = ring->cqMapSize_ = std::max(ring->sqMapSize_, ring->cqMapSize_);
  ring->sqMap_ = mapRing(fd, ring->sqMapSize_, IORING_OFF_SQ_RING);
  if (!ring->sqMap_) return fail("mmap of the submission ring");
  ring->cqMap_ = single ? ring->sqMap_ : mapRing(fd, ring->cqMapSize_, IORING_OFF_CQ_RING);
  if (!ring->cqMap_) return fail("mmap of the completion ring");
  ring->sqeMapSize_ = p.sq_entries * sizeof(io_uring_sqe);
  ring->sqeMap_ = mapRing(fd, ring->sqeMapSize_, IORING_OFF_SQES);
  if (!ring->sqeMap_) return fail("mmap of the submission entries");
  auto* sq = static_cast<char*>(ring->sqMap_);
  auto* cq = static_cast<char*>(ring->cqMap_);
  ring->sqHead_ = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
  ring->sqTail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  ring->sqMask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  ring->sqEntries_ = p.sq_entries;
  ring->sqArray_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  ring->cqHead_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  ring->cqTail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
  ring->cqMask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  ring->cqes_ = cq + p.cq_off.cqes;
  ring->canSleep_ = (p.features & IORING_FEAT_EXT_ARG) && kernelHasFutexWait(fd) && kernelHasAbsTimer(fd);
  ring->canReceive_ = ring->receivesCompleteInline();
  return ring;
}

void UdpRingReceive::prepare(std::span<uint8_t> buffer) {
  iov = iovec{buffer.data(), buffer.size()};
  msg = msghdr{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Zeroed: a kernel that does not write the control length back leaves zeros after the
  // messages it wrote, which end the walk over them.
  std::memset(control, 0, sizeof control);
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
}

bool UdpSendRing::receivesCompleteInline() {
  // A receive on an empty socket of our own, bound to loopback: a system that honours
  // MSG_DONTWAIT completes it at once with EAGAIN; one that would wait for a datagram instead is
  // sent one, so that the receive ends before its message goes.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(sock);
    return false;
  }
  // The probe's receive is the ring's own, so that a completion coming later still has it.
  probe_.prepare(std::span<uint8_t>(&probeByte_, 1));
  recvEntry(nextEntry(sqeMap_, sqArray_, *sqTail_, sqMask_), probe_, sock, 0);
  storeRelease(sqTail_, *sqTail_ + 1);
  probe_.queued = true;
  bool inline_ = false;
  if (enter(1, 0)) {
    unsigned done = 0;
    inline_ = loadAcquire(cqTail_) != *cqHead_;
    if (!inline_) {
      ::sendto(sock, &probeByte_, 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
      enter(0, 1);
    }
    drain(done);
    inline_ = inline_ && probe_.result == -EAGAIN;
  } else {
    storeRelease(sqTail_, loadAcquire(sqHead_));
  }
  ::close(sock);
  return inline_;
}

bool UdpSendRing::addReceive(UdpRingReceive& r, int fd, int flags) {
  if (!canReceive_ || r.queued || receives_ == kMaxReceives || queued_ + receives_ + 2 > sqEntries_) return false;
  r.queued = true;
  r.done = false;
  recvEntry(nextEntry(sqeMap_, sqArray_, *sqTail_, sqMask_), r, fd, flags);
  storeRelease(sqTail_, *sqTail_ + 1);
  receive_[receives_] = &r;
  receives_ += 1;
  return true;
}

void UdpSendRing::abandonReceives() {
  for (unsigned i = 0; i < receives_; ++i) {
    UdpRingReceive& r = *receive_[i];
    if (!r.queued) continue;
    r.queued = false;
    r.done = true;
    r.result = -ECANCELED;
  }
}

bool UdpSendRing::add(UdpSendBatch& batch, int fd) {
  if (batch.size() == 0) return true;
  // One entry stays free for the futex wait of a sleep that submits with the sends.
  if (count_ == kMaxBatches || queued_ + receives_ + unsigned(batch.size()) + 1 > sqEntries_) return false;
  const int sends = batch.prepare();
  auto* sqes = static_cast<io_uring_sqe*>(sqeMap_);
  unsigned tail = *sqTail_;
  for (int i = 0; i < sends; ++i, ++tail) {
    const unsigned index = tail & sqMask_;
    io_uring_sqe& e = sqes[index];
    std::memset(&e, 0, sizeof e);
    e.opcode = IORING_OP_SENDMSG;
    e.fd = fd;
    e.addr = reinterpret_cast<uint64_t>(batch.preparedSend(i));
    e.len = 1;
    e.msg_flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    e.user_data = (uint64_t(count_) << 32) | uint64_t(uint32_t(i));
    // One chain per batch: a send that fails cancels the batch's later ones (finish() sends them
    // in order), so the datagrams of a socket never overtake each other.
    if (i + 1 < sends) e.flags = IOSQE_IO_LINK;
    sqArray_[index] = index;
  }
  storeRelease(sqTail_, tail);
  batch_[std::size_t(count_)] = &batch;
  fd_[std::size_t(count_)] = fd;
  count_ += 1;
  queued_ += unsigned(sends);
  return true;
}

bool UdpSendRing::enter(unsigned submit, unsigned wait) {
  while (true) {
    const int rc = ringEnter(ringFd_, submit, wait, wait > 0 ? IORING_ENTER_GETEVENTS : 0);
    if (rc >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool UdpSendRing::drain(unsigned& done) {
  bool futex = false;
  auto* cqes = static_cast<io_uring_cqe*>(cqes_);
  unsigned head = *cqHead_;
  const unsigned tail = loadAcquire(cqTail_);
  for (; head != tail; ++head) {
    const io_uring_cqe& c = cqes[head & cqMask_];
    if (c.user_data == kFutexUserData) {
      futexArmed_ = false;
      futex = true;
      continue;
    }
    if (c.user_data & kReceiveBit) {
      auto* r = reinterpret_cast<UdpRingReceive*>(c.user_data & ~kReceiveBit);
      r->result = long(c.res);
      r->queued = false;
      r->done = true;
      done += 1;
      continue;
    }
    batch_[std::size_t(c.user_data >> 32)]->settle(int(uint32_t(c.user_data)), long(c.res));
    done += 1;
  }
  storeRelease(cqHead_, head);
  return futex;
}

int UdpSendRing::finishBatches() {
  int calls = 0;
  for (int b = 0; b < count_; ++b) {
    UdpSendBatch& batch = *batch_[std::size_t(b)];
    refused_[std::size_t(b)] = batch.finish(fd_[std::size_t(b)]);
    calls += batch.lastCalls();
  }
  count_ = 0;
  queued_ = 0;
  receives_ = 0;
  return calls;
}

int UdpSendRing::submit() {
  if (count_ == 0 && receives_ == 0) return 0;
  const unsigned entries = queued_ + receives_;
  int calls = 1;
  bool entered = enter(entries, 0);
  // Non-blocking sends and receives complete within the submission; a completion that did not
  // come yet (the system took a send aside) is waited for, since the batches point into its bytes.
  unsigned done = 0;
  while (true) {
    drain(done);
    if (done >= entries || !entered) break;
    calls += 1;
    entered = enter(0, entries - done);
  }
  if (done < entries && !entered) {
    // The ring refused the submission itself: the sends it did not take are dropped from it, and
    // each batch counts them as refused (a send without a result stays refused); a receive
    // without a result is told as cancelled.
    storeRelease(sqTail_, loadAcquire(sqHead_));
    abandonReceives();
  }
  return calls + finishBatches();
}

int UdpSendRing::submitAndSleep(uint64_t deadline, const std::atomic<uint32_t>* word, uint32_t seen,
                                bool* timedOut) {
  // A completion left from before (a wake that came after the last sleep ended) is taken first.
  unsigned done = 0;
  drain(done);
  if (word && !futexArmed_) {
    const unsigned tail = *sqTail_;
    const unsigned index = tail & sqMask_;
    io_uring_sqe& e = static_cast<io_uring_sqe*>(sqeMap_)[index];
    std::memset(&e, 0, sizeof e);
    e.opcode = kOpFutexWait;
    e.fd = int(kFutex2SizeU32 | kFutex2Private);
    e.addr = reinterpret_cast<uint64_t>(word);
    e.off = seen;
    e.addr3 = kFutexMatchAny;
    e.user_data = kFutexUserData;
    sqArray_[index] = index;
    storeRelease(sqTail_, tail + 1);
    futexArmed_ = true;
  }
  int calls = 0;
  bool woken = false;
  bool failed = false;
  while (true) {
    const unsigned unsubmitted = *sqTail_ - loadAcquire(sqHead_);
    const uint64_t now = monotonicNs();
    const bool sleepLeft = !woken && now < deadline;
    // The sends still to complete, and one more for the sleep: the futex wait's completion,
    // which never comes without a word, so that the timeout ends it.
    const unsigned wait = (queued_ + receives_ - done) + (sleepLeft ? 1 : 0);
    if (unsubmitted == 0 && wait == 0) break;
    // The deadline itself, not the time left to it: the sends in this call take their time
    // before the wait begins.
    __kernel_timespec ts{};
    ts.tv_sec = int64_t(deadline / 1'000'000'000ull);
    ts.tv_nsec = int64_t(deadline % 1'000'000'000ull);
    io_uring_getevents_arg arg{};
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = sleepLeft ? reinterpret_cast<uint64_t>(&ts) : 0;
    unsigned flags = wait > 0 ? IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG | (sleepLeft ? kEnterAbsTimer : 0) : 0;
    calls += 1;
    const int rc = int(::syscall(__NR_io_uring_enter, ringFd_, unsubmitted, wait, flags,
                                 flags ? static_cast<void*>(&arg) : nullptr, flags ? sizeof arg : 0));
    if (rc < 0 && errno != EINTR && errno != ETIME) {
      failed = true;
      break;
    }
    if (drain(done) && word) woken = true;
  }
  if (failed) {
    // The ring refused: what it did not take is dropped (a send without a result stays refused),
    // the sleep goes on as a plain one, and the ring sleeps no more.
    if (*sqTail_ != loadAcquire(sqHead_)) futexArmed_ = false;
    storeRelease(sqTail_, loadAcquire(sqHead_));
    abandonReceives();
    canSleep_ = false;
    timespec ts{time_t(deadline / 1'000'000'000ull), long(deadline % 1'000'000'000ull)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    calls += 1;
  }
  *timedOut = !woken || monotonicNs() >= deadline;
  return calls + finishBatches();
}
