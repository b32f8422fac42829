/*
 * Makes a captured HTTP hello look as if it had travelled by another route. translateHello takes
 * the JSON body from httpBody, puts the new addresses both into that body and into the proof,
 * computes the tag over them, and hands the body to withBody, which mends the length header. A
 * body or key it cannot use gives the request back as it came.
 */
#include "adversary/HelloNat.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "nodes/hello/HelloClaim.hpp"

namespace adv {

std::string httpBody(const std::string& message) {
  const auto at = message.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : message.substr(at + 4);
}

std::string withBody(const std::string& message, const std::string& body) {
  const auto at = message.find("\r\n\r\n");
  if (at == std::string::npos) return message;
  // Keeps the CRLF that ends the last header line, so the search for a line end below finds one
  // even when Content-Length comes last.
  std::string head = message.substr(0, at + 2);
  // Lowering keeps the length, so an offset found here also fits head, whatever case the header
  // name has.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const auto cl = lower.find("content-length:");
  if (cl != std::string::npos) {
    const auto end = head.find("\r\n", cl);
    head = head.substr(0, cl) + "Content-Length: " + std::to_string(body.size()) + head.substr(end);
  }
  return head + "\r\n" + body;
}

namespace {

std::vector<uint8_t> keyOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string hex;
  in >> hex;
  std::vector<uint8_t> key;
  // 64 hex digits make 32 bytes; any other length leaves the key empty, which the caller takes as
  // no key.
  if (hex.size() != 64) return key;
  for (size_t i = 0; i < hex.size(); i += 2) key.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return key;
}

}  // namespace

std::string translateHello(const std::string& request, const std::filesystem::path& keyFile, const std::string& to,
                           const std::string& from) {
  // With exceptions off, malformed JSON yields a value that is no object.
  auto body = nlohmann::json::parse(httpBody(request), nullptr, false);
  // Only a version-2 proof names its host and its source; an older node's tag covers neither, and
  // a tag made again the version-2 way would not be its own.
  if (!body.is_object() || !body.contains("key_tag") || !body.contains("hello_time") || !body.contains("hello_v"))
    return request;
  std::vector<uint8_t> key;
  try {
    key = keyOf(keyFile);
  } catch (...) {
    return request;
  }
  if (key.empty()) return request;
  // The node's body holds uid, name, port and lanes beside its proof (NodeHello).
  NetNode::HelloFields f;
  f.uid = body.value("uid", "");
  f.name = body.value("name", "");
  f.port = uint16_t(body.value("port", 0));
  f.lanes = body.value("lanes", int64_t(0));
  NetNode::HelloProof p;
  p.version = body.value("hello_v", 0);
  p.time = body.value("hello_time", int64_t(0));
  p.nonce = body.value("hello_nonce", "");
  p.challenge = body.value("hello_challenge", "");
  p.to = to;
  p.from = from;
  body["hello_to"] = to;
  body["hello_from"] = from;
  body["key_tag"] = NetNode::helloKeyTag(key, f, p);
  return withBody(request, body.dump());
}

}  // namespace adv
