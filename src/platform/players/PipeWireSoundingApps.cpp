// The PipeWire side of SoundingApps: one short look at the registry per call, on a private loop,
// for the output stream nodes that are running. A stream that does not name its application
// itself is named by its client: the client's application properties, and for the process id the
// one the server saw on the socket ("pipewire.sec.pid").
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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

struct Look {
  pw_registry* registry = nullptr;
  std::vector<std::unique_ptr<StreamNode>> nodes;  // registry order
  std::map<std::string, std::unique_ptr<Client>> clients;  // by id
  int pendingSeq = -1;
  int rounds = 0;  // sync rounds completed
  bool failed = false;
};

void onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<StreamNode*>(data);
  node->running = info->state == PW_NODE_STATE_RUNNING;
  if (info->props) {
    node->stream.applicationId = prop(info->props, PW_KEY_APP_ID);
    node->stream.binary = prop(info->props, PW_KEY_APP_PROCESS_BINARY);
    node->stream.name = prop(info->props, PW_KEY_APP_NAME);
    node->stream.processId = parsePid(prop(info->props, PW_KEY_APP_PROCESS_ID));
    node->clientId = prop(info->props, PW_KEY_CLIENT_ID);
  }
}

void onClientInfo(void* data, const pw_client_info* info) {
  auto* client = static_cast<Client*>(data);
  if (!info->props) return;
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

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* look = static_cast<Look*>(data);
  if (std::string(type) == PW_TYPE_INTERFACE_Client) {
    auto client = std::make_unique<Client>();
    client->socketPid = parsePid(prop(props, PW_KEY_SEC_PID));
    client->proxy = static_cast<pw_proxy*>(pw_registry_bind(look->registry, id, type, PW_VERSION_CLIENT, 0));
    if (!client->proxy) return;
    pw_proxy_add_object_listener(client->proxy, &client->listener, &kClientEvents, client.get());
    look->clients[std::to_string(id)] = std::move(client);
    return;
  }
  if (std::string(type) != PW_TYPE_INTERFACE_Node) return;
  if (prop(props, PW_KEY_MEDIA_CLASS) != "Stream/Output/Audio") return;
  auto node = std::make_unique<StreamNode>();
  node->proxy = static_cast<pw_proxy*>(pw_registry_bind(look->registry, id, type, PW_VERSION_NODE, 0));
  if (!node->proxy) return;
  pw_proxy_add_object_listener(node->proxy, &node->listener, &kNodeEvents, node.get());
  look->nodes.push_back(std::move(node));
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  return e;
}();

void onDone(void* data, uint32_t id, int seq) {
  auto* look = static_cast<Look*>(data);
  if (id == PW_ID_CORE && seq == look->pendingSeq) ++look->rounds;
}

void onError(void* data, uint32_t id, int, int, const char*) {
  if (id == PW_ID_CORE) static_cast<Look*>(data)->failed = true;
}

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.done = onDone;
  e.error = onError;
  return e;
}();

}  // namespace

std::vector<SoundingStream> PipeWireSoundingApps::streams() {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });

  std::vector<SoundingStream> out;
  pw_loop* loop = pw_loop_new(nullptr);
  if (!loop) return out;
  pw_context* context = pw_context_new(loop, nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (core) {
    Look look;
    spa_hook coreListener{}, registryListener{};
    pw_core_add_listener(core, &coreListener, &kCoreEvents, &look);
    look.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(look.registry, &registryListener, &kRegistryEvents, &look);

    // Round 1 brings every global (and so the binds); round 2 the bound nodes' info.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRegistryTimeoutMs);
    look.pendingSeq = pw_core_sync(core, PW_ID_CORE, 0);
    int syncedRounds = 1;
    pw_loop_enter(loop);
    while (!look.failed && look.rounds < 2) {
      if (look.rounds == syncedRounds) {
        look.pendingSeq = pw_core_sync(core, PW_ID_CORE, look.pendingSeq);
        ++syncedRounds;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (pw_loop_iterate(loop, int(left.count())) < 0) break;
    }
    pw_loop_leave(loop);

    if (!look.failed && look.rounds >= 2) {
      for (const auto& node : look.nodes) {
        if (!node->running) continue;
        SoundingStream stream = node->stream;
        auto client = look.clients.find(node->clientId);
        if (client != look.clients.end()) nameByClient(stream, *client->second);
        out.push_back(std::move(stream));
      }
    }
    for (auto& [id, client] : look.clients) {
      spa_hook_remove(&client->listener);
      pw_proxy_destroy(client->proxy);
    }
    for (auto& node : look.nodes) {
      spa_hook_remove(&node->listener);
      pw_proxy_destroy(node->proxy);
    }
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(look.registry));
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
  }
  if (context) pw_context_destroy(context);
  pw_loop_destroy(loop);
  return out;
}
