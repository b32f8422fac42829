#pragma once
// PrivilegedRunner: runs one shell script once with administrator rights. The request is the
// administrator wrapper text
//   do shell script "<shell>" with prompt "<prompt>" with administrator privileges
// (each text quoted with backslashes doubled first, then double quotes escaped), which a strict
// parser turns back into the shell text and the prompt; anything else is not prepared. So what
// a dry run prints is exactly what a real run consumes.
//
// The system backend writes the shell text to a file of its own (a fresh 0700 folder under
// $XDG_RUNTIME_DIR, else the temporary folder; the file 0600) and runs
// "/usr/bin/pkexec /bin/sh <file>" as an argument vector, never through a shell command line;
// polkit shows its own authentication dialog (the prompt travels with the request but cannot
// be shown without a policy file that only a package installs). The fake backend answers as a
// test scripts it.
//
// run() blocks its caller; runAsync() waits on a worker thread and delivers the result on the
// main loop. Any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PrivilegedRunner : public std::enable_shared_from_this<PrivilegedRunner> {
 public:
  struct Request {
    std::string shell;
    std::string prompt;
    bool operator==(const Request&) const = default;
  };
  struct Result {
    enum class Kind { success, cancelled, script, notPrepared };
    Kind kind = Kind::success;
    std::string message;  // script: the trimmed standard error, or "unknown error"
    static Result success() { return {}; }
    static Result cancelled() { return {Kind::cancelled, {}}; }
    static Result script(std::string message) { return {Kind::script, std::move(message)}; }
    static Result notPrepared() { return {Kind::notPrepared, {}}; }
    bool operator==(const Result&) const = default;
  };

  virtual ~PrivilegedRunner() = default;

  // The wrapper's text: "do shell script " + quoted(shell) + " with prompt " + quoted(prompt) +
  // " with administrator privileges".
  static std::string wrapper(std::string_view shell, std::string_view prompt);
  // The quoted form: backslashes doubled, then double quotes escaped, in double quotes.
  static std::string quoted(std::string_view text);
  // The shell text and prompt of a wrapper in exactly the form wrapper() makes; none otherwise.
  static std::optional<Request> parse(std::string_view wrapper);

  // Runs the wrapper and waits for its end. A wrapper parse() refuses is notPrepared.
  Result run(const std::string& wrapperText);
  // Runs the wrapper on a worker thread; done runs on the main loop with the result.
  void runAsync(std::string wrapperText, std::function<void(Result)> done);

  // The process's runner (the system backend unless replaced), and its replacement; returns
  // the previous runner so a caller can put it back. A null runner restores the system backend.
  static std::shared_ptr<PrivilegedRunner> shared();
  static std::shared_ptr<PrivilegedRunner> setShared(std::shared_ptr<PrivilegedRunner> runner);

  // The program the system backend starts.
  static constexpr const char* kPkexec = "/usr/bin/pkexec";
  // The pkexec backend; pkexec is the program it starts (tests name a stand-in).
  static std::shared_ptr<PrivilegedRunner> makeSystem(std::string pkexec = kPkexec);

 protected:
  // Runs a parsed request to its end (blocking).
  virtual Result execute(const Request& request) = 0;
};

// The backend of tests: records every request and answers as scripted (success unless told
// otherwise), running the success hook before it answers success.
class FakePrivilegedRunner : public PrivilegedRunner {
 public:
  void answer(Result result);
  void onSuccess(std::function<void(const Request&)> hook);
  std::vector<Request> requests() const;

 protected:
  Result execute(const Request& request) override;

 private:
  mutable std::mutex mutex_;
  Result answer_;
  std::function<void(const Request&)> hook_;
  std::vector<Request> requests_;
};

// Installs runner as the process's runner while it lives (tests).
class ScopedPrivilegedRunner {
 public:
  explicit ScopedPrivilegedRunner(std::shared_ptr<PrivilegedRunner> runner)
      : previous_(PrivilegedRunner::setShared(std::move(runner))) {}
  ~ScopedPrivilegedRunner() { PrivilegedRunner::setShared(previous_); }
  ScopedPrivilegedRunner(const ScopedPrivilegedRunner&) = delete;
  ScopedPrivilegedRunner& operator=(const ScopedPrivilegedRunner&) = delete;

 private:
  std::shared_ptr<PrivilegedRunner> previous_;
};
