#include "nodeprog/support/InitiationFlood.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "nodeprog/support/NodeProcess.hpp"

InitiationFlood::InitiationFlood(UdpAddress node, std::vector<std::vector<uint8_t>> datagrams, uint32_t fromIpv4,
                                 int sources, int perSecond)
    : node_(node),
      datagrams_(std::move(datagrams)),
      wanted_(sources),
      perMs_(std::max(1, perSecond / 1000)),
      everyMs_(perSecond >= 1000 ? 1 : std::max(1, 1000 / std::max(1, perSecond))) {
  for (int i = 0; i < sources; ++i) {
    auto s = UdpSocket::bound({fromIpv4 + uint32_t(i), 0});
    if (!s) break;
    sockets_.push_back(std::move(*s));
  }
  if (complete() && !datagrams_.empty()) thread_ = std::thread([this] { run(); });
}

InitiationFlood::~InitiationFlood() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void InitiationFlood::run() {
  auto next = std::chrono::steady_clock::now();
  std::size_t socket = 0, datagram = 0;
  while (!stop_) {
    for (int i = 0; i < perMs_; ++i) {
      UdpSocket& s = sockets_[socket];
      answers_ += drainDatagrams(s);
      if (s.sendTo(node_, datagrams_[datagram])) sent_ += 1;
      socket = (socket + 1) % sockets_.size();
      datagram = (datagram + 1) % datagrams_.size();
    }
    next += std::chrono::milliseconds(everyMs_);
    std::this_thread::sleep_until(next);
  }
}

std::optional<double> processCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces) start after its closing parenthesis;
  // utime and stime are the 14th and 15th fields of the line.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  if (!fields) return std::nullopt;
  return ticks / double(::sysconf(_SC_CLK_TCK));
}
