#include "platform/UdpSendRing.hpp"

#include <gtest/gtest.h>

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "UdpDrain.hpp"
#include "platform/HostClock.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "platform/UdpSocket.hpp"

namespace {

struct Receiver {
  UdpSocket in;
  sockaddr_in to{};
};

Receiver receiver() {
  Receiver r{*UdpSocket::bound(UdpAddress::loopback(0)), {}};
  r.in.setReceiveTimeout(500'000);
  r.to = r.in.localAddress()->toSockaddr();
  return r;
}

// Whether a datagram waits on fd (within a few seconds).
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

#define REQUIRE_RING(ring)                                                          \
  std::string why;                                                                  \
  auto ring = UdpSendRing::open(&why);                                              \
  if (!ring) GTEST_SKIP() << "this system offers no send ring: " << why

}  // namespace

// The batches of three sockets leave in one system call, each socket's datagrams in order
// (equal runs segmented, others one by one). A datagram the system refuses (too large) is
// counted for its own batch only, and the batch's datagrams after it, which the ring then did
// not issue, follow in order in calls of their own; a socket the system cannot segment for (no
// UDP checksums) sends its batch again one by one in one call, and nothing is lost. An empty
// ring makes no call.
TEST(UdpSendRing, BatchesOfManySocketsLeaveInOneCall) {
  REQUIRE_RING(ring);
  EXPECT_EQ(ring->submit(), 0);
  struct Case {
    const char* name;
    bool tooLarge;         // one datagram larger than a datagram can be, in the middle
    bool withoutChecksums; // the sending socket cannot segment
    int refused;
    int ownCalls;          // calls the batch made beyond the ring's one
  };
  const std::vector<Case> cases{
      {"a segmented run between others", false, false, 0, 0},
      // After the refused one: a run of three, then a short datagram, then a run of three.
      {"one too large refused", true, false, 1, 3},
      {"cannot segment: one by one", false, true, 0, 1},
  };
  std::vector<Receiver> receivers;
  std::vector<UdpSocket> outs;
  std::vector<UdpSendBatch> batches(cases.size());
  std::vector<std::vector<std::vector<uint8_t>>> payloads(cases.size());
  std::vector<std::vector<std::string>> expected(cases.size());
  const std::vector<uint8_t> tooLarge(70'000, 0x55);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    receivers.push_back(receiver());
    outs.push_back(*UdpSocket::openNonBlocking());
    if (cases[c].withoutChecksums) {
      int on = 1;
      ASSERT_EQ(::setsockopt(outs.back().fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    for (int i = 0; i < 10; ++i) {
      const std::string text = i == 6 ? "short " + std::to_string(c) : "equal datagram " + std::to_string(c) + "/" + std::to_string(10 + i);
      payloads[c].push_back(UdpDrain::bytes(text));
      expected[c].push_back(text);
    }
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (std::size_t i = 0; i < payloads[c].size(); ++i) {
      ASSERT_TRUE(batches[c].add(receivers[c].to, payloads[c][i]));
      if (cases[c].tooLarge && i == 2) {
        ASSERT_TRUE(batches[c].add(receivers[c].to, tooLarge));
      }
    }
    ASSERT_TRUE(ring->add(batches[c], outs[c].fd()));
  }
  EXPECT_EQ(ring->batches(), 3);
  EXPECT_EQ(ring->submit(), 1 + 3 + 1);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    EXPECT_EQ(ring->refusedOf(int(c)), cases[c].refused);
    EXPECT_EQ(batches[c].lastCalls(), cases[c].ownCalls);
    EXPECT_EQ(batches[c].size(), 0);
    EXPECT_EQ(batches[c].segments(), !cases[c].withoutChecksums);
    EXPECT_EQ(UdpDrain::datagrams(receivers[c].in, expected[c].size()), expected[c]);
  }
}

// A closed socket refuses its batch whole, counted for it alone; the ring takes no more batches
// than it has room for and is empty again after a submit.
TEST(UdpSendRing, RefusalsStayWithTheirBatchAndRoomIsBounded) {
  REQUIRE_RING(ring);
  Receiver r = receiver();
  auto out = UdpSocket::openNonBlocking();
  const auto bytes = UdpDrain::bytes("to a closed socket");
  const auto through = UdpDrain::bytes("through");
  UdpSendBatch closed, open;
  for (int i = 0; i < 3; ++i) closed.add(r.to, bytes);
  open.add(r.to, through);
  ASSERT_TRUE(ring->add(closed, -1));
  ASSERT_TRUE(ring->add(open, out->fd()));
  EXPECT_EQ(ring->submit(), 1);
  EXPECT_EQ(ring->refusedOf(0), 3);
  EXPECT_EQ(ring->refusedOf(1), 0);
  EXPECT_EQ(UdpDrain::datagrams(r.in, 1), std::vector<std::string>{"through"});

  std::vector<UdpSendBatch> many(UdpSendRing::kMaxBatches + 1);
  for (auto& b : many) b.add(r.to, bytes);
  for (int i = 0; i < UdpSendRing::kMaxBatches; ++i) ASSERT_TRUE(ring->add(many[std::size_t(i)], out->fd()));
  EXPECT_FALSE(ring->add(many.back(), out->fd()));
  EXPECT_EQ(ring->submit(), 1);
  EXPECT_TRUE(ring->add(many.back(), out->fd()));
  EXPECT_EQ(ring->submit(), 1);
  EXPECT_EQ(UdpDrain::datagrams(r.in, std::size_t(UdpSendRing::kMaxBatches + 1)).size(), std::size_t(UdpSendRing::kMaxBatches + 1));
}

// The sends and the sleep after them in one call: the sleep ends at its deadline, or once the
// futex word is woken or already holds another value; a futex wait a deadline left armed serves
// the next sleep. The sends have left whichever way the sleep ended.
TEST(UdpSendRing, SendsAndTheSleepAreOneCall) {
  REQUIRE_RING(ring);
  if (!ring->canSleep()) GTEST_SKIP() << "this system's ring cannot sleep on a futex";
  Receiver r = receiver();
  auto out = UdpSocket::openNonBlocking();
  std::atomic<uint32_t> word{7};
  auto sendThen = [&](const char* text, uint64_t deadline, const std::atomic<uint32_t>* w, uint32_t seen,
                      bool* timedOut) {
    const auto bytes = UdpDrain::bytes(text);
    UdpSendBatch batch;
    batch.add(r.to, bytes);
    EXPECT_TRUE(ring->add(batch, out->fd()));
    const int calls = ring->submitAndSleep(deadline, w, seen, timedOut);
    EXPECT_EQ(UdpDrain::datagrams(r.in, 1), std::vector<std::string>{text});
    return calls;
  };
  auto wakeUntil = [&](const std::atomic<bool>& done) {
    while (!done.load()) {
      word.fetch_add(1);
      ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  bool timedOut = false;

  // The deadline alone: it ends the sleep, not before.
  const uint64_t start = HostClock::now();
  EXPECT_EQ(sendThen("deadline", start + 30'000'000, nullptr, 0, &timedOut), 1);
  EXPECT_TRUE(timedOut);
  EXPECT_GE(HostClock::now(), start + 30'000'000);

  // A word that already changed ends it at once.
  EXPECT_EQ(sendThen("changed", HostClock::now() + 30'000'000'000ull, &word, 6, &timedOut), 1);
  EXPECT_FALSE(timedOut);

  // A deadline ends a sleep on the word and leaves its wait armed: the next sleep's wake comes
  // through it, long before the next deadline.
  EXPECT_EQ(sendThen("armed", HostClock::now() + 5'000'000, &word, word.load(), &timedOut), 1);
  EXPECT_TRUE(timedOut);
  std::atomic<bool> done{false};
  std::thread waker([&] { wakeUntil(done); });
  EXPECT_GE(sendThen("woken", HostClock::now() + 30'000'000'000ull, &word, word.load(), &timedOut), 1);
  done = true;
  waker.join();
  EXPECT_FALSE(timedOut);
}

// The sends of a sleep's call do not push its deadline back: the wake comes at the deadline,
// not that long after the sends ended. Two stamped datagrams, the call's first send and its last,
// bracket the sends' own time; a wait timed from the sends' end would wake later than the
// deadline by at least that bracket on every try, whatever the machine's load. A wait to the
// deadline itself wakes later only by how late the machine wakes it: that is shorter than the
// sends (about 4 MB through the loopback) on one try of twenty at least, even under load.
TEST(UdpSendRing, TheSendsDoNotPushTheDeadlineBack) {
  REQUIRE_RING(ring);
  if (!ring->canSleep()) GTEST_SKIP() << "this system's ring cannot sleep to a deadline";
  Receiver stamped = receiver();
  ASSERT_TRUE(UdpPacketInfo::enable(stamped.in.fd(), true));
  Receiver sink = receiver();  // takes what its buffer holds and drops the rest
  auto out = UdpSocket::openNonBlocking();
  const auto mark = UdpDrain::bytes("mark");
  // Each sink batch is one segmented send of 60 kB (the most one send takes).
  const std::vector<uint8_t> payload(1900, 0x5a);
  constexpr int kSinkBatches = UdpSendRing::kMaxBatches - 2;
  std::vector<UdpSendBatch> batches(kSinkBatches + 2);
  auto arrival = [&]() -> uint64_t {
    std::array<uint8_t, 64> buf{};
    for (int i = 0; i < 500; ++i) {
      if (const auto got = UdpPacketInfo::receiveNow(stamped.in.fd(), buf)) return got->arrivalHostNs;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  };
  std::vector<std::string> tries;
  for (int attempt = 0; attempt < 20; ++attempt) {
    batches.front().add(stamped.to, mark);
    for (int b = 1; b <= kSinkBatches; ++b)
      for (int i = 0; i < UdpSendBatch::kCapacity; ++i) batches[std::size_t(b)].add(sink.to, payload);
    batches.back().add(stamped.to, mark);
    for (auto& batch : batches) ASSERT_TRUE(ring->add(batch, out->fd()));
    const uint64_t deadline = HostClock::now() + 3'000'000;
    bool timedOut = false;
    ring->submitAndSleep(deadline, nullptr, 0, &timedOut);
    const uint64_t woke = HostClock::now();
    EXPECT_TRUE(timedOut);
    const uint64_t first = arrival(), last = arrival();
    ASSERT_TRUE(first != 0 && last != 0) << "the marks came without their arrival stamps";
    const int64_t late = int64_t(woke) - int64_t(deadline);
    const int64_t sends = int64_t(last) - int64_t(first);
    if (late < sends) return;
    tries.push_back("late " + std::to_string(late / 1000) + " µs, sends " + std::to_string(sends / 1000) + " µs");
  }
  std::string seen;
  for (const auto& t : tries) seen += "\n  " + t;
  ADD_FAILURE() << "every wake came later than the deadline by more than the sends took:" << seen;
}

// A ring filled with sends up to its room still takes the sleep's futex wait: every datagram
// added leaves, none is overwritten by the wait.
TEST(UdpSendRing, AFullRingKeepsRoomForTheSleep) {
  REQUIRE_RING(ring);
  if (!ring->canSleep()) GTEST_SKIP() << "this system's ring cannot sleep on a futex";
  auto out = UdpSocket::openNonBlocking();
  // Lengths alternate, so each datagram is a send of its own.
  const auto longer = UdpDrain::bytes("a longer datagram");
  const auto shorter = UdpDrain::bytes("shorter");
  std::vector<Receiver> receivers;
  std::vector<UdpSendBatch> batches(UdpSendRing::kEntries / UdpSendBatch::kCapacity + 1);
  std::size_t added = 0;
  for (auto& batch : batches) {
    receivers.push_back(receiver());
    for (int i = 0; i < UdpSendBatch::kCapacity; ++i) batch.add(receivers.back().to, i % 2 ? shorter : longer);
    if (!ring->add(batch, out->fd())) break;
    added += 1;
  }
  ASSERT_LT(added, batches.size()) << "the ring took more sends than it has entries";
  std::atomic<uint32_t> word{1};
  bool timedOut = false;
  ring->submitAndSleep(HostClock::now() + 5'000'000, &word, 1, &timedOut);
  EXPECT_TRUE(timedOut);
  for (std::size_t b = 0; b < added; ++b) {
    EXPECT_EQ(ring->refusedOf(int(b)), 0) << "batch " << b;
    EXPECT_EQ(UdpDrain::datagrams(receivers[b].in, UdpSendBatch::kCapacity).size(), std::size_t(UdpSendBatch::kCapacity))
        << "batch " << b;
  }
}

// Reads ride the call that sends and sleeps, and never wait in it: a datagram that waits is read
// with its sender's address and arrival stamp, an empty socket answers EAGAIN at once (the sleep
// still ends at its deadline, not at a datagram's coming), and a read of the error queue takes
// a send stamp. A read alone is one call of submit().
TEST(UdpSendRing, ReadsRideTheCallAndNeverWait) {
  REQUIRE_RING(ring);
  if (!ring->canSleep() || !ring->canReceive()) GTEST_SKIP() << "this system's ring cannot sleep or read";
  Receiver full = receiver(), empty = receiver(), sink = receiver();
  ASSERT_TRUE(UdpPacketInfo::enable(full.in.fd(), true));
  auto out = UdpSocket::openNonBlocking();
  auto stamping = UdpSocket::openNonBlocking();
  ASSERT_TRUE(UdpPacketInfo::enableSendTimes(stamping->fd()));
  const auto hello = UdpDrain::bytes("hello");
  ASSERT_TRUE(UdpFd::sendTo(out->fd(), full.to, hello));
  const uint64_t beforeSend = HostClock::now();
  ASSERT_TRUE(UdpPacketInfo::sendStamped(stamping->fd(), sink.to, hello));
  const uint64_t afterSend = HostClock::now();

  std::array<uint8_t, 64> fullBytes{}, emptyBytes{}, stampBytes{};
  UdpRingReceive fromFull, fromEmpty, stamp;
  fromFull.prepare(fullBytes);
  fromEmpty.prepare(emptyBytes);
  stamp.prepare(stampBytes);
  // The datagram to the full socket is on its way through the loopback: it is read once there.
  ASSERT_TRUE(readable(full.in.fd()));
  UdpSendBatch batch;
  batch.add(sink.to, hello);
  ASSERT_TRUE(ring->add(batch, out->fd()));
  ASSERT_TRUE(ring->addReceive(fromFull, full.in.fd(), 0));
  ASSERT_TRUE(ring->addReceive(fromEmpty, empty.in.fd(), 0));
  ASSERT_TRUE(ring->addReceive(stamp, stamping->fd(), MSG_ERRQUEUE));
  EXPECT_FALSE(ring->addReceive(stamp, stamping->fd(), MSG_ERRQUEUE)) << "a read queued twice";
  const uint64_t deadline = HostClock::now() + 20'000'000;
  bool timedOut = false;
  EXPECT_EQ(ring->submitAndSleep(deadline, nullptr, 0, &timedOut), 1);
  EXPECT_TRUE(timedOut);
  EXPECT_GE(HostClock::now(), deadline);

  ASSERT_TRUE(fromFull.take());
  ASSERT_EQ(fromFull.result, long(hello.size()));
  UdpPacketInfo::WallLeadKeeper lead;
  const auto got = UdpPacketInfo::received(fromFull.msg, std::size_t(fromFull.result), lead);
  EXPECT_EQ(std::string(fullBytes.begin(), fullBytes.begin() + long(got.length)), "hello");
  EXPECT_EQ(got.from.sin_port, out->localAddress()->toSockaddr().sin_port);
  EXPECT_NE(got.arrivalHostNs, 0u) << "the arrival stamp was lost";
  EXPECT_LE(got.arrivalHostNs, deadline);
  EXPECT_FALSE(fromFull.take()) << "a result is taken once";

  ASSERT_TRUE(fromEmpty.take());
  EXPECT_EQ(fromEmpty.result, -EAGAIN);

  ASSERT_TRUE(stamp.take());
  ASSERT_GE(stamp.result, 0);
  const auto sent = UdpPacketInfo::sendTimeOf(stamp.msg, lead);
  ASSERT_TRUE(sent.has_value()) << "no send stamp in the error queue's message";
  // The stamp moved to host time by a lead known to a few microseconds.
  EXPECT_GE(*sent + 50'000, beforeSend);
  EXPECT_LE(*sent, afterSend + 50'000);
  EXPECT_EQ(UdpDrain::datagrams(sink.in, 2).size(), 2u);

  // A read alone: one call, no sleep.
  ASSERT_TRUE(UdpFd::sendTo(out->fd(), full.to, hello));
  ASSERT_TRUE(readable(full.in.fd()));
  fromFull.prepare(fullBytes);
  ASSERT_TRUE(ring->addReceive(fromFull, full.in.fd(), 0));
  EXPECT_EQ(ring->receivesQueued(), 1);
  EXPECT_EQ(ring->submit(), 1);
  ASSERT_TRUE(fromFull.take());
  EXPECT_EQ(fromFull.result, long(hello.size()));
  EXPECT_EQ(ring->receivesQueued(), 0);
}
