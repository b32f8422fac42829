/*
 * Builds and parses the administrator wrapper text and runs the script inside it through pkexec.
 * run() and runAsync() both parse first, then call the backend's execute() on a worker thread;
 * they differ in whether the caller waits or gets a main-loop callback. The process-wide runner
 * sits in one slot behind a mutex, made on first use and replaceable, for example by the fake
 * backend at the end.
 */
#include "platform/system/PrivilegedRunner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/MainLoop.hpp"
#include "platform/Spawn.hpp"

namespace {

// wrapper() writes these pieces and parse() expects them byte for byte, spaces included.
constexpr std::string_view kHead = "do shell script ";
constexpr std::string_view kMiddle = " with prompt ";
constexpr std::string_view kTail = " with administrator privileges";
constexpr std::size_t kMaxErrorBytes = 64 * 1024;

// Reads one quoted text at text[at...]; advances at past its closing quote.
std::optional<std::string> unquote(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::string out;
  // For "a\"b" starting at 0, the escaped quote at 3 is kept as text, the quote at 5 closes, and
  // at becomes 6. On failure at does not move.
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      at = i + 1;
      return out;
    }
    if (c == '\\') {
      // Only the two escapes quoted() makes are accepted; a backslash before another character, or
      // at the end, refuses the whole text.
      if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) return std::nullopt;
      out += text[++i];
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

// at must not be past the end, where substr would throw; unquote() leaves it at text.size() at the
// furthest.
bool expect(std::string_view text, std::size_t& at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// write() may take only part of the data, so the rest is offered again until nothing is left.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The folder for the script file: $XDG_RUNTIME_DIR when it is a folder, else the temporary one.
std::filesystem::path scratchParent() {
  std::error_code ec;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && std::filesystem::is_directory(runtime, ec))
    return runtime;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

class SystemRunner final : public PrivilegedRunner {
 public:
  explicit SystemRunner(std::string pkexec) : pkexec_(std::move(pkexec)) {}

 protected:
  Result execute(const Request& request) override {
    if (::access(pkexec_.c_str(), X_OK) != 0) return Result::notPrepared();
    std::string folder = (scratchParent() / "quillary-privileged-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return Result::notPrepared();  // made 0700
    // Removes the folder on every return below. On the normal path that is after waitpid(), so the
    // script file exists for as long as the shell may read it.
    struct Cleanup {
      std::string folder;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      }
    } cleanup{folder};
    const std::string file = folder + "/script.sh";
    // O_EXCL makes the open fail if the name already exists, so the file written is always a new
    // one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Result::notPrepared();
    const bool written = writeAll(fd, request.shell) && writeAll(fd, "\n");
    // Closed whether or not the writes worked, and checked because some write errors show only at
    // close; an incomplete script must not be run.
    if (::close(fd) != 0 || !written) return Result::notPrepared();

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Result::notPrepared();
    platform::SpawnOptions options;
    options.stderrFd = pipeFds[1];
    const pid_t pid = platform::spawnProcess({pkexec_, "/bin/sh", file}, options);
    ::close(pipeFds[1]);
    if (pid < 0) {
      ::close(pipeFds[0]);
      return Result::notPrepared();
    }
    std::string errors;
    char chunk[4096];
    // Reads to the end of the stream, which comes only when every write end is closed; that is why
    // the parent closes its own copy right after the spawn.
    for (;;) {
      const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past the limit the loop still reads but drops the bytes, so the child never blocks on a
      // full pipe. With 65000 bytes kept, a chunk of 4096 adds only 536.
      if (errors.size() < kMaxErrorBytes) errors.append(chunk, std::min<std::size_t>(n, kMaxErrorBytes - errors.size()));
    }
    ::close(pipeFds[0]);
    // Waiting comes after the pipe is drained: the other way round, a child with a full pipe and
    // this wait would block each other.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Result::script("unknown error");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Result::success();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126) return Result::cancelled();  // the dialog was dismissed
    // Any other exit code, or death by a signal, counts as a script failure.
    const std::string message = trimmed(errors);
    return Result::script(message.empty() ? "unknown error" : message);
  }

 private:
  std::string pkexec_;
};

std::mutex gSharedMutex;
// Callers hold gSharedMutex while they use the returned reference.
std::shared_ptr<PrivilegedRunner>& sharedSlot() {
  static std::shared_ptr<PrivilegedRunner> runner;
  return runner;
}

}  // namespace

// One pass over the input, so a backslash added for a quote is not doubled itself: a"b\c becomes
// "a\"b\\c".
std::string PrivilegedRunner::quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

std::string PrivilegedRunner::wrapper(std::string_view shell, std::string_view prompt) {
  return std::string(kHead) + quoted(shell) + std::string(kMiddle) + quoted(prompt) + std::string(kTail);
}

std::optional<PrivilegedRunner::Request> PrivilegedRunner::parse(std::string_view text) {
  std::size_t at = 0;
  if (!expect(text, at, kHead)) return std::nullopt;
  auto shell = unquote(text, at);
  if (!shell || !expect(text, at, kMiddle)) return std::nullopt;
  auto prompt = unquote(text, at);
  // Text left over after the tail is refused too, so the wrapper must match as a whole.
  if (!prompt || !expect(text, at, kTail) || at != text.size()) return std::nullopt;
  return Request{std::move(*shell), std::move(*prompt)};
}

PrivilegedRunner::Result PrivilegedRunner::run(const std::string& wrapperText) {
  auto request = parse(wrapperText);
  if (!request) return Result::notPrepared();
  // The run waits on a worker thread of its own; the caller waits for that result directly,
  // never through the main loop (a caller on the main loop would otherwise wait for itself).
  std::packaged_task<Result()> task([this, &request] { return execute(*request); });
  // The future is taken before the task is moved into the thread. The join below keeps request,
  // captured by reference, alive for the whole run.
  auto result = task.get_future();
  std::thread worker(std::move(task));
  worker.join();
  return result.get();
}

void PrivilegedRunner::runAsync(std::string wrapperText, std::function<void(Result)> done) {
  auto request = parse(wrapperText);
  if (!request) {
    // A refusal is posted as well, so done is not called from inside runAsync().
    MainLoop::main().post([done = std::move(done)] { done(Result::notPrepared()); });
    return;
  }
  // The runner stays alive until its run has ended, even when it is replaced meanwhile.
  std::shared_ptr<PrivilegedRunner> self = weak_from_this().lock();
  // self is null when no shared_ptr owns the runner; such a runner must outlive this thread.
  std::thread([this, self, request = std::move(*request), done = std::move(done)]() mutable {
    Result result = execute(request);
    MainLoop::main().post([done = std::move(done), result = std::move(result)] { done(result); });
  }).detach();
}

std::shared_ptr<PrivilegedRunner> PrivilegedRunner::shared() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  if (!sharedSlot()) sharedSlot() = makeSystem();
  return sharedSlot();
}

std::shared_ptr<PrivilegedRunner> PrivilegedRunner::setShared(std::shared_ptr<PrivilegedRunner> runner) {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  // Null if shared() has not yet filled the slot; putting that null back makes the next shared()
  // create a system runner.
  auto previous = std::move(sharedSlot());
  sharedSlot() = std::move(runner);
  return previous;
}

std::shared_ptr<PrivilegedRunner> PrivilegedRunner::makeSystem(std::string pkexec) {
  return std::make_shared<SystemRunner>(std::move(pkexec));
}

void FakePrivilegedRunner::answer(Result result) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(result);
}

void FakePrivilegedRunner::onSuccess(std::function<void(const Request&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<PrivilegedRunner::Request> FakePrivilegedRunner::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

PrivilegedRunner::Result FakePrivilegedRunner::execute(const Request& request) {
  Result answer;
  std::function<void(const Request&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    answer = answer_;
    hook = hook_;
  }
  // The hook runs outside the lock, so it may call answer() or requests() without deadlock. The
  // answer was copied before, so a change the hook makes applies from the next run.
  if (answer.kind == Result::Kind::success && hook) hook(request);
  return answer;
}
