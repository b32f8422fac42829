// fuzz-links: quillary_nodeprog
// The datagrams that reach the node program, handled as its receive thread handles them
// (NodeServer's audio and interface-map ports, without the sockets): each audio-port datagram
// is classified by NodeReceiver::classify and goes to onAudio (audio packets), onTimeRequest
// (time-sync requests), statusRequest and the status line ("STAT", session "STAS") or
// onHandshake ("QHK1"); each interface-map datagram to interfaceRequest ("IFS2", session
// "IFS3") and, for a request, InterfaceMap::reply. The node is keyed (with one session installed
// whose keys are the fuzz key, so retagged requests and resealed audio reach what follows a valid
// tag or an opened record) or not. A keyed node's audio record that was taken is refused as a
// duplicate when it comes again.
// Properties: an answered time request is a "TIMR" of the sealed or plain length that the host
// takes as the answer to its request; a session request (time, status, interface map) that was
// taken is never taken again (the session's window took its count), and only a keyed node counts
// one as tagged; a sealed status or map answer opens through the host's check for its count only; a handshake answer is a "QHK2" of its
// length, and an initiation is never answered twice; the status line stays within its 512 bytes, begins "mode=" and reads back
// through the host's parser with the node's signing facts; the newest packet held reads back
// with its lanes and samples inside full scale; an interface-map reply is a JSON object that
// echoes the challenge.
//
// Input: one option byte (bit 0 keyed; bits 1 to 3 the loss pattern "drop every Nth"), then
// records: a header byte, a 16-bit length and the datagram. Header bits 0 and 1 choose the
// port (0, 3: audio; 1: interface map; 2: the output plays on to frame (length × 60), without a
// datagram); bit 2 re-tags the datagram with the node's key (its last 8 bytes become the tag
// of the rest), and on a keyed node seals an audio datagram or a session request ("TIMS",
// "STAS", "IFS3") as the host does (the datagram is the plain one; the counters count up from 1
// within an input), so the fuzzer reaches what follows an opened record; bits 3 to 7 advance the node clock by that many milliseconds before the datagram
// arrives.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "FuzzNodeKey.hpp"
#include "FuzzSupport.hpp"
#include "nodeprog/DeadlineBuffer.hpp"
#include "nodeprog/InterfaceMap.hpp"
#include "nodeprog/NodeReceiver.hpp"
#include "nodeprog/NodeStatus.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/link/ProbeStatus.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"

