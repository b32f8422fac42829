// What a recording of a run holds for someone who later takes every file on both disks: the
// bytes of a run's handshake and of its sealed audio, as on the wire, give no session key and no
// sample. The decoder holds the pairing key and both static key pairs (what the key files keep),
// and tries every derivation those allow: a handshake of its own answered to the captured
// initiation, the old tagged form's session key of every 8-byte run of the capture, the pairing
// key and its record key; none opens a captured record, and no run of the plain packets' bytes
// appears in the capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nodeprog/NodeSessions.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Pairing.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Record.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "support/TempDir.hpp"
#include "support/nodes/CaptureDecoder.hpp"

namespace {

struct Capture {
  std::vector<std::vector<uint8_t>> datagrams;  // as on the wire
  std::vector<std::vector<uint8_t>> plains;     // the plain audio packets they carry
};

// A run recorded into capture: the handshake's two messages and packets sealed audio packets of a
// distinctive signal, each taken by the node (the capture is of a working run). The session's keys.
std::optional<NodeSession::Keys> recordRun(std::span<const uint8_t> pairingKey, const NodeSession::Statics& hostStatics,
                                           const NodeSession::Statics& nodeStatics, uint32_t packets, Capture& capture) {
  NodeSessions node(pairingKey, nodeStatics);
  NodeSession::Initiation host(pairingKey, hostStatics, 99, 1000);
  const auto init = *host.message();
  capture.datagrams.emplace_back(init.begin(), init.end());
  std::array<uint8_t, NodeSession::kReplyBytes> reply{};
  if (node.accept(init, reply) != NodeSessions::Accept::answered) return std::nullopt;
  capture.datagrams.emplace_back(reply.begin(), reply.end());
  const auto keys = host.finish(reply);
  if (!keys) return std::nullopt;
  NodeRecord::Cipher cipher;
  const NodeWire::Seal seal{&cipher, &keys->sealToNode};
  std::vector<float> frames(NodeWire::kFramesPerPacket * 2);
  for (uint32_t n = 0; n < packets; ++n) {
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = 0.3f * float((i * 7 + n * 13) % 101) / 101.0f + 0.1f;
    NodeWire::AudioHeader h{n, 2, n == 0, true, 5'000'000 + n};
    std::vector<uint8_t> plain(NodeWire::kMaxPacketBytes), sealed(NodeWire::kMaxPacketBytes);
    plain.resize(NodeWire::writeAudioPacket(plain, NodeWire::PacketKind::twk3, h, frames, nullptr));
    sealed.resize(NodeWire::writeAudioPacket(sealed, NodeWire::PacketKind::twk3, h, frames, &seal));
    capture.plains.push_back(plain);
    capture.datagrams.push_back(sealed);
    std::size_t plainBytes = 0;
    if (node.openRecord(sealed, &plainBytes) != NodeSessions::Check::taken) return std::nullopt;
  }
  return keys;
}

}  // namespace

