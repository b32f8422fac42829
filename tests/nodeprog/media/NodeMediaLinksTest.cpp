// The node program's media links and pairing, with the real quillary-node: the window stream
// from a ScreenStreamer into --mirror-out, return audio into a TheaterReturn, and the hello
// to a stand-in for the web remote's node-registration route.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/ReturnReceiver.hpp"
#include "nodes/ListedNodesFixture.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/trust/Pairing.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/trust/Wire.hpp"
#include "nodeprog/NodeHello.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/media/ScreenStreamer.hpp"
#include "nodes/send/TheaterReturn.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TempDir.hpp"
#include "support/TestWindowCapture.hpp"
#include "support/Waiting.hpp"

namespace {

using Bytes = std::vector<uint8_t>;


std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> baseArgs() {
  return {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--output", "sim", "--playout-ms", "100"};
}

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

std::optional<UdpAddress> addressValue(const NodeProcess& node, const std::string& key) {
  auto v = node.startValue(key);
  if (!v) return std::nullopt;
  auto colon = v->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return UdpAddress::parse(v->substr(0, colon), uint16_t(std::stoi(v->substr(colon + 1))));
}

class NodeListed : public ListedNodesFixture {
 protected:
  TempDir dir;
};

}  // namespace

using NodeMirror = NodeListed;

TEST_F(NodeMirror, WritesWhatTheStreamerShippedAndRefusesStrangers) {
  auto out = dir / "mirror.h264";
  NodeProcess node(with(baseArgs(), {"--mirror-port", "0", "--mirror-out", out.string()}));
  ASSERT_TRUE(node.started());
  auto mirror = addressValue(node, "mirror");
  ASSERT_TRUE(mirror) << node.startLine();
  // The host streams audio to the node first, and keeps streaming while it sends its window:
  // the node takes the window stream from the address whose audio it played in the last 10 s
  // (a status poll does not count: anyone can send one with any address), and a slow encoder
  // (a sanitizer build on a busy machine) can take longer than that over the frames below.
  auto host = UdpSocket::bound(UdpAddress{0x7f000001u, 0});
  ASSERT_TRUE(host);
  uint32_t sequence = 0;
  auto sendAudio = [&] {
    std::array<uint8_t, NodeWire::kMaxPacketBytes> packet{};
    std::array<float, 60 * 2> silence{};
    NodeWire::AudioHeader header;
    header.sequence = sequence++;
    header.lanes = 2;
    const auto n = NodeWire::writeAudioPacket(packet, NodeWire::PacketKind::twkn, header, silence, nullptr);
    host->sendTo(*node.audioAddress(), std::span<const uint8_t>(packet.data(), n));
  };
  sendAudio();
  ASSERT_TRUE(waitFor([&] {
    auto line = queryStatus(*node.audioAddress());
    return line && statusValue(*line, "rx").value_or(0) >= 1;
  }));
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling) {
      for (int i = 0; i < 20 && polling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (polling) sendAudio();
    }
  });
  struct StopPolling {
    std::atomic<bool>& polling;
    std::thread& poller;
    ~StopPolling() {
      polling = false;
      poller.join();
    }
  } stopPolling{polling, poller};

  // A sender that never streamed audio is not heard, even after a status poll.
  auto pollerOnly = UdpSocket::bound(UdpAddress{0x7f000002u, 0});
  ASSERT_TRUE(pollerOnly);
  const uint8_t stat[] = {'S', 'T', 'A', 'T'};
  ASSERT_TRUE(pollerOnly->sendTo(*node.audioAddress(), stat));
  auto stranger = UdpSocket::bound(UdpAddress{0x7f000002u, 0});
  ASSERT_TRUE(stranger);
  const Bytes foreign{0, 0, 0, 1, 0x09, 0xF0};
  ASSERT_TRUE(stranger->sendTo(*mirror, foreign));

  std::mutex m;
  Bytes shipped;
  auto source = std::make_shared<TestWindowCapture>();
  source->setWindows({{1, "org.quillary.Quillary", 1000, 1000}});
  ScreenStreamer::Options o;
  o.destinationPort = mirror->port;
  o.appIdentifier = "org.quillary.Quillary";
  o.capture = source;
  o.onShipped = [&](std::span<const uint8_t> bytes) {
    std::lock_guard l(m);
    shipped.insert(shipped.end(), bytes.begin(), bytes.end());
  };
  auto streamer = std::make_shared<ScreenStreamer>(o);
  streamer->start();
  ASSERT_TRUE(waitFor([&] { return source->capturing(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the encoder reaches the capture queue
  ASSERT_TRUE(source->deliver(12, true));
  ASSERT_TRUE(waitFor([&] { return streamer->frameIndex() == 12; }));
  std::size_t want = 0;
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(m);
    want = shipped.size();
    return want > 0 && std::filesystem::file_size(out) >= want;
  }));
  streamer->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string written = slurp(out);
  std::lock_guard l(m);
  EXPECT_EQ(written, std::string(shipped.begin(), shipped.end()));
}

