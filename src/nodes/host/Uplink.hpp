#pragma once
// The host's primary network link: "Wi-Fi", "Ethernet" or unknown (none). Read from the kernel's
// default IPv4 route (/proc/net/route, the up default route with the lowest metric) and the
// interface under /sys/class/net: a wireless interface is "Wi-Fi", a hardware Ethernet-type
// interface is "Ethernet", anything else (virtual, tunnel, no default route) is unknown.
// The reading is cached for 30 s, so margins, reasons and grades may ask as often as they like.
// Any normal thread; the read runs under the cache's own lock.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace NetNode {

constexpr double kUplinkCacheSeconds = 30.0;

// Reads the primary link afresh. The paths are parameters so tests can lay out their own tree.
std::optional<std::string> probeHostUplink(
    const std::filesystem::path& procNetRoute = "/proc/net/route",
    const std::filesystem::path& sysClassNet = "/sys/class/net");

// A 30-second cache around one reader. Every caller of the system reading owns one.
class UplinkCache {
 public:
  using Reader = std::function<std::optional<std::string>()>;
  using Clock = std::function<double()>;  // monotonic seconds

  UplinkCache(Reader reader, Clock clock);
  // The cached label when read less than 30 s ago (an unknown one too), else a fresh reading.
  std::optional<std::string> get();

 private:
  Reader reader_;
  Clock clock_;
  std::mutex uplinkLock_;
  bool haveReading_ = false;
  std::optional<std::string> label_;
  double at_ = 0;
};

// The host's primary link as the jitter margins see it: the override when set, else the shared
// 30-second reading.
std::optional<std::string> hostUplink();
// The process-wide uplink override of the headless self-tests; none in the application.
void setHostUplinkOverride(std::optional<std::string> label);
std::optional<std::string> hostUplinkOverride();

}  // namespace NetNode
