#include "remote/RemoteServer.hpp"

#include <cstdlib>

#include "platform/SecureRandom.hpp"
#include "platform/Settings.hpp"

namespace {
constexpr std::size_t kMinTokenLength = 16;
constexpr const char* kTokenKey = "remote.token";
constexpr const char* kTokenEnv = "TWK_REMOTE_TOKEN";
}  // namespace

std::shared_ptr<RemoteServer> RemoteServer::make(std::weak_ptr<RemoteStore> store, uint16_t port,
                                                 Options options) {
  return std::shared_ptr<RemoteServer>(new RemoteServer(std::move(store), port, std::move(options)));
}

RemoteServer::RemoteServer(std::weak_ptr<RemoteStore> store, uint16_t port, Options options)
    : port_(port), options_(std::move(options)), store_(std::move(store)) {
  if (const char* env = std::getenv(kTokenEnv); env && std::string(env).size() >= kMinTokenLength) {
    setToken(env);
    return;
  }
  Settings& settings = Settings::standard();
  if (auto stored = settings.stringValue(kTokenKey); stored && stored->size() >= kMinTokenLength) {
    setToken(*stored);
    return;
  }
  if (auto fresh = freshToken()) {
    settings.setString(kTokenKey, *fresh);
    setToken(*fresh);
  }
}

RemoteServer::~RemoteServer() = default;

void RemoteServer::start() {}
void RemoteServer::stop() {}
void RemoteServer::broadcastIfChanged(bool) {}
void RemoteServer::pushFaceMeters(double, double, double, double, double) {}

std::string RemoteServer::token() const {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  return token_ ? *token_ : std::string();
}

void RemoteServer::setToken(std::string token) {
  auto next = std::make_shared<const std::string>(std::move(token));
  std::lock_guard<std::mutex> lock(tokenMutex_);
  token_ = std::move(next);
}

void RemoteServer::regenerateToken() {
  if (auto fresh = freshToken()) {
    Settings::standard().setString(kTokenKey, *fresh);
    setToken(*fresh);
  }
}

std::optional<std::string> RemoteServer::pairingURL() const {
  auto ip = lanIPv4();
  if (!ip) return std::nullopt;
  return "http://" + *ip + ":" + std::to_string(port()) + "/?t=" + token();
}

std::optional<std::string> RemoteServer::faceURL() const {
  auto ip = lanIPv4();
  if (!ip) return std::nullopt;
  return "http://" + *ip + ":" + std::to_string(port()) + "/face?t=" + token();
}

std::optional<std::string> RemoteServer::freshToken() {
  uint8_t bytes[16];
  if (!SecureRandom::fill(bytes, sizeof bytes)) return std::nullopt;
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> RemoteServer::lanIPv4() { return std::nullopt; }

bool RemoteServer::isLAN(std::string_view) { return false; }
