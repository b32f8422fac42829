#pragma once
// AvahiSession: the process's one connection to the Avahi daemon (avahi-client on a threaded
// poll), shared by the DNS-SD advertiser and the ".local" name look-up. It connects on first
// use and again after the daemon went away; with no daemon it answers at once with a reason.
//
// Any normal thread. Everything that touches the client runs through withClient(), under the
// threaded poll's lock; Avahi's callbacks run on the poll's thread with that lock held.
#include <functional>
#include <optional>
#include <string>

struct AvahiClient;

namespace AvahiSession {

// Runs fn with the connected client under the poll's lock; the reason when there is none.
// The client's state may still be registering; fn reads avahi_client_get_state().
std::optional<std::string> withClient(const std::function<void(AvahiClient* client)>& fn);

// Called (under the poll's lock) whenever the client reaches the running state, so that
// advertisements made before it was running (or lost to a host-name collision) publish again.
using RunningHook = std::function<void(AvahiClient* client)>;
int addRunningHook(RunningHook hook);
void removeRunningHook(int id);

}  // namespace AvahiSession
