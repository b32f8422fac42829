// The return-audio receiver: datagram acceptance, the sequence rules, the ring and its
// priming, the stream's end, the source check, and the socket path into the simulated tap.
#include "nodes/send/TheaterReturn.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nodes/ListedNodesFixture.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Record.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "support/Waiting.hpp"

namespace {

const UdpAddress kNode = UdpAddress::loopback(50000);
const UdpAddress kStranger{0x7f000002u, 50000};

// Sample i of a datagram's left channel; the right channel is its negative.
using SampleFn = std::function<int16_t(int64_t)>;
// Runs from -1000 at i = 0 to 999 at i = 1999, then repeats. Neighbouring samples differ, so a
// frame lost, doubled or shifted shows up when rendered output is compared with it.
int16_t returnRamp(int64_t i) { return int16_t((i % 2000) - 1000); }

// Builds a datagram by hand, so the tests pin the byte layout: 4 magic bytes, the sequence number
// in 4 bytes and the frame count in 2, both low byte first, then the channel count and the flags.
// That makes 12 header bytes, followed by 4 bytes per frame, so 480 frames give 12 + 1920 = 1932
// bytes. Passing `first` = seq * 480 lets the signal run on from one datagram to the next.
std::vector<uint8_t> twkt(uint32_t seq, uint16_t n, uint8_t flags = 0, uint8_t channels = 2,
                          const SampleFn& fn = returnRamp, int64_t first = 0) {
  std::vector<uint8_t> d{'T', 'W', 'K', 'T'};
  for (int s = 0; s < 32; s += 8) d.push_back(uint8_t(seq >> s));
  d.push_back(uint8_t(n));
  d.push_back(uint8_t(n >> 8));
  d.push_back(channels);
  d.push_back(flags);
  // Two channels are written whatever `channels` says, so a datagram with channel byte 1 still has
  // the length of a stereo one and differs in that byte alone.
  for (int64_t i = 0; i < n; ++i) {
    auto l = uint16_t(fn(first + i)), r = uint16_t(-fn(first + i));
    d.insert(d.end(), {uint8_t(l), uint8_t(l >> 8), uint8_t(r), uint8_t(r >> 8)});
  }
  return d;
}

// Drives the receiver by hand: most tests pass datagrams and times straight to onDatagram(), run
// posted work with loop.drain() and pull audio with render(). No socket or thread exists until a
// test calls start(), so the outcome of those tests does not depend on timing.
class TheaterReturnTest : public ListedNodesFixture {
 protected:
  void SetUp() override {
    ListedNodesFixture::SetUp();
    // Counted before any receiver exists, so TearDown() can tell when the threads started by this
    // test are gone.
    threadsAtSetUp = threadsNamed("twk.theater.ret");
    listNodes({{"net:film", "127.0.0.1", "Film"}});
    SimAudioSystem::Options o;
    o.pacing = SimAudioSystem::Pacing::manual;
    sim = std::make_shared<SimAudioSystem>(o);
    receiver = make(0);
    // The callback runs on whichever thread delivers the datagram, which is the receive thread
    // once start() has been called, so the record is written under the mutex. Receivers that a
    // test makes itself through make() do not get this callback, and streamCalls() stays unchanged
    // for them.
    receiver->setOnStream([this](bool on) {
      std::lock_guard l(m);
      calls.push_back(on);
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      callThread = name;
    });
    // The receiver checks senders against a snapshot of the node list, so it is refreshed after
    // listNodes() and before the first datagram.
    receiver->refreshSources();
  }
  void TearDown() override {
    // The key override outlives a single test, so it is cleared here for the tests that set one.
    NetNode::setKeyOverride(std::nullopt);
    // The receiver is released before the drain, so that work it has posted to the loop by then
    // runs while the fixture's members still exist.
    receiver.reset();
    loop.drain();
    // A started receiver's thread ends at its next receive time-out: waited for here, so that
    // no test counts another's thread.
    EXPECT_TRUE(waitFor([&] { return threadsNamed("twk.theater.ret") <= threadsAtSetUp; }, 5.0));
    ListedNodesFixture::TearDown();
  }

