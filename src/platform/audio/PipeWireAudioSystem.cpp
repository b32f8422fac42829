// PipeWireAudioSystem: the connection to the daemon (its thread loop, core and registry), the
// teardown of everything we made, and the listener book. The other PipeWire*.cpp files hold the
// rest of the backend by concern. Runs on any normal thread under the thread loop's lock.
#include "platform/audio/PipeWireImpl.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/Log.hpp"

using namespace pwaudio;

namespace {

std::atomic<uint32_t> instanceCounter{0};

// An error on the core itself that says its connection is gone: the library stops watching the
// socket after it, and nothing comes on that connection again, so it is made anew. A hang-up the
// loop saw is told as EPIPE. But when the loop woke for data and the daemon went before the data
// was read (the wake-up waits for the loop's lock, which another thread may hold a while), the
// read after that data says what the socket says: ECONNRESET where the daemon left messages of
// ours unread. A connection that failed as it was being made says what connect() said. The
// library drops the socket after any other fault of its reading too (a message it cannot read,
// memory it cannot map: EPROTO, EINVAL, ENOMEM, EIO...), while the daemon also tells the core of
// a request it could not serve (one naming an object that went meanwhile) with the connection
// alive: any other error on the main connection is followed by a liveness round trip, which a
// dropped socket never brings back.
bool connectionGone(int res) {
  switch (-res) {
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Core events ------------------------------------------------------------------------------

void Impl::onCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<Impl*>(data);
  if (id == PW_ID_CORE && self->livenessAnswered(seq)) return;
  if (id == PW_ID_CORE) {
    self->doneSeq = seq;
    if (seq == self->restartSeq) {
      if (self->restartRounds > 1) {
        // The globals are announced; one more round trip brings what binding them asked for.
        self->restartRounds -= 1;
        self->restartSeq = pw_core_sync(self->core, PW_ID_CORE, 0);
      } else if (self->metadataCore && self->metadataRestartSeq < 0) {
        // The metadata's values come on its own connection: two round trips there too.
        self->metadataRestartRounds = 2;
        self->metadataRestartSeq = pw_core_sync(self->metadataCore, PW_ID_CORE, 0);
      } else {
        self->finishRestart();
      }
    }
    pw_thread_loop_signal(self->loop, false);
  }
}

void Impl::finishRestart() {
  // The new connection's registry is read: the devices are listed again, and only now does the
  // audio system count as running.
  restartSeq = -1;
  restartRounds = 0;
  metadataRestartSeq = -1;
  metadataRestartRounds = 0;
  // Before anyone hears of the restart (the notices run in order on one queue): a tap that was
  // the default through its front gets its front again.
  takeBackFrontLater();
  fire(kSystemObjectId, AudioProperty::serviceRestarted);
  // The defaults the session manager restored meanwhile came with the restart.
  if (std::exchange(defaultOutputMoved, false)) fire(kSystemObjectId, AudioProperty::defaultOutput);
  if (std::exchange(defaultInputMoved, false)) fire(kSystemObjectId, AudioProperty::defaultInput);
}

void Impl::onMetadataCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<Impl*>(data);
  if (id != PW_ID_CORE) return;
  self->metadataDoneSeq = seq;
  if (seq == self->nodeWritesSeq) {
    self->nodeWritesSeq = -1;
    for (const NodeWrite& w : std::exchange(self->nodeWrites, {})) {
      if (!self->metadata) break;
      pw_metadata_set_property(reinterpret_cast<pw_metadata*>(self->metadata), w.subject, w.key.c_str(),
                               w.typeAndValue ? w.typeAndValue->first.c_str() : nullptr,
                               w.typeAndValue ? w.typeAndValue->second.c_str() : nullptr);
    }
  }
  if (seq == self->metadataRestartSeq && self->restartSeq >= 0) {
    if (--self->metadataRestartRounds > 0) {
      self->metadataRestartSeq = pw_core_sync(self->metadataCore, PW_ID_CORE, 0);
    } else {
      self->finishRestart();
    }
  }
  pw_thread_loop_signal(self->loop, false);
}

// The metadata's connection lost is the daemon lost: both connections are made again together.
// That connection sends nothing the daemon could refuse on its core (its writes are refused on
// the metadata's own id), so any error on its core is its end; a liveness round trip there could
// wait for the session manager (a binding of the metadata holds the connection until it answers).
void Impl::onMetadataCoreError(void* data, uint32_t id, int, int res, const char*) {
  auto* self = static_cast<Impl*>(data);
  self->metadataErrors += 1;
  if (id == PW_ID_CORE) self->loseConnection(connectionGone(res) ? "The PipeWire daemon's connection closed."
                                                                 : "The PipeWire daemon's connection failed.");
  pw_thread_loop_signal(self->loop, false);
}

void Impl::onCoreError(void* data, uint32_t id, int, int res, const char*) {
  auto* self = static_cast<Impl*>(data);
  self->errors += 1;
  if (id == PW_ID_CORE) {
    if (connectionGone(res)) {
      self->loseConnection("The PipeWire daemon's connection closed.");
    } else {
      self->probeLiveness();
    }
  }
  pw_thread_loop_signal(self->loop, false);
}

void Impl::loseConnection(const char* why) {
  if (connectionLost) return;
  connectionLost = true;
  Log::line("audio", std::string(why) + " Connecting again.");
  // Not from inside the core's own callback: the timer drops the connection next turn.
  armReconnect(0);
}

// ---- Liveness -----------------------------------------------------------------------------------

void Impl::probeLiveness() {
  if (!core || connectionLost || liveness.seq >= 0) return;
  const int seq = pw_core_sync(core, PW_ID_CORE, 0);
  if (seq < 0) {
    loseConnection("The PipeWire daemon's connection takes no more requests.");
    return;
  }
  liveness = {seq, 0};
}

bool Impl::livenessAnswered(int seq) {
  if (liveness.seq < 0 || seq != liveness.seq) return false;
  liveness = {};
  return true;
}

// A daemon that stops answering (stopped, or stuck) keeps its sockets open: no error ever comes,
// and every wait on it would only time out. The main connection binds nothing the session
// manager serves, so the daemon alone answers its round trip. Each tick is a turn of the loop,
// which reads what came before the next one: a loop held up for a while still reads a late answer
// before the probe counts as lost.
void Impl::onLivenessTimer(void* data, uint64_t) {
  auto* self = static_cast<Impl*>(data);
  if (self->connectionLost || !self->core) return;
  if (self->liveness.seq < 0) {
    self->probeLiveness();
  } else if (++self->liveness.ticks >= kLivenessTicks) {
    self->loseConnection("The PipeWire daemon did not answer in time.");
  }
}

// ---- Losing and regaining the daemon ----------------------------------------------------------

void Impl::armReconnect(time_t seconds) {
  if (!reconnectTimer) return;
  timespec value{seconds, seconds ? 0 : 1};  // a zero value would disarm the timer
  timespec interval{0, 0};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop), reconnectTimer, &value, &interval, false);
}

