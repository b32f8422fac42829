// soak_clock: a preloaded library that steps the wall clock of one process, so the soak can make
// the program's clock jump by minutes or hours as a computer's does after a time sync, a wrong
// manual setting or a long suspend, without touching the machine's clock.
//
//   SOAK_CLOCK_FILE=/…/clock LD_PRELOAD=/…/libsoak_clock.so quillary
//
// The file holds one signed decimal number of seconds, padded to a fixed width, that is added to
// CLOCK_REALTIME (and its coarse form), gettimeofday and time. The soak rewrites it in place
// (never truncated), so the library maps it once and reads the number on every call; a missing
// or unreadable file leaves the clock alone. The monotonic clocks are never moved: a step of the
// wall clock leaves them running, as the kernel does. The kernel's own wall-clock readings that
// reach the process, the arrival and send stamps recvmsg hands back, move with it: a real step
// moves them too, and a process that saw its clock and the kernel's stamps hours apart would
// live a fault no computer has.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr std::size_t kWidth = 32;  // bytes read from the file: one number and padding

std::atomic<const char*> mapped{nullptr};
std::atomic<bool> opened{false};

const char* offsetText() {
  if (!opened.exchange(true)) {
    const char* path = std::getenv("SOAK_CLOCK_FILE");
    int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      void* p = ::mmap(nullptr, kWidth, PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      if (p != MAP_FAILED) mapped.store(static_cast<const char*>(p));
    }
  }
  return mapped.load();
}

// The step in seconds: the digits at the start of the mapped text, with an optional sign. Read
// by hand (no locale, no allocation): the clock is asked from every thread, real-time ones too.
long long offsetSeconds() {
  const char* t = offsetText();
  if (!t) return 0;
  char buf[kWidth];
  for (std::size_t i = 0; i < kWidth; ++i) buf[i] = t[i];
  std::size_t i = 0;
  while (i < kWidth && buf[i] == ' ') ++i;
  bool negative = false;
  if (i < kWidth && (buf[i] == '-' || buf[i] == '+')) negative = buf[i++] == '-';
  long long v = 0;
  for (; i < kWidth && buf[i] >= '0' && buf[i] <= '9'; ++i) v = v * 10 + (buf[i] - '0');
  return negative ? -v : v;
}

using ClockGettime = int (*)(clockid_t, timespec*);
using Gettimeofday = int (*)(timeval*, void*);
using Recvmsg = ssize_t (*)(int, msghdr*, int);

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* ts) {
  static const ClockGettime real = next<ClockGettime>("clock_gettime");
  const int r = real(clock, ts);
  if (r == 0 && ts && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec += offsetSeconds();
  return r;
}

int gettimeofday(timeval* tv, void* tz) {
  static const Gettimeofday real = next<Gettimeofday>("gettimeofday");
  const int r = real(tv, tz);
  if (r == 0 && tv) tv->tv_sec += offsetSeconds();
  return r;
}

// The stamps of a received message (arrival and, from the error queue, send), moved by the step;
// a zero stamp (none taken) stays zero.
ssize_t recvmsg(int fd, msghdr* message, int flags) {
  static const Recvmsg real = next<Recvmsg>("recvmsg");
  const ssize_t n = real(fd, message, flags);
  if (n < 0 || !message) return n;
  const long long step = offsetSeconds();
  if (step == 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPNS || c->cmsg_type == SCM_TIMESTAMPING) {
      const std::size_t count = c->cmsg_type == SCM_TIMESTAMPING ? 3 : 1;
      auto* ts = reinterpret_cast<timespec*>(CMSG_DATA(c));
      for (std::size_t i = 0; i < count; ++i)
        if (ts[i].tv_sec != 0 || ts[i].tv_nsec != 0) ts[i].tv_sec += step;
    } else if (c->cmsg_type == SCM_TIMESTAMP) {
      auto* tv = reinterpret_cast<timeval*>(CMSG_DATA(c));
      if (tv->tv_sec != 0 || tv->tv_usec != 0) tv->tv_sec += step;
    }
  }
  return n;
}

time_t time(time_t* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

}  // extern "C"
