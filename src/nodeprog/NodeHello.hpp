#pragma once
// NodeHello: pairing through the host's web remote.
//
// The first pairing (a node without a key file, or one started once with --pair-afresh) POSTs
// "/hello" with "Authorization: Bearer " + the token and the JSON body {"uid", "name", "port",
// "lanes"}; an answer that issues a key ("key_hex") is written to the key file, created
// exclusively (0600, its folder 0700), and then loaded like any key file. With --pair-afresh a
// node that held another key replaces it safely: the new key is written and flushed beside it
// first, the old one is kept as KEY.old, and a rename puts the new one in place, so a crash or a
// full disk leaves one usable key.
//
// A node that holds a key POSTs "/hello/keyed" without the token (it proves itself with its key,
// and the token would go to whoever answers at the saved address) and never takes a key from an
// answer: its body adds "hello_time" (its clock, Unix seconds), "hello_nonce" (16 random bytes
// in hex, new for each hello) and "key_tag" (NetNode::helloKeyTag over them). When the host
// answers that the proof is not fresh with a challenge ("hello_challenge"), the node says hello
// once more signing that challenge (and its own time, never a time the answer names). A refusal
// is told in the node's own terms ("refusal": the key differs from the host's, the host holds no
// key for the node); an answer that brings a key is told and the key file stays as it is.
//
// A refusal (a 401 for a wrong or missing token, a 403 or "ok": false with the host's message)
// ends the node's start with that line, and so does an answer that the node is paired while it
// has no key file (it could never play the host's signed stream). No answer gives one line for
// standard error. The key never reaches standard output or standard error.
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
  // The host's challenge the proof signs (announce fills it from a refusal that brings one).
  std::string challenge;
  // The user's one-shot act: say hello as a first pairing (with the token) and take a key the
  // host issues in place of the one held.
  bool pairAfresh = false;
  double timeoutSeconds = 10;
  // The address the node listens on when it was given one (empty for every address): the hello
  // leaves from it, so the host, which takes the node's address from the connection, streams to
  // the address the node listens on.
  std::string localAddress;
};

struct Outcome {
  // keyOffered: a keyed node was answered with a key; it kept its own.
  enum class Kind { keyWritten, keyKept, keyReplaced, keyOffered, noKey, refused, failed };
  Kind kind = Kind::failed;
  // One line for standard error (never the key).
  std::string line;
};

// What an answer of the route means: the outcome (keyWritten stands for "a key was issued"),
// the issued key's hex text when there is one, and with a refusal what it is about and the
// host's challenge (32 hex digits) when it sent one.
struct Answer {
  Outcome outcome;
  std::optional<std::string> keyHex;
  bool paired = false;  // the host says it holds the node's key
  std::string refusal = {};
  std::optional<std::string> challenge = std::nullopt;
};
Answer interpret(int httpStatus, const std::string& body, const std::string& prefix);

// The request body (compact JSON).
std::string body(const Request& request);
// Says hello and keeps an issued key.
Outcome announce(const Request& request);
// Creates path exclusively with the key's text (0600, the folder 0700 when made). False with a
// sentence when the file exists or cannot be written.
bool writeKeyFile(const std::string& path, const std::string& keyHex, std::string* error);
// Replaces the key file at path with keyHex: the new key written and flushed to path + ".new",
// the old file kept as path + ".old", then the rename. On any failure the old key stays at path
// and false comes with a sentence.
bool replaceKeyFile(const std::string& path, const std::string& keyHex, std::string* error);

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
