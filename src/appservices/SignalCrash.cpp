/*
 * Writes a crash report and one log line from inside a signal handler, on memory set up
 * beforehand. prepare() copies the paths and the identity text and loads the unwinder,
 * installHandlers() then registers handle(), and handle() goes through claim() to writeCrash().
 * The static buffers have no lock; the claim is what keeps a second crash out of them.
 */
#include "appservices/SignalCrash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "appservices/CrashReports.hpp"

namespace SignalCrash {

namespace {

// The claim shared by the signal handler and the uncaught-exception hook.
std::atomic<int> written{0};
// An atomic built on a lock could deadlock when the signal lands while the lock is held, so such a
// platform fails to build.
static_assert(std::atomic<int>::is_always_lock_free, "the crash claim is used inside a signal handler");

constexpr std::size_t kPathBytes = 1024;
constexpr std::size_t kLineBytes = 1024;
constexpr std::size_t kTailBytes = 4096;
constexpr int kMaxFrames = 64;
constexpr std::size_t kAltStackBytes = 65536;

// Prepared once, never freed.
char* dirPrefix = nullptr;
char* lifecyclePathC = nullptr;
char* identityC = nullptr;
char pathBuf[kPathBytes];
char nameBuf[64];
char lineBuf[kLineBytes];
char tailBuf[kTailBytes];
void* frames[kMaxFrames];
// The handler's alternate stack, for the life of the process.
alignas(16) char altStack[kAltStackBytes];

struct SignalName {
  int sig;
  const char* name;
  const char* slug;
};
// Must cover the signals in installHandlers(): writeCrash() writes nothing for a signal it can't
// find here.
constexpr SignalName kSignals[] = {
    {SIGSEGV, "SIGSEGV", "segv"}, {SIGBUS, "SIGBUS", "bus"},   {SIGILL, "SIGILL", "ill"},
    {SIGABRT, "SIGABRT", "abrt"}, {SIGTRAP, "SIGTRAP", "trap"}, {SIGFPE, "SIGFPE", "fpe"},
};

// A bounded text builder over a fixed buffer; keeps one byte for the final zero.
struct Buf {
  char* data;
  std::size_t cap;
  std::size_t len = 0;

  // Null adds nothing, and text past cap - 1 characters is cut off, still zero-terminated.
  void put(const char* s) {
    while (s && *s && len + 1 < cap) data[len++] = *s++;
    data[len] = '\0';
  }
  void put(char c) {
    if (len + 1 < cap) data[len++] = c;
    data[len] = '\0';
  }
  // value as exactly `digits` decimal digits, most significant first (zero-padded).
  void digits(int64_t value, int count) {
    // Room for 20 digits, so count must not exceed 20; an int64_t needs at most 19.
    char tmp[20];
    if (value < 0) value = 0;
    // Filled from the right: 7 with count 2 gives "07", and 123 with count 2 keeps only "23".
    for (int i = count - 1; i >= 0; --i) {
      tmp[i] = char('0' + value % 10);
      value /= 10;
    }
    for (int i = 0; i < count; ++i) put(tmp[i]);
  }
  void number(int64_t value) {
    int count = 1;
    for (int64_t v = value; v >= 10; v /= 10) ++count;
    digits(value, count);
  }
};

// write() may take part of the bytes or be interrupted, so it is repeated; after another error the
// rest is dropped, since a dying process can't do more.
void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= std::size_t(w);
  }
}

void writeText(int fd, const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  writeAll(fd, s, n);
}

// "YYYY-MM-DD" + sep + "HH:MM:SS".
void putDate(Buf& b, const CrashReports::Civil& c, char sep) {
  b.digits(c.year, 4);
  b.put('-');
  b.digits(c.month, 2);
  b.put('-');
  b.digits(c.day, 2);
  b.put(sep);
  b.digits(c.hour, 2);
  b.put(':');
  b.digits(c.minute, 2);
  b.put(':');
  b.digits(c.second, 2);
}

