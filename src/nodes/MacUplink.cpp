// The host's primary network link.
#include "nodes/MacUplink.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "platform/HostClock.hpp"

namespace NetNode {

namespace {

constexpr unsigned kRouteFlagUp = 0x1;
constexpr int kArpHardwareEther = 1;

// The interface of the up default route with the lowest metric; none without one.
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

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& overrideSlot() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

std::optional<std::string> probeMacUplink(const std::filesystem::path& procNetRoute,
                                          const std::filesystem::path& sysClassNet) {
  const auto iface = defaultRouteInterface(procNetRoute);
  if (!iface || !isPlainInterfaceName(*iface)) return std::nullopt;
  const auto dir = sysClassNet / *iface;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return std::nullopt;
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec))
    return "Wi-Fi";
  std::ifstream typeFile(dir / "type");
  int type = -1;
  if (!(typeFile >> type)) return std::nullopt;
  // Virtual Ethernet-type interfaces (bridges, veth pairs) have no device behind them.
  if (type == kArpHardwareEther && std::filesystem::exists(dir / "device", ec)) return "Ethernet";
  return std::nullopt;
}

UplinkCache::UplinkCache(Reader reader, Clock clock)
    : reader_(std::move(reader)), clock_(std::move(clock)) {}

std::optional<std::string> UplinkCache::get() {
  std::lock_guard<std::mutex> g(uplinkLock_);
  const double now = clock_();
  if (haveReading_ && now - at_ < kUplinkCacheSeconds && now >= at_) return label_;
  label_ = reader_();
  at_ = now;
  haveReading_ = true;
  return label_;
}

std::optional<std::string> macUplink() {
  if (auto o = macUplinkOverride()) return o;
  static UplinkCache cache([] { return probeMacUplink(); },
                           [] { return HostClock::toSeconds(HostClock::now()); });
  return cache.get();
}

void setMacUplinkOverride(std::optional<std::string> label) {
  std::lock_guard<std::mutex> g(overrideMutex());
  overrideSlot() = std::move(label);
}

std::optional<std::string> macUplinkOverride() {
  std::lock_guard<std::mutex> g(overrideMutex());
  return overrideSlot();
}

}  // namespace NetNode
