// fuzz-links: quillary_nodes
// The node hello (NetNode::hello): the fields a hello request carries, checked, listed and
// paired, over a stored node list given by the input. Request fields are text a JSON body
// gives, so they are well-formed UTF-8 without NUL. Properties: the answer serialises; an
// accepted hello lists the node under its address and port, and a key it issues is 64
// lower-case hex digits that the node's key file then holds; the same hello again is accepted
// alike and issues no second key; a claim on the paired uid from another port without the key's
// tag is refused and leaves the entry as it was; on the keyed route (no token) the key's fresh
// proof asks for the move (nothing moves before the node answers there), the proof with an edited field or relayed to another host is refused
// without the host's tag, the same proof again is refused with a challenge under the host's tag,
// the challenge signed is taken once, and a second use of it is refused.
//
// Input: a flags byte (bit 0 zone given, bit 1 its value, bit 2 lag given, bit 3 margin given),
// the port, lag and margin (16 bits each; lag and margin signed), then uid, name and host
// separated by NUL bytes, then the stored list text.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "nodes/hello/Hello.hpp"
#include "nodes/hello/HelloClaim.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/link/ProbeStatus.hpp"
#include "platform/UnixTime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const uint8_t flags = in.byte();
  const uint16_t port = in.u16();
  const auto lag = int64_t(int16_t(in.u16()));
  const auto jitter = int64_t(int16_t(in.u16()));
  const std::string uid = in.text(0);
  const std::string name = in.text(0);
  const std::string host = in.text(0);
  const std::string list = FuzzSupport::Reader::asText(in.rest());
  for (const auto* field : {&uid, &name, &host}) {
    if (!NetNodeStatus::isValidUTF8(*field)) return 0;  // no JSON body gives such text
  }

  std::optional<std::string> stored;
  if (!list.empty()) stored = list;
  NetNode::hostsStore() = NetNode::HostsStore{
      [&] { return stored; },
      [&](const std::optional<std::string>& text) { stored = text; },
      [](const std::string&) {},
  };
  NetNode::setKeysDirOverride(FuzzSupport::freshFolder("keys").string());
  struct Restore {
    ~Restore() {
      NetNode::setKeysDirOverride(std::nullopt);
      NetNode::resetHostsStore();
    }
  } restore;

  const std::optional<bool> zone = (flags & 1) ? std::optional<bool>(flags & 2) : std::nullopt;
  const std::optional<int64_t> zoneLag = (flags & 4) ? std::optional<int64_t>(lag) : std::nullopt;
  const std::optional<int64_t> margin = (flags & 8) ? std::optional<int64_t>(jitter) : std::nullopt;

  const auto first = NetNode::hello(uid, name, host, port, zone, zoneLag, margin);
  (void)first.json().dump();
  if (first.ok) {
    const auto listed = NetNode::entry(first.uid);
    FUZZ_CHECK(listed && listed->hostOrIP == host && listed->port == port);
    FUZZ_CHECK(NetNode::readStoredList().whole);
  } else {
    FUZZ_CHECK(!first.keyHex && !first.paired);
  }
  if (first.keyHex) {
    FUZZ_CHECK(first.keyHex->size() == 64 && first.paired);
    for (char c : *first.keyHex) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    const auto key = NetNode::key(first.uid);
    FUZZ_CHECK(key.kind == NetNode::KeyState::Kind::present && NetNode::hexLower(key.key) == *first.keyHex);
  }

  const auto second = NetNode::hello(uid, name, host, port, zone, zoneLag, margin);
  (void)second.json().dump();
  FUZZ_CHECK(second.ok == first.ok && second.uid == first.uid);
  if (first.ok) FUZZ_CHECK(!second.keyHex && second.paired == first.paired);

  // A paired uid claimed from another port without the key's tag: refused, the entry untouched.
  if (first.ok && first.paired) {
    const uint16_t other = port == 65535 ? 1 : uint16_t(port + 1);
    const auto before = NetNode::entry(first.uid);
    const NetNode::HelloFields asked{uid, "", other, 0, "", zone, zoneLag, margin};
    const auto claim = NetNode::helloClaimed(asked, host, std::nullopt, true, "10.0.0.1:41110");
    (void)claim.json().dump();
    FUZZ_CHECK(!claim.ok && !claim.keyHex && !claim.paired && NetNode::entry(first.uid) == before);
  }

  // The node that holds the key, on the keyed route: a fresh proof, then its replay and the
  // challenge the refusal brings.
  if (first.ok && first.paired && port != 0) {
    const auto held = NetNode::key(first.uid);
    if (held.kind != NetNode::KeyState::Kind::present) return 0;
    const uint16_t other = port == 65535 ? 1 : uint16_t(port + 1);
    const std::string nonce = "00112233445566778899aabbccddeeff";
    const int64_t now = UnixTime::seconds();
    const std::string here = "10.0.0.1:41110";
    const NetNode::HelloFields asked{uid, "", other, 0, "", zone, zoneLag, margin};
    auto proofOf = [&](const NetNode::HelloFields& f, const std::string& challenge) {
      NetNode::HelloProof p{NetNode::kHelloVersion, "", now, nonce, challenge, here, host};
      p.tag = NetNode::helloKeyTag(held.key, f, p);
      return p;
    };
    // The record of a new key lets the first fresh proof in.
    const auto proof = proofOf(asked, "");
    const auto moved = NetNode::helloClaimed(asked, host, proof, false, here);
    // A move is only asked for: nothing moves before the node answers at its new place.
    FUZZ_CHECK(moved.ok && !moved.keyHex && moved.hostTag && moved.checkAt &&
               NetNode::entry(first.uid)->port == port);
    NetNode::HelloFields edited = asked;
    edited.port = port;
    const auto replayed = NetNode::helloClaimed(edited, host, proof, false, here);
    FUZZ_CHECK(!replayed.ok && replayed.refusal == "key" && !replayed.hostTag);  // its tag names the other port
    const auto relayed = NetNode::helloClaimed(asked, host, proof, false, "10.0.0.2:41110");
    FUZZ_CHECK(!relayed.ok && relayed.refusal == "relay" && !relayed.hostTag);
    const auto again = NetNode::helloClaimed(asked, host, proof, false, here);
    FUZZ_CHECK(!again.ok && again.refusal == "fresh" && again.challenge && again.challenge->size() == 32);
    FUZZ_CHECK(again.hostTag && *again.hostTag == NetNode::helloAnswerTag(held.key, nonce, [&] {
      auto r = again;
      r.hostTag.reset();
      return r;
    }()));
    const auto answered = proofOf(asked, *again.challenge);
    FUZZ_CHECK(NetNode::helloClaimed(asked, host, answered, false, here).ok);
    FUZZ_CHECK(!NetNode::helloClaimed(asked, host, answered, false, here).ok);
  }
  return 0;
}
