// The audio-server restart on the PipeWire backend: restarting the private test daemon drops
// the connection; the backend connects again, reads the registry anew and fires the
// serviceRestarted listener exactly once, however the old connection ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/PipeWireAudioSystem.hpp"
#include "platform/audio/PipeWireImpl.hpp"
#include "support/Waiting.hpp"

namespace {

TEST(AudioServiceRestartPipeWire, DaemonRestartFiresOnceAfterReconnection) {
  setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  std::string error;
  auto sys = PipeWireAudioSystem::connect(&error);
  ASSERT_TRUE(sys) << error;
  ASSERT_TRUE(sys->deviceForUID("test-sink-a"));

  std::atomic<int> restarts{0};
  AudioListenerID listener = 0;
  ASSERT_EQ(sys->addListener(kSystemObjectId, AudioProperty::serviceRestarted, nullptr,
                             [&] { restarts.fetch_add(1); }, &listener),
            AudioError::ok);

  const std::string restart =
      std::string(QUILLARY_PW_SCRIPT) + " restart " + QUILLARY_PW_TEST_DIR + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(restart.c_str()), 0);

  EXPECT_TRUE(waitFor([&] { return restarts.load() >= 1; }, 30));
  EXPECT_TRUE(waitFor([&] { return sys->deviceForUID("test-sink-a").has_value(); }, 20))
      << "the device list is read again";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(restarts.load(), 1);
  sys->removeListener(listener);
}

// This process's sockets connected to the test daemon.
std::vector<int> socketsToTheDaemon() {
  const std::string path = QUILLARY_PW_TEST_DIR "/runtime/pipewire-0";
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sun_family == AF_UNIX &&
        path == peer.sun_path) {
      fds.push_back(fd);
    }
  }
  return fds;
}

