// The web remote as the program wires it: the real store makes the real server (on loopback,
// without the service advertisement), over a main loop on a thread of its own. 150 hellos forged
// by a token holder from as many addresses: 64 join the node list, every later one is refused
// with the sentence that names the limit. The phone's commands are answered after them, and the
// process's threads stay within a fixed number of the idle store's, however many nodes it probes.
// A node the phone forgets and that pairs again is told to be back without its roles.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "model/NullDiscovery.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/NodeListFixture.hpp"
#include "platform/WorkPool.hpp"
#include "remote/NodePairingClient.hpp"
#include "remote/RemoteServerHarness.hpp"
#include "remote/SourceAddressSockets.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"

namespace {

// The process's threads now.
int threadCount() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// Threads the store and its server may add to the idle store's, whatever the node list holds:
// the probe pool's and the web remote's few.
constexpr int kThreadsBeyondIdle = 20;

class StoreWiredRemote : public NodeListFixture {};

// The store as the program wires it, made on the main thread: over an engine that is not the
// simulator, so that it starts its web remote (on loopback, port 0) and its node timer.
std::shared_ptr<AppStore> wiredStore(MainThread& main) {
  auto engine = std::make_shared<RecordingEngine>();
  engine->script.simulated = false;
  std::shared_ptr<AppStore> store;
  main.sync([&] {
    AppStore::Options options;
    options.remotePort = options.returnPort = options.mirrorPort = options.beaconPort = options.meterPort = 0;
    options.remoteFactory = [](std::weak_ptr<RemoteStore> s, uint16_t port) {
      return RemoteServer::make(std::move(s), port, testOptions());
    };
    store = AppStore::make(engine, std::make_shared<NullDiscovery>(), false, options);
  });
  return store;
}

}  // namespace

TEST_F(StoreWiredRemote, AfterAHundredAndFiftyForgedHellosThePhoneIsAnsweredAndThreadsStayBounded) {
  MainThread main;
  std::shared_ptr<AppStore> store = wiredStore(main);
  ASSERT_TRUE(store->remote && store->remote->listening());
  const uint16_t port = store->remote->port();
  const std::string token = store->remote->token();
  const int idle = threadCount();

  // Each hello names a port where nothing answers, so every probe of the listed nodes fails.
  constexpr int kHellos = 150;
  int joined = 0;
  int refused = 0;
  int most = idle;
  for (int i = 0; i < kHellos; ++i) {
    const std::string body = R"({"uid":"net:forged)" + std::to_string(i) + R"(","port":1})";
    const std::string reply =
        exchangeFrom("127.78." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), port,
                     "POST /hello?t=" + token + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body,
                     30);
    if (statusOf(reply) == 200) ++joined;
    if (statusOf(reply) == 403 && nlohmann::json::parse(bodyOf(reply))["message"] == NetNode::listFullRefusal())
      ++refused;
    most = std::max(most, threadCount());
  }
  EXPECT_EQ(joined, static_cast<int>(NetNode::kMaxNodes));
  EXPECT_EQ(refused, kHellos - static_cast<int>(NetNode::kMaxNodes));

  const std::string command = R"({"op":"master","v":0.5})";
  const std::string request = "POST /cmd?t=" + token + " HTTP/1.1\r\nContent-Length: " +
                              std::to_string(command.size()) + "\r\n\r\n" + command;
  // A command every half second for longer than the store's node timer, so every listed node is
  // probed while the phone is answered.
  constexpr int kAsks = 20;
  int answered = 0;
  std::vector<double> ms;
  for (int i = 0; i < kAsks; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = exchangeFrom("127.78.200." + std::to_string(1 + i), port, request, 30);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    answered += statusOf(reply) == 200 && bodyOf(reply) == R"({"ok":true})";
    most = std::max(most, threadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("after %d forged hellos: the phone's POST /cmd answered %d of %d, median %.1f ms, slowest %.1f ms; "
              "threads %d idle, at most %d after\n",
              kHellos, answered, kAsks, ms[ms.size() / 2], ms.back(), idle, most);
  EXPECT_EQ(answered, kAsks);
  EXPECT_LE(most, idle + kThreadsBeyondIdle);

  main.sync([&] { store.reset(); });
  EXPECT_TRUE(WorkPool::utility().waitUntilIdle(30));
}

TEST_F(StoreWiredRemote, ANodeForgottenByThePhoneAndPairedAgainIsToldItIsBackUnrouted) {
  MainThread main;
  std::shared_ptr<AppStore> store = wiredStore(main);
  ASSERT_TRUE(store->remote && store->remote->listening());
  const uint16_t port = store->remote->port();
  const std::string token = store->remote->token();
  auto post = [&](const std::string& path, const std::string& body) {
    return exchangeFrom("127.78.9.1", port,
                        "POST " + path + "?t=" + token + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body,
                        30);
  };
  const std::string hello = R"({"uid":"net:den","name":"Den","port":1})";
  auto notice = [&] {
    std::string text;
    main.sync([&] { text = store->lastNotice.get().value_or(""); });
    return text;
  };
  // Paired through the pairing handshake (the token route lists a node but pairs none).
  auto postBare = [&](const std::string& path, const std::string& body) {
    return exchangeFrom("127.78.9.1", port,
                        "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body,
                        30);
  };
  auto pair = [&] { return statusOf(pairOver(postBare, token, hello).reply); };
  ASSERT_EQ(pair(), 200);
  EXPECT_EQ(notice(), "Den joined the node list (paired).");

  ASSERT_EQ(statusOf(post("/cmd", R"({"op":"nodeforget","id":"net:den"})")), 200);
  EXPECT_EQ(notice(), "Den forgotten: it left the array and this computer’s list — pair it again to bring it back.");

  ASSERT_EQ(pair(), 200);
  EXPECT_EQ(notice(),
            "Den joined the node list (paired). It is back unrouted: give it a role in Tune to play it in the array.");
  // Said once: its next hello re-announces it as before.
  ASSERT_EQ(statusOf(post("/hello", hello)), 200);
  EXPECT_EQ(notice().rfind("Den re-announced itself (paired earlier", 0), 0u) << notice();

  main.sync([&] { store.reset(); });
  EXPECT_TRUE(WorkPool::utility().waitUntilIdle(30));
}
