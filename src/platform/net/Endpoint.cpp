/*
 * Builds endpoints from raw address bytes, host names, socket addresses or numeric text, and gives
 * the host back as text. Address bytes stay in network order while the port is held in host order,
 * so only the socket path has to convert it. An IPv4 address uses the first 4 of the 16 address
 * bytes, and kind tells how to read them.
 */
#include "platform/net/Endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

Endpoint Endpoint::ipv4(std::array<uint8_t, 4> bytes, uint16_t port) {
  Endpoint e;
  e.kind = Kind::ipv4;
  std::copy(bytes.begin(), bytes.end(), e.address.begin());
  e.port = port;
  return e;
}

Endpoint Endpoint::ipv6(const std::array<uint8_t, 16>& bytes, uint16_t port) {
  Endpoint e;
  e.kind = Kind::ipv6;
  e.address = bytes;
  e.port = port;
  return e;
}

Endpoint Endpoint::hostName(std::string name, uint16_t port) {
  Endpoint e;
  e.kind = Kind::name;
  e.name = std::move(name);
  e.port = port;
  return e;
}

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
  if (!address) return std::nullopt;
  // The length is checked before the cast, so a cut-short structure gives none.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    return ipv4(bytes, ntohs(in->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    return ipv6(bytes, ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

// inet_pton parses without any look-up, so a host name gives none.
std::optional<Endpoint> Endpoint::numeric(const std::string& host, uint16_t port) {
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) return ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) return ipv6(bytes, port);
  return std::nullopt;
}

std::optional<std::array<uint8_t, 4>> Endpoint::ipv4View() const {
  if (kind == Kind::ipv4) return std::array<uint8_t, 4>{address[0], address[1], address[2], address[3]};
  if (kind == Kind::ipv6) {
    // An IPv4-mapped IPv6 address is ten zero bytes, two of 0xff, then the IPv4 address in bytes
    // 12 to 15.
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address.data(), kMappedPrefix, 12) == 0)
      return std::array<uint8_t, 4>{address[12], address[13], address[14], address[15]};
  }
  return std::nullopt;
}

std::string Endpoint::hostText() const {
  // Large enough for the longest IPv6 text and its terminator.
  char text[INET6_ADDRSTRLEN] = {};
  switch (kind) {
    case Kind::ipv4:
      ::inet_ntop(AF_INET, address.data(), text, sizeof text);
      return text;
    case Kind::ipv6:
      ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
      return text;
    case Kind::name:
      break;
  }
  return name;
}