char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line{std::istreambuf_iterator<char>(stat), {}};
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A daemon that goes while messages of ours lie unread in its socket leaves our end "reset". The
// loop's poll sees that as a hang-up, told as EPIPE; but when the poll had seen data just before
// (and the loop's thread then waited for its lock, held by another thread), the read after that
// data ends the connection with ECONNRESET instead. The test puts the loop's thread in exactly
// that place: held in a callback of its own while the daemon tells both connections of a node,
// then held again right after the poll that sees that data, while the daemon is stopped, sent
// bytes it never reads and killed. The backend counts the connection as lost as it counts a
// hang-up: it connects again once the daemon is back and tells of the restart.
TEST(AudioServiceRestartPipeWire, AConnectionEndedByAResetIsALostDaemonToo) {
  setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  pw_init(nullptr, nullptr);
  pwaudio::Impl impl;
  impl.loop = pw_thread_loop_new("pw.reset.test", nullptr);
  ASSERT_TRUE(impl.loop);
  impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
  ASSERT_TRUE(impl.context);
  ASSERT_EQ(pw_thread_loop_start(impl.loop), 0);
  std::atomic<int> restarts{0};
  {
    pwaudio::Impl::Lock lock(impl);
    impl.addTimers();
    ASSERT_TRUE(impl.connectCore());
    ASSERT_TRUE(impl.sync());
    ASSERT_TRUE(impl.syncMetadata());
    impl.listeners[impl.nextListener++] = {kSystemObjectId, AudioProperty::serviceRestarted,
                                          [&] { restarts.fetch_add(1); }};
  }
  const std::vector<int> sockets = socketsToTheDaemon();
  ASSERT_EQ(sockets.size(), 2u) << "the backend's two connections";
  ucred daemon{};
  socklen_t length = sizeof daemon;
  ASSERT_EQ(getsockopt(sockets[0], SOL_SOCKET, SO_PEERCRED, &daemon, &length), 0);
  ASSERT_GT(daemon.pid, 0);

  // Where the loop's thread is held, and what lets it go on.
  struct Holds {
    std::mutex m;
    std::condition_variable changed;
    bool inCallback = false, dataThere = false, armed = false, afterPoll = false, killed = false;
    // The test's own waits are bounded; the loop's thread waits until the test lets it go (which
    // it does however the test ends).
    bool waitUntil(const std::function<bool()>& state, std::chrono::seconds bound = std::chrono::hours(1)) {
      std::unique_lock lock(m);
      return changed.wait_for(lock, bound, state);
    }
    void set(bool& flag) {
      std::lock_guard lock(m);
      flag = true;
      changed.notify_all();
    }
  } holds;
  // Held in the callback until both connections have data waiting; then held after the next
  // poll (which sees that data) until the daemon is gone.
  static const spa_loop_control_hooks hooks = {SPA_VERSION_LOOP_CONTROL_HOOKS, nullptr, [](void* data) {
                                                 auto& h = *static_cast<Holds*>(data);
                                                 {
                                                   std::lock_guard lock(h.m);
                                                   if (!std::exchange(h.armed, false)) return;
                                                 }
                                                 h.set(h.afterPoll);
                                                 h.waitUntil([&] { return h.killed; });
                                               }};
  spa_hook hook{};
  spa_source* held = nullptr;
  {
    pwaudio::Impl::Lock lock(impl);
    pw_loop* loop = pw_thread_loop_get_loop(impl.loop);
    pw_loop_add_hook(loop, &hook, &hooks, &holds);
    held = pw_loop_add_event(
        loop,
        [](void* data, uint64_t) {
          auto& h = *static_cast<Holds*>(data);
          h.set(h.inCallback);
          h.waitUntil([&] { return h.dataThere; });
          h.set(h.armed);
        },
        &holds);
    pw_loop_signal_event(loop, held);
  }
  // However the test ends, neither the loop's thread nor a stopped daemon stays held, and the
  // loop calls nothing of the test's after it.
  struct Released {
    pwaudio::Impl& impl;
    Holds& holds;
    spa_hook& hook;
    spa_source* held;
    pid_t daemon;
    ~Released() {
      holds.set(holds.dataThere);
      holds.set(holds.killed);
      kill(daemon, SIGCONT);
      pwaudio::Impl::Lock lock(impl);
      spa_hook_remove(&hook);
      pw_loop_destroy_source(pw_thread_loop_get_loop(impl.loop), held);
    }
  } released{impl, holds, hook, held, daemon.pid};
  ASSERT_TRUE(holds.waitUntil([&] { return holds.inCallback; }, std::chrono::seconds(30)))
      << "the loop's thread did not run the test's callback";
  ASSERT_EQ(std::system("timeout 10 pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                        "node.name=reset-probe media.class=Audio/Sink object.linger=true }' >/dev/null"),
            0);
  const auto unread = [&] {
    for (int fd : sockets) {
      int bytes = 0;
      if (ioctl(fd, FIONREAD, &bytes) != 0 || bytes == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(unread, 10)) << "the daemon did not tell both connections of the node";
  holds.set(holds.dataThere);
  ASSERT_TRUE(holds.waitUntil([&] { return holds.afterPoll; }, std::chrono::seconds(30)))
      << "the loop's thread did not poll again";
  ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);
  ASSERT_TRUE(waitFor([&] { return processState(daemon.pid) == 'T'; }, 10)) << "the daemon did not stop";
  const char bytes[16] = {};
  for (int fd : sockets) ASSERT_EQ(write(fd, bytes, sizeof bytes), ssize_t(sizeof bytes));
  ASSERT_EQ(kill(daemon.pid, SIGKILL), 0);
  const auto hungUp = [&] {
    for (int fd : sockets) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1 || !(p.revents & POLLHUP)) return false;
    }
    return true;
  };
  ASSERT_TRUE(waitFor(hungUp, 10)) << "the daemon's end stays open";
  holds.set(holds.killed);
  {
    pwaudio::Impl::Lock lock(impl);
    EXPECT_TRUE(impl.waitFor([&] { return impl.connectionLost; }, std::chrono::seconds(10)))
        << "the reset connection is not taken for a lost daemon";
  }
  const std::string restart =
      std::string(QUILLARY_PW_SCRIPT) + " restart " + QUILLARY_PW_TEST_DIR + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(restart.c_str()), 0);
  EXPECT_TRUE(waitFor([&] { return restarts.load() >= 1; }, 30)) << "no restart was told";
  pwaudio::Impl::Lock lock(impl);
  EXPECT_TRUE(impl.waitFor(
      [&] {
        for (const auto& [global, node] : impl.nodes) {
          if (node->uid == "test-sink-a") return true;
        }
        return false;
      },
      std::chrono::seconds(20)))
      << "the device list is read again";
}

// The inode of a socket: the kernel numbers sockets in the order they are made (from one batch
// per processor, so the maker is kept on one processor while it makes them).
unsigned long socketInode(int fd) {
  std::error_code error;
  const std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  const auto open = target.find('[');
  return open == std::string::npos ? 0 : std::stoul(target.substr(open + 1));
}

// The backend's own parts on the test daemon, as the reset test makes them: its loop, its two
// connections (the main one first) and a count of the restarts it tells.
struct OwnBackend {
  pwaudio::Impl impl;
  std::atomic<int> restarts{0};
  std::vector<int> sockets;  // main connection, metadata connection

