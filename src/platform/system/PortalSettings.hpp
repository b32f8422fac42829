#pragma once
// PortalSettings: the desktop portal's settings (org.freedesktop.portal.Settings on a session
// bus), e.g. the colour scheme and whether animations are enabled. One setting is read on
// demand; every change the portal signals is handed to a callback. The connection runs its own
// event-loop thread, and the callback runs there.
//
// connect(), read() and the destructor on one thread (the GUI thread in the app).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace sdbus {
class IProxy;
}

class PortalSettings {
 public:
  // A setting's value, unwrapped from the portal's variants. Signed and unsigned integers keep
  // their sign; containers and other types are not settings this program reads.
  using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;
  using Changed = std::function<void(const std::string& group, const std::string& key, const Value& value)>;

  // Nothing when the address is empty, names a socket that does not exist, or no bus answers.
  static std::unique_ptr<PortalSettings> connect(const std::string& busAddress, Changed changed);
  // Stops the bus thread: no callback runs once this returns.
  ~PortalSettings();
  PortalSettings(const PortalSettings&) = delete;
  PortalSettings& operator=(const PortalSettings&) = delete;

  // The value of one setting; nothing when the portal is absent, does not answer within a
  // second, has no such setting, or answers with a type that is not a Value.
  std::optional<Value> read(const std::string& group, const std::string& key) const;

 private:
  explicit PortalSettings(std::unique_ptr<sdbus::IProxy> proxy);
  std::unique_ptr<sdbus::IProxy> proxy_;
};
