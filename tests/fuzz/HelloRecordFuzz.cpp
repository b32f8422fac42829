// fuzz-links: quillary_nodes
// The host's hello record of a paired node ("<uid>.hello" beside its key), as the hello check
// reads it (NetNode::helloRecordTime over NetNode::parseHelloRecord). Properties: a text is
// taken only when it is, byte for byte, the record the node's key writes for the time it names
// (so no edit of a good record, no record of an older version and no record made under another
// key is taken); every time the key writes reads back.
//
// Input: the file's bytes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "nodes/trust/Keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string text = FuzzSupport::Reader::asText(bytes);
  const char* uid = "net:fuzz-node";
  const std::vector<uint8_t> key(32, 0x5a);
  const std::vector<uint8_t> other(32, 0xa5);

  const auto taken = NetNode::parseHelloRecord(text, uid, key);
  if (taken && NetNode::helloRecordText(uid, key, *taken) != text) __builtin_trap();
  if (taken && NetNode::parseHelloRecord(text, uid, other)) __builtin_trap();
  if (taken && NetNode::parseHelloRecord(text, "net:other-node", key)) __builtin_trap();

  // Through the file beside the key, as a restarted host reads it.
  const auto folder = FuzzSupport::folder("hello-records");
  NetNode::setKeysDirOverride(folder.string());
  FuzzSupport::writeFile(folder / (std::string(uid) + ".hello"), bytes);
  ::chmod((folder / (std::string(uid) + ".hello")).c_str(), 0600);
  if (NetNode::helloRecordTime(uid, key) != taken) __builtin_trap();

  // Whatever time the input's first bytes give, the record the key writes reads back.
  int64_t time = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) time = time << 8 | data[i];
  if (NetNode::parseHelloRecord(NetNode::helloRecordText(uid, key, time), uid, key) != time) __builtin_trap();
  NetNode::setKeysDirOverride(std::nullopt);
  return 0;
}
