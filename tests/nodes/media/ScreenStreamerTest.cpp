// The window stream: its pure rules (size, window pick, Annex-B bytes, datagram cuts), its
// set-up and its failures, and frames arriving at a loopback destination.
#include "nodes/media/ScreenStreamer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "model/LifecycleNote.hpp"
#include "nodes/ListedNodesFixture.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/Settings.hpp"
#include "support/TestWindowCapture.hpp"
#include "support/Waiting.hpp"

namespace {

using Bytes = std::vector<uint8_t>;


// An owner of nullopt stands for a window that names no app.
CaptureWindow window(uint64_t id, std::optional<std::string> owner, double w, double h) {
  return {id, std::move(owner), w, h};
}

// Used both as the owner of test windows and as the streamer's appIdentifier; the window pick
// depends on the two being equal.
const std::string kApp = "org.quillary.Quillary";

}  // namespace

// The scale is the smaller of 1920/w and 1080/h, and it may enlarge. For 3000x1000 that is 0.64,
// giving 1920x640. For 601x401 it is 1080/401, about 2.693, which makes the width 1618.65; the
// expected result is the even 1618, not 1619.
TEST(ScreenStreamer, EncodeSizeKeepsTheAspectWithin1920x1080) {
  struct Case {
    double w, h;
    ScreenStreamer::Size want;
  } cases[] = {{3000, 1000, {1920, 640}},
               {1000, 1000, {1080, 1080}},
               {1600, 900, {1920, 1080}},
               {601, 401, {1618, 1080}}};
  for (const auto& c : cases) EXPECT_EQ(ScreenStreamer::encodeSize(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(ScreenStreamer, PicksTheLargestOfOurWindowsAboveTheMinimum) {
  using W = std::vector<CaptureWindow>;
  // Reduces the picked window to its id, so that a failed check prints a number or nothing.
  auto pick = [](const W& windows, std::optional<std::string> app = kApp) {
    auto w = ScreenStreamer::pickWindow(windows, app);
    return w ? std::optional<uint64_t>(w->id) : std::nullopt;
  };
  // Both limits are exclusive: a window must be wider than 600 and taller than 400.
  EXPECT_EQ(pick({window(1, kApp, 600, 800)}), std::nullopt) << "exactly 600 wide";
  EXPECT_EQ(pick({window(1, kApp, 601, 800)}), 1u);
  EXPECT_EQ(pick({window(1, kApp, 800, 400)}), std::nullopt) << "exactly 400 tall";
  EXPECT_EQ(pick({window(1, kApp, 800, 600), window(2, kApp, 1600, 900)}), 2u);
  // Ownership is settled before size, so the much larger window of another app does not win.
  EXPECT_EQ(pick({window(1, "org.other.App", 2000, 1000), window(2, kApp, 700, 500)}), 2u);
  EXPECT_EQ(pick({window(1, "org.other.App", 2000, 1000)}), std::nullopt);
  // All three have the same area, 480,000, but window 2 is out for being exactly 600 wide. Windows
  // 1 and 3 tie, and the earlier one is kept.
  EXPECT_EQ(pick({window(1, kApp, 800, 600), window(2, kApp, 600, 800), window(3, kApp, 800, 600)}), 1u)
      << "the first on a tie";
  EXPECT_EQ(pick({window(1, std::nullopt, 800, 600)}), std::nullopt) << "an ownerless window is not ours";
  // Window 2 is larger, but it has an owner, so it does not match a missing identifier.
  EXPECT_EQ(pick({window(1, std::nullopt, 800, 600), window(2, kApp, 900, 700)}, std::nullopt), 1u)
      << "without an identifier only ownerless windows match";
}

TEST(ScreenStreamer, AnnexBBytesOfKeyAndDeltaFrames) {
  std::vector<Bytes> sets{{0x67, 0x4D, 0x00}, {0x68, 0xEE}};
  // Each unit comes with a four-byte big-endian length: 3 for 65 01 02, then 1 for 06. The
  // conversion puts the start code 0 0 0 1 in place of each length, and a key frame gets the
  // parameter sets in front, each with a start code of its own.
  Bytes avcc{0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 1, 0x06};
  EXPECT_EQ(ScreenStreamer::annexB(true, sets, avcc),
            (Bytes{0, 0, 0, 1, 0x67, 0x4D, 0x00, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x06}));
  EXPECT_EQ(ScreenStreamer::annexB(false, sets, avcc), (Bytes{0, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 1, 0x06}));

  // A bad length ends the walk but keeps the units before it. With "overrunning unit" the first
  // unit, 0x41, is whole; the next claims 9 bytes where 2 are left, so the output stops after
  // 0x41. The huge length must not wrap round when it is added to a position and so pass as
  // fitting.
  struct Case {
    const char* what;
    Bytes avcc;
    Bytes want;
  } stops[] = {
      {"zero length", {0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0x41}, {0, 0, 0, 1, 0x41}},
      {"overrunning unit", {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41, 2}, {0, 0, 0, 1, 0x41}},
      {"fewer than 4 bytes left", {0, 0, 0, 1, 0x41, 0, 0, 0}, {0, 0, 0, 1, 0x41}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x41}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : stops) EXPECT_EQ(ScreenStreamer::annexB(false, sets, c.avcc), c.want) << c.what;
}

TEST(ScreenStreamer, DatagramsOfAtMost1400BytesPausingAfterEveryEighth) {
  std::vector<std::string> events;
  // Records datagram sizes and pauses in one list, so that their order is checked too, and joins
  // the datagrams again to show that no byte is lost, repeated or moved.
  auto run = [&](std::size_t bytes) {
    events.clear();
    Bytes frame(bytes);
    // The pattern repeats every 256 bytes and 1400 is not a multiple of that, so the datagrams in
    // these runs start at different values and a swapped pair would show.
    for (std::size_t i = 0; i < bytes; ++i) frame[i] = uint8_t(i * 7);
    Bytes joined;
    ScreenStreamer::splitDatagrams(
        frame,
        [&](std::span<const uint8_t> d) {
          events.push_back(std::to_string(d.size()));
          joined.insert(joined.end(), d.begin(), d.end());
        },
        [&] { events.push_back("pause"); });
    EXPECT_EQ(joined, frame);
  };
  run(3000);
  EXPECT_EQ(events, (std::vector<std::string>{"1400", "1400", "200"}));
  // Exactly 20 full datagrams: pauses follow the 8th and the 16th, and none follows the last.
  run(20 * 1400);
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) {
    want.push_back("1400");
    if (i == 8 || i == 16) want.push_back("pause");
  }
  EXPECT_EQ(events, want);
  // An empty frame sends nothing at all, not a datagram of zero bytes.
  run(0);
  EXPECT_TRUE(events.empty());
}

namespace {

// Puts a streamer between a test window source and a loopback socket: the tests deliver frames at
// one end, read datagrams at the other, and follow the set-up through the lines it adds to the
// lifecycle log.
class ScreenStreamerTest : public ListedNodesFixture {
 protected:
  void SetUp() override {
    ListedNodesFixture::SetUp();
    destination = *UdpSocket::bound(UdpAddress::loopback(0));
    destination.setReceiveTimeout(300'000);
    source = std::make_shared<TestWindowCapture>();
    source->setWindows({window(7, kApp, 1600, 900)});
    std::error_code ec;
    // The log may already hold lines from earlier tests. Its size now marks where this test's
    // lines begin; a file that does not exist yet counts as size 0.
    notesAt = std::filesystem::file_size(LifecycleNote::fileURL(), ec);
    if (ec) notesAt = 0;
  }
  void TearDown() override {
    // The streamer goes first, while what the base fixture set up still stands.
    streamer.reset();
    ListedNodesFixture::TearDown();
  }

  // Takes the current source, so a test that replaces it must do so before calling this. The
  // sleeper counts pauses instead of waiting, and it holds a pointer to the fixture, so the
  // streamer must not outlive it.
  std::shared_ptr<ScreenStreamer> make() {
    ScreenStreamer::Options o;
    o.destinationPort = destination.localAddress()->port;
    o.appIdentifier = kApp;
    o.capture = source;
    o.sleeper = [this](std::chrono::microseconds) { ++pauses; };
    return std::make_shared<ScreenStreamer>(o);
  }
  std::vector<std::string> notes() const {
    std::ifstream in(LifecycleNote::fileURL());
    in.seekg(std::streamoff(notesAt));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Cuts the time stamp off: the marker " +0000 " is 7 characters long, and the text starts
      // right after it. A line without the marker is kept whole.
      auto at = line.find(" +0000 ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 7));
    }
    return out;
  }
  bool noted(const std::string& text) const {
    auto n = notes();
    return std::find(n.begin(), n.end(), text) != n.end();
  }
  // Every datagram until the destination stays quiet for 300 ms, waiting up to firstWait
  // seconds for the first (an encode on a loaded machine may take a while).
  std::vector<std::pair<Bytes, UdpAddress>> received(double firstWait = 10.0) {
    std::vector<std::pair<Bytes, UdpAddress>> out;
    // Larger than the 1400-byte limit, so a datagram somewhat too long shows its real size instead
    // of being cut to fit.
    Bytes buffer(2048);
    UdpAddress from;
    destination.setReceiveTimeout(int64_t(firstWait * 1e6));
    while (auto n = destination.receive(buffer, &from)) {
      out.push_back({Bytes(buffer.begin(), buffer.begin() + long(*n)), from});
      // Once something has arrived, the long first wait gives way to 300 ms; the loop ends when a
      // receive times out.
      destination.setReceiveTimeout(300'000);
    }
    return out;
  }
  // The log line is looked for from notesAt on, so a test that starts a second time must move
  // notesAt first, or the old line ends the wait at once. A failed ASSERT here leaves only this
  // helper; the test itself goes on.
  void startAndWaitForCapture() {
    streamer->start();
    ASSERT_TRUE(waitFor([&] { return noted("screen: capturing 1920x1080"); }));
    ASSERT_TRUE(source->capturing());
  }

  UdpSocket destination;
  std::shared_ptr<TestWindowCapture> source;
  std::shared_ptr<ScreenStreamer> streamer;
  std::atomic<int> pauses{0};
  std::uintmax_t notesAt = 0;
};

}  // namespace

TEST_F(ScreenStreamerTest, ConstructionStartsNothingAndStopBeforeStartIsHarmless) {
  // Compared as before and after rather than with zero, so threads that exist already do not
  // matter. Both names have 15 characters, the most Linux keeps of a thread name.
  int send = threadsNamed("twk.screen.send"), capture = threadsNamed("twk.screen.capt");
  streamer = make();
  EXPECT_EQ(threadsNamed("twk.screen.send"), send);
  EXPECT_EQ(threadsNamed("twk.screen.capt"), capture);
  EXPECT_FALSE(streamer->socketPort());
  streamer->stop();
  EXPECT_FALSE(streamer->running());
  EXPECT_EQ(streamer->frameIndex(), 0);
}

TEST_F(ScreenStreamerTest, StreamsOurWindowToTheNodeAsAnnexB) {
  streamer = make();
  streamer->start();
  streamer->start();
  // This calls start() once more while the streamer is already running, and the source must still
  // see a single start.
  startAndWaitForCapture();
  EXPECT_EQ(source->starts(), 1) << "start() twice runs the set-up once";
  EXPECT_EQ(source->capturedWindow(), 7u);
  auto config = *source->config();
  EXPECT_EQ(config.width, 1920);
  EXPECT_EQ(config.height, 1080);
  EXPECT_DOUBLE_EQ(config.minFrameIntervalSeconds, 1.0 / 24);
  EXPECT_FALSE(config.showsCursor);
  EXPECT_EQ(config.queueDepth, 3);
  EXPECT_EQ(streamer->encodeDimensions(), (ScreenStreamer::Size{1920, 1080}));
  ASSERT_TRUE(streamer->socketPort());

  ASSERT_TRUE(source->deliver(3));
  // Neither of these may reach the encoder: the first is audio, the second a screen frame without
  // a picture. The count therefore stays at the 3 frames delivered before.
  ASSERT_TRUE(source->deliverOther(CaptureFrame::Kind::audio, true));
  ASSERT_TRUE(source->deliverOther(CaptureFrame::Kind::screen, false));
  EXPECT_EQ(streamer->frameIndex(), 3) << "only screen frames with a picture are encoded";
  auto datagrams = received();
  ASSERT_FALSE(datagrams.empty());
  // A unit may be cut across datagrams, so the bytes are joined before they are looked at.
  Bytes stream;
  for (const auto& [bytes, from] : datagrams) {
    EXPECT_LE(bytes.size(), ScreenStreamer::kMaxDatagramBytes);
    EXPECT_EQ(from.port, *streamer->socketPort());
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  ASSERT_GE(stream.size(), 6u);
  // The stream has to open with a start code and a sequence parameter set (0x67), because an H.264
  // decoder can do nothing with a picture before it has that.
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 6), (Bytes{0, 0, 0, 1, 0x67, 0x4D}));
}

TEST_F(ScreenStreamerTest, SocketCarriesTheBackgroundTypeOfService) {
  streamer = make();
  startAndWaitForCapture();
  // The socket is private; its mark shows in the TOS byte of what it sends, read back with
  // IP_RECVTOS on the destination.
  int on = 1;
  // Without this option recvmsg() returns no IP_TOS control message, and tos would stay at -1.
  ASSERT_EQ(::setsockopt(destination.fd(), IPPROTO_IP, IP_RECVTOS, &on, sizeof on), 0);
  destination.setReceiveTimeout(10'000'000);
  ASSERT_TRUE(source->deliver(1));
  Bytes buffer(2048);
  char control[64];
  iovec io{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ASSERT_GT(::recvmsg(destination.fd(), &msg, 0), 0);
  // No byte can equal -1, so a missing control message fails the check below.
  int tos = -1;
  // Linux hands the received TOS over as a single byte, hence the read through uint8_t.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *reinterpret_cast<uint8_t*>(CMSG_DATA(c));
  EXPECT_EQ(tos, ScreenStreamer::kTypeOfService);
}

TEST_F(ScreenStreamerTest, WithoutAPrimaryNodeItLogsAndStaysIdle) {
  // The list holds a node, but not the Pi, so there is no primary to send to. The set-up ends
  // there, before it opens a socket or asks the source to capture.
  listNodes({{"net:kitchen", "127.0.0.1", "Kitchen"}});
  streamer = make();
  streamer->start();
  ASSERT_TRUE(waitFor([&] { return !streamer->running(); }));
  EXPECT_TRUE(noted("screen: node resolve failed"));
  EXPECT_FALSE(streamer->socketPort());
  EXPECT_EQ(source->starts(), 0);
}

// Each round makes a new source and a new streamer, so one failure cannot colour the next. The
// source starts out with a window that would be picked, and arrange() then spoils exactly one
// step.
TEST_F(ScreenStreamerTest, EachFailureLogsItsLineAndClearsRunning) {
  struct Case {
    const char* what;
    std::function<void(TestWindowCapture&)> arrange;
    std::string line;
  } cases[] = {
      {"content", [](auto& s) { s.failContent("content query refused"); }, "screen: content query refused"},
      {"output", [](auto& s) { s.failOutput("output registration refused"); }, "screen: output registration refused"},
      {"start", [](auto& s) { s.failStart("capture did not start"); }, "screen: capture did not start"},
      {"no candidate",
       [](auto& s) {
         // Each window fails for a different reason: exactly 600 wide, another app's, no owner.
         // The log line counts all 3 visible windows, not the candidates.
         s.setWindows({window(1, kApp, 600, 900), window(2, "org.other.App", 1600, 900),
                       window(3, std::nullopt, 1600, 900)});
       },
       "screen: app window not found (3 windows visible)"},
  };
  for (const auto& c : cases) {
    source = std::make_shared<TestWindowCapture>();
    source->setWindows({window(7, kApp, 1600, 900)});
    c.arrange(*source);
    streamer = make();
    streamer->start();
    ASSERT_TRUE(waitFor([&] { return !streamer->running(); })) << c.what;
    // The line and the closing of the socket are waited for separately, so the test does not rely
    // on either being done when running() turns false.
    EXPECT_TRUE(waitFor([&] { return noted(c.line); })) << c.what;
    EXPECT_FALSE(source->capturing()) << c.what;
    EXPECT_TRUE(waitFor([&] { return !streamer->socketPort(); })) << c.what;
  }
}

TEST_F(ScreenStreamerTest, DefaultSourceListsNoWindow) {
  // The capture option is left unset here, so the streamer uses its default source, which ends the
  // set-up with 0 windows.
  ScreenStreamer::Options o;
  o.destinationPort = destination.localAddress()->port;
  o.appIdentifier = kApp;
  streamer = std::make_shared<ScreenStreamer>(o);
  streamer->start();
  ASSERT_TRUE(waitFor([&] { return !streamer->running(); }));
  EXPECT_TRUE(noted("screen: app window not found (0 windows visible)"));
}

TEST_F(ScreenStreamerTest, StopThenStartStreamsAgainOnANewSocket) {
  streamer = make();
  startAndWaitForCapture();
  ASSERT_TRUE(source->deliver(2));
  ASSERT_EQ(streamer->frameIndex(), 2);  // both encoded and handed to the send queue
  auto first = received();
  ASSERT_FALSE(first.empty());
  uint16_t firstPort = first.front().second.port;

  streamer->stop();
  EXPECT_FALSE(streamer->running());
  EXPECT_FALSE(source->capturing());
  EXPECT_FALSE(source->deliver(1));
  // Nothing is expected, so a wait of 0.3 seconds replaces the usual 10.
  EXPECT_TRUE(received(0.3).empty());

  // Moves the mark past the first "capturing" line; otherwise the wait in the next call would be
  // met by the old line before the new capture runs.
  notesAt = std::filesystem::file_size(LifecycleNote::fileURL());
  startAndWaitForCapture();
  ASSERT_TRUE(source->deliver(2));
  ASSERT_EQ(streamer->frameIndex(), 4) << "the frame count runs on across restarts";
  auto second = received();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second.front().second.port, firstPort);
  // A new capture starts with a key frame of its own encoder.
  EXPECT_EQ(Bytes(second.front().first.begin(), second.front().first.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));

}

// Stops the streamer from inside its own set-up at two moments: from the content hook, when no
// capture has started yet (0 starts), and from the started hook, when one has (1 start) and must
// be stopped again.
TEST_F(ScreenStreamerTest, StopDuringSetupLeavesNoCaptureRunning) {
  for (bool afterStart : {false, true}) {
    source = std::make_shared<TestWindowCapture>();
    source->setWindows({window(7, kApp, 1600, 900)});
    streamer = make();
    // The hook is kept by the source, and the streamer was given that source. A shared_ptr in the
    // hook could make the two keep each other alive.
    std::weak_ptr<ScreenStreamer> weak = streamer;
    auto stopIt = [weak] {
      if (auto s = weak.lock()) s->stop();
    };
    if (afterStart) source->setStartedHook(stopIt);
    else source->setContentHook(stopIt);
    streamer->start();
    ASSERT_TRUE(waitFor([&] { return !streamer->running(); }));
    // The set-up job ends soon after; give it the time to reach its last step.
    ASSERT_TRUE(waitFor([&] { return source->stops() == source->starts(); }));
    // In the content case stops and starts are both 0, so the wait above is over at once. This
    // pause gives a capture that wrongly starts late the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(source->capturing()) << afterStart;
    EXPECT_EQ(source->starts(), afterStart ? 1 : 0);
  }
}

TEST_F(ScreenStreamerTest, ACaptureStoppedByTheSourceClearsRunning) {
  streamer = make();
  startAndWaitForCapture();
  source->stopWithError("the window went away");
  ASSERT_TRUE(waitFor([&] { return !streamer->running(); }));
  // The store decides what comes next; a new start sets up again.
  notesAt = std::filesystem::file_size(LifecycleNote::fileURL());
  startAndWaitForCapture();
  // The same source serves both starts, so its count goes from 1 to 2.
  EXPECT_EQ(source->starts(), 2);
}