  // sessionKey is copied into the options here, so a test has to assign it before calling make().
  // Variables that the function captured by reference can still change afterwards and are seen by
  // the receiver.
  std::shared_ptr<TheaterReturn> make(uint16_t port) {
    TheaterReturn::Options o;
    o.listenPort = port;
    o.audio = sim;
    o.mainLoop = &loop;
    o.sessionKey = sessionKey;
    return std::make_shared<TheaterReturn>(o);
  }
  // Calls the receiver directly on the test's thread. `now` is in seconds and is the only clock
  // the datagram brings, so time-outs can be tested without waiting.
  void feed(const std::vector<uint8_t>& d, double now = 10.0, UdpAddress from = kNode) {
    receiver->onDatagram(d, from, now);
  }
  std::vector<bool> streamCalls() {
    std::lock_guard l(m);
    return calls;
  }
  // Renders k frames into two mono buffers.
  std::pair<std::vector<float>, std::vector<float>> render(uint32_t k) {
    // Two buffers of one channel each, the layout render() fills; a list with a single buffer is
    // left untouched, as a later test checks.
    OwnedAudioBufferList out{{1, k}, {1, k}};
    receiver->render(k, out.view());
    return {out.samples(0), out.samples(1)};
  }

  int threadsAtSetUp = 0;
  std::function<std::optional<NodeRecord::Key>(const std::string&)> sessionKey;
  std::shared_ptr<SimAudioSystem> sim;
  // Nothing posted to this loop runs until a test drains it, which lets a test look at the state
  // between a post and its effect. It is declared before the receiver, which holds its address,
  // and so is destroyed after it.
  RunLoop loop{RunLoop::ClockKind::manual};
  std::shared_ptr<TheaterReturn> receiver;
  std::mutex m;
  std::vector<bool> calls;
  std::string callThread;
};

}  // namespace

// Each case breaks one rule and must leave both the stream state and the ring as they were. One
// receiver serves them all, so a case that was wrongly accepted would also upset those after it.
TEST_F(TheaterReturnTest, MalformedDatagramsAreIgnored) {
  auto shortByOne = twkt(1, 480);
  shortByOne.pop_back();
  auto headerOnly = twkt(1, 1);
  // 11 bytes, one short of the 12-byte header, so not even the flags byte can be read.
  headerOnly.resize(11);
  auto wrongMagic = twkt(1, 480);
  wrongMagic[3] = 'X';
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"channel byte 1", twkt(1, 480, 0, 1)},
      {"frame count 0", twkt(1, 0)},
      {"12 + 4n - 1 bytes", shortByOne},
      {"wrong magic", wrongMagic},
      {"shorter than a header", headerOnly},
  };
  for (const auto& c : cases) {
    feed(c.bytes);
    EXPECT_FALSE(receiver->streaming()) << c.what;
    EXPECT_EQ(receiver->fillFrames(), 0) << c.what;
  }
  EXPECT_TRUE(streamCalls().empty());
  // Bytes beyond the frames are ignored.
  auto longer = twkt(1, 480);
  // 1932 + 7 = 1939 bytes. The frame count in the header decides how much is read, so the fill is
  // still exactly 480.
  longer.resize(longer.size() + 7, 0xAB);
  feed(longer);
  EXPECT_TRUE(receiver->streaming());
  EXPECT_EQ(receiver->fillFrames(), 480);
}

TEST_F(TheaterReturnTest, FirstDatagramStartsTheStreamAndRestartResetsTheRingOnly) {
  feed(twkt(5, 480));  // restart bit clear
  EXPECT_EQ(streamCalls(), std::vector<bool>{true});
  EXPECT_FALSE(receiver->enginePlaying()) << "the set-up is posted to the main loop";
  loop.drain();
  EXPECT_TRUE(receiver->enginePlaying());
  feed(twkt(6, 480));
  EXPECT_EQ(receiver->fillFrames(), 960);
  // Flag bit 1 is the restart. Without it, 100 after an expected 7 would be a gap of 93, too wide
  // to be filled, and the ring would hold 960 + 240 = 1200 frames. With it the old audio is
  // dropped and only the new 240 remain, while the stream counts as the same one and no second
  // callback is made.
  feed(twkt(100, 240, 1));
  EXPECT_EQ(receiver->fillFrames(), 240);
  EXPECT_EQ(receiver->expectedSequence(), 101u);
  EXPECT_EQ(streamCalls(), std::vector<bool>{true});
}