TEST_F(NodeMirror, WithoutAnOutputDatagramsAreDropped) {
  NodeProcess node(with(baseArgs(), {"--mirror-port", "0"}));
  ASSERT_TRUE(node.started());
  EXPECT_TRUE(addressValue(node, "mirror")) << node.startLine();
  NodeProcess off(with(baseArgs(), {"--no-mirror"}));
  ASSERT_TRUE(off.started());
  EXPECT_EQ(off.startValue("mirror"), "off");
}

using NodeReturnAudio = NodeListed;

TEST_F(NodeReturnAudio, ToneReachesTheReceiverAndTheStreamEndsWhenTheNodeStops) {
  RunLoop loop{RunLoop::ClockKind::manual};
  auto receiver = returnReceiverOnSimTap(loop);
  std::mutex m;
  std::vector<bool> calls;
  receiver->setOnStream([&](bool on) {
    std::lock_guard l(m);
    calls.push_back(on);
  });
  receiver->refreshSources();
  receiver->start();
  ASSERT_TRUE(receiver->boundPort());

  auto node = std::make_unique<NodeProcess>(with(
      baseArgs(), {"--no-mirror", "--return-to", "127.0.0.1", "--return-port", std::to_string(*receiver->boundPort()),
                   "--return-tone", "1000"}));
  ASSERT_TRUE(node->started());
  ASSERT_TRUE(waitFor([&] { return receiver->primed(); }));
  {
    std::lock_guard l(m);
    EXPECT_EQ(calls, std::vector<bool>{true});
  }
  OwnedAudioBufferList out{{1, 4800}, {1, 4800}};
  receiver->render(4800, out.view());
  // 100 ms of a 1 kHz tone: 200 zero crossings, half-scale peaks, the same on both sides.
  const auto& left = out.samples(0);
  int crossings = 0;
  float peak = 0;
  for (std::size_t i = 1; i < left.size(); ++i) {
    if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
    peak = std::max(peak, std::fabs(left[i]));
  }
  EXPECT_NEAR(crossings, 200, 2);
  EXPECT_NEAR(peak, 0.5, 0.01);
  EXPECT_EQ(out.samples(1), left);

  node.reset();
  auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard l(m);
    return calls.size() == 2;
  }, 6.0));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LT(took, 4.0);
  std::lock_guard l(m);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST_F(NodeReturnAudio, TheDefaultInputGoesOutAsNumberedTwktDatagrams) {
  auto host = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(host);
  host->setReceiveTimeout(5'000'000);
  NodeProcess node(with(baseArgs(), {"--no-mirror", "--return-to", "127.0.0.1", "--return-port",
                                     std::to_string(host->localAddress()->port)}));
  ASSERT_TRUE(node.started());
  EXPECT_NE(node.startLine().find(" return=127.0.0.1:"), std::string::npos) << node.startLine();
  Bytes buffer(4096);
  for (uint32_t seq = 0; seq < 20; ++seq) {
    auto n = host->receive(buffer);
    ASSERT_TRUE(n) << "datagram " << seq;
    ASSERT_EQ(*n, 12u + 4u * 480u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "TWKT");
    uint32_t got = uint32_t(buffer[4]) | uint32_t(buffer[5]) << 8 | uint32_t(buffer[6]) << 16 | uint32_t(buffer[7]) << 24;
    EXPECT_EQ(got, seq);
    EXPECT_EQ(buffer[8] | buffer[9] << 8, 480);
    EXPECT_EQ(buffer[10], 2);
    EXPECT_EQ(buffer[11], seq == 0 ? 1 : 0) << "the restart flag marks the first of the run";
  }
}

