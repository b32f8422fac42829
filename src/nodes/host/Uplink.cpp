// The host's primary network link.
#include "nodes/host/Uplink.hpp"

#include <fstream>

#include "platform/HostClock.hpp"
#include "platform/net/InterfaceAddresses.hpp"

namespace NetNode {

namespace {

constexpr int kArpHardwareEther = 1;

std::mutex& uplinkOverrideMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& uplinkOverrideSlot() {
  static std::optional<std::string> value;
  return value;
}

}  // namespace

std::optional<std::string> probeHostUplink(const std::filesystem::path& procNetRoute,
                                          const std::filesystem::path& sysClassNet) {
  const auto iface = InterfaceAddresses::defaultRouteInterface(procNetRoute);
  // The name becomes a path component below, so it is checked before it is joined to sysClassNet.
  if (!iface || !InterfaceAddresses::isPlainInterfaceName(*iface)) return std::nullopt;
  const auto dir = sysClassNet / *iface;
  std::error_code ec;
  // With the error_code overload a file system error does not throw; it reads as a missing
  // directory and gives no label.
  if (!std::filesystem::exists(dir, ec)) return std::nullopt;
  // This comes before the type test because Wi-Fi interfaces usually report the Ethernet type too.
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec))
    return "Wi-Fi";
  std::ifstream typeFile(dir / "type");
  int type = -1;
  if (!(typeFile >> type)) return std::nullopt;
  // Virtual Ethernet-type interfaces (bridges, veth pairs) have no device behind them.
  if (type == kArpHardwareEther && InterfaceAddresses::isPhysical(*iface, sysClassNet)) return "Ethernet";
  return std::nullopt;
}

UplinkCache::UplinkCache(Reader reader, Clock clock)
    : reader_(std::move(reader)), clock_(std::move(clock)) {}

std::optional<std::string> UplinkCache::get() {
  // The lock is held while reader_ runs, so simultaneous callers wait and share one reading;
  // reader_ must not call get() on the same cache.
  std::lock_guard<std::mutex> g(uplinkLock_);
  const double now = clock_();
  // An absent label is cached like any other, which is why haveReading_ is kept apart from label_.
  // A clock that went backwards forces a new reading.
  if (haveReading_ && now - at_ < kUplinkCacheSeconds && now >= at_) return label_;
  label_ = reader_();
  at_ = now;
  haveReading_ = true;
  return label_;
}

std::optional<std::string> hostUplink() {
  // An empty override means none is set, so it cannot be used to force an absent uplink.
  if (auto o = hostUplinkOverride()) return o;
  static UplinkCache cache([] { return probeHostUplink(); },
                           [] { return HostClock::toSeconds(HostClock::now()); });
  return cache.get();
}

void setHostUplinkOverride(std::optional<std::string> label) {
  std::lock_guard<std::mutex> g(uplinkOverrideMutex());
  uplinkOverrideSlot() = std::move(label);
}

std::optional<std::string> hostUplinkOverride() {
  std::lock_guard<std::mutex> g(uplinkOverrideMutex());
  return uplinkOverrideSlot();
}

}  // namespace NetNode