namespace {

constexpr double kStartUs = 1e12;

void checkStatusLine(const NodeStatus& status) {
  const std::string line = status.line();
  FUZZ_CHECK(line.size() <= NodeStatus::kMaxLineBytes);
  FUZZ_CHECK(line.rfind("mode=", 0) == 0);
  const auto read = NetNodeStatus::replyLine({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  FUZZ_CHECK(read && *read == line);
  const auto auth = NetNodeStatus::parseAuth(line);
  FUZZ_CHECK(auth.auth == status.keyed);
  if (status.keyed) FUZZ_CHECK(auth.sig == 3 && !auth.nonce);
  FUZZ_CHECK(auth.rejAuth == std::min<int64_t>(status.rejAuth.load(), NetNodeStatus::kIntLimit));
}

void checkNewestPacket(const DeadlineBuffer& buffer) {
  const int64_t newest = buffer.newest();
  if (newest < 0) return;
  auto packet = std::make_unique<DeadlineBuffer::Packet>();
  FUZZ_CHECK(buffer.get(newest, *packet));
  FUZZ_CHECK(packet->ext == newest && packet->lanes >= 1 && packet->lanes <= DeadlineBuffer::kMaxLanes);
  for (int i = 0; i < DeadlineBuffer::kFrames * packet->lanes; ++i) {
    const float x = packet->samples[std::size_t(i)];
    FUZZ_CHECK(std::isfinite(x) && std::fabs(x) <= 1.0001f);
  }
}

void checkInterfaceMapReply(const std::array<uint8_t, 16>& challenge, const std::vector<uint8_t>* key) {
  InterfaceMap::Addresses addresses;
  addresses.eth = "192.168.1.20";
  addresses.wlan = "192.168.1.21";
  const std::string text = InterfaceMap::reply(challenge, addresses, key);
  FUZZ_CHECK(text.size() <= InterfaceMap::kMaxReplyBytes);
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(doc.is_object() && doc.value("n", "") == NetNode::hexLower(challenge));
  FUZZ_CHECK(doc.contains("mac") == (key != nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::Reader in(data, size);
  const uint8_t options = in.byte();
  const bool keyed = options & 1;

  // One buffer, made afresh in place for every input: a new 1.5 MB allocation per input costs
  // more than the input itself under AddressSanitizer.
  static DeadlineBuffer* const buffer = new DeadlineBuffer();
  std::destroy_at(buffer);
  std::construct_at(buffer);
  NodeStatus status;
  status.keyed = keyed;
  NodeReceiver::Config config;
  const auto longTerm = FuzzSupport::nodeKey().bytes();
  if (keyed) config.longTermKey = std::vector<uint8_t>(longTerm.begin(), longTerm.end());
  config.dropEvery = (options >> 1) & 7;
  NodeReceiver receiver(config, *buffer, status);
  const NodeSession::Keys& session = FuzzSupport::session();
  if (keyed) receiver.sessions()->install(session);
  uint64_t sealCounter = 0;
  const std::vector<uint8_t> ifsKey(16, 0x5a);

  double nowUs = kStartUs;
  while (!in.empty()) {
    const uint8_t header = in.byte();
    const auto record = in.record(2048);
    nowUs += double(header >> 3) * 1000.0;
    const int port = header & 3;
    if (port == 2) {
      buffer->setPlayedFrame(int64_t(record.size()) * DeadlineBuffer::kFrames);
      continue;
    }
    std::vector<uint8_t> datagram(record.begin(), record.end());
    if (header & 4) {
      auto is = [&](const char* kind) { return datagram.size() >= 4 && std::memcmp(datagram.data(), kind, 4) == 0; };
      const bool sessionKind = port == 1 ? is("IFS3")
                                         : (NodeReceiver::classify(datagram) == NodeReceiver::Kind::audio ||
                                            is("TIMS") || is("STAS"));
      if (keyed && sessionKind)
        FuzzSupport::seal(datagram, ++sealCounter);
      else
        FuzzSupport::retag(datagram);
    }

    if (port == 1) {
      const auto ask = receiver.interfaceRequest(datagram);
      if (!ask) continue;
      FUZZ_CHECK(datagram.size() == (ask->tagged ? NodeSession::kIfs3Bytes : InterfaceMap::kRequestBytes));
      FUZZ_CHECK(!ask->tagged || keyed);
      if (ask->tagged) FUZZ_CHECK(!receiver.interfaceRequest(datagram));
      checkInterfaceMapReply(ask->challenge, keyed ? &ifsKey : nullptr);
      if (ask->tagged) {
        // The session's map goes sealed and opens only as the answer to this query.
        const std::string text = InterfaceMap::reply(ask->challenge, {}, nullptr);
        const std::string sealed = NodeSession::mapAnswer(text, ask->count, session);
        const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
        FUZZ_CHECK(NodeSession::openMapAnswer(bytes, ask->count, session) == text);
        FUZZ_CHECK(!NodeSession::openMapAnswer(bytes, ask->count + 1, session));
      }
      continue;
    }

    switch (NodeReceiver::classify(datagram)) {
      case NodeReceiver::Kind::audio: {
        const int64_t received = status.received.load();
        std::vector<uint8_t> asSent = datagram;  // opened in place
        const auto verdict = receiver.onAudio(datagram, nowUs);
        FUZZ_CHECK((verdict == NodeReceiver::AudioVerdict::taken) == (status.received.load() == received + 1));
        if (verdict == NodeReceiver::AudioVerdict::taken) checkNewestPacket(*buffer);
        if (keyed && verdict == NodeReceiver::AudioVerdict::taken)
          FUZZ_CHECK(receiver.onAudio(asSent, nowUs) == NodeReceiver::AudioVerdict::duplicate);
        break;
      }
      case NodeReceiver::Kind::timeRequest: {
        std::array<uint8_t, NodeSession::kTimrBytes> reply{};
        // What the host sent (a keyed node's request is sealed: read it as the host made it).
        const auto sent = keyed ? NodeSession::openRequest("TIMS", datagram, session) : std::nullopt;
        const auto n = receiver.onTimeRequest(datagram, nowUs, [&] { return nowUs + 5; }, reply);
        if (!n) break;
        FUZZ_CHECK(*n == (keyed ? NodeSession::kTimrBytes : NodeWire::kTimrBytes));
        FUZZ_CHECK(!keyed || sent);
        const uint64_t t0 = keyed ? sent->t0 : TWKN2::getU64(datagram, 4);
        NodeWire::TimeReply answer;
        const auto verdict = keyed ? NodeSession::acceptTimeReply({reply.data(), *n}, t0, sent->count, session, &answer)
                                   : NodeWire::acceptTimeReply({reply.data(), *n}, t0, nullptr, &answer);
        FUZZ_CHECK(verdict == NodeWire::ReplyVerdict::accepted && answer.sendUs >= answer.recvUs);
        // The same signed request again is a replay.
        if (keyed) FUZZ_CHECK(!receiver.onTimeRequest(datagram, nowUs, [&] { return nowUs + 5; }, reply));
        break;
      }
      case NodeReceiver::Kind::status: {
        const auto ask = receiver.statusRequest(datagram);
        if (!keyed || datagram.size() == 4) FUZZ_CHECK(ask && !ask->tagged);
        if (ask && ask->tagged) {
          FUZZ_CHECK(!receiver.statusRequest(datagram));
          const std::string answer = receiver.statusAnswer(*ask);
          FUZZ_CHECK(answer.size() <= NodeStatus::kMaxLineBytes);
          FUZZ_CHECK(NodeSession::openStatusAnswer({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()},
                                                   ask->count, session));
        }
        checkStatusLine(status);
        break;
      }
      case NodeReceiver::Kind::handshake: {
        // An answer only to an initiation whose mac1 holds and that reads under the key (a
        // fuzzer does not make one), and never twice to the same bytes.
        std::array<uint8_t, NodeSession::kReplyBytes> answer{};
        const NodeSessions::Source quiet{0x7f000001, 1, false};
        const auto n = receiver.onHandshake(datagram, quiet, [] { return true; }, [] { return true; }, answer);
        if (n == 0) break;
        FUZZ_CHECK(n == NodeSession::kReplyBytes && NodeSession::kindOf(answer) == NodeSession::Kind::reply);
        FUZZ_CHECK(receiver.onHandshake(datagram, quiet, [] { return true; }, [] { return true; }, answer) == 0);
        break;
      }
      case NodeReceiver::Kind::unknown:
        break;
    }
  }
  checkStatusLine(status);
  return 0;
}
