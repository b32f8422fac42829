#pragma once
// Endpoint: a host and a port, where the host is an IPv4 address, an IPv6 address or a host
// name. A host name is kept as written and never resolved here. A plain value; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>

struct Endpoint {
  enum class Kind { ipv4, ipv6, name };

  Kind kind = Kind::name;
  std::array<uint8_t, 16> address{};  // ipv4: the first four bytes; ipv6: all sixteen
  std::string name;                   // the host name of the name kind
  uint16_t port = 0;

  static Endpoint ipv4(std::array<uint8_t, 4> bytes, uint16_t port);
  static Endpoint ipv6(const std::array<uint8_t, 16>& bytes, uint16_t port);
  static Endpoint hostName(std::string name, uint16_t port);
  // The endpoint of a socket address (AF_INET or AF_INET6); none for any other family.
  static std::optional<Endpoint> fromSockaddr(const sockaddr* address, socklen_t length);
  // A numeric IPv4 or IPv6 text (no brackets) with a port; none when it is neither.
  static std::optional<Endpoint> numeric(const std::string& host, uint16_t port);

  // The IPv4 address this endpoint stands for: an IPv4 host, or an IPv4-mapped IPv6 host.
  std::optional<std::array<uint8_t, 4>> ipv4View() const;
  // The host as text: dotted decimal, the IPv6 numeric form, or the name.
  std::string hostText() const;

  bool operator==(const Endpoint&) const = default;
};
