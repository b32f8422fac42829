#include "platform/NameResolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <mutex>
#include <string_view>

#include "platform/net/MdnsLookup.hpp"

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

std::optional<Lookup>& mdnsSource() {
  static std::optional<Lookup> lookup;
  return lookup;
}

std::optional<Lookup>& systemSource() {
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
  return defaultLookupIPv4(host);
}

bool isLocalName(const std::string& host) {
  std::string_view name(host);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kSuffix = ".local";
  if (name.size() <= kSuffix.size()) return false;
  const auto tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kSuffix[i]) return false;
  }
  return true;
}

std::optional<uint32_t> defaultLookupIPv4(const std::string& host) {
  std::optional<Lookup> mdns, system;
  {
    std::lock_guard<std::mutex> lock(lookupMutex());
    mdns = mdnsSource();
    system = systemSource();
  }
  if (isLocalName(host)) {
    std::string name = host;
    if (name.back() == '.') name.pop_back();
    auto found = (mdns && *mdns) ? (*mdns)(name) : MdnsLookup::lookupIPv4(name);
    if (found) return found;
  }
  return (system && *system) ? (*system)(host) : systemLookupIPv4(host);
}

void setSources(std::optional<Lookup> mdns, std::optional<Lookup> system) {
  std::lock_guard<std::mutex> lock(lookupMutex());
  mdnsSource() = std::move(mdns);
  systemSource() = std::move(system);
}

void setLookup(std::optional<Lookup> lookup) {
  std::lock_guard<std::mutex> lock(lookupMutex());
  installed() = std::move(lookup);
}

}  // namespace NameResolver
