// The quillary-node executable from outside: its start line and exit codes, the interface-map
// listener, replies leaving from the address a request reached, and keyed operation end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HmacSha256.hpp"
#include "support/TempDir.hpp"
#include "support/Waiting.hpp"

namespace {

std::string writeKeyFile(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& key, mode_t mode) {
  const std::string path = (dir / name).string();
  std::ofstream(path) << NetNode::hexLower(key) << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

std::vector<std::string> quietNode(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--playout-ms", "150"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace

TEST(node_program_Process, BadArgumentsEndTheProgramWithStatus2) {
  for (auto args : std::vector<std::vector<std::string>>{{"--port", "70000"},
                                                         {"--playout-ms", "700"},
                                                         {"--bind", "kitchen.local"},
                                                         {"--frobnicate", "1"},
                                                         {"--output", "speaker"},
                                                         {"--capture"}}) {
    SCOPED_TRACE(args.front());
    NodeProcess p(args);
    EXPECT_FALSE(p.started());
    auto status = p.waitExit(5000);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
  }
  NodeProcess p({"--port", "x"});
  EXPECT_EQ(p.waitExit(5000), 2);
}

// An option the program does not have is named as unknown, with or without a value after it.
TEST(node_program_Process, UnknownOptionIsNamed) {
  TempDir dir;
  const std::string err = (dir / "err.txt").string();
  for (auto args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--bogus", "1"}}) {
    SCOPED_TRACE(args.size());
    std::filesystem::remove(err);
    NodeProcess p(args, err);
    EXPECT_FALSE(p.started());
    EXPECT_EQ(p.waitExit(5000), 2);
    std::ifstream in(err);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "quillary-node: unknown option --bogus (see --help)");
  }
}

// The environment of a machine where no audio server answers: an empty runtime folder, a
// PipeWire socket name that exists nowhere, and QUILLARY_AUDIO as given (unset for none).
class NoAudioServer {
 public:
  explicit NoAudioServer(const TempDir& dir, const char* audio) {
    std::filesystem::create_directories(dir / "runtime");
    set("XDG_RUNTIME_DIR", (dir / "runtime").string().c_str());
    set("PIPEWIRE_RUNTIME_DIR", (dir / "runtime").string().c_str());
    set("PIPEWIRE_REMOTE", "quillary-test-no-such-daemon");
    set("QUILLARY_AUDIO", audio);
  }
  ~NoAudioServer() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The default output with no audio server: one line that says what to start, and status 1 (the
// simulation, which nobody hears, is never picked by itself). Beside it, the simulation asked for
// by name starts, and the start line says what the node plays into.
TEST(node_program_Process, DefaultOutputWithoutAnAudioServerEndsWithOneLine) {
  TempDir dir("node-no-audio");
  const std::string err = (dir / "err.txt").string();
  {
    NoAudioServer none(dir, nullptr);
    const auto began = std::chrono::steady_clock::now();
    NodeProcess p(quietNode(), err);
    EXPECT_FALSE(p.started()) << p.startLine();
    EXPECT_EQ(p.waitExit(5000), 1);
    std::printf("no audio server: the node ended after %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    std::ifstream in(err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(lines[0].rfind("quillary-node: no audio server to play into: ", 0), 0u) << lines[0];
    for (const char* part : {"systemctl --user start pipewire", "loginctl enable-linger", "--output sim"})
      EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  }
  {
    NoAudioServer none(dir, "sim");
    NodeProcess p(quietNode());
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.startValue("output"), "device");
    EXPECT_EQ(p.startValue("audio_system"), "sim");
    EXPECT_TRUE(p.startValue("device"));
    EXPECT_EQ(p.stop(), 0);
  }
  {
    NoAudioServer none(dir, nullptr);
    NodeProcess p(quietNode({"--output", "sim"}));
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.startValue("output"), "sim");
    EXPECT_EQ(p.startValue("audio_system"), "sim");
    EXPECT_EQ(p.stop(), 0);
  }
}

TEST(node_program_Process, BusyAudioPortEndsTheProgramABusyMapPortOnlyWarns) {
  auto taken = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(taken);
  const std::string port = std::to_string(taken->localAddress()->port);
  {
    NodeProcess p({"--port", port, "--bind", "127.0.0.1", "--no-ifs", "--no-mirror"});
    EXPECT_FALSE(p.started());
    EXPECT_EQ(p.waitExit(5000), 1);
  }
  NodeProcess p({"--port", "0", "--bind", "127.0.0.1", "--ifs-port", port});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.startValue("ifs2"), "off");
  EXPECT_TRUE(queryStatus(*p.audioAddress()));
  EXPECT_EQ(p.stop(), 0);
}

TEST(node_program_Process, AnswersTheInterfaceMapSignedWithTheSharedKey) {
  TempDir dir("node-ifs");
  const std::vector<uint8_t> key(16, 0x5a);
  NodeProcess p({"--port", "0", "--bind", "127.0.0.1", "--ifs-port", "0", "--netinfo-key",
                 writeKeyFile(dir, "netinfo.key", key, 0600)});
  ASSERT_TRUE(p.started()) << p.startLine();
  auto v = p.startValue("ifs2");
  ASSERT_TRUE(v && *v != "off");
  const auto ifs = UdpAddress::parse(v->substr(0, v->rfind(':')), uint16_t(std::stoi(v->substr(v->rfind(':') + 1))));
  ASSERT_TRUE(ifs);

  auto s = UdpSocket::open();
  s->setReceiveTimeout(400'000);
  std::array<uint8_t, 20> req{'I', 'F', 'S', '2'};
  for (int i = 0; i < 16; ++i) req[std::size_t(4 + i)] = uint8_t(i * 7);
  ASSERT_TRUE(s->sendTo(*ifs, req));
  std::array<uint8_t, 600> buf;
  auto n = s->receive(buf);
  ASSERT_TRUE(n);  // within 400 ms
  ASSERT_LE(*n, 512u);
  auto j = nlohmann::json::parse(std::string(reinterpret_cast<char*>(buf.data()), *n));
  const std::span<const uint8_t> challenge(req.data() + 4, 16);
  EXPECT_EQ(j["n"], NetNode::hexLower(challenge));
  std::vector<uint8_t> msg(challenge.begin(), challenge.end());
  const std::string eth = j.value("eth", ""), wlan = j.value("wlan", "");
  msg.insert(msg.end(), eth.begin(), eth.end());
  msg.push_back('|');
  msg.insert(msg.end(), wlan.begin(), wlan.end());
  EXPECT_EQ(j["mac"], NetNode::hexLower(hmacSha256(key, msg)));
  // A request of the wrong size gets nothing.
  ASSERT_TRUE(s->sendTo(*ifs, std::span<const uint8_t>(req.data(), 19)));
  EXPECT_FALSE(s->receive(buf));
}

TEST(node_program_Process, RepliesLeaveFromTheAddressTheRequestReached) {
  NodeProcess p({"--port", "0", "--bind", "0.0.0.0", "--no-ifs", "--no-mirror"});
  ASSERT_TRUE(p.started());
  const uint16_t port = p.audioAddress()->port;
  auto s = UdpSocket::open();
  s->setReceiveTimeout(800'000);
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(ip);
    const auto to = *UdpAddress::parse(ip, port);
    const uint8_t stat[] = {'S', 'T', 'A', 'T'};
    ASSERT_TRUE(s->sendTo(to, stat));
    std::array<uint8_t, 600> buf;
    UdpAddress from;
    ASSERT_TRUE(s->receive(buf, &from));
    EXPECT_EQ(from, to);
    ASSERT_TRUE(s->sendTo(to, NodeWire::timq(42)));
    auto n = s->receive(buf, &from);
    ASSERT_EQ(n, 36u);
    EXPECT_EQ(from, to);
  }
}

TEST(node_program_Process, TimeRequestsAreAnsweredAtOnceWhileAStreamGathers) {
  // With a stream coming in, the node takes its audio once per gather time (20 ms at this
  // playout delay); a time request must not wait for that. The reply's own receive and send
  // times tell how long the node held it.
  NodeProcess p(quietNode());
  ASSERT_TRUE(p.started()) << p.startLine();
  const auto node = *p.audioAddress();
  SenderFeed feeder({{node, std::nullopt}});
  std::string feedError;
  ASSERT_TRUE(feeder.start(&feedError)) << feedError;
  for (int i = 0; i < 200; ++i) {
    const auto line = queryStatus(node);
    if (line && statusValue(*line, "rx").value_or(0) > 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // within the source's answer rate
  }
  ASSERT_GT(statusValue(*queryStatus(node), "rx").value_or(0), 100);

  // From an address of its own, paced within a source's answer rate.
  auto s = UdpSocket::bound(*UdpAddress::parse("127.0.0.2", 0));
  ASSERT_TRUE(s);
  s->setReceiveTimeout(800'000);
  std::vector<double> heldUs;
  for (uint64_t t0 = 1; t0 <= 12; ++t0) {
    // A reply sent at a tick would set the next request's phase: each is sent at another.
    std::this_thread::sleep_for(std::chrono::microseconds(70'000 + (t0 * 1'700) % 20'000));
    ASSERT_TRUE(s->sendTo(node, NodeWire::timq(t0)));
    std::array<uint8_t, 64> buf;
    const auto n = s->receive(buf);
    ASSERT_TRUE(n);
    NodeWire::TimeReply reply;
    ASSERT_EQ(NodeWire::acceptTimeReply({buf.data(), *n}, t0, nullptr, &reply), NodeWire::ReplyVerdict::accepted);
    heldUs.push_back(double(reply.sendUs) - double(reply.recvUs));
  }
  feeder.stop();
  std::sort(heldUs.begin(), heldUs.end());
  // Held for the gather, the median would be about half of it (10 ms).
  EXPECT_LT(heldUs[heldUs.size() / 2], 3000.0) << "longest " << heldUs.back() << " us";
}

TEST(node_program_Process, KeyedNodeTakesOnlyItsSessionSignedStream) {
  TempDir dir("node-keyed");
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[std::size_t(i)] = uint8_t(i + 1);
  {
    // A key file others may read is one the user must mend: a status the service does not
    // restart (78).
    NodeProcess loose(quietNode({"--key", writeKeyFile(dir, "loose.key", key, 0644)}));
    EXPECT_FALSE(loose.started());
    EXPECT_EQ(loose.waitExit(5000), 78);
  }
  NodeProcess p(quietNode({"--key", writeKeyFile(dir, "net:kitchen.key", key, 0600)}));
  ASSERT_TRUE(p.started()) << p.startLine();
  const auto node = *p.audioAddress();
  auto line = queryStatus(node);
  ASSERT_TRUE(line);
  EXPECT_EQ(statusValue(*line, "auth"), 1);
  EXPECT_EQ(statusValue(*line, "sig"), 3);  // the signing scheme: packets signed in a session
  EXPECT_EQ(line->find(" nonce="), std::string::npos);

  // Unsigned time sync is refused (no reply) and counted as a refused request.
  auto s = UdpSocket::open();
  s->setReceiveTimeout(300'000);
  ASSERT_TRUE(s->sendTo(node, NodeWire::timq(7)));
  std::array<uint8_t, 64> buf;
  EXPECT_FALSE(s->receive(buf));
  // Signed with the long-term key itself (no session): refused too.
  ASSERT_TRUE(s->sendTo(node, NetNodeSign::tims(8, NetNodeSign::Key(key))));
  EXPECT_FALSE(s->receive(buf));
  line = queryStatus(node);
  ASSERT_TRUE(line);
  EXPECT_EQ(statusValue(*line, "rej_req"), 2);
  EXPECT_EQ(statusValue(*line, "rej_auth"), 0);

  // The host's sender, given the node's long-term key, streams under the session its status
  // poller agreed with the node: it plays, with signed time sync.
  SenderFeed feeder({{node, key}});
  std::string feedError;
  ASSERT_TRUE(feeder.start(&feedError)) << feedError;
  EXPECT_TRUE(feeder.sender(0).isSignedStream());
  // The session comes from the poller's handshake, which a loaded machine may delay: wait for
  // the stream to play rather than for a fixed time.
  uint64_t loop = 0;
  const bool played = waitFor(
      [&] {
        loop = feeder.sender(0).loopWord();
        if ((loop & NetNodeSender::kLoopReplied) == 0) return false;
        const auto now = queryStatus(node);
        return now && statusValue(*now, "rx").value_or(0) > 1000;
      },
      30);
  feeder.stop();
  EXPECT_TRUE(played) << "loop word " << loop;
  // Signed replies verified under the session key, none unsigned.
  EXPECT_NE(loop & NetNodeSender::kLoopReplied, 0u);
  EXPECT_EQ(loop & NetNodeSender::kLoopUnsignedReply, 0u);
  line = queryStatus(node);
  ASSERT_TRUE(line);
  EXPECT_GT(statusValue(*line, "rx").value_or(0), 1000);
  EXPECT_EQ(statusValue(*line, "rej_auth"), 0);
  EXPECT_EQ(statusValue(*line, "rej_stale"), 0);
  EXPECT_GE(statusValue(*line, "sessions"), 1);
}

TEST(node_program_Process, KeyedNodeRefusesStaleSignedPackets) {
  TempDir dir("node-stale");
  const std::vector<uint8_t> key(16, 9);
  NodeProcess p(quietNode({"--key", writeKeyFile(dir, "k.key", key, 0600)}));
  ASSERT_TRUE(p.started());
  const auto node = *p.audioAddress();
  const auto keys = NetNodeProbe::handshake(node, key, 800);
  ASSERT_TRUE(keys);
  const NodeSession::Keys& session = *keys;

  // The node's clock: ask it.
  auto s = UdpSocket::open();
  s->setReceiveTimeout(800'000);
  const uint64_t timeCount = NodeSession::nextCount();
  ASSERT_TRUE(s->sendTo(node, NodeSession::tims(1, timeCount, session)));
  std::array<uint8_t, 64> buf;
  auto n = s->receive(buf);
  ASSERT_EQ(n, NodeSession::kTimrBytes);
  NodeWire::TimeReply r;
  ASSERT_EQ(NodeSession::acceptTimeReply({buf.data(), *n}, 1, timeCount, session, &r), NodeWire::ReplyVerdict::accepted);
  std::string line;

  std::vector<float> frames(60, 0.1f);
  std::array<uint8_t, NodeWire::kMaxPacketBytes> pkt;
  for (int64_t shift : {int64_t(-3'000'000), int64_t(5'000'000)}) {
    NodeWire::AudioHeader h;
    h.lanes = 1;
    h.restart = true;
    h.timed = true;
    h.playoutUs = uint64_t(int64_t(r.sendUs) + shift);
    NodeRecord::Cipher cipher;
    const NodeWire::Seal seal{&cipher, &keys->sealToNode};
    auto len = NodeWire::writeAudioPacket(pkt, NodeWire::PacketKind::twk2, h, frames, &seal);
    ASSERT_TRUE(s->sendTo(node, {pkt.data(), len}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  line = *queryStatus(node);
  EXPECT_EQ(statusValue(line, "rej_stale"), 2);
  EXPECT_EQ(statusValue(line, "rx"), 0);
}
