#pragma once
// NodeHello: pairing through the host's web remote. The node POSTs "/hello" to the remote with
// "Authorization: Bearer " + the token and the JSON body {"uid", "name", "port", "lanes"}; a
// node that holds a key adds its proof: "hello_time" (its clock, Unix seconds), "hello_nonce"
// (16 random bytes in hex, new for each hello) and "key_tag" (NetNode::helloKeyTag over them),
// which the host takes once and only near its own clock, so a captured hello cannot be sent
// again. When the host answers that the hello's time is off its clock ("host_time"), the node
// says hello once more with the host's time.
//
// An answer that issues a key ("key_hex") is written to the key file, created exclusively
// (0600, its folder 0700), and then loaded like any key file. When the node held another key
// (the host forgot the node and paired it afresh), the old file is kept beside it as
// KEY.old and the new key takes its place, with one line that says so. A refusal (a 401 for a
// wrong or missing token, a 403 or "ok": false with the host's message) ends the node's start
// with that line, and so does an answer that the node is paired while it has no key file (it
// could never play the host's signed stream). No answer gives one line for standard error. The
// key never reaches standard output or standard error.
//
// The host link: what a hello needs (the remote's URL, the token, the uid and the name) is kept
// beside the key file, owner-only (KEY.host), once a hello was answered, so that later starts
// with only --key say hello too: a node on a new address or port is found again.
//
// Main thread at start; the node's hello thread when it says hello again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace NodeHello {

struct Request {
  std::string url;  // the remote's base URL (http://host:port)
  std::string token;
  std::string uid;
  std::string name;
  uint16_t port = 0;
  int lanes = 0;
  std::string keyPath;
  // The key the key file holds, when it does: the body then carries its proof.
  std::optional<std::vector<uint8_t>> key;
  // The proof's time (Unix seconds) and nonce; announce fills them when they are not set.
  std::optional<int64_t> time;
  std::string nonce;
  double timeoutSeconds = 10;
};

struct Outcome {
  enum class Kind { keyWritten, keyKept, keyReplaced, noKey, refused, failed };
  Kind kind = Kind::failed;
  // One line for standard error (never the key).
  std::string line;
};

// What an answer of the route means: the outcome (keyWritten stands for "a key was issued"),
// the issued key's hex text when there is one, and the host's clock when it sent it.
struct Answer {
  Outcome outcome;
  std::optional<std::string> keyHex;
  bool paired = false;  // the host says it holds the node's key
  std::optional<int64_t> hostTime = std::nullopt;
};
Answer interpret(int httpStatus, const std::string& body, const std::string& prefix);

// The request body (compact JSON).
std::string body(const Request& request);
// Says hello and keeps an issued key.
Outcome announce(const Request& request);
// Creates path exclusively with the key's text (0600, the folder 0700 when made). False with a
// sentence when the file exists or cannot be written.
bool writeKeyFile(const std::string& path, const std::string& keyHex, std::string* error);

// What a hello needs, kept beside the key file.
struct HostLink {
  std::string url;
  std::string token;
  std::string uid;
  std::string name;
  bool operator==(const HostLink&) const = default;
};
std::string linkPath(const std::string& keyPath);
// The host's IPv4 address when url ("http://HOST[:PORT][/...]") names it as a literal.
std::optional<uint32_t> linkIPv4(std::string_view url);
// Writes the link (owner-only, replacing an older one whole). False with a sentence.
bool saveLink(const std::string& keyPath, const HostLink& link, std::string* error);
// A link's text (the JSON object saveLink writes); none when it does not hold one.
std::optional<HostLink> parseLink(std::string_view text);
// The link kept beside keyPath; none without one, and none with a sentence in error when the
// file is there but cannot be read or does not hold a link.
std::optional<HostLink> loadLink(const std::string& keyPath, std::string* error);

}  // namespace NodeHello
