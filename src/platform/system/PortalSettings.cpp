/*
 * Reads desktop settings from the portal and passes on its change signals, both through one proxy
 * that owns its bus connection. Replies and signals alike go through unwrap(), which reduces D-Bus
 * types to the few that Value holds. Bus errors while connecting or reading become an empty
 * result.
 */
#include "platform/system/PortalSettings.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

#include "platform/system/BusAddress.hpp"

namespace {

constexpr char kService[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";
// A portal that does not answer within this time is taken as absent.
constexpr auto kReadTimeout = std::chrono::seconds(1);
// Portals wrap a value in a variant and some wrap it again; deeper nesting is not a setting.
constexpr int kMostWrappings = 4;

template <typename T>
std::optional<PortalSettings::Value> as(const sdbus::Variant& v) {
  return PortalSettings::Value(v.get<T>());
}

// Opens nested variants until a plain value is left. A reply holding a variant that holds the
// uint32 1 has type "v" at depth 0 and "u" at depth 1, and gives the uint64 1. A "v" still found
// at depth 4 gives nothing.
std::optional<PortalSettings::Value> unwrap(const sdbus::Variant& v, int depth = 0) {
  const std::string type = v.peekValueType();
  if (type == "v") return depth < kMostWrappings ? unwrap(v.get<sdbus::Variant>(), depth + 1) : std::nullopt;
  if (type == "b") return as<bool>(v);
  // The narrower integers are widened explicitly: a bare uint8_t would fit both the signed and the
  // unsigned 64-bit alternative, and the variant could not choose.
  if (type == "y") return PortalSettings::Value(std::uint64_t(v.get<std::uint8_t>()));
  if (type == "q") return PortalSettings::Value(std::uint64_t(v.get<std::uint16_t>()));
  if (type == "u") return PortalSettings::Value(std::uint64_t(v.get<std::uint32_t>()));
  if (type == "t") return as<std::uint64_t>(v);
  if (type == "n") return PortalSettings::Value(std::int64_t(v.get<std::int16_t>()));
  if (type == "i") return PortalSettings::Value(std::int64_t(v.get<std::int32_t>()));
  if (type == "x") return as<std::int64_t>(v);
  if (type == "d") return as<double>(v);
  if (type == "s") return as<std::string>(v);
  return std::nullopt;
}

}  // namespace

PortalSettings::PortalSettings(std::unique_ptr<sdbus::IProxy> proxy) : proxy_(std::move(proxy)) {}

// Defined here because the header only declares IProxy, and deleting the proxy needs the full
// type.
PortalSettings::~PortalSettings() = default;

std::unique_ptr<PortalSettings> PortalSettings::connect(const std::string& busAddress, Changed changed) {
  if (BusAddress::plainlyAbsent(busAddress)) return nullptr;
  try {
    auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(busAddress), kService, kPath);
    proxy->uponSignal("SettingChanged")
        .onInterface(kInterface)
        .call([changed = std::move(changed)](const std::string& group, const std::string& key,
                                             const sdbus::Variant& value) {
          if (!changed) return;
          // A change to a value of an unsupported type is dropped without a call.
          if (auto v = unwrap(value)) changed(group, key, *v);
        });
    // From here signals can arrive on the bus thread, so the callback may run before connect() has
    // returned.
    proxy->finishRegistration();
    return std::unique_ptr<PortalSettings>(new PortalSettings(std::move(proxy)));
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

std::optional<PortalSettings::Value> PortalSettings::read(const std::string& group, const std::string& key) const {
  try {
    sdbus::Variant value;
    proxy_->callMethod("Read").onInterface(kInterface).withTimeout(kReadTimeout).withArguments(group, key).storeResultsTo(value);
    return unwrap(value);
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}
