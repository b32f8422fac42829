/*
 * Finds the machine's wired and wireless IPv4 addresses and puts them, with a requester's
 * challenge, into JSON text that a holder of the shared key can check. The challenge from
 * parseRequest and the addresses from discover go into reply, which signs them when it is given
 * key bytes such as parseKey makes. The functions share no state.
 */
#include "nodeprog/InterfaceMap.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HmacSha256.hpp"

namespace InterfaceMap {

Addresses discover() {
  Addresses out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) || !i->ifa_name) continue;
    const std::string name = i->ifa_name;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    std::error_code ec;
    // With the error code passed, a failed lookup counts as not wireless instead of throwing.
    const bool wireless = name.rfind("wl", 0) == 0 || std::filesystem::exists("/sys/class/net/" + name + "/wireless", ec);
    const bool wired = !wireless && (name.rfind("en", 0) == 0 || name.rfind("eth", 0) == 0);
    if (wireless && !out.wlan) out.wlan = text;
    if (wired && !out.eth) out.eth = text;
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::array<uint8_t, 16>> parseRequest(std::span<const uint8_t> bytes) {
  if (bytes.size() != kRequestBytes || std::memcmp(bytes.data(), "IFS2", 4) != 0) return std::nullopt;
  std::array<uint8_t, 16> c{};
  std::memcpy(c.data(), bytes.data() + 4, 16);
  return c;
}

std::string reply(const std::array<uint8_t, 16>& challenge, const Addresses& addresses,
                  const std::vector<uint8_t>* key) {
  nlohmann::json j = nlohmann::json::object();
  j["n"] = NetNode::hexLower(challenge);
  if (addresses.eth) j["eth"] = *addresses.eth;
  if (addresses.wlan) j["wlan"] = *addresses.wlan;
  if (key) {
    // The separator goes in even when an address is absent, so the same text as "eth" or as "wlan"
    // gives different MACs: wired only ends in "|", wireless only has it straight after the
    // challenge.
    std::vector<uint8_t> msg(challenge.begin(), challenge.end());
    if (addresses.eth) msg.insert(msg.end(), addresses.eth->begin(), addresses.eth->end());
    msg.push_back('|');
    if (addresses.wlan) msg.insert(msg.end(), addresses.wlan->begin(), addresses.wlan->end());
    j["mac"] = NetNode::hexLower(hmacSha256(*key, msg));
  }
  return j.dump();
}

std::optional<std::vector<uint8_t>> parseKey(std::string_view text) {
  std::string s;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) s += char(std::tolower(static_cast<unsigned char>(c)));
  // Dropped before the length check, so "0x" and 32 digits pass as 16 bytes.
  if (s.rfind("0x", 0) == 0) s.erase(0, 2);
  if (s.size() < 32 || s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    // Upper case is already lowered here; -1 marks any other character. "a7" gives 10 and 7, so
    // the byte is 10 × 16 + 7 = 167.
    auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1); };
    const int hi = hex(s[i]), lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

}  // namespace InterfaceMap
