// The node's window-stream output and its host rule, and the return-audio datagram.
#include "nodeprog/NodeMirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "nodeprog/NodeReturnAudio.hpp"
#include "nodeprog/NodeSessions.hpp"
#include "nodes/trust/Session.hpp"
#include "support/TempDir.hpp"

namespace {

// Times given to the mirror are in nanoseconds, so the bare 1, 2 and 3 in the tests below are
// instants just after the host was noted at 0, well inside its window.
constexpr uint64_t kSecond = 1'000'000'000ull;
constexpr uint32_t kHost = 0x0a000002u, kOther = 0x0a000003u;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// A file stops growing at its bound (a datagram that would cross it is dropped whole); a FIFO
// has none.
TEST(node_program_Mirror, AFileStopsGrowingAtItsBound) {
  TempDir dir;
  auto out = dir / "stream.h264";
  // The bound is 10 bytes. "four" and "five5" bring the file to 9, and "xy" would make it 11, so
  // neither of its bytes is written.
  NodeMirror mirror(out.string(), 10);
  mirror.noteHost(kHost, 0);
  EXPECT_EQ(mirror.onDatagram(bytes("four"), kHost, 1), NodeMirror::Verdict::written);
  EXPECT_EQ(mirror.onDatagram(bytes("five5"), kHost, 2), NodeMirror::Verdict::written);
  EXPECT_FALSE(mirror.full());
  EXPECT_EQ(mirror.onDatagram(bytes("xy"), kHost, 3), NodeMirror::Verdict::dropped);
  EXPECT_TRUE(mirror.full());
  // One byte would still fit (9 + 1 = 10), yet it is dropped: once a datagram has crossed the
  // bound the mirror stays full, so the file never resumes after a hole.
  EXPECT_EQ(mirror.onDatagram(bytes("z"), kHost, 4), NodeMirror::Verdict::dropped);
  EXPECT_EQ(slurp(out), "fourfive5");

  auto fifo = dir / "stream.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the read end open before there is a writer; a blocking open would wait here
  // forever, as the mirror is only fed further down this same thread.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  NodeMirror piped(fifo.string(), 10);
  piped.noteHost(kHost, 0);
  // The second datagram already passes 10 bytes (7 + 7 = 14), so four written verdicts show that
  // the bound is not applied to a FIFO.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(piped.onDatagram(bytes("0123456"), kHost, 1), NodeMirror::Verdict::written) << i;
  EXPECT_FALSE(piped.full());
  ::close(reader);
}

TEST(node_program_Mirror, OnlyARecentHostIsHeardAndPayloadsAreWrittenInOrder) {
  TempDir dir;
  auto out = dir / "stream.h264";
  NodeMirror mirror(out.string());
  EXPECT_EQ(mirror.onDatagram(bytes("never polled"), kHost, 5 * kSecond), NodeMirror::Verdict::refused);
  mirror.noteHost(kHost, 10 * kSecond);
  EXPECT_EQ(mirror.onDatagram(bytes("one "), kHost, 11 * kSecond), NodeMirror::Verdict::written);
  EXPECT_EQ(mirror.onDatagram(bytes("stranger "), kOther, 11 * kSecond), NodeMirror::Verdict::refused);
  // The window includes its last instant: noted at 10 s, the host is heard at exactly 20 s and
  // refused 1 ns later. The datagrams accepted in between do not extend it; only noteHost does.
  EXPECT_EQ(mirror.onDatagram(bytes("two"), kHost, 20 * kSecond), NodeMirror::Verdict::written) << "10 s after";
  EXPECT_EQ(mirror.onDatagram(bytes("late"), kHost, 20 * kSecond + 1), NodeMirror::Verdict::refused);
  EXPECT_EQ(slurp(out), "one two");
  EXPECT_EQ(mirror.written(), 2);
  // The three are the datagram before any noteHost, the stranger's and the late one.
  EXPECT_EQ(mirror.refused(), 3);

  // Nine hosts in eight slots: the oldest makes room.
  for (uint32_t i = 0; i < 9; ++i) mirror.noteHost(0x0b000000u + i, 30 * kSecond + i);
  // Both checks come about 1 s after the hosts were noted, so the first one is missing because it
  // was pushed out, not because its 10 s ran out. The notes are 1 ns apart to make it the oldest
  // of the nine.
  EXPECT_FALSE(mirror.isHost(0x0b000000u, 31 * kSecond));
  EXPECT_TRUE(mirror.isHost(0x0b000008u, 31 * kSecond));

  NodeMirror counting("");
  counting.noteHost(kHost, 0);
  EXPECT_EQ(counting.onDatagram(bytes("x"), kHost, 1), NodeMirror::Verdict::dropped);
  // A known host's datagram that goes nowhere counts as dropped; refused is kept for senders that
  // fail the host check.
  EXPECT_EQ(counting.dropped(), 1);
}

TEST(node_program_Mirror, FifoWithoutAReaderDropsAndIsTriedAgainLater) {
  TempDir dir;
  auto fifo = dir / "stream.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  NodeMirror mirror(fifo.string());
  mirror.noteHost(kHost, 0);
  EXPECT_EQ(mirror.onDatagram(bytes("lost"), kHost, kSecond / 2), NodeMirror::Verdict::dropped);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The reader is there by now, but the failed try was only 1 ns ago. The next datagram comes 1.5
  // s after that try and gets through.
  EXPECT_EQ(mirror.onDatagram(bytes("soon"), kHost, kSecond / 2 + 1), NodeMirror::Verdict::dropped)
      << "no second try within a second";
  EXPECT_EQ(mirror.onDatagram(bytes("kept"), kHost, 2 * kSecond), NodeMirror::Verdict::written);
  char buf[16] = {};
  // Exactly four bytes arrive: dropped datagrams are not queued for a later reader.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "kept");
  ::close(reader);
}

TEST(node_program_ReturnAudio, DatagramBytesAndClipping) {
  const int16_t frames[] = {1, -2, 32767, -32768};
  uint8_t out[NodeReturnAudio::kDatagramBytes];
  auto n = NodeReturnAudio::pack(0x01020304u, true, frames, out);
  // Numbers go out low byte first whatever the machine: 0x01020304 becomes 4, 3, 2, 1 and -2
  // becomes 0xFE, 0xFF.
  const std::vector<uint8_t> want{'T', 'W', 'K', 'T', 4, 3, 2, 1, 2, 0, 2, 1, 1, 0, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80};
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), want);
  // A 12-byte header and four 2-byte samples make 20. The bool travels in byte 11, which was 1 in
  // the call above.
  EXPECT_EQ(NodeReturnAudio::pack(7, false, frames, out), 20u);
  EXPECT_EQ(out[11], 0);
  EXPECT_EQ(NodeReturnAudio::kDatagramBytes, 12u + 4u * 480u);

  // The scale is 32768, so 0.5 gives 16384 and -1 fits exactly, while 1 would give 32768, one past
  // the int16_t range, and is clipped. NaN needs its own answer, since converting it to an integer
  // is undefined in C++.
  struct Case {
    float in;
    int16_t want;
  } cases[] = {{0.f, 0}, {0.5f, 16384}, {-0.5f, -16384}, {1.f, 32767}, {2.f, 32767}, {-1.f, -32768}, {-3.f, -32768},
               {std::nanf(""), 0}};
  for (auto c : cases) EXPECT_EQ(NodeReturnAudio::toSample(c.in), c.want) << c.in;
}