void Impl::onReconnectTimer(void* data, uint64_t) {
  auto* self = static_cast<Impl*>(data);
  if (!self->connectionLost) return;
  if (self->registry) self->dropConnection();
  if (!self->connectCore()) {
    self->armReconnect(kReconnectSeconds);
    return;
  }
  self->connectionLost = false;
  self->liveness = {};
  // Two round trips, as at the first connection: the globals, then what binding them brought
  // (and two on the metadata's connection after them).
  self->restartRounds = 2;
  self->metadataRestartSeq = -1;
  self->metadataRestartRounds = 0;
  self->restartSeq = pw_core_sync(self->core, PW_ID_CORE, 0);
}

void Impl::addTimers() {
  pw_loop* l = pw_thread_loop_get_loop(loop);
  reconnectTimer = pw_loop_add_timer(l, onReconnectTimer, this);
  driverTimer = pw_loop_add_timer(l, onDriverTimer, this);
  frontRetryTimer = pw_loop_add_timer(l, onFrontRetryTimer, this);
  waitTimer = pw_loop_add_timer(l, onWaitTimer, this);
  livenessTimer = pw_loop_add_timer(l, onLivenessTimer, this);
  timespec every{0, kLivenessNanos};
  pw_loop_update_timer(l, livenessTimer, &every, &every, false);
}

void Impl::tickWaiters(bool on) {
  timespec every{0, on ? kWaitTickNanos : 0};  // zero: disarmed
  pw_loop_update_timer(pw_thread_loop_get_loop(loop), waitTimer, &every, &every, false);
}

void Impl::onWaitTimer(void* data, uint64_t) { pw_thread_loop_signal(static_cast<Impl*>(data)->loop, false); }

