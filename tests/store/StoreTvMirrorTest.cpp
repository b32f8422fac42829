// The window stream and the return-audio receiver as the store switches them, with recording
// stand-ins made through the store's factories (and once with the real ones).
#include <thread>

#include "FaceFixture.hpp"
#include "model/EventLog.hpp"
#include "nodes/media/ScreenStreamer.hpp"
#include "nodes/send/TheaterReturn.hpp"
#include "support/TempDir.hpp"
#include "support/TestWindowCapture.hpp"

namespace {

class RecordingStreamer final : public ScreenStreamer {
 public:
  void start() override {
    ++starts;
    running_ = true;
  }
  void stop() override {
    ++stops;
    running_ = false;
  }
  bool running() const override { return running_; }
  int starts = 0, stops = 0;

 private:
  bool running_ = false;
};

class RecordingReceiver final : public TheaterReturn {
 public:
  void setOnStream(std::function<void(bool)> onStream) override { callback = std::move(onStream); }
  void start() override { ++starts; }
  std::function<void(bool)> callback;
  int starts = 0;
};

}  // namespace

class TvMirror : public FaceFixture {
 protected:
  AppStore::Options recordingOptions() {
    AppStore::Options o = options();
    o.streamerFactory = [this] {
      ++streamersMade;
      streamer = std::make_shared<RecordingStreamer>();
      return streamer;
    };
    o.theaterReturnFactory = [this] {
      receiver = std::make_shared<RecordingReceiver>();
      return receiver;
    };
    return o;
  }

  std::shared_ptr<RecordingStreamer> streamer;
  std::shared_ptr<RecordingReceiver> receiver;
  int streamersMade = 0;
};

TEST_F(TvMirror, MirrorStreamsToASeenPrimaryNodeAndPosterStopsIt) {
  listNode(primaryUID());
  BeaconListener listener;
  AppStore::Options o = recordingOptions();
  o.beaconPort = listener.port();
  auto store = faceStore(o);
  store->tvMode.set("mirror");
  ASSERT_TRUE(streamer);
  EXPECT_EQ(streamer->starts, 1);
  EXPECT_EQ(settings->stringForKey("tv.mode"), "mirror");
  // Two refreshes leave the running stream alone.
  store->refreshDevices();
  store->refreshDevices();
  EXPECT_EQ(streamer->starts, 1);
  EXPECT_EQ(streamersMade, 1);

  // Poster: the stream stops and a beacon goes out in the same call.
  store->tvMode.set("poster");
  EXPECT_EQ(streamer->stops, 1);
  EXPECT_NE(store->lastPosterKey.get(), "");
  ASSERT_TRUE(listener.waitFor(1));

  // Mirror again: the same streamer starts again.
  store->tvMode.set("mirror");
  EXPECT_EQ(streamersMade, 1);
  EXPECT_EQ(streamer->starts, 2);
}

TEST_F(TvMirror, NoStreamerWithoutASeenPrimaryNode) {
  auto store = faceStore(recordingOptions());
  store->tvMode.set("mirror");  // no node at all
  listNode("net:other");        // seen, but not the primary node
  store->syncDashboard();
  listNode(primaryUID(), false);  // the primary node, unseen
  store->syncDashboard();
  EXPECT_EQ(streamersMade, 0);
  EXPECT_FALSE(store->dashboard.get());
}

TEST_F(TvMirror, ReceiverStartsOnTheFirstRefreshOnlyAndReportsStreams) {
  ScopedEventLog eventLog;
  auto store = AppStore::make(engine, discovery, false, recordingOptions());  // its first refresh
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->starts, 1);
  EXPECT_TRUE(store->theaterStarted.get());
  store->refreshDevices();
  EXPECT_EQ(receiver->starts, 1);

  // The receiver's thread reports a stream that begins and ends.
  std::thread([cb = receiver->callback] {
    cb(true);
    cb(false);
  }).join();
  loop.drain();
  const std::string begins = "Theater audio arriving from the node \u2014 the movie's soundtrack is playing on the array.";
  const std::string ends = "Theater stream ended.";
  EXPECT_EQ(store->lastNotice.get(), ends);
  const auto& rows = store->activityLog.get();
  std::vector<std::string> texts;
  for (const auto& r : rows) texts.push_back(r.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), begins), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), ends), texts.end());
  std::vector<std::string> events;
  for (const auto& e : eventLog.log->tail(50)) {
    if (e.kind == "toast") {
      EXPECT_FALSE(e.uid);
      events.push_back(e.text);
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{begins, ends}));
  EXPECT_EQ(store->toast.get(), begins);  // the second waits behind the first
  EXPECT_EQ(store->toastQueue->waiting.size(), 1u);

  // A notice that arrives after the store is gone is dropped.
  auto callback = receiver->callback;
  store.reset();
  callback(true);
  loop.drain();
}

TEST_F(TvMirror, DefaultFactoriesMakeTheRealReceiverAndStreamer) {
  listNode(primaryUID());
  auto capture = std::make_shared<TestWindowCapture>();
  capture->setWindows({CaptureWindow{7, std::nullopt, 1280, 720}});
  std::atomic<bool> capturing{false};
  capture->setStartedHook([&] { capturing = true; });
  AppStore::Options o = options();  // returnPort 0, the default factories
  o.windowCapture = capture;
  auto store = AppStore::make(engine, discovery, false, o);
  ASSERT_TRUE(store->theaterReturn);
  EXPECT_TRUE(store->theaterReturn->boundPort().has_value());
  store->tvMode.set("mirror");
  auto made = std::dynamic_pointer_cast<ScreenStreamer>(store->dashboard.get());
  ASSERT_TRUE(made);
  // The streamer's set-up finds the window of the capture source it was given.
  for (int i = 0; i < 1000 && !capturing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(capturing);
  store->tvMode.set("off");
  EXPECT_FALSE(made->running());
}
