/*
 * Carries out desktop requests by starting helper programs and waiting for them on detached
 * threads. Each request builds its argument vector on the caller's thread and passes a copy to
 * offThread(), where runToEnd() starts the child, waits for it and reports its success. The shared
 * instance is created on first use, and one mutex guards both its creation and its replacement.
 */
#include "platform/DesktopServices.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Spawn.hpp"
#include "platform/Text.hpp"

namespace {

// True when name is an executable file in one of the PATH folders.
bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all(path);
  std::size_t start = 0;
  // The <= lets an empty last entry have its turn: for "/bin:" the second round starts at 5, the
  // text's size, and finds an empty folder name.
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    // By Unix custom an empty PATH entry means the current folder.
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts argv with its output discarded and waits for it; returns whether it exited 0.
bool runToEnd(const std::vector<std::string>& argv) {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  platform::SpawnOptions options;
  options.stdoutFd = devNull;
  options.stderrFd = devNull;
  pid_t pid = platform::spawnProcess(argv, options);
  if (devNull >= 0) ::close(devNull);
  if (pid < 0) return false;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal has no exit code and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs work on a thread of its own: helpers such as a mail client may not return at once.
void offThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// A file URI of an absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string fileURI(const std::filesystem::path& file) {
  return "file://" + Text::percentEncoded(std::filesystem::absolute(file).string(), "/");
}

// Holds no state. The detached threads capture their arguments by value and never touch this
// object, so they may outlive it.
class SystemDesktopServices final : public DesktopServices {
 public:
  bool canComposeMail(const std::filesystem::path& attachment) const override {
    std::error_code ec;
    // The error code overload does not throw; a file that cannot be checked counts as absent.
    return onPath("xdg-email") && std::filesystem::exists(attachment, ec);
  }

  void composeMail(const std::string& recipient, const std::string& subject,
                   const std::filesystem::path& attachment) override {
    std::vector<std::string> argv = {"xdg-email", "--subject", subject, "--attach", attachment.string(), recipient};
    offThread([argv] { runToEnd(argv); });
  }

  void openURL(const std::string& url) override {
    std::vector<std::string> argv = {"xdg-open", url};
    offThread([argv] { runToEnd(argv); });
  }

  void revealFile(const std::filesystem::path& file) override {
    // With --print-reply dbus-send waits for the answer, so its exit status tells whether the file
    // manager took the call.
    std::vector<std::string> showItems = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                          "--type=method_call", "/org/freedesktop/FileManager1",
                                          "org.freedesktop.FileManager1.ShowItems", "array:string:" + fileURI(file),
                                          "string:"};
    std::vector<std::string> openFolder = {"xdg-open", file.parent_path().string()};
    offThread([showItems, openFolder] {
      // The folder is opened only when the first helper could not be started or failed.
      if (!runToEnd(showItems)) runToEnd(openFolder);
    });
  }

  void startProgram(const std::vector<std::string>& argv) override {
    if (argv.empty()) return;
    offThread([argv] { runToEnd(argv); });
  }
};

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

// Touch the slot only with sharedMutex() held.
std::shared_ptr<DesktopServices>& sharedSlot() {
  static std::shared_ptr<DesktopServices> desktop;
  return desktop;
}

}  // namespace

// An empty name must be refused here: onPath() would test "/usr/bin/" itself, and a folder that
// may be searched passes X_OK.
bool DesktopServices::isOnPath(const std::string& name) { return !name.empty() && onPath(name); }

std::shared_ptr<DesktopServices> makeSystemDesktopServices() { return std::make_shared<SystemDesktopServices>(); }

std::shared_ptr<DesktopServices> DesktopServices::shared() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = makeSystemDesktopServices();
  // The caller gets its own reference, so its desktop stays alive even if setShared() replaces it
  // meanwhile.
  return sharedSlot();
}

void DesktopServices::setShared(std::shared_ptr<DesktopServices> desktop) {
  std::lock_guard<std::mutex> lock(sharedMutex());
  sharedSlot() = std::move(desktop);
}