char* copyString(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

void prepare(const std::string& crashesDir, const std::string& lifecyclePath, const std::string& identity) {
  std::string dir = crashesDir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  char* d = copyString(dir);
  char* l = copyString(lifecyclePath);
  char* i = copyString(identity);
  // The pointers are published only when the three copies exist, so a failed first call leaves
  // them null and writeCrash() does nothing.
  if (!d || !l || !i) return;
  dirPrefix = d;
  lifecyclePathC = l;
  identityC = i;
  (void)backtrace(frames, kMaxFrames);  // glibc may load its unwinder (and allocate) on first use
}

void installHandlers() {
  // After a stack overflow the ordinary stack has no room for the handler, so it gets one of its
  // own.
  stack_t alt{};
  alt.ss_sp = altStack;
  alt.ss_size = kAltStackBytes;
  alt.ss_flags = 0;
  sigaltstack(&alt, nullptr);

  struct sigaction action{};
  action.sa_handler = handle;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND restores the default action on entry, so the same signal raised again while the
  // report is written ends the process instead of recursing. SA_NODEFER leaves the signal
  // unblocked, so raise() in handle() acts at once.
  action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGTRAP, SIGFPE}) sigaction(sig, &action, nullptr);
}

// exchange() returns the old value in one atomic step, so of two threads crashing together only
// one sees 0.
bool claim() { return written.exchange(1) == 0; }

void resetClaimForTesting() { written.store(0); }

void writeCrash(int sig, std::time_t epoch) {
  if (!dirPrefix || !lifecyclePathC || !identityC) return;
  const SignalName* info = nullptr;
  for (const auto& s : kSignals) {
    if (s.sig == sig) info = &s;
  }
  if (!info) return;
  const auto when = CrashReports::civil(int64_t(epoch));

  Buf name{nameBuf, sizeof nameBuf};
  name.put("crash-");
  // Ten digits keep the names in time order when sorted as text: 1700000000 with SIGSEGV gives
  // "crash-1700000000-segv.txt".
  name.digits(int64_t(epoch), 10);
  name.put('-');
  name.put(info->slug);
  name.put(".txt");

  Buf path{pathBuf, sizeof pathBuf};
  path.put(dirPrefix);
  path.put(nameBuf);

  // Owner-only, like the lifecycle log whose tail it copies (node addresses, hello lines).
  int fd = ::open(pathBuf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A report that can't be created doesn't prevent the lifecycle line further down.
  if (fd >= 0) {
    Buf line{lineBuf, sizeof lineBuf};
    line.put("Quillary crash report\nDate: ");
    putDate(line, when, 'T');
    line.put("Z\nKind: ");
    line.put(info->name);
    line.put(" (signal ");
    line.number(sig);
    line.put(")\n");
    writeAll(fd, lineBuf, line.len);
    writeText(fd, identityC);
    writeText(fd, "\n--- lifecycle.log (tail) ---\n");
    int log = ::open(lifecyclePathC, O_RDONLY | O_CLOEXEC);
    if (log >= 0) {
      off_t size = ::lseek(log, 0, SEEK_END);
      // A log of 10,000 bytes is read from offset 5,904; one of up to 4,096 bytes is copied whole.
      off_t start = size > off_t(kTailBytes) ? size - off_t(kTailBytes) : 0;
      if (size >= 0 && ::lseek(log, start, SEEK_SET) >= 0) {
        std::size_t got = 0;
        while (got < kTailBytes) {
          ssize_t r = ::read(log, tailBuf + got, kTailBytes - got);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          got += std::size_t(r);
        }
        if (got > 0) writeAll(fd, tailBuf, got);
      }
      ::close(log);
    }
    writeText(fd, "\n--- backtrace ---\n");
    int n = backtrace(frames, kMaxFrames);
    // Writes straight to the descriptor; backtrace_symbols() would allocate its result.
    backtrace_symbols_fd(frames, n, fd);
    ::close(fd);
  }

  // The lifecycle line, written with one write so it never interleaves with other appends.
  int log = ::open(lifecyclePathC, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return;
  // lineBuf can be reused here because the report's text has already been written out.
  Buf line{lineBuf, sizeof lineBuf};
  putDate(line, when, ' ');
  line.put(" +0000 crash: ");
  line.put(info->name);
  line.put(", report ");
  line.put(nameBuf);
  line.put('\n');
  writeAll(log, lineBuf, line.len);
  ::close(log);
}

void handle(int sig) {
  int savedErrno = errno;
  // Without the claim nothing is written, but the signal is still raised again below.
  if (claim()) writeCrash(sig, ::time(nullptr));
  errno = savedErrno;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace SignalCrash
