// soak_load: a preloaded library that stands in for the load average one process reads, so the
// soak can make the program see its host busy (a load above the core count) without loading the
// machine, and without the machine's own load making the program busy when the soak does not ask.
//
//   SOAK_LOAD_FILE=/…/load LD_PRELOAD=/…/libsoak_load.so quillary
//
// The file holds one decimal number (the one-minute load; the 5- and 15-minute figures follow it
// at the same value), padded to a fixed width, or "-" for the machine's own figures. The soak
// rewrites it in place (never truncated), so the library maps it once and reads it at every call;
// a missing or unreadable file leaves the machine's figures.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kWidth = 32;  // bytes read from the file: one number and padding

std::atomic<const char*> mapped{nullptr};
std::atomic<bool> opened{false};

const char* loadText() {
  if (!opened.exchange(true)) {
    const char* path = ::getenv("SOAK_LOAD_FILE");
    const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
      void* p = ::mmap(nullptr, kWidth, PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      if (p != MAP_FAILED) mapped.store(static_cast<const char*>(p));
    }
  }
  return mapped.load();
}

// The load the file gives ("12", "12.5", " 0.75 "), or a negative number for none.
double standInLoad() {
  const char* t = loadText();
  if (!t) return -1;
  char buf[kWidth];
  for (int i = 0; i < kWidth; ++i) buf[i] = t[i];
  int i = 0;
  while (i < kWidth && buf[i] == ' ') ++i;
  if (i == kWidth || buf[i] < '0' || buf[i] > '9') return -1;
  double v = 0;
  for (; i < kWidth && buf[i] >= '0' && buf[i] <= '9'; ++i) v = v * 10 + (buf[i] - '0');
  if (i < kWidth && buf[i] == '.') {
    double scale = 0.1;
    for (++i; i < kWidth && buf[i] >= '0' && buf[i] <= '9'; ++i, scale /= 10) v += (buf[i] - '0') * scale;
  }
  return v;
}

using GetLoadAvg = int (*)(double*, int);

}  // namespace

extern "C" int getloadavg(double loadavg[], int nelem) {
  const double load = standInLoad();
  if (load < 0) {
    static const auto real = reinterpret_cast<GetLoadAvg>(::dlsym(RTLD_NEXT, "getloadavg"));
    return real ? real(loadavg, nelem) : -1;
  }
  if (nelem < 0) return -1;
  const int n = nelem < 3 ? nelem : 3;
  for (int k = 0; k < n; ++k) loadavg[k] = load;
  return n;
}