namespace {

const std::string kToken = "tok-0123456789abcdef";
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class NodeHello : public ::testing::Test {
 protected:
  void SetUp() override {
    tokenFile = (dir / "token").string();
    std::ofstream(tokenFile) << kToken << "\n";
    ::chmod(tokenFile.c_str(), 0600);
    keyFile = (dir / "keys" / "den.key").string();
    errFile = (dir / "node.err").string();
  }
  // The host's side of the pairing handshake in front of a stand-in (next): openings answered
  // here, a third message opened with kToken's psk and handed on with its hello as the body, and
  // the stand-in's answer sealed under the handshake. A stand-in answer with "key_hex" stands for
  // "the host issued the key": the answer then says "key_issued", and issued() is the key both
  // sides made. Anything else goes to next as it came.
  LoopbackHttpServer::Handler host(LoopbackHttpServer::Handler next) {
    return [this, next](const LoopbackHttpServer::Request& r) -> LoopbackHttpServer::Reply {
      namespace Pairing = NetNode::Pairing;
      if (r.target != "/hello/pair") return next(r);
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      const auto noise = body.is_object() && body.contains("noise") && body["noise"].is_string()
                             ? Pairing::unhex(body["noise"].get<std::string>(), 4096)
                             : std::nullopt;
      std::lock_guard<std::mutex> lock(pairingMutex);
      if (!noise || r.headers.count("authorization")) return {400, {}, "{\"ok\":false,\"message\":\"bad pairing\"}"};
      const auto now = Pairing::Desk::Clock::now();
      if (!body.contains("pairing")) {
        const auto opened = desk.open("127.0.0.1", *noise, now);
        if (!opened) return {400, {}, "{}"};
        return {200, {{"Content-Type", "application/json"}},
                nlohmann::json{{"pairing", opened->id}, {"noise", Pairing::hex(opened->message)}}.dump()};
      }
      const std::array<NoiseProto::Key, 1> psks = {Pairing::tokenPsk(kToken)};
      const auto finished = desk.finish("127.0.0.1", body.value("pairing", ""), *noise, psks, now);
      if (!finished) return {401, {}, "{\"ok\":false,\"refusal\":\"token\"}"};
      LoopbackHttpServer::Request inner = r;
      inner.body.assign(finished->body.begin(), finished->body.end());
      auto reply = next(inner);
      auto answer = nlohmann::json::parse(reply.body, nullptr, false);
      if (answer.is_object() && answer.contains("key_hex")) {
        answer.erase("key_hex");
        answer["key_issued"] = true;
        issuedHex = NetNode::hexLower(Pairing::pairingKey(*finished->handshake));
      }
      reply.body = nlohmann::json{{"sealed", *Pairing::sealAnswer(*finished->handshake, answer.dump())}}.dump();
      return reply;
    };
  }
  std::string issued() {
    std::lock_guard<std::mutex> lock(pairingMutex);
    return issuedHex;
  }
  // The route's stand-in: checks the path, that no token travels, and the body, then answers.
  LoopbackHttpServer::Reply route(const LoopbackHttpServer::Request& r, int status, nlohmann::json answer) {
    // A first pairing proves the token inside its handshake; a keyed node's hello goes to the
    // keyed route. Neither carries the token.
    bool good = r.method == "POST" && (r.target == "/hello/pair" || r.target == "/hello/keyed") &&
                !r.headers.count("authorization") && r.body.find(kToken) == std::string::npos;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    good = good && body.is_object() && body.value("uid", "") == "net:den" && body.value("name", "") == "Den" &&
           body.contains("port") && body["port"].is_number_integer() && body["port"].get<int>() > 0 &&
           body.value("lanes", 0) == 2;
    if (!good) return {400, {}, "{\"ok\":false,\"message\":\"bad hello\"}"};
    return {status, {{"Content-Type", "application/json"}}, answer.dump()};
  }
  // route's answer to a keyed hello, proven as the host proves it: its tag under the node's key
  // over the hello's nonce.
  LoopbackHttpServer::Reply proven(const LoopbackHttpServer::Request& r, int status, nlohmann::json answer) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    NetNode::HelloResult said;
    said.ok = answer.value("ok", false);
    said.paired = answer.value("paired", false);
    said.refusal = answer.value("refusal", "");
    if (answer.contains("hello_challenge")) said.challenge = answer["hello_challenge"].get<std::string>();
    if (answer.contains("host_time")) said.hostTime = answer["host_time"].get<int64_t>();
    said.message = answer.value("message", "");
    if (body.is_object() && body.contains("hello_nonce"))
      answer["host_tag"] = NetNode::helloAnswerTag(*NetNode::parseKeyHex(kKeyHex), body.value("hello_nonce", ""), said);
    return route(r, status, answer);
  }
  std::vector<std::string> args(const LoopbackHttpServer& server) {
    return with(baseArgs(), {"--no-mirror", "--channels", "2", "--hello", server.url(""), "--uid", "net:den", "--name",
                             "Den", "--token-file", tokenFile, "--key", keyFile});
  }
  // A key file that holds kKeyHex, and its statics, as an earlier pairing left them.
  void holdKey() {
    std::filesystem::create_directories(dir / "keys");
    ::chmod((dir / "keys").c_str(), 0700);
    std::ofstream(keyFile) << kKeyHex << "\n";
    ::chmod(keyFile.c_str(), 0600);
    ASSERT_TRUE(writeNodeStatics(keyFile, *NetNode::parseKeyHex(kKeyHex)));
  }
  void expectNoKeyIn(const NodeProcess& node) {
    for (const std::string& key : {kKeyHex, issued()}) {
      if (key.empty()) continue;
      EXPECT_EQ(node.startLine().find(key), std::string::npos);
      EXPECT_EQ(slurp(errFile).find(key), std::string::npos);
    }
  }

