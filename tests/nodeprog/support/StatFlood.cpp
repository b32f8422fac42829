#include "nodeprog/support/StatFlood.hpp"

#include <chrono>

StatFlood::StatFlood(UdpAddress node, uint32_t hostIp, uint32_t rotateFrom, int rotating)
    : node_(node), wanted_(rotating) {
  if (auto own = UdpSocket::bound({hostIp, 0})) host_ = std::move(*own);
  for (int i = 0; i < rotating; ++i) {
    auto s = UdpSocket::bound({rotateFrom + uint32_t(i), 0});
    if (!s) break;
    rotating_.push_back(std::move(*s));
  }
  thread_ = std::thread([this] { run(); });
}

StatFlood::~StatFlood() {
  stop_ = true;
  thread_.join();
}

void StatFlood::run() {
  const uint8_t stat[] = {'S', 'T', 'A', 'T'};
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; !stop_; ++i) {
    int n = 0;
    if (host_.isOpen() && host_.sendTo(node_, stat)) ++n;
    if (!rotating_.empty() && rotating_[i % rotating_.size()].sendTo(node_, stat)) ++n;
    sent_ += n;
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
}