// A keyed node trusts no address: only a window-stream record sealed by the host in a session
// the node holds is written, each once; a plain datagram, a forged or edited record, a record
// of a session the node lacks and a replay are refused and counted, whoever sends them.
TEST(node_program_Mirror, AKeyedNodeTakesOnlyItsSessionsRecordsOnce) {
  TempDir dir("node-mirror-sealed");
  const auto out = dir.path() / "window.h264";
  NodeMirror mirror(out.string());
  const std::vector<uint8_t> longTerm(32, 0x44);
  NodeSessions sessions(longTerm);
  NodeSession::Id id;
  id.fill(3);
  const auto keys = NodeSession::keysFrom(std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2), id);
  // Only this session is installed; the stranger's keys are derived the same way but never handed
  // to the node.
  sessions.install(keys);
  id.fill(4);
  const auto stranger = NodeSession::keysFrom(std::vector<uint8_t>(32, 5), std::vector<uint8_t>(32, 6), id);

  NodeRecord::Cipher cipher;
  std::vector<uint8_t> scratch;
  // Each call takes a fresh count, so two records differ even with equal text. The result is
  // copied out because all calls share one scratch buffer.
  auto sealed = [&](const std::string& text, const NodeRecord::Key& key) {
    const auto payload = bytes(text);
    const auto datagram = NodeRecord::sealPayload(NodeRecord::kWindowStreamKind, payload, key,
                                                  NodeSession::nextCount(), cipher, scratch);
    return std::vector<uint8_t>(datagram.begin(), datagram.end());
  };
  using V = NodeMirror::Verdict;
  // The host's address still means nothing: it streamed audio, and its plain bytes are refused.
  mirror.noteHost(kHost, kSecond);
  auto plain = bytes("plain bytes");
  EXPECT_EQ(mirror.onRecord(plain, sessions, 2 * kSecond), V::refused);
  auto first = sealed("one ", keys.sealToNode);
  // Copied before onRecord gets the buffer, so the replay is byte for byte what was first sent,
  // whatever opening a record does to it.
  const auto firstAsSent = first;
  EXPECT_EQ(mirror.onRecord(first, sessions, 2 * kSecond), V::written);
  auto replay = firstAsSent;
  EXPECT_EQ(mirror.onRecord(replay, sessions, 2 * kSecond), V::refused);
  struct Bad {
    const char* what;
    std::vector<uint8_t> record;
  };
  auto edited = sealed("evil", keys.sealToNode);
  edited[5] ^= 1;
  auto wrongKind = sealed("evil", keys.sealToNode);
  wrongKind[0] = 'X';
  // The third case uses the right session but the key for the opposite direction, so a record the
  // node sealed for the host cannot be turned back on it.
  std::vector<Bad> bad{{"edited", edited},
                       {"of another session", sealed("evil", stranger.sealToNode)},
                       {"under the node's own direction", sealed("evil", keys.sealToHost)},
                       {"of another kind", wrongKind}};
  for (auto& b : bad) EXPECT_EQ(mirror.onRecord(b.record, sessions, 3 * kSecond), V::refused) << b.what;
  auto second = sealed("two", keys.sealToNode);
  // The refused records leave the session usable: a genuine one sealed after them is still taken.
  EXPECT_EQ(mirror.onRecord(second, sessions, 3 * kSecond), V::written);
  // The 2 are the plain datagram and the replay; with the four bad records that makes 6.
  EXPECT_EQ(mirror.refused(), 2 + int64_t(bad.size()));
  EXPECT_EQ(mirror.written(), 2);
  EXPECT_EQ(slurp(out), "one two");
}
