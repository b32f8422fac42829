#include "platform/UdpPortWatch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "platform/Paths.hpp"

namespace UdpPortWatch {

namespace {

// The next field of a line split on spaces; empty at the end.
std::string_view field(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const auto end = std::min(line.find(' '), line.size());
  const auto f = line.substr(0, end);
  line.remove_prefix(end);
  return f;
}

template <typename T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<Listener> parseTable(std::string_view text, uint16_t port) {
  std::vector<Listener> found;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    field(line);
    const auto local = field(line);
    field(line);  // remote address
    field(line);  // state
    field(line);  // queues
    field(line);  // timer
    field(line);  // retransmits
    const auto uid = number<uint32_t>(field(line), 10);
    field(line);  // timeout
    const auto inode = number<uint64_t>(field(line), 10);
    const auto colon = local.find(':');
    if (colon != 8 || local.size() != 13 || !uid || !inode) continue;
    const auto ip = number<uint32_t>(local.substr(0, 8), 16);
    const auto p = number<uint16_t>(local.substr(9), 16);
    if (!ip || !p || *p != port) continue;
    // The kernel writes the address as the 32-bit word in memory, which on a little-endian
    // machine reads byte-reversed.
    const uint32_t hostOrder = __builtin_bswap32(*ip);
    const uint32_t ipv4 = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? hostOrder : *ip;
    found.push_back({UdpAddress{ipv4, *p}, *uid, *inode});
  }
  return found;
}

std::vector<Listener> parseTable6(std::string_view text, uint16_t port) {
  std::vector<Listener> found;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    field(line);
    const auto local = field(line);
    for (int i = 0; i < 5; ++i) field(line);  // remote address, state, queues, timer, retransmits
    const auto uid = number<uint32_t>(field(line), 10);
    field(line);  // timeout
    const auto inode = number<uint64_t>(field(line), 10);
    if (local.size() != 37 || local[32] != ':' || !uid || !inode) continue;
    const auto p = number<uint16_t>(local.substr(33), 16);
    if (!p || *p != port) continue;
    // Four 32-bit words, each as it lies in memory (byte-reversed on a little-endian machine).
    uint32_t words[4];
    bool read = true;
    for (int w = 0; w < 4; ++w) {
      const auto v = number<uint32_t>(local.substr(std::size_t(8 * w), 8), 16);
      if (!v) read = false;
      words[w] = v ? (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? __builtin_bswap32(*v) : *v) : 0;
    }
    if (!read) continue;
    const bool wildcard = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
    const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0x0000ffffu;
    if (!wildcard && !mapped) continue;
    found.push_back({UdpAddress{mapped ? words[3] : 0, *p}, *uid, *inode, true});
  }
  return found;
}

std::string coverage(bool sawIpv6) {
  return std::string("the port watch reads the IPv4 table") +
         (sawIpv6 ? " and the IPv6 table (IPv4-mapped and wildcard sockets)" : " only (no IPv6 table on this system)") +
         " of this network namespace every second; it cannot see sockets in other namespaces or containers, nor "
         "which datagrams a SO_REUSEPORT group's own steering program hands to which member";
}

std::optional<std::vector<Listener>> strangers(uint16_t port, std::span<const int> ownFds, bool* sawIpv6) {
  std::string text;
  if (!Paths::readFile("/proc/net/udp", text)) return std::nullopt;
  std::string text6;
  const bool have6 = Paths::readFile("/proc/net/udp6", text6);
  if (sawIpv6) *sawIpv6 = have6;
  std::vector<uint64_t> own;
  for (int fd : ownFds) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) own.push_back(uint64_t(st.st_ino));
  }
  auto all = parseTable(text, port);
  if (have6) {
    const auto six = parseTable6(text6, port);
    all.insert(all.end(), six.begin(), six.end());
  }
  std::erase_if(all, [&](const Listener& l) { return std::find(own.begin(), own.end(), l.inode) != own.end(); });
  return all;
}

}  // namespace UdpPortWatch
