#pragma once
// The datagrams a test's receiving socket got, as text.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/UdpSocket.hpp"

namespace UdpDrain {

inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Every datagram waiting on s (each waited for up to the socket's time-out), up to count.
inline std::vector<std::string> datagrams(const UdpSocket& s, std::size_t count) {
  std::vector<std::string> got;
  std::array<uint8_t, 256> buf;
  while (got.size() < count) {
    const auto n = s.receive(buf);
    if (!n) break;
    got.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
  return got;
}

}  // namespace UdpDrain
