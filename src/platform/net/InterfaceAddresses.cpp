#include "platform/net/InterfaceAddresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace InterfaceAddresses {

namespace {

constexpr unsigned kRouteFlagUp = 0x1;

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
std::optional<Source>& installed() {
  static std::optional<Source> source;
  return source;
}

}  // namespace

std::optional<std::string> defaultRouteInterface(const std::filesystem::path& procNetRoute) {
  std::ifstream in(procNetRoute);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // header
  std::optional<std::string> best;
  long bestMetric = std::numeric_limits<long>::max();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    unsigned long flagBits = 0;
    long metricValue = 0;
    try {
      flagBits = std::stoul(flags, nullptr, 16);
      metricValue = std::stol(metric);
    } catch (...) {
      continue;
    }
    if (!(flagBits & kRouteFlagUp)) continue;
    if (metricValue < bestMetric) {
      bestMetric = metricValue;
      best = iface;
    }
  }
  return best;
}

bool isPlainInterfaceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool isPhysical(const std::string& name, const std::filesystem::path& sysClassNet) {
  if (!isPlainInterfaceName(name)) return false;
  std::error_code ec;
  return std::filesystem::exists(sysClassNet / name / "device", ec);
}

std::optional<std::vector<Entry>> systemList() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  const auto route = defaultRouteInterface();
  std::vector<Entry> entries;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    Entry e;
    e.name = it->ifa_name ? it->ifa_name : "";
    e.up = (it->ifa_flags & IFF_UP) != 0;
    e.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    e.defaultRoute = route && *route == e.name;
    e.physical = isPhysical(e.name);
    if (it->ifa_addr) {
      e.family = it->ifa_addr->sa_family;
      socklen_t length = e.family == AF_INET ? sizeof(sockaddr_in) : e.family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
      char host[NI_MAXHOST] = {};
      if (length && ::getnameinfo(it->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
        e.address = host;
    }
    entries.push_back(std::move(e));
  }
  ::freeifaddrs(head);
  return entries;
}

std::optional<std::vector<Entry>> list() {
  std::optional<Source> source;
  {
    std::lock_guard<std::mutex> lock(sourceMutex());
    source = installed();
  }
  if (source && *source) return (*source)();
  return systemList();
}

void setSource(std::optional<Source> source) {
  std::lock_guard<std::mutex> lock(sourceMutex());
  installed() = std::move(source);
}

}  // namespace InterfaceAddresses
