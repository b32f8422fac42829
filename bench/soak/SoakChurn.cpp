// soak_churn: a burst of connections without the token at a running program's phone remote, from
// many loopback source addresses (127.x.g.n), for the soak script and the churn measurement.
//
//   soak_churn --port P [--addresses 1000] [--seconds 60] [--mode tokenless|wrong]
//              [--base 127.60.] [--server 127.0.0.1] [--threads 1]
//
// tokenless: one young head ("GET /state HTTP/1.1\r\n", never finished) per address, opened again
//            round robin as fast as connects go, each new one before its old one is closed, so
//            the server stays full of young heads.
// wrong:     one request with a wrong token per address; each is opened again once the server has
//            answered or ended it.
// --threads shares the addresses among that many client threads (each its own slice), so the
// clients can outpace a server on other cores.
// Prints one line: "churn mode=... addresses=... seconds=... connects=N answers_401=N answers_200=N
// failed=N" (answers_200: wrong-token requests the server took, which it must never do).
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "remote/SourceAddressSockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  uint16_t port = 0;
  int addresses = 1000;
  double seconds = 60;
  bool wrong = false;
  std::string base = "127.60.";
  std::string server = "127.0.0.1";
  int threads = 1;
};

struct Totals {
  std::atomic<long> connects{0}, answers{0}, taken{0}, failed{0};
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") {
      o.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    } else if (a == "--addresses") {
      o.addresses = std::atoi(v.c_str());
    } else if (a == "--seconds") {
      o.seconds = std::atof(v.c_str());
    } else if (a == "--mode") {
      if (v != "tokenless" && v != "wrong") return false;
      o.wrong = v == "wrong";
    } else if (a == "--base") {
      o.base = v;
    } else if (a == "--server") {
      o.server = v;
    } else if (a == "--threads") {
      o.threads = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && o.port != 0 && o.addresses > 0 && o.addresses <= 250 * 250 && o.seconds > 0 &&
         o.threads >= 1 && o.threads <= 64;
}

// Address a below base: 127.x.0.1 … 127.x.0.250, 127.x.1.1 …
std::string sourceAddress(const std::string& base, int a) {
  return base + std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
}


// One client thread: its addresses' connections, opened again until stop.
void churn(const Options& o, const std::string& first, const std::vector<int>& addresses, Clock::time_point stop,
           Totals& totals) {
  std::vector<int> fds(addresses.size(), -1);
  std::vector<std::string> heard(fds.size());
  auto open = [&](std::size_t i) {
    fds[i] = connectFrom(sourceAddress(o.base, addresses[i]), o.port, o.server);
    heard[i].clear();
    if (fds[i] < 0) {
      ++totals.failed;
      return;
    }
    ++totals.connects;
    ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
    sendAll(fds[i], first);
  };
  for (std::size_t i = 0; i < fds.size() && Clock::now() < stop; ++i) open(i);
  while (Clock::now() < stop) {
    for (std::size_t i = 0; i < fds.size() && Clock::now() < stop; ++i) {
      if (!o.wrong) {
        const int old = fds[i];
        open(i);
        if (old >= 0) ::close(old);
        continue;
      }
      if (fds[i] >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) heard[i].append(buffer, static_cast<std::size_t>(n));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (heard[i].rfind("HTTP/1.1 401", 0) == 0) ++totals.answers;
        if (heard[i].rfind("HTTP/1.1 200", 0) == 0) ++totals.taken;
        ::close(fds[i]);
      }
      open(i);
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: soak_churn --port P [--addresses N] [--seconds S] [--mode tokenless|wrong] "
                 "[--base 127.x.] [--server A] [--threads N]\n");
    return 2;
  }
  const std::string first = o.wrong ? "GET /state?t=" + std::string(32, '0') + " HTTP/1.1\r\n\r\n"
                                    : std::string("GET /state HTTP/1.1\r\n");
  const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  Totals totals;
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      // Addresses t, t + threads, t + 2 × threads, …
      std::vector<int> addresses;
      for (int a = t; a < o.addresses; a += o.threads) addresses.push_back(a);
      churn(o, first, addresses, stop, totals);
    });
  }
  for (auto& thread : threads) thread.join();
  const long connects = totals.connects, answers = totals.answers, taken = totals.taken, failed = totals.failed;
  std::printf("churn mode=%s addresses=%d seconds=%g connects=%ld answers_401=%ld answers_200=%ld failed=%ld\n",
              o.wrong ? "wrong" : "tokenless", o.addresses, o.seconds, connects, answers, taken, failed);
  return 0;
}
