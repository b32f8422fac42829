// What wrong-token churn costs the process: 16 source addresses × 32 connections, each sending a
// wrong token and opened again as soon as the server ends it, for the given seconds (60 by
// default). Reports the resident set at idle (server started, nothing connected), at the end of
// the churn, and the 401s the clients read. A refused client should leave nothing that lasts:
// the end figure stays within a few MB of idle however long the churn runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchRemoteServer.hpp"
#include "remote/SourceAddressSockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_WrongTokenChurn(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  BenchRemoteServer bench("quillary-churn-bench");
  const uint16_t port = bench.server->port();
  const std::string wrong = "GET /state?t=" + std::string(32, '0') + " HTTP/1.1\r\n\r\n";

  constexpr int kAddresses = 16, kPerAddress = 32, kCount = kAddresses * kPerAddress;
  double idle = 0, end = 0;
  long answers = 0, connects = 0;
  for (auto _ : state) {
    idle = residentMB();
    std::vector<int> fds(kCount, -1);
    std::vector<std::string> heard(kCount);
    auto open = [&](int i) {
      fds[i] = connectFrom("127.0.6." + std::to_string(1 + i / kPerAddress), port);
      heard[i].clear();
      if (fds[i] < 0) return;
      ++connects;
      ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
      sendAll(fds[i], wrong);
    };
    for (int i = 0; i < kCount; ++i) open(i);
    const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < stop) {
      for (int i = 0; i < kCount; ++i) {
        if (fds[i] >= 0) {
          char buffer[4096];
          ssize_t n;
          while ((n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) heard[i].append(buffer, n);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          if (heard[i].rfind("HTTP/1.1 401", 0) == 0) ++answers;
          ::close(fds[i]);
        }
        open(i);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    end = residentMB();
  }
  state.counters["rss_idle_MB"] = idle;
  state.counters["rss_end_MB"] = end;
  state.counters["connects"] = static_cast<double>(connects);
  state.counters["answers_401"] = static_cast<double>(answers);

}
BENCHMARK(BM_WrongTokenChurn)->ArgName("seconds")->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