  TempDir dir;
  std::string tokenFile, keyFile, errFile;
  std::mutex pairingMutex;
  NetNode::Pairing::Desk desk;
  std::string issuedHex;
};

}  // namespace

TEST_F(NodeHello, IssuedKeyIsKeptOwnerOnlyAndAReannounceLeavesIt) {
  std::atomic<int> hellos{0};  // the server answers on its own thread
  LoopbackHttpServer server(host([&](const LoopbackHttpServer::Request& r) {
    const int hello = ++hellos;
    nlohmann::json answer = {{"ok", true}, {"uid", "net:den"}, {"paired", true}, {"primary", false},
                             {"message", "Den joined the node list (paired)"}};
    if (hello == 1) answer["key_hex"] = kKeyHex;
    else answer["message"] = "Den re-announced itself (paired earlier — it keeps its key)";
    return route(r, 200, answer);
  }));
  {
    NodeProcess node(args(server), errFile);
    ASSERT_TRUE(node.started()) << slurp(errFile);
    // The hello follows the start: the node takes the issued key when its answer comes.
    EXPECT_TRUE(waitForKeyed(*node.audioAddress())) << slurp(errFile);
    expectNoKeyIn(node);
  }
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(slurp(keyFile), issued() + "\n");

  NodeProcess again(args(server), errFile);
  ASSERT_TRUE(again.started()) << slurp(errFile);
  EXPECT_NE(again.startLine().find("keyed=1 sig=2"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return slurp(errFile).find("re-announced itself") != std::string::npos; }, 20))
      << slurp(errFile);
  EXPECT_EQ(hellos.load(), 2);
  EXPECT_EQ(slurp(keyFile), issued() + "\n");
  expectNoKeyIn(again);
}

// The node serves before its hello is answered; a refusal of a node without a key then ends it.
TEST_F(NodeHello, RefusalEndsTheNodeWithNoKey) {
  struct Case {
    const char* what;
    int status;
    nlohmann::json answer;
    const char* says;
  } cases[] = {
      {"401", 401, {{"ok", false}, {"message", "unauthorized"}}, "refused (HTTP 401): check the token"},
      {"ok false", 200, {{"ok", false}, {"message", "the node's address must be an IPv4 literal"}},
       "refused: the node's address must be an IPv4 literal"},
      // The host's reason, not the token, for a node the host will not take.
      {"not LAN", 403, {{"ok", false}, {"message", "203.0.113.5 is not a LAN address"}},
       "refused (HTTP 403): 203.0.113.5 is not a LAN address"},
      {"bad id", 403, {{"ok", false}, {"message", "a node id may not contain \"/\""}},
       "refused (HTTP 403): a node id may not contain \"/\""},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server(host([&](const LoopbackHttpServer::Request& r) { return route(r, c.status, c.answer); }));
    const std::size_t earlier = slurp(errFile).size();  // the lines of the cases before
    NodeProcess node(args(server), errFile);
    EXPECT_TRUE(node.started()) << c.what << ": " << slurp(errFile).substr(earlier);
    // The node serves first and ends when its hello's refusal comes (the first hello of a run
    // waits up to 10 s for its answer): a wait for that state, with room for a loaded machine.
    EXPECT_EQ(node.waitExit(20000), 77) << c.what;  // the service does not restart it
    EXPECT_FALSE(std::filesystem::exists(keyFile)) << c.what;
    // The pairing's two requests: its opening and its third message.
    EXPECT_EQ(server.requests().size(), 2u) << c.what;
    const std::string err = slurp(errFile).substr(earlier);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(c.says) + " (the node stops)"), std::string::npos) << err;
    EXPECT_EQ(err.find("check the token") != std::string::npos, c.status == 401) << err;
  }
}