TEST(nodeprog_SealedCapture, ARecordedRunYieldsNoKeyAndNoSampleToWhoeverTakesTheDisks) {
  const std::vector<uint8_t> pairingKey(32, 0x6b);
  const auto hostStatics = *NodeSession::derivedStatics(pairingKey, true);
  const auto nodeStatics = *NodeSession::derivedStatics(pairingKey, false);

  // The run: the handshake's two messages and 50 sealed audio packets.
  Capture capture;
  const auto run = recordRun(pairingKey, hostStatics, nodeStatics, 50, capture);
  ASSERT_TRUE(run);
  const auto& keys = *run;
  const auto& init = capture.datagrams[0];

  // No 16-byte run of any plain packet after its kind (its header and samples) is in the capture.
  std::vector<uint8_t> wire;
  for (const auto& d : capture.datagrams) wire.insert(wire.end(), d.begin(), d.end());
  for (const auto& plain : capture.plains)
    for (std::size_t at = 4; at + 16 <= plain.size(); at += 16)
      ASSERT_EQ(std::search(wire.begin(), wire.end(), plain.begin() + long(at), plain.begin() + long(at + 16)), wire.end());

  // Every key the disks and the capture give.
  std::vector<NodeRecord::Key> tries;
  auto addTransport = [&](std::span<const uint8_t> transport) {
    for (const auto& k : {NodeSession::keysFrom(transport, transport, keys.id).sealToNode,
                          NodeSession::keysFrom(transport, transport, keys.id).sealToHost}) {
      tries.push_back(k);
      NodeRecord::Key raw = k;
      std::copy_n(transport.begin(), std::min<std::size_t>(32, transport.size()), raw.bytes.begin());
      tries.push_back(raw);
    }
  };
  addTransport(pairingKey);
  for (const auto* pair : {&hostStatics.own, &nodeStatics.own}) {
    addTransport(pair->privateKey);
    addTransport(pair->publicKey);
  }
  // The node's side of a handshake the decoder answers to the captured initiation with the node's
  // files: a session, but under the decoder's own ephemeral key.
  const auto replayed = NodeSession::accept(init, pairingKey, nodeStatics);
  ASSERT_TRUE(replayed);
  tries.push_back(replayed->keys.sealToNode);
  tries.push_back(replayed->keys.sealToHost);
  // The old tagged form's session key over every 8 bytes of the capture as a nonce.
  for (std::size_t at = 0; at + 8 <= wire.size(); at += 4) {
    const auto old = NetNodeSign::sessionKey(NetNodeSign::Key(pairingKey), std::span<const uint8_t>(wire).subspan(at, 8));
    addTransport(old.bytes());
  }

  // Each key against the first packets (the restart packet among them) and the last.
  NodeRecord::Cipher decoder;
  for (const std::size_t i : {std::size_t(2), std::size_t(3), std::size_t(4), capture.datagrams.size() - 1}) {
    for (auto key : tries) {
      key.sid = keys.sealToNode.sid;  // the record names its session in the clear
      auto copy = capture.datagrams[i];
      ASSERT_FALSE(decoder.open(copy, key)) << "a derivation from the disks opened record " << i;
    }
  }
  // The real key opens them: the check above is of keys, not of a broken record.
  auto copy = capture.datagrams[2];
  EXPECT_TRUE(decoder.open(copy, keys.sealToNode));
}

namespace {

namespace Pairing = NetNode::Pairing;

const std::string kToken = "7d3e6a4f1c2a9e0b58a21c4f09d7b3e6";
const std::string kHelloBody = R"({"uid":"net:attic","name":"Attic Speaker Node","port":41100,"lanes":2})";

// One first pairing through the host's desk, as the node and the host's web remote exchange it:
// the four HTTP bodies as they cross are appended to wire.
struct Paired {
  NoiseProto::Key key{};
  NodeSession::Statics host, node;
  NoiseProto::Key answerKey{};  // the key the host's sealed answer is under
};
std::optional<Paired> pairOnce(Pairing::Desk& desk, std::vector<std::string>& wire) {
  const auto t0 = Pairing::Desk::Clock::now();
  Pairing::Initiator node(std::nullopt, Pairing::tokenPsk(kToken));
  auto http = [&](const nlohmann::json& body) {
    wire.push_back("POST /hello/pair HTTP/1.1\r\nContent-Type: application/json\r\n\r\n" + body.dump());
  };
  const auto m1 = node.first();
  if (!m1) return std::nullopt;
  http({{"noise", *m1}});
  const auto opened = desk.open("10.0.0.7", *Pairing::unhex(*m1, 4096), t0);
  if (!opened) return std::nullopt;
  http({{"pairing", opened->id}, {"noise", Pairing::hex(opened->message)}});
  const auto third = node.third(Pairing::hex(opened->message), kHelloBody);
  if (!third) return std::nullopt;
  http({{"pairing", opened->id}, {"noise", *third}});
  const std::array<NoiseProto::Key, 1> psks{Pairing::tokenPsk(kToken)};
  const auto finished = desk.finish("10.0.0.7", opened->id, *Pairing::unhex(*third, 4096), psks, t0);
  if (!finished) return std::nullopt;
  http({{"sealed", *Pairing::sealAnswer(*finished->handshake, R"({"ok":true,"paired":true,"key_issued":true})")}});
  Paired p;
  p.key = Pairing::pairingKey(*finished->handshake);
  if (p.key != Pairing::pairingKey(*node.handshake())) return std::nullopt;
  p.host = {*Pairing::hostStatic(), *finished->handshake->remoteStatic()};
  p.node = {*node.ownStatic(), *node.handshake()->remoteStatic()};
  p.answerKey = finished->handshake->split().second.key;
  return p;
}

std::string hexLine(std::span<const uint8_t> b) { return Pairing::hex(b) + "\n"; }

}  // namespace