// The gap is the received number minus the expected one, in 32-bit arithmetic. After 6 the
// receiver expects 7, so 10 means that 7, 8 and 9 are missing: 3 * 480 = 1440 frames of silence.
// Numbers behind the expected one are dropped and leave the expectation alone, and 0 directly
// follows 4294967295.
TEST_F(TheaterReturnTest, SequenceRules) {
  struct Case {
    const char* what;
    uint32_t first, next;
    int64_t fill;
    uint32_t expected;
  } cases[] = {
      {"gap of 3 fills 1440 frames of silence", 6, 10, 480 + 1440 + 480, 11},
      {"late datagram dropped", 6, 5, 480, 7},
      {"repeated datagram dropped", 6, 6, 480, 7},
      {"gap of 64 writes no silence", 6, 7 + 64, 960, 72},
      {"wrap to 0 is in order", 4294967295u, 0, 960, 1},
  };
  for (const auto& c : cases) {
    // A new receiver for each case, because the expected number and the ring's content would
    // otherwise carry over from the case before.
    receiver = make(0);
    receiver->refreshSources();
    feed(twkt(c.first, 480));
    feed(twkt(c.next, 480));
    EXPECT_EQ(receiver->expectedSequence(), c.expected) << c.what;
    EXPECT_EQ(receiver->fillFrames(), c.fill) << c.what;
  }
  // A gap of 63 is filled (its 30240 frames of silence clipped to the ring), then the overrun
  // trim keeps 8192 frames.
  receiver = make(0);
  receiver->refreshSources();
  feed(twkt(6, 480));
  // The numbers 7 to 69 are missing, 63 in all, which is the widest gap that is still filled; the
  // table's case of 64 writes no silence.
  feed(twkt(70, 480));
  EXPECT_EQ(receiver->fillFrames(), TheaterReturn::kOverrunKeepFrames);
}

TEST_F(TheaterReturnTest, SilenceOfAGapSitsBeforeTheDatagram) {
  // 16384 / 32768 is exactly 0.5 as a float, so the samples can be compared for equality without a
  // tolerance.
  auto constant = [](int64_t) -> int16_t { return 16384; };
  feed(twkt(0, 480, 0, 2, constant));
  feed(twkt(10, 480, 0, 2, constant));  // 9 missing: 4320 frames of silence, then 480 frames
  EXPECT_EQ(receiver->fillFrames(), 5280);
  // 5280 frames is above the 4800 needed for priming, so a single render returns everything: sound
  // in frames 0 to 479, silence in 480 to 4799, sound again from 4800.
  auto [left, right] = render(5280);
  for (int64_t i = 0; i < 5280; ++i) {
    float want = (i < 480 || i >= 4800) ? 0.5f : 0.f;
    ASSERT_EQ(left[i], want) << i;
    ASSERT_EQ(right[i], -want) << i;
  }
}

TEST_F(TheaterReturnTest, OverrunKeeps8192Frames) {
  // 34 * 480 = 16320 frames are all kept. The 35th datagram would bring the total to 16800, and
  // that is when the ring is cut back to the newest 8192, not merely to its limit.
  for (uint32_t s = 0; s < 34; ++s) feed(twkt(s, 480, 0, 2, returnRamp, int64_t(s) * 480));
  EXPECT_EQ(receiver->fillFrames(), 34 * 480);
  feed(twkt(34, 480, 0, 2, returnRamp, 34 * 480));
  EXPECT_EQ(receiver->fillFrames(), 8192);
  // What remains is the newest audio.
  auto [left, right] = render(1);
  // 16800 frames were sent and the last 8192 kept, so the oldest one left is frame 8608. The ramp
  // gives 8608 % 2000 - 1000 = -392 there.
  EXPECT_EQ(left[0], float(returnRamp(35 * 480 - 8192)) / 32768.f);
}