TEST_F(NodeHello, NoAnswerStartsTheNodeUnpaired) {
  uint16_t closedPort = 0;
  {
    LoopbackHttpServer gone([](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Reply{}; });
    closedPort = gone.port();
  }
  auto a = with(baseArgs(), {"--no-mirror", "--hello", "http://127.0.0.1:" + std::to_string(closedPort), "--uid",
                             "net:den", "--token-file", tokenFile, "--key", keyFile});
  NodeProcess node(a, errFile);
  ASSERT_TRUE(node.started()) << slurp(errFile);
  EXPECT_NE(node.startLine().find("keyed=0"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return slurp(errFile).find("it runs unpaired until the host answers") != std::string::npos; },
                      20))
      << slurp(errFile);
  EXPECT_NE(slurp(errFile).find("no answer"), std::string::npos) << slurp(errFile);
  EXPECT_NE(slurp(errFile).find("it runs unpaired until the host answers and says hello again in 5 s"),
            std::string::npos)
      << slurp(errFile);
}

// A key file that cannot be read or parsed ends the start with that reason, before any hello
// (the host would refuse a hello without its proof for another reason).
TEST_F(NodeHello, AnUnreadableOrCorruptKeyFileEndsTheStartBeforeAnyHello) {
  struct Case {
    const char* what;
    std::string text;  // empty: a folder in its place
    mode_t mode;
    std::string says;
  };
  const Case cases[] = {
      {"not a key", "not a key\n", 0600, "the key file " + keyFile + " does not hold a key"},
      {"open to others", kKeyHex + "\n", 0644, "must be readable by its owner only"},
      {"a folder", "", 0700, "the key file " + keyFile + " is not a file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "keys");
    std::filesystem::create_directories(dir / "keys");
    if (c.text.empty()) std::filesystem::create_directories(keyFile);
    else std::ofstream(keyFile) << c.text;
    ::chmod(keyFile.c_str(), c.mode);
    LoopbackHttpServer server(host([&](const LoopbackHttpServer::Request& r) { return route(r, 200, {{"ok", true}}); }));
    const std::size_t earlier = slurp(errFile).size();
    NodeProcess node(args(server), errFile);
    EXPECT_FALSE(node.started()) << c.what;
    EXPECT_EQ(node.waitExit(10000), 78) << c.what;  // a file only the user can mend
    EXPECT_TRUE(server.requests().empty()) << c.what;
    const std::string err = slurp(errFile).substr(earlier);
    EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
  }
}

// A keyed node's hello carries a fresh proof; when the host says, in an answer proved with the
// node's key, that it is not fresh (the node's clock is off) and gives a challenge, the node
// says hello once more signing the challenge, on its own clock (never the "host_time" the answer
// names), with a new nonce, and says how far its clock is from the host's.
TEST_F(NodeHello, AHelloThatIsNotFreshIsSentAgainSigningTheHostsChallenge) {
  holdKey();
  constexpr int64_t kHostTime = 1'700'000'000;
  const std::string challenge = "00112233445566778899aabbccddeeff";
  LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.contains("key_tag") || !body.contains("hello_nonce") || !body["hello_time"].is_number_integer())
      return LoopbackHttpServer::Reply{400, {}, "{}"};
    if (body.value("hello_challenge", "") != challenge)
      return proven(r, 403, {{"ok", false}, {"message", "net:den: its hello is stamped 900 s from this computer's clock"},
                             {"host_time", kHostTime}, {"refusal", "fresh"}, {"hello_challenge", challenge}});
    return proven(r, 200, {{"ok", true}, {"paired", true}, {"message", "Den re-announced itself"},
                           {"host_time", kHostTime}});
  });
  NodeProcess node(args(server), errFile);
  ASSERT_TRUE(node.started()) << slurp(errFile);
  EXPECT_NE(node.startLine().find("keyed=1"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return slurp(errFile).find("Den re-announced itself") != std::string::npos; }, 20))
      << slurp(errFile);
  const auto asked = server.requests();
  ASSERT_EQ(asked.size(), 2u);
  const auto first = nlohmann::json::parse(asked[0].body), second = nlohmann::json::parse(asked[1].body);
  EXPECT_NE(first["hello_nonce"], second["hello_nonce"]);
  EXPECT_NE(second["hello_time"].get<int64_t>(), kHostTime);
  EXPECT_EQ(second["hello_challenge"], challenge);
  const std::string said = slurp(errFile);
  EXPECT_NE(said.find("Den re-announced itself; this node's clock is "), std::string::npos) << said;
  EXPECT_NE(said.find(" s ahead of the host's (set its time"), std::string::npos) << said;
}

