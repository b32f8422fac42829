// fuzz-links: quillary_nodes
// The return-audio receiver's datagram reader, fed as the socket loop feeds it: from a listed
// node's address, then rendered, so ring writes and reads see whatever the bytes claim. The same
// bytes go to a receiver whose node is keyed (its session's key: 32 bytes of 0x33, sid "QRST"),
// where they are opened as a record first (the corpus holds records sealed under that key).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/send/TheaterReturn.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

// A receiver on the simulated tap whose sources are the listed nodes; sessionKey as its option.
std::shared_ptr<TheaterReturn> receiverOf(RunLoop& loop,
                                          std::function<std::optional<NodeRecord::Key>(const std::string&)> sessionKey) {
  SimAudioSystem::Options o;
  o.pacing = SimAudioSystem::Pacing::manual;
  TheaterReturn::Options options;
  options.listenPort = 0;
  options.audio = std::make_shared<SimAudioSystem>(o);
  options.mainLoop = &loop;
  options.sessionKey = std::move(sessionKey);
  auto r = std::make_shared<TheaterReturn>(options);
  r->refreshSources();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RunLoop loop{RunLoop::ClockKind::manual};
  static std::shared_ptr<TheaterReturn> receiver = [] {
    Settings::setStandard(Settings::inMemory());
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{{"net:film", "127.0.0.1", "Film"}});
    return receiverOf(loop, nullptr);
  }();
  static std::shared_ptr<TheaterReturn> keyed = [] {
    NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{"net:keyed", NetNode::KeyBytes(32, 1)}});
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{{"net:film", "127.0.0.1", "Film"},
                                                         {"net:keyed", "127.0.0.2", "Keyed"}});
    return receiverOf(loop, [](const std::string& uid) -> std::optional<NodeRecord::Key> {
      if (uid != "net:keyed") return std::nullopt;
      NodeRecord::Key k;
      k.bytes.fill(0x33);
      k.sid = {'Q', 'R', 'S', 'T'};
      return k;
    });
  }();
  static double now = 0;
  now += 0.01;
  receiver->onDatagram(std::span<const uint8_t>(data, size), UdpAddress::loopback(50000), now);
  keyed->onDatagram(std::span<const uint8_t>(data, size), UdpAddress{0x7f000002u, 50000}, now);
  OwnedAudioBufferList out{{1, 512}, {1, 512}};
  receiver->render(512, out.view());
  keyed->render(512, out.view());
  loop.drain();
  return 0;
}