TEST_F(TheaterReturnTest, RenderPrimesAt4800FramesAndAgainAfterAnUnderrun) {
  // Nine full datagrams and one of 479 frames make 4320 + 479 = 4799, one frame short of the prime
  // level.
  for (uint32_t s = 0; s < 9; ++s) feed(twkt(s, 480, 0, 2, returnRamp, int64_t(s) * 480));
  feed(twkt(9, 479, 0, 2, returnRamp, 9 * 480));
  EXPECT_EQ(receiver->fillFrames(), 4799);
  auto [quiet, quietR] = render(64);
  for (float v : quiet) ASSERT_EQ(v, 0.f);
  EXPECT_EQ(receiver->fillFrames(), 4799) << "nothing is drained while unprimed";

  // The single missing frame primes the ring as it arrives, before any render. Its ramp position
  // is 4799, so the 4800 frames rendered next must be continuous across all three datagram sizes.
  feed(twkt(10, 1, 0, 2, returnRamp, 4799));
  EXPECT_TRUE(receiver->primed());
  auto [left, right] = render(4800);
  for (int64_t i = 0; i < 4800; ++i) {
    ASSERT_EQ(left[i], float(returnRamp(i)) / 32768.f) << i;
    ASSERT_EQ(right[i], float(-returnRamp(i)) / 32768.f) << i;
  }
  // Underrun: silence, and playback waits for a full prime again.
  auto [under, underR] = render(16);
  for (float v : under) ASSERT_EQ(v, 0.f);
  EXPECT_FALSE(receiver->primed());
  // 480 frames would cover a render of 16, but the ring has to reach 4800 again first. The ramp
  // from 100 to 579 contains no zero sample, so any frame that leaked out would fail the check
  // below.
  feed(twkt(11, 480, 0, 2, returnRamp, 100));
  auto [still, stillR] = render(16);
  for (float v : still) ASSERT_EQ(v, 0.f);
}

TEST_F(TheaterReturnTest, OneBufferWritesNothingAndRenderDoesNotAllocate) {
  REQUIRE_ALLOCATION_PROBE();
  for (uint32_t s = 0; s < 11; ++s) feed(twkt(s, 480, 0, 2, returnRamp, int64_t(s) * 480));
  OwnedAudioBufferList one{{1, 64}};
  // 7 is a value that no 16-bit sample scaled by 1/32768 can reach, so it shows whether the buffer
  // was written at all. The fill must stay at 5280 too: a call that cannot deliver must not use up
  // audio.
  std::fill(one.samples(0).begin(), one.samples(0).end(), 7.f);
  receiver->render(64, one.view());
  for (float v : one.samples(0)) ASSERT_EQ(v, 7.f);
  EXPECT_EQ(receiver->fillFrames(), 11 * 480);

  // The buffers are allocated before the probe is armed and the checks come after it is disarmed,
  // so the window covers render() alone.
  OwnedAudioBufferList two{{1, 512}, {1, 512}};
  AllocationProbe::arm();
  receiver->render(512, two.view());
  auto window = AllocationProbe::disarm();
  EXPECT_EQ(window.allocs, 0u);
  // Shows that the measured call took the path that copies audio: the ramp's sample 1 is -999,
  // whereas an unprimed render would have given zeros.
  EXPECT_NE(two.samples(0)[1], 0.f);
}

TEST_F(TheaterReturnTest, StreamEndsAfterMoreThanThreeSecondsWithoutDatagrams) {
  feed(twkt(0, 480), 100.0);
  loop.drain();
  ASSERT_TRUE(receiver->enginePlaying());
  // 2.5 seconds after the datagram at 100.0 the stream goes on; at 103.5, 3.5 seconds after it,
  // the stream ends. The callback comes at once, but the engine stops only when the loop is
  // drained.
  receiver->onReceiveTimeout(102.5);
  EXPECT_TRUE(receiver->streaming());
  EXPECT_EQ(streamCalls(), std::vector<bool>{true});
  receiver->onReceiveTimeout(103.5);
  EXPECT_FALSE(receiver->streaming());
  EXPECT_EQ(streamCalls(), (std::vector<bool>{true, false}));
  loop.drain();
  EXPECT_FALSE(receiver->enginePlaying());
  // The next datagram is a new stream.
  feed(twkt(1, 480), 104.0);
  EXPECT_EQ(streamCalls(), (std::vector<bool>{true, false, true}));
}