// The first pairing half: a recording of a node's first pairing and of the run that followed,
// against everything the node's disk held at any time afterwards (it was later paired afresh:
// the new key, the old one kept beside it, both static pairs, the token file, the host link).
TEST(nodeprog_SealedCapture, ARecordedFirstPairingYieldsNoKeyAndNoSampleToWhoeverLaterTakesTheDisk) {
  TempDir dir;
  NetNode::setKeysDirOverride((dir.path() / "keys").string());
  Pairing::Desk desk;
  CaptureDecoder::Material taken;
  const auto first = pairOnce(desk, taken.pairings);
  ASSERT_TRUE(first);

  // The run under the first pairing: its handshake and sealed audio, as on the wire.
  Capture run;
  const auto keys = recordRun(first->key, first->host, first->node, 20, run);
  ASSERT_TRUE(keys);
  taken.datagrams = run.datagrams;

  // Later paired afresh: a new static pair and key on the node.
  std::vector<std::string> later;
  const auto afresh = pairOnce(desk, later);
  ASSERT_TRUE(afresh);
  ASSERT_NE(afresh->key, first->key);
  taken.files = {hexLine(afresh->key), hexLine(first->key), NodeSession::staticsText(afresh->node),
                 NodeSession::staticsText(first->node), kToken + "\n", "http://10.0.0.1:41100\n"};

  // Nothing of the hello, nor of the audio, in the clear.
  std::string wire;
  for (const auto& t : taken.pairings) wire += t;
  for (const auto& d : taken.datagrams) wire.append(d.begin(), d.end());
  EXPECT_EQ(wire.find("Attic Speaker"), std::string::npos);
  for (const auto& plain : run.plains)
    for (std::size_t at = 4; at + 16 <= plain.size(); at += 16)
      ASSERT_EQ(wire.find(std::string(plain.begin() + long(at), plain.begin() + long(at + 16))), std::string::npos);

  // No derivation opens a record or the pairing's answer, nor is any the run's or the answer's key.
  const auto opened = CaptureDecoder::firstOpened(taken);
  EXPECT_FALSE(opened) << opened->what;
  const auto derived = CaptureDecoder::derivedKeys(taken);
  EXPECT_GT(derived.size(), 100u);  // the derivations ran
  for (const auto& secret : {std::span<const uint8_t>(keys->sealToNode.bytes), std::span<const uint8_t>(keys->sealToHost.bytes),
                             keys->toNode.bytes(), std::span<const uint8_t>(first->answerKey)})
    EXPECT_EQ(std::find(derived.begin(), derived.end(), std::vector<uint8_t>(secret.begin(), secret.end())), derived.end());

  // The decoder is not blind: given the run's key, it opens the records.
  CaptureDecoder::Material told = taken;
  told.files.push_back(hexLine(keys->sealToNode.bytes));
  EXPECT_TRUE(CaptureDecoder::firstOpened(told));
  NetNode::setKeysDirOverride(std::nullopt);
}
