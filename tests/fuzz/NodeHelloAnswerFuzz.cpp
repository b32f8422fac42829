// fuzz-links: quillary_nodeprog
// The node's reading of the web remote's answer to its hello, as the node reads a 200 answer
// and a 403 refusal (which may carry what it is about and a challenge). Properties: the line
// never holds the issued key; a refusal issues none; a challenge the node would sign is 32 hex
// digits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nodeprog/NodeHello.hpp"
#include "nodes/NetNodeKeys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto answer = NodeHello::interpret(200, body, "hello: ");
  if (answer.keyHex && answer.outcome.line.find(*answer.keyHex) != std::string::npos) __builtin_trap();
  auto refused = NodeHello::interpret(403, body, "hello: ");
  if (refused.keyHex || refused.outcome.kind != NodeHello::Outcome::Kind::refused) __builtin_trap();
  if (refused.challenge && !NetNode::parseKeyHexLoose(*refused.challenge, 16)) __builtin_trap();
  return 0;
}
