#pragma once
// InterfaceAddresses: the system's interface address list (getifaddrs), in the order the system
// gives it, with what the LAN address choice needs per entry: whether the interface is up, is
// the loopback, carries the IPv4 default route, and is physical (a device stands behind it under
// /sys/class/net, unlike a bridge, tunnel or veth pair). Also the two kernel readers behind
// those flags. Tests replace the list with setSource().
//
// Any normal thread; the installed source is copied under a lock and called outside it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace InterfaceAddresses {

struct Entry {
  std::string name;
  int family = 0;                      // AF_INET, AF_INET6, ... (0: the entry has no address)
  std::optional<std::string> address;  // numeric host text; none when it could not be rendered
  bool up = false;
  bool loopback = false;
  bool defaultRoute = false;  // carries the IPv4 default route
  bool physical = false;      // /sys/class/net/<name>/device exists
};

using Source = std::function<std::optional<std::vector<Entry>>()>;

// The list in force; none when it cannot be read.
std::optional<std::vector<Entry>> list();
// The system's list.
std::optional<std::vector<Entry>> systemList();
// Replaces the list (tests); none puts the system's back.
void setSource(std::optional<Source> source);

// The interface of the up IPv4 default route with the lowest metric, from /proc/net/route.
std::optional<std::string> defaultRouteInterface(const std::filesystem::path& procNetRoute = "/proc/net/route");
// A name that is safe as one path component (not empty, ".", ".." and without "/").
bool isPlainInterfaceName(const std::string& name);
// Whether a device stands behind the interface (sysClassNet/<name>/device exists).
bool isPhysical(const std::string& name, const std::filesystem::path& sysClassNet = "/sys/class/net");

}  // namespace InterfaceAddresses
