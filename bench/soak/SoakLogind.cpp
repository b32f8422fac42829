// soak_logind: a stand-in for logind on a private bus, so the soak can put the program to sleep
// and wake it as the machine would. It owns org.freedesktop.login1 on the bus at the address it
// is given, hands out a pipe's end for every Inhibit call, and reads lines from standard input:
// "sleep" emits PrepareForSleep(true), "wake" PrepareForSleep(false). It ends at end of input.
//
//   soak_logind unix:path=/…/bus
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: soak_logind BUS_ADDRESS\n");
    return 2;
  }
  constexpr char kManager[] = "org.freedesktop.login1.Manager";
  auto connection = sdbus::createSessionBusConnectionWithAddress(argv[1]);
  connection->requestName("org.freedesktop.login1");
  auto object = sdbus::createObject(*connection, "/org/freedesktop/login1");
  std::mutex mutex;
  std::vector<int> readEnds;  // kept open while the inhibitor lives; closed at the end
  object->registerMethod("Inhibit")
      .onInterface(kManager)
      .implementedAs([&](const std::string&, const std::string&, const std::string&, const std::string&) {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "pipe");
        std::lock_guard<std::mutex> lock(mutex);
        // The read ends of inhibitors the program has released are closed as new ones come.
        std::erase_if(readEnds, [](int fd) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLHUP)) return false;
          ::close(fd);
          return true;
        });
        readEnds.push_back(ends[0]);
        return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
      });
  object->registerSignal("PrepareForSleep").onInterface(kManager).withParameters<bool>();
  object->finishRegistration();
  // The loop runs on a thread of ours so that a bus that closes first (the soak tears its bus
  // down as it ends) ends the loop quietly instead of terminating the process.
  std::thread loop([&] {
    try {
      connection->enterEventLoop();
    } catch (const sdbus::Error& e) {
      std::fprintf(stderr, "soak_logind: the bus went away: %s\n", e.getMessage().c_str());
    }
  });
  std::printf("soak_logind ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "sleep" || line == "wake") {
      object->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(line == "sleep");
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  connection->leaveEventLoop();
  loop.join();
  for (int fd : readEnds) ::close(fd);
  return 0;
}