// A keyed node whose kept host does not answer says so in one line, plays with its key, and
// says hello again until the host answers.
TEST_F(NodeHello, AKeyedNodeWhoseHostDoesNotAnswerSaysSoOnceAndKeepsTrying) {
  holdKey();
  std::atomic<int> asked{0};
  LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) {
    if (++asked <= 2) return LoopbackHttpServer::Reply{503, {}, "{}"};
    return proven(r, 200, {{"ok", true}, {"paired", true}, {"message", "Den re-announced itself"}});
  });
  std::string why;
  ASSERT_TRUE(::NodeHello::saveLink(keyFile, {server.url(""), "net:den", "Den"}, &why)) << why;
  NodeProcess node(with(baseArgs(), {"--no-mirror", "--channels", "2", "--key", keyFile}), errFile);
  ASSERT_TRUE(node.started()) << slurp(errFile);
  EXPECT_NE(node.startLine().find("keyed=1"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return slurp(errFile).find("Den re-announced itself") != std::string::npos; }, 20))
      << slurp(errFile);
  const std::string err = slurp(errFile);
  EXPECT_NE(err.find("HTTP 503; it plays with its key and says hello again in 5 s"), std::string::npos) << err;
  EXPECT_EQ(err.find("HTTP 503"), err.rfind("HTTP 503")) << "said more than once: " << err;
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(nlohmann::json::parse(server.requests().back().body)["port"].get<int>(), node.audioAddress()->port);
}

// A keyed node's refusal counts only when its host proves it: the same 403 ends the start with
// the status the service does not restart (77) when the answer carries the host's tag under the
// node's key, and leaves the node running, saying hello again, when it does not.
TEST_F(NodeHello, OnlyAProvenRefusalEndsAKeyedNode) {
  holdKey();
  const nlohmann::json full = {{"ok", false}, {"message", "the node list is full"}};
  for (const bool tagged : {true, false}) {
    LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) {
      return tagged ? proven(r, 403, full) : route(r, 403, full);
    });
    const std::size_t earlier = slurp(errFile).size();
    NodeProcess node(args(server), errFile);
    const std::string what = tagged ? "proven" : "unproven";
    ASSERT_TRUE(node.started()) << slurp(errFile).substr(earlier);
    if (tagged) {
      // As above: the node serves first and ends when the refusal comes, and the first hello of
      // a run waits up to 10 s for its answer, so 20 s leaves room for a loaded machine.
      EXPECT_EQ(node.waitExit(20000), 77) << slurp(errFile).substr(earlier);
      EXPECT_NE(slurp(errFile).substr(earlier).find("refused (HTTP 403): the node list is full (the node stops)"),
                std::string::npos)
          << slurp(errFile).substr(earlier);
    } else {
      EXPECT_TRUE(waitFor(
          [&] { return slurp(errFile).substr(earlier).find("not proven by this node's key") != std::string::npos; }, 20))
          << slurp(errFile).substr(earlier);
      EXPECT_FALSE(node.waitExit(0).has_value());
    }
  }
}