void Impl::dropConnection() {
  for (auto& [id, a] : arrays) destroyArray(*a);
  for (auto& [id, st] : streams) destroyStream(*st);
  for (auto& [uid, proxy] : ownTaps) pw_proxy_destroy(proxy);
  ownTaps.clear();
  dropStereoStep();
  if (front) {
    frontLost = true;
    frontRetries = 0;
  }
  dropFront();
  fronts.clear();
  while (!ports.empty()) dropPort(ports.begin()->first);
  devices.clear();
  modules.clear();
  graphLinks.clear();
  players.clear();
  stereoSteps.clear();
  tapLatency.clear();
  forgetMetadata();
  std::vector<AudioDeviceId> gone;
  for (auto& [g, n] : nodes) {
    gone.push_back(idFor(n->uid));
    if (n->proxy) {
      spa_hook_remove(&n->listener);
      pw_proxy_destroy(n->proxy);
    }
  }
  nodes.clear();
  order.clear();
  spa_hook_remove(&registryListener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  registry = nullptr;
  if (metadataRegistry) {
    spa_hook_remove(&metadataRegistryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadataRegistry));
  }
  metadataRegistry = nullptr;
  for (AudioDeviceId id : gone) fire(id, AudioProperty::deviceAlive);
  if (!gone.empty()) fire(kSystemObjectId, AudioProperty::deviceList);
}

void Impl::forgetMetadata() {
  if (metadata) {
    spa_hook_remove(&metadataListener);
    pw_proxy_destroy(metadata);
  }
  metadata = nullptr;
  metadataGlobal = 0;
  nodeWrites.clear();
  nodeWritesSeq = -1;
}

void Impl::writeNodeProperty(uint32_t subject, const char* key, const char* type, const char* value) {
  if (!metadata || !metadataCore) return;
  NodeWrite w{subject, key, std::nullopt};
  if (value) w.typeAndValue.emplace(type ? type : "", value);
  nodeWrites.push_back(std::move(w));
  // The writes queued so far go when this round trip is back (onMetadataCoreDone), in order.
  nodeWritesSeq = pw_core_sync(metadataCore, PW_ID_CORE, 0);
}

bool Impl::connectCore() {
  pw_core* fresh = pw_context_connect(context, nullptr, 0);
  if (!fresh) return false;
  pw_core* freshMetadata = pw_context_connect(context, nullptr, 0);
  if (!freshMetadata) {
    pw_core_disconnect(fresh);
    return false;
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
  }
  if (metadataCore) {
    spa_hook_remove(&metadataCoreListener);
    pw_core_disconnect(metadataCore);
  }
  core = fresh;
  metadataCore = freshMetadata;
  static const pw_core_events metadataCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = onMetadataCoreDone;
    e.error = onMetadataCoreError;
    return e;
  }();
  spa_zero(metadataCoreListener);
  pw_core_add_listener(metadataCore, &metadataCoreListener, &metadataCoreEvents, this);
  metadataRegistry = pw_core_get_registry(metadataCore, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events metadataRegistryEvents = {PW_VERSION_REGISTRY_EVENTS, onMetadataGlobal,
                                                            onMetadataGlobalRemove};
  spa_zero(metadataRegistryListener);
  pw_registry_add_listener(metadataRegistry, &metadataRegistryListener, &metadataRegistryEvents, this);
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = onCoreDone;
    e.error = onCoreError;
    return e;
  }();
  spa_zero(coreListener);
  pw_core_add_listener(core, &coreListener, &coreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = {PW_VERSION_REGISTRY_EVENTS, onGlobal, onGlobalRemove};
  spa_zero(registryListener);
  pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
  return true;
}

pw_proxy* Impl::createObject(const char* factory, const char* type, uint32_t version, const Props& p) {
  if (!core) return nullptr;  // waiting for a daemon that never answered yet
  pw_properties* props = makeProperties(p);
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(core, factory, type, version, &props->dict, 0));
  pw_properties_free(props);
  return proxy;
}

