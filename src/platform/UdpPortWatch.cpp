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

// Calls each(local address field, uid, inode) for every line of a table whose uid and inode read.
template <typename Each>
void forEachSocket(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    field(line);
    const auto local = field(line);
    for (int i = 0; i < 5; ++i) field(line);  // remote address, state, queues, timer, retransmits
    const auto uid = number<uint32_t>(field(line), 10);
    field(line);  // timeout
    const auto inode = number<uint64_t>(field(line), 10);
    if (uid && inode) each(local, *uid, *inode);
  }
}

// The kernel writes an address word as the 32-bit word in memory, which on a little-endian
// machine reads byte-reversed.
uint32_t hostOrder(uint32_t word) {
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? __builtin_bswap32(word) : word;
}

}  // namespace

std::vector<Listener> parseTable(std::string_view text, uint16_t port) {
  std::vector<Listener> found;
  forEachSocket(text, [&](std::string_view local, uint32_t uid, uint64_t inode) {
    if (local.size() != 13 || local[8] != ':') return;
    const auto ip = number<uint32_t>(local.substr(0, 8), 16);
    const auto p = number<uint16_t>(local.substr(9), 16);
    if (!ip || !p || *p != port) return;
    found.push_back({UdpAddress{hostOrder(*ip), *p}, uid, inode});
  });
  return found;
}

std::vector<Listener> parseTable6(std::string_view text, uint16_t port) {
  std::vector<Listener> found;
  forEachSocket(text, [&](std::string_view local, uint32_t uid, uint64_t inode) {
    if (local.size() != 37 || local[32] != ':') return;
    const auto p = number<uint16_t>(local.substr(33), 16);
    if (!p || *p != port) return;
    // Four 32-bit words, each as it lies in memory.
    uint32_t words[4];
    for (int w = 0; w < 4; ++w) {
      const auto v = number<uint32_t>(local.substr(std::size_t(8 * w), 8), 16);
      if (!v) return;
      words[w] = hostOrder(*v);
    }
    const bool wildcard = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
    const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == 0x0000ffffu;
    if (!wildcard && !mapped) return;
    found.push_back({UdpAddress{mapped ? words[3] : 0, *p}, uid, inode, true});
  });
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
