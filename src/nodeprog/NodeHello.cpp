#include "nodeprog/NodeHello.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "nodeprog/OwnerOnlyFile.hpp"
#include "nodes/NetNodeHelloClaim.hpp"
#include "nodes/NetNodeKeys.hpp"
#include "platform/Paths.hpp"
#include "platform/http/HttpClient.hpp"

namespace NodeHello {

std::string body(const Request& request) {
  nlohmann::json j = {{"uid", request.uid}, {"name", request.name}, {"port", request.port}, {"lanes", request.lanes}};
  if (request.key) j["key_tag"] = NetNode::helloKeyTag(*request.key, request.uid, request.port);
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
  ok = Paths::flushToDisk(fd) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    *error = "cannot write the key file " + path;
  }
  return ok;
}

Outcome announce(const Request& given) {
  Request request = given;
  // A key kept from an earlier pairing proves to the host that this is the node it paired (a
  // file that cannot be read is reported when the node loads it, after the hello).
  if (!request.key && !request.keyPath.empty() && std::filesystem::exists(request.keyPath)) {
    std::string ignored;
    if (auto text = readOwnerOnlyFile(request.keyPath, "key file", &ignored)) request.key = NetNode::parseKeyHex(*text);
  }
  HttpClientRequest http;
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
  Answer answer = interpret(result.response->statusCode, result.data.value_or(""), prefix);
  if (!answer.keyHex && answer.outcome.kind == Outcome::Kind::noKey && answer.paired &&
      !std::filesystem::exists(std::filesystem::symlink_status(request.keyPath))) {
    // The host keeps the key it issued earlier and sends it only once: this node, without it,
    // would get a stream it cannot check.
    return {Outcome::Kind::refused, prefix + "the host already holds a key for " + request.uid +
                                        " and this node has none at " + request.keyPath +
                                        ": use that node's key file, or forget it on the host first"};
  }
  if (!answer.keyHex) return answer.outcome;
  if (std::filesystem::exists(std::filesystem::symlink_status(request.keyPath))) {
    return {Outcome::Kind::keyKept, prefix + "kept the existing key file " + request.keyPath};
  }
  std::string why;
  if (!writeKeyFile(request.keyPath, *answer.keyHex, &why)) return {Outcome::Kind::failed, prefix + why};
  return answer.outcome;
}

namespace {

// The host's "message" of an answer as one line for standard error: no control characters, and
// never the key (a message that quotes the issued key is dropped). Empty when there is none.
std::string hostMessage(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  std::string message;
  if (auto m = answer.find("message"); m != answer.end() && m->is_string()) message = m->get<std::string>();
  for (char& c : message)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (auto key = answer.find("key_hex"); key != answer.end() && key->is_string() && !key->get<std::string>().empty() &&
                                         message.find(key->get<std::string>()) != std::string::npos)
    message.clear();
  return message;
}

}  // namespace

Answer interpret(int status, const std::string& body, const std::string& prefix) {
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  const std::string message = hostMessage(answer);
  const std::string saying = message.empty() ? "" : ": " + message;
  // Only a 401 is about the token; a 403 is the host refusing this node for the reason it gives.
  if (status == 401) {
    return {{Outcome::Kind::refused, prefix + "refused (HTTP 401): check the token"}, {}};
  }
  if (status == 403) {
    return {{Outcome::Kind::refused, prefix + "refused (HTTP 403)" + saying}, {}};
  }
  if (status < 200 || status > 299) {
    return {{Outcome::Kind::failed, prefix + "HTTP " + std::to_string(status) + saying}, {}};
  }
  if (!answer.is_object()) return {{Outcome::Kind::failed, prefix + "the answer is not a JSON object"}, {}};
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    return {{Outcome::Kind::refused, prefix + "refused" + saying}, {}};
  }
  const auto pairedMember = answer.find("paired");
  const bool paired = pairedMember != answer.end() && pairedMember->is_boolean() && pairedMember->get<bool>();
  auto key = answer.find("key_hex");
  if (key == answer.end())
    return {{Outcome::Kind::noKey, prefix + (message.empty() ? "accepted" : message)}, {}, paired};
  if (!key->is_string() || !NetNode::parseKeyHex(key->get<std::string>())) {
    return {{Outcome::Kind::failed, prefix + "the issued key is not a key (hex digits)"}, {}};
  }
  return {{Outcome::Kind::keyWritten, prefix + (message.empty() ? "paired" : message)}, key->get<std::string>(), paired};
}

}  // namespace NodeHello
