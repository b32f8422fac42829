#pragma once
// BusNameOwner: whether a name on the D-Bus session bus (DBUS_SESSION_BUS_ADDRESS) has an owner,
// e.g. whether a media player publishes its MPRIS name. Any thread; one short call.
#include <chrono>
#include <optional>
#include <string>

namespace BusNameOwner {

inline constexpr std::chrono::milliseconds kTimeout{1000};

// True or false from the bus's NameHasOwner; none when there is no session bus or it does not
// answer.
std::optional<bool> hasOwner(const std::string& name);

}  // namespace BusNameOwner