// A host that is starting or quitting answers that it is not ready: a first pairing does not end
// on it, but runs unpaired and asks again.
TEST_F(NodeHello, AHostThatIsNotReadyDoesNotEndAFirstPairing) {
  LoopbackHttpServer server(host([&](const LoopbackHttpServer::Request& r) {
    return route(r, 403, {{"ok", false}, {"refusal", "not_ready"},
                          {"message", "Quillary is not ready on the computer. Open it and try again."}});
  }));
  NodeProcess node(args(server), errFile);
  ASSERT_TRUE(node.started()) << slurp(errFile);
  EXPECT_NE(node.startLine().find("keyed=0"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return slurp(errFile).find("it runs unpaired until the host answers") != std::string::npos; },
                      20))
      << slurp(errFile);
  EXPECT_FALSE(node.waitExit(0).has_value());
  EXPECT_FALSE(std::filesystem::exists(keyFile));
}

// A host that holds its answer to the hello holds nothing of the node's: the port serves (its
// status answers) while the hello waits, and the key the answer brings is taken when it comes.
TEST_F(NodeHello, AHelloAnsweredSlowlyDoesNotDelayTheNodesPort) {
  std::atomic<int> asked{0};
  LoopbackHttpServer server(host([&](const LoopbackHttpServer::Request& r) {
    ++asked;
    auto reply = route(r, 200, {{"ok", true}, {"uid", "net:den"}, {"paired", true}, {"primary", false},
                                {"message", "Den joined the node list (paired)"}, {"key_hex", kKeyHex}});
    reply.stall = true;  // until release()
    return reply;
  }));
  NodeProcess node(args(server), errFile);
  ASSERT_TRUE(node.started()) << slurp(errFile);
  ASSERT_TRUE(waitFor([&] { return asked.load() == 1; }, 20)) << slurp(errFile);
  const auto line = queryStatus(*node.audioAddress());
  ASSERT_TRUE(line) << "the status port does not answer while the hello waits: " << slurp(errFile);
  EXPECT_EQ(statusValue(*line, "auth"), 0);
  EXPECT_FALSE(std::filesystem::exists(keyFile));
  server.release();
  EXPECT_TRUE(waitForKeyed(*node.audioAddress())) << slurp(errFile);
  EXPECT_EQ(slurp(keyFile), issued() + "\n");
  EXPECT_EQ(asked.load(), 1);
  expectNoKeyIn(node);
}

// Run in a network namespace of the test's own (tests/CMakeLists.txt): a node whose hello was
// taken says hello again when its computer's addresses change.
class DISABLED_NodeHelloOwnNetwork : public NodeHello {};

TEST_F(DISABLED_NodeHelloOwnNetwork, AnAddressChangeLeadsToANewHello) {
  if (!std::getenv("QUILLARY_OWN_NETNS"))
    GTEST_SKIP() << "the runner cannot make a network namespace of its own (unshare -rn failed); the test changes "
                    "addresses only there";
  auto ip = [](const std::string& a) { return std::system(("ip " + a + " >/dev/null 2>&1").c_str()) == 0; };
  ASSERT_TRUE(ip("link set lo up"));
  if (!ip("link add qn0 type veth peer name qn1")) GTEST_SKIP() << "this namespace cannot make a veth link";
  ASSERT_TRUE(ip("addr add 10.77.0.2/24 dev qn0") && ip("link set qn1 up") && ip("link set qn0 up"));
  holdKey();
  std::atomic<int> asked{0};
  LoopbackHttpServer server([&](const LoopbackHttpServer::Request& r) {
    ++asked;
    return proven(r, 200, {{"ok", true}, {"paired", true}, {"message", "Den re-announced itself"}});
  });
  NodeProcess node(args(server), errFile);
  ASSERT_TRUE(node.started()) << slurp(errFile);
  ASSERT_TRUE(waitFor([&] { return slurp(errFile).find("Den re-announced itself") != std::string::npos; }, 20))
      << slurp(errFile);
  EXPECT_EQ(asked.load(), 1);

  ASSERT_TRUE(ip("addr del 10.77.0.2/24 dev qn0") && ip("addr add 10.77.0.3/24 dev qn0"));
  EXPECT_TRUE(waitFor([&] { return slurp(errFile).find("qn0 10.77.0.3): it says hello again") != std::string::npos; },
                      20))
      << slurp(errFile);
  EXPECT_TRUE(waitFor([&] { return asked.load() >= 2; }, 20)) << slurp(errFile);
  // The new hello is keyed and taken like the first.
  const auto last = nlohmann::json::parse(server.requests().back().body, nullptr, false);
  EXPECT_TRUE(last.is_object() && last.contains("key_tag")) << server.requests().back().body;
  EXPECT_FALSE(node.waitExit(0).has_value());
}
