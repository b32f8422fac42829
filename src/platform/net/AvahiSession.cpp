/*
 * Keeps one Avahi client on one event-loop thread and runs callers' functions with it. Loop and
 * client are made when first needed; the callback only flags a failed client, and the next
 * withClient call replaces it. The session mutex is taken before the poll lock, and the callback
 * runs with the poll lock already held, so neither hooks nor functions passed in may call back
 * into this namespace.
 */
#include "platform/net/AvahiSession.hpp"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <map>
#include <mutex>

namespace AvahiSession {

namespace {

struct Session {
  std::mutex mutex;  // guards poll and client creation; the poll's own lock guards the rest
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool clientFailed = false;  // set on the poll thread when the daemon went away
  std::map<int, RunningHook> hooks;
  int nextHook = 1;
};

Session& session() {
  static Session* s = new Session;  // lives to the process's end; the poll thread may outlive statics
  return *s;
}

// Avahi may call this from inside avahi_client_new, before s.client is set, so hooks get the
// client from the argument.
void onClientState(AvahiClient* client, AvahiClientState state, void*) {
  Session& s = session();
  if (state == AVAHI_CLIENT_FAILURE) {
    s.clientFailed = true;
    return;
  }
  if (state == AVAHI_CLIENT_S_RUNNING) {
    for (auto& [id, hook] : s.hooks) hook(client);
  }
}

}  // namespace

std::optional<std::string> withClient(const std::function<void(AvahiClient*)>& fn) {
  Session& s = session();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (!s.poll) {
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) return std::string("cannot make the Avahi event loop");
    if (avahi_threaded_poll_start(s.poll) < 0) {
      avahi_threaded_poll_free(s.poll);
      s.poll = nullptr;
      return std::string("cannot start the Avahi event loop");
    }
  }
  avahi_threaded_poll_lock(s.poll);
  if (s.client && s.clientFailed) {
    avahi_client_free(s.client);
    s.client = nullptr;
  }
  if (!s.client) {
    // Cleared before the client is made, because the callback may set it during that call.
    s.clientFailed = false;
    int error = 0;
    s.client = avahi_client_new(avahi_threaded_poll_get(s.poll), AvahiClientFlags(0), onClientState, nullptr, &error);
    if (!s.client) {
      avahi_threaded_poll_unlock(s.poll);
      return std::string(avahi_strerror(error));
    }
  }
  fn(s.client);
  avahi_threaded_poll_unlock(s.poll);
  return std::nullopt;
}

int addRunningHook(RunningHook hook) {
  Session& s = session();
  std::lock_guard<std::mutex> guard(s.mutex);
  // Without a poll there is no other thread to run hooks, so the mutex is enough.
  if (s.poll) avahi_threaded_poll_lock(s.poll);
  const int id = s.nextHook++;
  s.hooks[id] = std::move(hook);
  if (s.poll) avahi_threaded_poll_unlock(s.poll);
  return id;
}

// Hooks run under the poll lock, so after this returns the hook is neither running nor called
// again, and what it captured may be freed. An unknown id does nothing.
void removeRunningHook(int id) {
  Session& s = session();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.poll) avahi_threaded_poll_lock(s.poll);
  s.hooks.erase(id);
  if (s.poll) avahi_threaded_poll_unlock(s.poll);
}

}  // namespace AvahiSession
