#pragma once
// NodeHello: pairing through the host's web remote.
//
// The first pairing (a node without a key file, or one started once with --pair-afresh) runs the
// pairing handshake on "/hello/pair" (NetNodePairing): the token is proven inside it and never
// sent, the JSON body {"uid", "name", "port", "lanes"} travels sealed, and so does the host's
// answer. When the answer says the host issued the key ("key_issued"), the key the handshake
// made on both sides is written to the key file, created exclusively (0600, its folder 0700),
// and then loaded like any key file; the node's static pair and the host's static key are kept
// beside it (KEY.noise, owner-only). An answer that is not sealed under the handshake is never
// taken as an acceptance. With --pair-afresh a
// node that held another key replaces it safely: the new key is written and flushed beside it
// first, the old one is kept as KEY.old, and a rename puts the new one in place, so a crash or a
// full disk leaves one usable key.
//
// A node whose key is of an older version (no KEY.noise beside it) says its next hello as the
// one-time upgrade: the pairing handshake on "/hello/pair" with its old key as the pre-shared key
// in place of the token; the host's sealed answer ("key_issued", "upgraded") has the node put the
// new key in place of the old one and keep its statics, and say that pairing afresh is advised if
// its first pairing may have been seen.
//
// A node that holds a key POSTs "/hello/keyed" without the token (it proves itself with its key,
// and the token would go to whoever answers at the saved address) and never takes a key from an
// answer: its body carries the version-2 proof of NetNodeHelloClaim (its time, a new nonce, the
// host's address and port it connected to, its own address on that connection, and "key_tag"
// over every field the host applies). Only an answer whose "host_tag" verifies under the key for
// that nonce is proven: it came from a host that holds this node's key, straight from it.
//   - A proven acceptance ends the hello; a proven refusal ends the node (its host refuses it);
//     a proven refusal with a challenge ("hello_challenge") is answered once with a hello that
//     signs it (with the node's own time, never a time the answer names).
//   - Anything else (a 401 or 403 without a proof, an answer that brings a key, one proven under
//     another key, a body that never comes) may come from whatever holds the host's address: it
//     is told in the node's terms (the host forgot the node, holds another key for it, or is not
//     the host) as an unproven outcome, and the node says hello again later (NodeServer).
// A proven answer also says how far the node's clock is from the host's, when that is far.
//
// A node without a key (its first pairing, or --pair-afresh) cannot check anything an answer
// says: a refusal (a 401 for a wrong or missing token, a 403 or "ok": false with the host's
// message) ends its start with that line, and so does an answer that the node is paired while
// it has no key file (it could never play the host's signed stream); a host that is not ready
// (starting or quitting) is asked again. No answer gives one line for standard error. The key
// never reaches standard output or standard error.
//
// The host link: what a keyed hello needs (the remote's URL, the uid and the name) is kept beside
// the key file, owner-only (KEY.host), once a hello was answered, so that later starts with only
// --key say hello too: a node on a new address or port is found again. The phone remote's token
// is never kept there (nor anywhere on the node): a keyed hello proves the key, and what needs
// the token again (--pair-afresh) is given it by the user then (--token-file). A link an older
// version wrote with the token in it is read without it and written again at once.
//
// Main thread at start; the node's hello thread when it says hello again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/hello/HelloClaim.hpp"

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
  // The host's challenge the proof signs (announce fills it from a proven refusal that brings
  // one).
  std::string challenge;
  // The host's "address:port" the node connects to and its own address on that route (announce
  // fills them from the URL and the system's route).
  std::string to;
  std::string from;
  // The user's one-shot act: say hello as a first pairing (with the token) and take a key the
  // host issues in place of the one held.
  bool pairAfresh = false;
  // The key is of an older version (no statics kept beside it): the hello is the one-time
  // upgrade, a pairing handshake with that key as its pre-shared key (NetNodePairing), whose
  // new key takes the old one's place (kept as KEY.old).
  bool upgrade = false;
  double timeoutSeconds = 10;
  // The address the node listens on when it was given one (empty for every address): the hello
  // leaves from it, so the host, which takes the node's address from the connection, streams to
  // the address the node listens on.
  std::string localAddress;
};

// How far the node's clock may be from the host's before a hello says so.
inline constexpr int64_t kClockFarSeconds = 30;

struct Outcome {
  // unproven: a keyed node's answer that no host holding its key proved (a refusal, a key
  // offered, an acceptance): told, and asked again later.
  enum class Kind { keyWritten, keyKept, keyReplaced, noKey, refused, unproven, failed };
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
  // The answer's "host_tag" verified under the key for the nonce (see interpret), or a first
  // pairing's answer sealed under its handshake (see pair).
  bool proven = false;
  std::optional<int64_t> hostTime = std::nullopt;
};
// With key and nonce given (a keyed hello), proven tells whether the answer's host_tag verifies.
Answer interpret(int httpStatus, const std::string& body, const std::string& prefix,
                 const std::vector<uint8_t>* key = nullptr, std::string_view nonce = {});

// The request body (compact JSON).
std::string body(const Request& request);
// The fields of request as the host applies them (what the key's tag covers).
NetNode::HelloFields fields(const Request& request);
// Says hello and keeps an issued key.
Outcome announce(const Request& request);
// Creates path exclusively with the key's text (0600, the folder 0700 when made). False with a
// sentence when the file exists or cannot be written.
bool writeKeyFile(const std::string& path, const std::string& keyHex, std::string* error);
// Replaces the key file at path with keyHex: the new key written and flushed to path + ".new",
// the old file kept as path + ".old", then the rename. On any failure the old key stays at path
// and false comes with a sentence.
bool replaceKeyFile(const std::string& path, const std::string& keyHex, std::string* error);

// What a keyed hello needs, kept beside the key file (never the token).
struct HostLink {
  std::string url;
  std::string uid;
  std::string name;
  bool operator==(const HostLink&) const = default;
};
std::string linkPath(const std::string& keyPath);
// The host's IPv4 address when url ("http://HOST[:PORT][/...]") names it as a literal.
std::optional<uint32_t> linkIPv4(std::string_view url);
// Writes the link (owner-only, replacing an older one whole). False with a sentence.
bool saveLink(const std::string& keyPath, const HostLink& link, std::string* error);
// A link's text (the JSON object saveLink writes; a "token" an older version wrote is passed
// over); none when it does not hold one.
std::optional<HostLink> parseLink(std::string_view text);
// The link kept beside keyPath; none without one, and none with a sentence in error when the
// file is there but cannot be read or does not hold a link. A link that still holds a token is
// written again without it (a failure to do so is said in error beside the link).
std::optional<HostLink> loadLink(const std::string& keyPath, std::string* error);

}  // namespace NodeHello