  bool open() {
    setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    pw_init(nullptr, nullptr);
    impl.loop = pw_thread_loop_new("pw.fault.test", nullptr);
    if (!impl.loop) return false;
    impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
    if (!impl.context || pw_thread_loop_start(impl.loop) != 0) return false;
    cpu_set_t all{}, one{};
    sched_getaffinity(0, sizeof all, &all);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
    pwaudio::Impl::Lock lock(impl);
    impl.addTimers();
    const bool connected = impl.connectCore();
    sched_setaffinity(0, sizeof all, &all);
    if (!connected || !impl.sync() || !impl.syncMetadata()) return false;
    impl.listeners[impl.nextListener++] = {kSystemObjectId, AudioProperty::serviceRestarted,
                                          [this] { restarts.fetch_add(1); }};
    sockets = socketsToTheDaemon();
    std::sort(sockets.begin(), sockets.end(), [](int a, int b) { return socketInode(a) < socketInode(b); });
    return sockets.size() == 2;
  }

  bool listsTheSinkAgain() {
    pwaudio::Impl::Lock lock(impl);
    return impl.waitFor(
        [&] {
          for (const auto& [global, node] : impl.nodes) {
            if (node->uid == "test-sink-a") return true;
          }
          return false;
        },
        std::chrono::seconds(20));
  }
};

// The library stops reading a connection after any fault of its reading, not only a hang-up or
// a reset (a message it cannot read: EPROTO; memory it cannot map: ENOMEM, EIO...), and tells
// the core so. Whichever of the two connections it was, the daemon is lost: both are made again
// and the restart told once. The test does what the library does: it tells the error and nothing
// comes on that connection any more (its socket is swapped for one nobody writes to).
TEST(AudioServiceRestartPipeWire, AnyErrorThatEndsAConnectionIsALostDaemon) {
  for (const int which : {0, 1}) {
    SCOPED_TRACE(which == 0 ? "the main connection" : "the metadata's connection");
    OwnBackend backend;
    ASSERT_TRUE(backend.open()) << "the backend's two connections";
    int silent[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, silent), 0);
    {
      pwaudio::Impl::Lock lock(backend.impl);
      ASSERT_GE(dup2(silent[0], backend.sockets[which]), 0);
      pw_core* core = which == 0 ? backend.impl.core : backend.impl.metadataCore;
      pw_proxy_notify(reinterpret_cast<pw_proxy*>(core), struct pw_core_events, error, 0, PW_ID_CORE, 0, -EPROTO,
                      "connection error");
    }
    EXPECT_TRUE(waitFor([&] { return backend.restarts.load() >= 1; }, 30)) << "no restart was told";
    EXPECT_TRUE(backend.listsTheSinkAgain()) << "the device list is read again";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(backend.restarts.load(), 1);
    close(silent[0]);
    close(silent[1]);
  }
}

// A daemon that stops answering (stopped here; stuck in the field) keeps its sockets open and
// tells no error: the backend's liveness round trip goes unanswered, the daemon counts as lost,
// and once it answers again the backend connects anew and tells the restart once.
TEST(AudioServiceRestartPipeWire, ADaemonThatStopsAnsweringIsALostDaemon) {
  setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  std::string error;
  auto sys = PipeWireAudioSystem::connect(&error);
  ASSERT_TRUE(sys) << error;
  std::atomic<int> restarts{0};
  AudioListenerID listener = 0;
  ASSERT_EQ(sys->addListener(kSystemObjectId, AudioProperty::serviceRestarted, nullptr,
                             [&] { restarts.fetch_add(1); }, &listener),
            AudioError::ok);
  const std::vector<int> sockets = socketsToTheDaemon();
  ASSERT_FALSE(sockets.empty());
  ucred daemon{};
  socklen_t length = sizeof daemon;
  ASSERT_EQ(getsockopt(sockets[0], SOL_SOCKET, SO_PEERCRED, &daemon, &length), 0);
  ASSERT_GT(daemon.pid, 0);
  struct Continued {
    pid_t pid;
    ~Continued() { kill(pid, SIGCONT); }
  } continued{daemon.pid};
  ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);
  EXPECT_TRUE(waitFor([&] { return !sys->serviceRunning(); }, 20)) << "the stopped daemon is not taken for lost";
  ASSERT_EQ(kill(daemon.pid, SIGCONT), 0);
  EXPECT_TRUE(waitFor([&] { return restarts.load() >= 1; }, 30)) << "no restart was told";
  EXPECT_TRUE(waitFor([&] { return sys->serviceRunning() && sys->deviceForUID("test-sink-a").has_value(); }, 20))
      << "the device list is read again";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(restarts.load(), 1);
  sys->removeListener(listener);
}

}  // namespace