TEST_F(TheaterReturnTest, OnlyAConfiguredNodesAddressIsAccepted) {
  feed(twkt(0, 480), 10.0, kStranger);
  EXPECT_FALSE(receiver->streaming());
  feed(twkt(0, 480), 10.0, kNode);
  EXPECT_TRUE(receiver->streaming());
  // A node that is no longer listed is no longer heard once the snapshot is refreshed.
  listNodes({{"net:other", "10.9.9.9", "Other"}});
  receiver->refreshSources();
  // Number 1 is the next in order, so the sequence rules would accept it and the fill would be
  // 960. Only the source check can keep it at 480.
  feed(twkt(1, 480), 10.5, kNode);
  EXPECT_EQ(receiver->fillFrames(), 480);
}

// A keyed node is heard by its session's key alone: its records play from any address, and
// nothing else does, not even from its own address: plain datagrams, records under another key
// or naming another session, edited records, replays and records of a session the host dropped
// are refused and counted.
TEST_F(TheaterReturnTest, AKeyedNodesReturnAudioIsTakenOnlySealedInItsSession) {
  // Both keys carry the same session id and differ in their bytes, so a record under `other` names
  // a valid session and fails only when it is opened.
  NodeRecord::Key key, other;
  key.bytes.fill(0x31);
  key.sid = {1, 2, 3, 4};
  other.bytes.fill(0x32);
  other.sid = key.sid;
  std::optional<NodeRecord::Key> session = key;
  // Captures `session` by reference, so resetting it later in the test makes the host hold no
  // session for the receiver that is already running.
  sessionKey = [&](const std::string& uid) { return uid == "net:film" ? session : std::nullopt; };
  // This entry is what makes the node a keyed one. The records below are sealed with the session's
  // key, not with these bytes.
  NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{"net:film", NetNode::KeyBytes(32, 7)}});
  receiver = make(0);
  receiver->refreshSources();

  NodeRecord::Cipher cipher;
  // seal() works in place: the buffer is first enlarged to the sealed size, while `len` still
  // gives the length of the plain datagram. The counter identifies the record for the replay check
  // and is separate from the datagram's own sequence number.
  auto sealed = [&](uint32_t seq, const NodeRecord::Key& k, uint64_t counter) {
    auto d = twkt(seq, 480);
    const std::size_t len = d.size();
    d.resize(NodeRecord::sealedBytes(len));
    EXPECT_EQ(cipher.seal(d, len, k, counter), d.size());
    return d;
  };
  const auto first = sealed(0, key, 1);
  auto edited = sealed(1, key, 2);
  edited[20] ^= 1;
  auto otherSid = key;
  otherSid.sid = {9, 9, 9, 9};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    UdpAddress from;
  } refusedCases[] = {
      {"plain from the node's own address", twkt(0, 480), kNode},
      {"sealed under another key", sealed(0, other, 1), kNode},
      {"naming no session of the node", sealed(0, otherSid, 1), kNode},
      {"edited", edited, kNode},
  };
  int64_t refused = 0;
  for (const auto& c : refusedCases) {
    feed(c.bytes, 10.0, c.from);
    EXPECT_EQ(receiver->refused(), ++refused) << c.what;
    EXPECT_FALSE(receiver->streaming()) << c.what;
  }
  // Its session's records play, from whatever address.
  feed(first, 10.0, kStranger);
  EXPECT_TRUE(receiver->streaming());
  // Counter 3 follows 1, since the edited record had 2: counters may skip. The sender's address
  // also changes in the middle of the stream without any effect.
  feed(sealed(1, key, 3), 10.1, kNode);
  EXPECT_EQ(receiver->fillFrames(), 960);
  EXPECT_EQ(receiver->refused(), refused);
  // A replay is refused, before or after newer records.
  feed(first, 10.2, kNode);
  EXPECT_EQ(receiver->refused(), ++refused);
  EXPECT_EQ(receiver->fillFrames(), 960);
  // Once the host holds no session with the node, even a record of its last one is refused.
  session.reset();
  receiver->refreshSources();
  // Counter and sequence number are both the next in line and the key is the right one, so the
  // missing session is the only reason left to refuse it.
  feed(sealed(2, key, 4), 10.3, kNode);
  EXPECT_EQ(receiver->refused(), ++refused);
  EXPECT_EQ(receiver->fillFrames(), 960);
}