Impl::~Impl() {
  // A program that ends the normal way leaves the default output as it set it.
  dismissTapWatch();
  if (!loop) return;
  pw_thread_loop_lock(loop);
  // A binding of the default metadata whose session manager's answer has not come yet is let
  // finish first: the daemon waits for that answer for good once its client has gone, and tells
  // no client of the metadata's changes meanwhile. The round trip ends after it.
  if (metadata && metadataCore && !connectionLost) syncMetadata();
  if (reconnectTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), reconnectTimer);
  if (frontRetryTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), frontRetryTimer);
  if (driverTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), driverTimer);
  if (waitTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), waitTimer);
  if (livenessTimer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), livenessTimer);
  for (auto& [id, a] : arrays) destroyArray(*a);
  arrays.clear();
  for (auto& [id, st] : streams) destroyStream(*st);
  streams.clear();
  for (auto& [uid, proxy] : ownTaps) pw_proxy_destroy(proxy);
  ownTaps.clear();
  dropStereoStep();
  dropFront();
  fronts.clear();
  while (!ports.empty()) dropPort(ports.begin()->first);
  for (auto& [g, n] : nodes) {
    if (n->proxy) {
      spa_hook_remove(&n->listener);
      pw_proxy_destroy(n->proxy);
    }
  }
  nodes.clear();
  if (metadata) {
    spa_hook_remove(&metadataListener);
    pw_proxy_destroy(metadata);
  }
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (metadataRegistry) {
    spa_hook_remove(&metadataRegistryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadataRegistry));
  }
  if (metadataCore) {
    spa_hook_remove(&metadataCoreListener);
    pw_core_disconnect(metadataCore);
  }
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
  }
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  if (context) pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
}

// ---- Connection ----------------------------------------------------------------------------------

PipeWireAudioSystem::PipeWireAudioSystem() : impl_(std::make_unique<Impl>()) {}

PipeWireAudioSystem::~PipeWireAudioSystem() = default;

std::shared_ptr<PipeWireAudioSystem> PipeWireAudioSystem::connect(std::string* error, bool waitForDaemon) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
  std::shared_ptr<PipeWireAudioSystem> sys(new PipeWireAudioSystem());
  Impl& i = *sys->impl_;
  i.owner = std::to_string(getpid()) + ":" + std::to_string(instanceCounter.fetch_add(1));
  i.loop = pw_thread_loop_new("pw.audio", nullptr);
  if (!i.loop) {
    if (error) *error = "PipeWire could not start its thread loop.";
    return nullptr;
  }
  // The real-time client configuration, as every audio player's: its rt module raises the thread
  // that runs the streams' process callbacks to the real-time class (directly where the process
  // may, else through RTKit). The plain one leaves that thread among every other program's, so
  // each late wake-up on a busy computer is a late graph cycle: an xrun here, a hole on the nodes.
  i.context = pw_context_new(pw_thread_loop_get_loop(i.loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (!i.context || pw_thread_loop_start(i.loop) < 0) {
    if (error) *error = "PipeWire could not start its thread loop.";
    return nullptr;
  }
  Impl::Lock lock(i);
  i.addTimers();
  // Waiting for a daemon that does not answer yet is an outage from the start: the reconnect
  // timer keeps trying.
  auto waitOrFail = [&](const std::string& why) -> std::shared_ptr<PipeWireAudioSystem> {
    if (error) *error = why;
    if (!waitForDaemon || !i.reconnectTimer) return nullptr;
    i.connectionLost = true;
    i.armReconnect(kReconnectSeconds);
    return sys;
  };
  if (!i.connectCore()) return waitOrFail("No PipeWire daemon answered (" + std::string(std::strerror(errno)) + ").");
  // Two round trips: the globals, then what binding them brought (volumes); then two on the
  // metadata's connection: the default metadata announced there (and bound), then the session
  // manager's answer to that binding. A busy computer may give that late: it is waited for as the
  // session manager is, since a connection dropped before that answer leaves the daemon telling no
  // client of the metadata's changes.
  if (!i.sync() || !i.sync(kSessionManagerWait) || !i.syncMetadata() || !i.syncMetadata(kSessionManagerWait)) {
    return waitOrFail("The PipeWire daemon did not answer in time.");
  }
  i.repairConfiguredDefault();
  return sys;
}

bool PipeWireAudioSystem::doServiceRunning() {
  Impl::Lock lock(*impl_);
  // Running once a new connection's device list has been read afresh, not at its connection:
  // a list read before then is the old one, or an empty one.
  return !impl_->connectionLost && impl_->restartSeq < 0;
}

// ---- Listeners -----------------------------------------------------------------------------------------

AudioStatus PipeWireAudioSystem::doAddListener(AudioObjectId object, AudioProperty property,
                                               std::function<void()> callback, AudioListenerID* listener) {
  Impl::Lock lock(*impl_);
  AudioListenerID id = impl_->nextListener++;
  impl_->listeners[id] = Impl::Listener{object, property, std::move(callback)};
  *listener = id;
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doRemoveListener(AudioListenerID listener) {
  Impl::Lock lock(*impl_);
  return impl_->listeners.erase(listener) ? AudioError::ok : AudioError::badObject;
}
