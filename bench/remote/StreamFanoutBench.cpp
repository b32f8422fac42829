// The /events fan-out: 200 loopback subscribers, and the time from broadcastIfChanged(force:
// true) on the main thread to each client having read the new state frame. Reports the p50 and
// p99 of those per-client latencies over all iterations (goal: p99 <= 20 ms for 200 clients).
// The clients come from many source addresses of 127.0.0.0/8 (all loopback on Linux), four to
// an address, as phones on a LAN would: the server keeps at most eight streams per address.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "BenchRemoteServer.hpp"
#include "remote/TestSigner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port from the source address 127.0.4.<1 + client / 4>.
int connectLoopback(uint16_t port, int client) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const std::string source = "127.0.4." + std::to_string(1 + client / 4);
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd until buffer holds needle or the deadline passes.
bool readUntil(int fd, std::string& buffer, const std::string& needle, Clock::time_point deadline) {
  while (buffer.find(needle) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

void BM_StreamFanout(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  BenchRemoteServer bench("quillary-fanout-bench");
  auto& loop = bench.loop;
  auto& store = bench.store;
  auto& server = bench.server;

  std::vector<int> fds;
  std::vector<std::string> buffers(clients);
  for (int i = 0; i < clients; ++i) {
    // Each subscriber is a page of its own and signs its stream's address as a phone's page does.
    TestSigner signer{server->token(), "fanout" + std::to_string(1000 + i)};
    const std::string request = "GET " + signer.url("/events") + " HTTP/1.1\r\n\r\n";
    const int fd = connectLoopback(server->port(), i);
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
      state.SkipWithError("cannot connect");
      break;
    }
    fds.push_back(fd);
  }
  for (int i = 0; i < static_cast<int>(fds.size()); ++i)
    readUntil(fds[i], buffers[i], "}\n\n", Clock::now() + std::chrono::seconds(10));  // head + first frame

  std::vector<double> latencies;
  int sequence = 0;
  for (auto _ : state) {
    ++sequence;
    store->setStateValue("seq", sequence);
    const std::string needle = "\"seq\":" + std::to_string(sequence) + ",";
    for (auto& b : buffers) b.clear();
    const auto start = Clock::now();
    loop.post([&] { server->broadcastIfChanged(true); });
    std::vector<bool> got(fds.size(), false);
    std::size_t left = fds.size();
    const auto deadline = start + std::chrono::seconds(10);
    std::vector<pollfd> polls(fds.size());
    while (left > 0 && Clock::now() < deadline) {
      for (std::size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], static_cast<short>(got[i] ? 0 : POLLIN), 0};
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (got[i] || !(polls[i].revents & POLLIN)) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fds[i], chunk, sizeof chunk, 0);
        if (n <= 0) continue;
        buffers[i].append(chunk, static_cast<std::size_t>(n));
        if (buffers[i].find(needle) != std::string::npos && buffers[i].find("\n\n", buffers[i].find(needle)) != std::string::npos) {
          got[i] = true;
          --left;
          latencies.push_back(std::chrono::duration<double, std::milli>(now - start).count());
        }
      }
    }
    if (left > 0) {
      state.SkipWithError("a client missed a frame");
      break;
    }
  }

  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_StreamFanout)->Arg(200)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