// Nine keyed nodes play at once: each session keeps its own replay window, and records that do
// not open (forged, naming the other sessions) never take a real session's window, so a record
// captured before them is still refused when it comes again.
TEST_F(TheaterReturnTest, NineKeyedSessionsEachKeepTheirReplayWindowWhateverIsForged) {
  // One session whose record is captured, and eight others whose records arrive before it is
  // replayed.
  constexpr int kSessions = 9;
  std::vector<NetNode::Entry> nodes;
  std::map<std::string, NetNode::KeyBytes> keyBytes;
  std::map<std::string, NodeRecord::Key> keys;
  for (int i = 0; i < kSessions; ++i) {
    const std::string uid = "net:film" + std::to_string(i);
    nodes.push_back({uid, "127.0.1." + std::to_string(i + 1), "Film " + std::to_string(i)});
    keyBytes[uid] = NetNode::KeyBytes(32, uint8_t(7 + i));
    NodeRecord::Key k;
    k.bytes.fill(uint8_t(0x40 + i));
    k.sid = {uint8_t(i + 1), 2, 3, 4};
    keys[uid] = k;
  }
  listNodes(nodes);
  sessionKey = [&](const std::string& uid) {
    const auto it = keys.find(uid);
    return it == keys.end() ? std::nullopt : std::optional<NodeRecord::Key>(it->second);
  };
  NetNode::setKeyOverride(keyBytes);
  receiver = make(0);
  receiver->refreshSources();

  NodeRecord::Cipher cipher;
  auto sealed = [&](uint32_t seq, const NodeRecord::Key& k, uint64_t counter) {
    // The restart bit is set, so every record that opens resets the sequence and the ring, and the
    // sequence rules play no part in what is counted here.
    auto d = twkt(seq, 480, 1);
    const std::size_t len = d.size();
    d.resize(NodeRecord::sealedBytes(len));
    EXPECT_EQ(cipher.seal(d, len, k, counter), d.size());
    return d;
  };
  struct Case {
    const char* what;
    bool forged;
  };
  for (const Case& c : {Case{"eight forged records between", true}, Case{"the eight other sessions playing between", false}}) {
    SCOPED_TRACE(c.what);
    // Both cases reuse counter 1 for the same sessions, so each needs a receiver with empty replay
    // windows.
    receiver = make(0);
    receiver->refreshSources();
    const auto captured = sealed(0, keys["net:film0"], 1);
    feed(captured, 10.0, kStranger);
    ASSERT_EQ(receiver->refused(), 0);
    for (int i = 1; i < kSessions; ++i) {
      // A copy, so that spoiling its bytes leaves the real key in the map for the second case. The
      // session id stays valid, and so a forged record fails at opening, not at the session
      // lookup.
      NodeRecord::Key k = keys["net:film" + std::to_string(i)];
      if (c.forged) k.bytes.fill(0xee);
      feed(sealed(uint32_t(i), k, 1), 10.0, kStranger);
    }
    const int64_t before = receiver->refused();
    // All 8 forged records are refused, or none of the genuine ones. The count is kept so that the
    // replay must add exactly one to it.
    EXPECT_EQ(before, c.forged ? kSessions - 1 : 0);
    feed(captured, 10.1, kStranger);
    EXPECT_EQ(receiver->refused(), before + 1) << "the captured record was taken again";
  }
}

