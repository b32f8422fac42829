#include "platform/net/MdnsLookup.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/Log.hpp"
#include "platform/net/AvahiSession.hpp"

namespace MdnsLookup {

namespace {

// What the resolver's callback fills in; it runs on Avahi's poll thread under the poll's lock.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<uint32_t> address;
};

void onResolved(AvahiHostNameResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                const AvahiAddress* address, AvahiLookupResultFlags, void* userdata) {
  auto* waiter = static_cast<Waiter*>(userdata);
  std::lock_guard<std::mutex> lock(waiter->mutex);
  if (waiter->finished) return;
  if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET)
    waiter->address = ntohl(address->data.ipv4.address);
  waiter->finished = true;
  waiter->done.notify_all();
}

}  // namespace

std::optional<uint32_t> lookupIPv4(const std::string& name, double timeoutSeconds) {
  if (name.empty()) return std::nullopt;
  auto waiter = std::make_shared<Waiter>();
  AvahiHostNameResolver* resolver = nullptr;
  AvahiClient* owner = nullptr;  // compared, never dereferenced: a replaced client freed its resolvers
  bool started = false;
  auto failure = AvahiSession::withClient([&](AvahiClient* client) {
    resolver = avahi_host_name_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.c_str(), AVAHI_PROTO_INET,
                                            AvahiLookupFlags(0), onResolved, waiter.get());
    owner = client;
    started = resolver != nullptr;
  });
  if (failure) {
    Log::once("mdns.no-daemon", "net", "no mDNS look-ups (.local names go to the system resolver): " + *failure);
    return std::nullopt;
  }
  if (!started) return std::nullopt;
  {
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->done.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return waiter->finished; });
    waiter->finished = true;  // a late answer is dropped
  }
  // Freed under the poll's lock: no callback runs after this, so the waiter may go.
  AvahiSession::withClient([&](AvahiClient* client) {
    if (client == owner) avahi_host_name_resolver_free(resolver);
  });
  return waiter->address;
}

}  // namespace MdnsLookup
