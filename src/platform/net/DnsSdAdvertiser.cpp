#include "platform/net/DnsSdAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <mutex>

#include "platform/Log.hpp"
#include "platform/net/AvahiSession.hpp"

// Everything below is touched under the Avahi poll's lock only (name also under nameMutex).
struct DnsSdAdvertiser::State {
  std::string type;
  uint16_t port = 0;
  mutable std::mutex nameMutex;
  std::string name;
  AvahiEntryGroup* group = nullptr;
  AvahiClient* groupClient = nullptr;  // the client that owns group (compared, never dereferenced)
  int hook = 0;

  void setName(std::string next) {
    std::lock_guard<std::mutex> lock(nameMutex);
    name = std::move(next);
  }
  std::string currentName() const {
    std::lock_guard<std::mutex> lock(nameMutex);
    return name;
  }

  static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState groupState, void* userdata) {
    auto* st = static_cast<State*>(userdata);
    if (groupState != AVAHI_ENTRY_GROUP_COLLISION) return;
    char* alternative = avahi_alternative_service_name(st->currentName().c_str());
    if (alternative) {
      st->setName(alternative);
      avahi_free(alternative);
    }
    avahi_entry_group_reset(group);
    st->add(avahi_entry_group_get_client(group));
  }

  // Creates (or refills) the entry group and commits it; only while the client runs.
  void add(AvahiClient* client) {
    if (avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
    if (group && groupClient != client) group = nullptr;  // freed with the old client
    if (!group) {
      group = avahi_entry_group_new(client, &State::onGroupState, this);
      groupClient = client;
    }
    if (!group) return;
    if (!avahi_entry_group_is_empty(group)) return;
    const std::string current = currentName();
    if (avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), current.c_str(),
                                      type.c_str(), nullptr, nullptr, port, nullptr) < 0 ||
        avahi_entry_group_commit(group) < 0) {
      Log::line("net", "DNS-SD: cannot publish " + Log::escapeForLine(current) + ": " +
                           avahi_strerror(avahi_client_errno(client)));
      avahi_entry_group_reset(group);
    }
  }
};

std::unique_ptr<DnsSdAdvertiser> DnsSdAdvertiser::publish(const std::string& name, const std::string& type,
                                                          uint16_t port, std::string* error) {
  auto state = std::make_shared<State>();
  state->name = name;
  state->type = type;
  state->port = port;
  // The hook first, so that a client that starts running meanwhile still publishes it.
  State* raw = state.get();
  state->hook = AvahiSession::addRunningHook([raw](AvahiClient* client) {
    // A new client (the daemon restarted) or the end of a host-name collision: publish afresh.
    if (raw->group && raw->groupClient == client) avahi_entry_group_reset(raw->group);
    raw->add(client);
  });
  auto failure = AvahiSession::withClient([&](AvahiClient* client) { state->add(client); });
  if (failure) {
    AvahiSession::removeRunningHook(state->hook);
    if (error) *error = *failure;
    return nullptr;
  }
  return std::unique_ptr<DnsSdAdvertiser>(new DnsSdAdvertiser(std::move(state)));
}

DnsSdAdvertiser::~DnsSdAdvertiser() {
  AvahiSession::removeRunningHook(state_->hook);
  AvahiSession::withClient([&](AvahiClient* client) {
    if (state_->group && state_->groupClient == client) avahi_entry_group_free(state_->group);
    state_->group = nullptr;
  });
}

std::string DnsSdAdvertiser::name() const { return state_->currentName(); }