TEST_F(TheaterReturnTest, ToneOverTheSocketReachesTheTap) {
  const std::string threadName = "twk.theater.ret";
  int before = threadsNamed(threadName);
  EXPECT_FALSE(receiver->boundPort()) << "construction opens no socket";
  receiver->start();
  receiver->start();
  ASSERT_TRUE(receiver->boundPort());
  EXPECT_NE(*receiver->boundPort(), 0);
  EXPECT_TRUE(waitFor([&] { return threadsNamed(threadName) == before + 1; }));
  // The wait above succeeds as soon as the first thread appears, so a surplus one is given time to
  // show itself before the second count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(threadsNamed(threadName), before + 1) << "a second start() makes no second thread";

  // 1000 Hz at 48000 frames per second, 48 frames to a period. The phase of 0.5 makes frame 0
  // about 5753 instead of 0, so the first non-zero sample in the capture is the tone's first
  // frame.
  auto tone = [](int64_t i) { return int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * double(i) / 48000 + 0.5))); };
  auto sender = UdpSocket::bound(UdpAddress::loopback(0));
  ASSERT_TRUE(sender);
  // 12 * 480 = 5760 frames: enough to pass the prime level of 4800 and well below the point where
  // the ring is trimmed.
  const int datagrams = 12;
  for (int s = 0; s < datagrams; ++s) {
    auto d = twkt(uint32_t(s), 480, s == 0 ? 1 : 0, 2, tone, int64_t(s) * 480);
    ASSERT_TRUE(sender->sendTo(UdpAddress::loopback(*receiver->boundPort()), d));
  }
  // The full count can be waited for because the main loop has not been drained yet, so the engine
  // is not running and nothing takes frames out of the ring.
  ASSERT_TRUE(waitFor([&] { return receiver->fillFrames() == datagrams * 480; }));
  EXPECT_EQ(streamCalls(), std::vector<bool>{true});
  EXPECT_EQ(callThread, threadName);

  // The capture starts before the drain that starts the engine, so the beginning of the tone
  // cannot be missed.
  ASSERT_TRUE(sim->startCapture(SimAudioSystem::kTapUID, 16 * 512));
  loop.drain();
  ASSERT_TRUE(receiver->enginePlaying());
  ASSERT_TRUE(sim->runCycles(14));
  auto cap = sim->capture(SimAudioSystem::kTapUID);
  ASSERT_TRUE(cap);
  uint32_t start = 0;
  while (start < cap->frames && cap->at(start, 0) == 0.f) ++start;
  // Makes sure that the whole tone and one frame after it were captured, as the checks below read
  // up to index start + 5760.
  ASSERT_LT(start + datagrams * 480, cap->frames);
  for (int64_t i = 0; i < datagrams * 480; ++i) {
    ASSERT_NEAR(cap->at(start + uint32_t(i), 0), float(tone(i)) / 32768.f, 1e-6) << i;
    ASSERT_NEAR(cap->at(start + uint32_t(i), 1), float(-tone(i)) / 32768.f, 1e-6) << i;
  }
  EXPECT_EQ(cap->at(start + datagrams * 480, 0), 0.f) << "silence after the stream ran dry";
}

TEST_F(TheaterReturnTest, ReleasedReceiversThreadEndsAndFreesThePort) {
  const std::string threadName = "twk.theater.ret";
  int before = threadsNamed(threadName);
  receiver->start();
  ASSERT_TRUE(waitFor([&] { return threadsNamed(threadName) == before + 1; }));
  // The thread waits in its receive now; the release is seen at its next time-out.
  ASSERT_TRUE(receiver->boundPort());
  uint16_t port = *receiver->boundPort();
  // Address 0 stands for all local interfaces, so this bind collides with the receiver's socket
  // for as long as that is open.
  EXPECT_FALSE(UdpSocket::bound(UdpAddress{0, port})) << "the receiver holds the port";
  receiver.reset();
  // Each try binds a temporary socket that is closed again at once, so the test itself does not
  // keep the port. Up to 5 seconds are allowed because the thread has to reach its next time-out
  // first.
  EXPECT_TRUE(waitFor([&] { return UdpSocket::bound(UdpAddress{0, port}).has_value(); }, 5.0));
  EXPECT_TRUE(waitFor([&] { return threadsNamed(threadName) == before; }, 5.0));
}
