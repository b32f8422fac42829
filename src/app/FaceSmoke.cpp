#include "app/FaceSmoke.hpp"

#include <chrono>
#include <string>

#include "app/StartupPorts.hpp"
#include "model/MockAudioEngine.hpp"
#include "model/NullDiscovery.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/RunLoop.hpp"
#include "remote/FaceAssets.hpp"
#include "store/AppStore.hpp"

namespace FaceSmoke {

namespace {

const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

int run(const LaunchDispatcher::Context& context) {
  const double seconds = LaunchDispatcher::faceSmokeSeconds(context.env).value_or(0);
  // 1. The application's own web remote steps aside.
  if (context.store && context.store->remote) context.store->remote->stop();

  // 2. and 3. The sample store and its web remote on the smoke port.
  const uint16_t port = StartupPorts::faceSmokePort(context.env);
  AppStore::Options options;
  options.remotePort = port;
  options.returnPort = 0;
  auto store = AppStore::make(std::make_shared<MockAudioEngine>(), std::make_shared<NullDiscovery>(), true, options);
  store->remote = RemoteServer::make(store, port);
  store->remote->start();  // a server that cannot listen does not shorten the run
  store->faceSmokeStart();

  // 4. Where the face lives.
  std::string nodes;
  for (const auto& e : NetNode::configuredNodes()) nodes += (nodes.empty() ? "" : ",") + e.hostOrIP;
  const auto& assets = FaceAssets::root();
  LaunchDispatcher::printLine("FACE_SMOKE: :" + std::to_string(port) + " token " + store->remote->token() + " face " +
                              store->remote->faceURL().value_or("-") + " assets " +
                              (assets ? assets->string() : std::string("-")) + " seeded live=" + word(store->live) +
                              " title=" + store->nowTitle.get() + " art=" + word(store->nowArtwork.get() != nullptr) +
                              " nodes=" + nodes);

  // 5. The run, then the closing line.
  if (auto* loop = dynamic_cast<RunLoop*>(&MainLoop::main())) loop->runFor(seconds);
  LaunchDispatcher::printLine("FACE_SMOKE: done live=" + std::string(word(store->live)) + " title=" + store->nowTitle.get());
  platform::exitNow(0);
}

}  // namespace FaceSmoke
