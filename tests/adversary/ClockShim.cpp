// A preloaded library (LD_PRELOAD) that steps a process's wall clock: clock_gettime for
// CLOCK_REALTIME (and its coarse form), gettimeofday and time add the offset in nanoseconds that
// the 8-byte file named by QUILLARY_ADV_CLOCK_FILE holds (a signed 64-bit integer, native order).
// The adversary maps the same file and writes a new offset whenever it steps the clock; the
// monotonic clocks are left alone. Without the variable or the file the clock is the system's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, struct timespec*);

std::atomic<const std::atomic<int64_t>*> offsetCell{nullptr};
std::atomic<bool> looked{false};

const std::atomic<int64_t>* offset() {
  if (looked.load(std::memory_order_acquire)) return offsetCell.load(std::memory_order_acquire);
  const char* path = std::getenv("QUILLARY_ADV_CLOCK_FILE");
  const std::atomic<int64_t>* cell = nullptr;
  if (path && *path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      void* m = ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      if (m != MAP_FAILED) cell = static_cast<const std::atomic<int64_t>*>(m);
    }
  }
  offsetCell.store(cell, std::memory_order_release);
  looked.store(true, std::memory_order_release);
  return cell;
}

ClockGettime realClockGettime() {
  static ClockGettime real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

void shift(struct timespec* ts) {
  const auto* cell = offset();
  if (!cell) return;
  const int64_t off = cell->load(std::memory_order_relaxed);
  if (off == 0) return;
  int64_t ns = int64_t(ts->tv_sec) * 1'000'000'000 + ts->tv_nsec + off;
  ts->tv_sec = time_t(ns / 1'000'000'000);
  ts->tv_nsec = long(ns % 1'000'000'000);
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1'000'000'000;
    ts->tv_sec -= 1;
  }
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  const int r = realClockGettime()(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts);
  return r;
}

extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/) {
  struct timespec ts {};
  const int r = clock_gettime(CLOCK_REALTIME, &ts);
  if (r == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return r;
}

extern "C" time_t time(time_t* out) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
