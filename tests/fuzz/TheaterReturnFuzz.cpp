// fuzz-links: quillary_nodes
// The return-audio receiver's datagram reader, fed as the socket loop feeds it: from a listed
// node's address, then rendered, so ring writes and reads see whatever the bytes claim.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "nodes/NetNodeList.hpp"
#include "nodes/TheaterReturn.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RunLoop loop{RunLoop::ClockKind::manual};
  static std::shared_ptr<TheaterReturn> receiver = [] {
    Settings::setStandard(Settings::inMemory());
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{{"net:film", "127.0.0.1", "Film"}});
    SimAudioSystem::Options o;
    o.pacing = SimAudioSystem::Pacing::manual;
    TheaterReturn::Options options;
    options.listenPort = 0;
    options.audio = std::make_shared<SimAudioSystem>(o);
    options.mainLoop = &loop;
    auto r = std::make_shared<TheaterReturn>(options);
    r->refreshSources();
    return r;
  }();
  static double now = 0;
  now += 0.01;
  receiver->onDatagram(std::span<const uint8_t>(data, size), UdpAddress::loopback(50000), now);
  OwnedAudioBufferList out{{1, 512}, {1, 512}};
  receiver->render(512, out.view());
  loop.drain();
  return 0;
}
