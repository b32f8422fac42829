/*
 * Filters the system's interface list down to sorted, distinct IPv4 entries and joins them for
 * display; a failed listing yields an empty vector.
 */
#include "nodeprog/OwnAddresses.hpp"

#include <netinet/in.h>

#include <algorithm>

#include "platform/net/InterfaceAddresses.hpp"

namespace OwnAddresses {

std::vector<std::string> read() {
  std::vector<std::string> out;
  const auto entries = InterfaceAddresses::list();
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.family != AF_INET || !e.address || e.name.empty() || e.loopback || !e.up) continue;
    out.push_back(e.name + " " + *e.address);
  }
  // unique drops only neighbouring equals, so the sort comes first; it also makes two readings of
  // the same addresses compare equal.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string describe(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "none";
  std::string line;
  for (const auto& a : addresses) line += (line.empty() ? "" : ", ") + a;
  return line;
}

}  // namespace OwnAddresses
