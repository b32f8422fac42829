#include "nodeprog/NodeHello.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "nodes/NetNodeKeys.hpp"
#include "platform/http/HttpClient.hpp"

namespace NodeHello {

std::string body(const Request& request) {
  nlohmann::json j = {{"uid", request.uid}, {"name", request.name}, {"port", request.port}, {"lanes", request.lanes}};
  return j.dump();
}

bool writeKeyFile(const std::string& path, const std::string& keyHex, std::string* error) {
  std::filesystem::path file(path);
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path())) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
      *error = "cannot make the key folder " + file.parent_path().string() + ": " + ec.message();
      return false;
    }
    ::chmod(file.parent_path().c_str(), 0700);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot create the key file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text = keyHex + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    *error = "cannot write the key file " + path;
  }
  return ok;
}

Outcome announce(const Request& request) {
  HttpRequest http;
  std::string base = request.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http.url = base + "/hello";
  http.method = "POST";
  http.headers = {{"Authorization", "Bearer " + request.token}, {"Content-Type", "application/json"}};
  http.body = body(request);
  http.timeoutSeconds = request.timeoutSeconds;
  HttpClient client(HttpClient::Options{"node.hello", 64 * 1024, 0});
  HttpResult result = client.data(http);
  const std::string prefix = "hello to " + http.url + ": ";
  if (!result.ok()) {
    return {Outcome::Kind::failed,
            prefix + "no answer (" + (result.error ? result.error->message : std::string("no response")) + ")"};
  }
  int status = result.response->statusCode;
  if (status == 401 || status == 403) {
    return {Outcome::Kind::refused, prefix + "refused (HTTP " + std::to_string(status) + "): check the token"};
  }
  if (status < 200 || status > 299) return {Outcome::Kind::failed, prefix + "HTTP " + std::to_string(status)};
  nlohmann::json answer = nlohmann::json::parse(result.data.value_or(""), nullptr, false);
  if (!answer.is_object()) return {Outcome::Kind::failed, prefix + "the answer is not a JSON object"};
  std::string message;
  if (auto m = answer.find("message"); m != answer.end() && m->is_string()) message = m->get<std::string>();
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    return {Outcome::Kind::refused, prefix + "refused" + (message.empty() ? "" : ": " + message)};
  }
  auto key = answer.find("key_hex");
  if (key == answer.end()) return {Outcome::Kind::noKey, prefix + (message.empty() ? "accepted" : message)};
  if (!key->is_string() || !NetNode::parseKeyHex(key->get<std::string>())) {
    return {Outcome::Kind::failed, prefix + "the issued key is not a key (hex digits)"};
  }
  if (std::filesystem::exists(std::filesystem::symlink_status(request.keyPath))) {
    return {Outcome::Kind::keyKept, prefix + "kept the existing key file " + request.keyPath};
  }
  std::string why;
  if (!writeKeyFile(request.keyPath, key->get<std::string>(), &why)) return {Outcome::Kind::failed, prefix + why};
  return {Outcome::Kind::keyWritten, prefix + (message.empty() ? "paired" : message)};
}

}  // namespace NodeHello
