#pragma once
// NodeHello: pairing through the host's web remote. Before it serves its ports the node POSTs
// "/hello" to the remote with "Authorization: Bearer " + the token and the JSON body
// {"uid", "name", "port", "lanes"}, plus "key_tag" when its key file already holds a key (the
// proof the host asks of a paired uid: NetNode::helloKeyTag). An answer that issues a key
// ("key_hex") is written to the key file, created exclusively (0600, its folder 0700), and then
// loaded like any key file; an existing key file is kept (a re-announce brings no key). A
// refusal (a 401 for a wrong or missing token, a 403 or "ok": false with the host's message)
// ends the node's start with that line, and so does an answer that the node is paired while it
// has no key file (it could never play the host's signed stream); no answer gives one line for
// standard error, and the node starts unpaired, as it would without the hello, and says so. The
// key never reaches standard output or standard error.
//
// Main thread, at start.
#include <cstdint>
#include <optional>
#include <string>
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
  // The key the key file holds already, when it does: the body then carries its tag.
  std::optional<std::vector<uint8_t>> key;
  double timeoutSeconds = 10;
};

struct Outcome {
  enum class Kind { keyWritten, keyKept, noKey, refused, failed };
  Kind kind = Kind::failed;
  // One line for standard error (never the key).
  std::string line;
};

// What an answer of the route means: the outcome (keyWritten stands for "a key was issued")
// and the issued key's hex text when there is one.
struct Answer {
  Outcome outcome;
  std::optional<std::string> keyHex;
  bool paired = false;  // the host says it holds the node's key
};
Answer interpret(int httpStatus, const std::string& body, const std::string& prefix);

// The request body (compact JSON).
std::string body(const Request& request);
// Says hello and keeps an issued key.
Outcome announce(const Request& request);
// Creates path exclusively with the key's text (0600, the folder 0700 when made). False with a
// sentence when the file exists or cannot be written.
bool writeKeyFile(const std::string& path, const std::string& keyHex, std::string* error);

}  // namespace NodeHello
