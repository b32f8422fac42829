// The PipeWire side of SoundingApps: one connection to the daemon, made on the first call and
// kept, on a loop the reader owns and turns only inside a call. The registry's objects stay
// bound between calls; each call brings their news with a sync round or two and lists the output
// stream nodes that are running. A connection the daemon dropped (a restart) is made again. A stream that does not name its application
// itself is named by its client: the client's application properties, and for the process id the
// one the server saw on the socket ("pipewire.sec.pid").
#include <pipewire/pipewire.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/players/SoundingApps.hpp"

namespace {

std::string prop(const spa_dict* dict, const char* key) {
  const char* v = dict ? spa_dict_lookup(dict, key) : nullptr;
  return v ? std::string(v) : std::string();
}

int parsePid(const std::string& text) {
  if (text.empty() || text.size() > 9) return 0;
  int pid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

struct StreamNode {
  uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool running = false;
  std::string clientId;
  SoundingStream stream;
};

struct Client {
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  int socketPid = 0;  // "pipewire.sec.pid" of the global
  SoundingStream named;  // the client's own application properties
};

// What one connection knows of the registry, kept between calls.
struct Registry {
  pw_registry* registry = nullptr;
  std::vector<std::unique_ptr<StreamNode>> nodes;  // registry order
  std::map<std::string, std::unique_ptr<Client>> clients;  // by id
  int pendingSeq = -1;
  int rounds = 0;  // sync rounds completed
  int binds = 0;   // objects bound so far (their info comes one round later)
  bool failed = false;
};

void onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<StreamNode*>(data);
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) node->running = info->state == PW_NODE_STATE_RUNNING;
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props) {
    node->stream.applicationId = prop(info->props, PW_KEY_APP_ID);
    node->stream.binary = prop(info->props, PW_KEY_APP_PROCESS_BINARY);
    node->stream.name = prop(info->props, PW_KEY_APP_NAME);
    node->stream.processId = parsePid(prop(info->props, PW_KEY_APP_PROCESS_ID));
    node->clientId = prop(info->props, PW_KEY_CLIENT_ID);
  }
}

void onClientInfo(void* data, const pw_client_info* info) {
  auto* client = static_cast<Client*>(data);
  if (!(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) || !info->props) return;
  client->named.applicationId = prop(info->props, PW_KEY_APP_ID);
  client->named.binary = prop(info->props, PW_KEY_APP_PROCESS_BINARY);
  client->named.name = prop(info->props, PW_KEY_APP_NAME);
  client->named.processId = parsePid(prop(info->props, PW_KEY_APP_PROCESS_ID));
}

const pw_client_events kClientEvents = [] {
  pw_client_events e{};
  e.version = PW_VERSION_CLIENT_EVENTS;
  e.info = onClientInfo;
  return e;
}();

// Fills what the stream leaves out from its client.
void nameByClient(SoundingStream& s, const Client& c) {
  if (s.applicationId.empty()) s.applicationId = c.named.applicationId;
  if (s.binary.empty()) s.binary = c.named.binary;
  if (s.name.empty()) s.name = c.named.name;
  if (s.processId == 0) s.processId = c.named.processId ? c.named.processId : c.socketPid;
}

const pw_node_events kNodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = onNodeInfo;
  return e;
}();

void release(pw_proxy* proxy, spa_hook& listener) {
  spa_hook_remove(&listener);
  pw_proxy_destroy(proxy);
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* reg = static_cast<Registry*>(data);
  if (std::string(type) == PW_TYPE_INTERFACE_Client) {
    auto client = std::make_unique<Client>();
    client->socketPid = parsePid(prop(props, PW_KEY_SEC_PID));
    client->proxy = static_cast<pw_proxy*>(pw_registry_bind(reg->registry, id, type, PW_VERSION_CLIENT, 0));
    if (!client->proxy) return;
    pw_proxy_add_object_listener(client->proxy, &client->listener, &kClientEvents, client.get());
    ++reg->binds;
    auto& slot = reg->clients[std::to_string(id)];
    if (slot) release(slot->proxy, slot->listener);
    slot = std::move(client);
    return;
  }
  if (std::string(type) != PW_TYPE_INTERFACE_Node) return;
  if (prop(props, PW_KEY_MEDIA_CLASS) != "Stream/Output/Audio") return;
  auto node = std::make_unique<StreamNode>();
  node->id = id;
  node->proxy = static_cast<pw_proxy*>(pw_registry_bind(reg->registry, id, type, PW_VERSION_NODE, 0));
  if (!node->proxy) return;
  pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
  ++reg->binds;
  reg->nodes.push_back(std::move(node));
}

