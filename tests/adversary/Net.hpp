#pragma once
// Small socket helpers of the adversary: loopback addresses of every 127.x.y.z form (any of them
// can be bound on Linux, so a socket bound to another program's address sends with that source
// address), non-blocking UDP sockets, and plain TCP exchanges for HTTP with time-outs.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace adv {

using Bytes = std::vector<uint8_t>;

// Seconds on the steady clock.
double nowS();

std::string ipOf(int b, int c, int d);  // "127.b.c.d"
sockaddr_in sockaddrOf(const std::string& ip, uint16_t port);
std::string ipOf(const sockaddr_in& a);

// A non-blocking UDP socket bound to ip:port (0: any port), with SO_REUSEADDR and SO_REUSEPORT
// when reuse; -1 when it cannot be bound.
int udpBound(const std::string& ip, uint16_t port, bool reuse = false);
uint16_t boundPort(int fd);
bool sendTo(int fd, std::span<const uint8_t> bytes, const std::string& ip, uint16_t port);
bool sendTo(int fd, std::span<const uint8_t> bytes, const sockaddr_in& to);
// A UDP port free on every one of the addresses.
uint16_t freeUdpPort(const std::vector<std::string>& ips);
// A TCP port free on ip.
uint16_t freeTcpPort(const std::string& ip);

// One HTTP exchange: connects from source ip (empty: any) to ip:port, writes request, reads the
// answer until the peer closes it or it is complete (Content-Length), within timeoutS. The
// status code (0 when none came) and the whole answer.
struct HttpAnswer {
  int status = 0;
  std::string text;
  std::string body() const;
};
HttpAnswer httpExchange(const std::string& source, const std::string& ip, uint16_t port, const std::string& request,
                        double timeoutS);
std::string httpRequest(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& extraHeaders = "");
// The same request signed as the phone page signs it: HMAC-SHA256 under token at the host's
// clock hostNowMs (from its /time), with this process's own page name and next count.
std::string signedHttpRequest(const std::string& token, int64_t hostNowMs, const std::string& method,
                              const std::string& path, const std::string& body);

// Reads one HTTP request (head and Content-Length body) from a connected socket within timeoutS;
// none when it does not come whole.
std::optional<std::string> readHttpRequest(int fd, double timeoutS);
bool writeAll(int fd, const std::string& text, double timeoutS);

// FNV-1a over the bytes: how the adversary tells datagrams apart.
uint64_t hashOf(std::span<const uint8_t> bytes);
// The first four bytes as text (printable) or hex: a datagram's kind.
std::string kindOf(std::span<const uint8_t> bytes);

}  // namespace adv
