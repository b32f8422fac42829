// fuzz-links: quillary_nodeprog
// The node's reading of the web remote's answer to its hello, as the node reads a 200 answer
// and a 403 refusal (which may carry what it is about and a challenge). Properties: the line
// never holds the issued key; a refusal issues none; a challenge the node would sign is 32 hex
// digits; a keyed node (which sends no token) is never told to check the token, and takes an
// answer as proven only with a "host_tag".
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nodeprog/NodeHello.hpp"
#include "nodes/trust/Keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto answer = NodeHello::interpret(200, body, "hello: ");
  if (answer.keyHex && answer.outcome.line.find(*answer.keyHex) != std::string::npos) __builtin_trap();
  auto refused = NodeHello::interpret(403, body, "hello: ");
  if (refused.keyHex || refused.outcome.kind != NodeHello::Outcome::Kind::refused) __builtin_trap();
  if (refused.challenge && !NetNode::parseKeyHexLoose(*refused.challenge, 16)) __builtin_trap();
  // A keyed node's reading: nothing without the host's tag under its key is proven, and a tag
  // made under another key or for another nonce never is.
  const std::vector<uint8_t> key(32, 0x42);
  for (int status : {200, 401, 403}) {
    const auto keyed = NodeHello::interpret(status, body, "hello: ", &key, "00112233445566778899aabbccddeeff");
    if (keyed.proven && body.find("host_tag") == std::string::npos) __builtin_trap();
    if (keyed.proven && status == 401) {
      // A proven answer is one the host tagged: 401 is never ok, so it is proven only as a refusal.
      if (keyed.outcome.kind != NodeHello::Outcome::Kind::refused) __builtin_trap();
    }
    if (keyed.outcome.line.find("check the token") != std::string::npos) __builtin_trap();
  }
  return 0;
}