// A global that left: its proxy goes (the id may be given to a new object later).
void onGlobalRemove(void* data, uint32_t id) {
  auto* reg = static_cast<Registry*>(data);
  if (auto it = reg->clients.find(std::to_string(id)); it != reg->clients.end()) {
    release(it->second->proxy, it->second->listener);
    reg->clients.erase(it);
  }
  for (auto it = reg->nodes.begin(); it != reg->nodes.end(); ++it) {
    if ((*it)->id != id) continue;
    release((*it)->proxy, (*it)->listener);
    reg->nodes.erase(it);
    break;
  }
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  e.global_remove = onGlobalRemove;
  return e;
}();

void onDone(void* data, uint32_t id, int seq) {
  auto* reg = static_cast<Registry*>(data);
  if (id == PW_ID_CORE && seq == reg->pendingSeq) ++reg->rounds;
}

// An error on the core is a lost connection (the daemon went away) or a refused one.
void onError(void* data, uint32_t id, int, int, const char*) {
  if (id == PW_ID_CORE) static_cast<Registry*>(data)->failed = true;
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = onDone;
  e.error = onError;
  return e;
}();

}  // namespace

// The loop and context (which load the SPA plugins once) live as long as the reader; the core
// and its registry are made again after the daemon dropped them.
class PipeWireSoundingApps::Connection {
 public:
  Connection() {
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_loop_new(nullptr);
    if (loop_) context_ = pw_context_new(loop_, nullptr, 0);
  }

  ~Connection() {
    disconnect();
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_loop_destroy(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The running output streams; nullopt when the daemon cannot be read (the connection is then
  // dropped, to be made again by the next call).
  std::optional<std::vector<SoundingStream>> look() {
    if (!core_ && !connect()) return std::nullopt;
    if (!bringUpToDate()) {
      disconnect();
      return std::nullopt;
    }
    std::vector<SoundingStream> out;
    for (const auto& node : reg_->nodes) {
      if (!node->running) continue;
      SoundingStream stream = node->stream;
      auto client = reg_->clients.find(node->clientId);
      if (client != reg_->clients.end()) nameByClient(stream, *client->second);
      out.push_back(std::move(stream));
    }
    return out;
  }

  bool connected() const { return core_ != nullptr; }

 private:
  bool connect() {
    if (!context_) return false;
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) return false;
    reg_ = std::make_unique<Registry>();
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, reg_.get());
    reg_->registry = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!reg_->registry) {
      disconnect();
      return false;
    }
    pw_registry_add_listener(reg_->registry, &registryListener_, &kRegistryEvents, reg_.get());
    return true;
  }

  // Sync rounds until one passes that bound nothing new: the first brings every change since the
  // last call (new globals, and so their binds); the next the new objects' info.
  bool bringUpToDate() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRegistryTimeoutMs);
    bool ok = true;
    pw_loop_enter(loop_);
    for (int round = 0; ok && round < 4; ++round) {
      const int bindsBefore = reg_->binds;
      const int target = reg_->rounds + 1;
      reg_->pendingSeq = pw_core_sync(core_, PW_ID_CORE, reg_->pendingSeq);
      while (!reg_->failed && reg_->rounds < target) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || pw_loop_iterate(loop_, int(left.count())) < 0) {
          ok = false;
          break;
        }
      }
      ok = ok && !reg_->failed;
      if (reg_->binds == bindsBefore) break;
    }
    pw_loop_leave(loop_);
    return ok;
  }

  void disconnect() {
    if (!core_) return;
    for (auto& [id, client] : reg_->clients) release(client->proxy, client->listener);
    for (auto& node : reg_->nodes) release(node->proxy, node->listener);
    if (reg_->registry) release(reinterpret_cast<pw_proxy*>(reg_->registry), registryListener_);
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
    reg_.reset();
    coreListener_ = {};
    registryListener_ = {};
  }

  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  std::unique_ptr<Registry> reg_;
};

PipeWireSoundingApps::PipeWireSoundingApps() = default;
PipeWireSoundingApps::~PipeWireSoundingApps() = default;

std::vector<SoundingStream> PipeWireSoundingApps::streams() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!connection_) connection_ = std::make_unique<Connection>();
  // A connection that was up and failed is made again at once (the daemon restarted); one that
  // could not be made waits for the next call.
  const bool wasConnected = connection_->connected();
  auto out = connection_->look();
  if (!out && wasConnected) out = connection_->look();
  return out ? std::move(*out) : std::vector<SoundingStream>{};
}
