// fuzz-links: quillary_nodeprog
// Key files, read by everything that reads them: the host's node key file (NetNode::key, over
// NetNode::parseKeyHex), the host's interface-map key file (NetNodeProbe::readNetinfoKeyState)
// and the node program's two key files (NetNode::parseKeyHex and InterfaceMap::parseKey, after
// the node's owner-only file check). Properties: a present key is 16 to 64 bytes and reads back
// from its lower-case hex; a text that is not well-formed UTF-8 makes the host's key unusable;
// the host and the node take the same interface-map keys from the same text; the node key the
// node program takes is the one the host takes.
//
// Input: the file's bytes.
#include <sys/stat.h>

#include <string>

#include "FuzzSupport.hpp"
#include "nodeprog/InterfaceMap.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/link/ProbeStatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string text = FuzzSupport::Reader::asText(bytes);
  const bool utf8 = NetNodeStatus::isValidUTF8(text);

  const auto folder = FuzzSupport::folder("keys");
  const char* uid = "net:fuzz-node";
  FuzzSupport::writeFile(folder / (std::string(uid) + ".key"), bytes);
  ::chmod((folder / (std::string(uid) + ".key")).c_str(), 0600);
  NetNode::setKeysDirOverride(folder.string());

  // The host's node key.
  const auto state = NetNode::key(uid);
  const auto parsed = NetNode::parseKeyHex(text);
  FUZZ_CHECK(state.kind != NetNode::KeyState::Kind::absent);
  if (!utf8) FUZZ_CHECK(state.kind == NetNode::KeyState::Kind::unusable);
  if (state.kind == NetNode::KeyState::Kind::present) {
    FUZZ_CHECK(parsed && *parsed == state.key);
    FUZZ_CHECK(state.key.size() >= 16 && state.key.size() <= 64);
    FUZZ_CHECK(NetNode::parseKeyHex(NetNode::hexLower(state.key)) == state.key);
  } else if (utf8) {
    FUZZ_CHECK(!parsed);
  }
  // An existing file that does not read is never replaced by a fresh key.
  if (state.kind == NetNode::KeyState::Kind::unusable)
    FUZZ_CHECK(NetNode::mintKey(uid).kind == NetNode::KeyIssue::Kind::malformed);

  // The interface-map key, host and node side.
  const auto netinfoFile = folder / "netinfo.key";
  FuzzSupport::writeFile(netinfoFile, bytes);
  const auto host = NetNodeProbe::readNetinfoKeyState(netinfoFile);
  const auto node = InterfaceMap::parseKey(text);
  FUZZ_CHECK(host.kind != NetNodeProbe::NetinfoKeyState::Kind::absent);
  if (host.kind == NetNodeProbe::NetinfoKeyState::Kind::loaded) {
    FUZZ_CHECK(node && *node == host.key && host.key.size() >= 16);
  } else if (utf8) {
    FUZZ_CHECK(!node);
  }

  // The nonce reader of status lines shares the hex rules.
  if (auto nonce = NetNode::parseKeyHexLoose(text, 8)) FUZZ_CHECK(nonce->size() == 8);

  NetNode::setKeysDirOverride(std::nullopt);
  return 0;
}
