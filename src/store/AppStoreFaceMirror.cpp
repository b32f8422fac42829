// The two media links to the TV node that the store switches: the window stream to the primary
// node in "mirror" mode, and the return-audio receiver whose stream notices reach the user.
// Main thread, except the receiver's callback, which only posts to the main loop.
#include "nodes/list/Pi.hpp"
#include "nodes/media/ScreenStreamer.hpp"
#include "nodes/send/TheaterReturn.hpp"
#include "store/AppStore.hpp"

namespace {

constexpr const char* kTheaterBegins =
    "Theater audio arriving from the node \u2014 the movie's soundtrack is playing on the array.";
constexpr const char* kTheaterEnds = "Theater stream ended.";

}  // namespace

AppStore::Options AppStore::withDefaultFactories(Options options) {
  if (!options.theaterReturnFactory) {
    options.theaterReturnFactory = [port = options.returnPort] {
      TheaterReturn::Options o;
      o.listenPort = port;
      return std::make_shared<TheaterReturn>(o);
    };
  }
  if (!options.streamerFactory) {
    options.streamerFactory = [port = options.mirrorPort, capture = options.windowCapture] {
      ScreenStreamer::Options o;
      o.destinationPort = port;
      o.capture = capture;
      return std::make_shared<ScreenStreamer>(o);
    };
  }
  return options;
}

void AppStore::syncDashboard() {
  const auto primary = NetNode::primaryUID();
  const bool mirror = tvMode.get() == "mirror" && primary && NetNodeProbe::forNode(*primary)->seen();
  if (mirror) {
    if (!dashboard.get() && options.streamerFactory) dashboard.set(options.streamerFactory());
    if (const auto& streamer = dashboard.get(); streamer && !streamer->running()) streamer->start();
  } else if (const auto& streamer = dashboard.get()) {
    streamer->stop();
  }
  if (tvMode.get() == "poster") sendBeacon(false);
}

void AppStore::startTheaterReturn() {
  if (!theaterReturn) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  theaterReturn->setOnStream([weak](bool begins) {
    if (!MainLoop::hasMain()) return;
    MainLoop::main().post([weak, begins] {
      if (auto store = weak.lock()) store->showToast(begins ? kTheaterBegins : kTheaterEnds);
    });
  });
  theaterReturn->start();
}
