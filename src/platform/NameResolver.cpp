#include "platform/NameResolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

namespace NameResolver {

namespace {

std::mutex& lookupMutex() {
  static std::mutex m;
  return m;
}

std::optional<Lookup>& installed() {
  static std::optional<Lookup> lookup;
  return lookup;
}

}  // namespace

std::optional<uint32_t> systemLookupIPv4(const std::string& host) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || !results) return std::nullopt;
  std::optional<uint32_t> found;
  for (addrinfo* r = results; r; r = r->ai_next) {
    if (r->ai_family == AF_INET && r->ai_addr && r->ai_addrlen >= sizeof(sockaddr_in)) {
      found = ntohl(reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  ::freeaddrinfo(results);
  return found;
}

std::optional<uint32_t> lookupIPv4(const std::string& host) {
  std::optional<Lookup> lookup;
  {
    std::lock_guard<std::mutex> lock(lookupMutex());
    lookup = installed();
  }
  if (lookup && *lookup) return (*lookup)(host);
  return systemLookupIPv4(host);
}

void setLookup(std::optional<Lookup> lookup) {
  std::lock_guard<std::mutex> lock(lookupMutex());
  installed() = std::move(lookup);
}

}  // namespace NameResolver
