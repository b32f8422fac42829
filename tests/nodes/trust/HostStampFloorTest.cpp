// The host's handshake stamps across its runs: a run started after the wall clock was set back by
// hours still stamps above every stamp of the runs before, stamps follow the clock again once it
// passes the kept floor, and starts move the floor no further than the stamps sent.
#include <gtest/gtest.h>

#include <fstream>

#include "nodes/trust/HostStampFloor.hpp"
#include "nodes/NodeListFixture.hpp"
#include "nodes/trust/Session.hpp"

namespace {

constexpr uint64_t kSecond = 1000 * 1000;

class HostStampFloor : public NodeListFixture {
 protected:
  void SetUp() override {
    NodeListFixture::SetUp();
    NodeSession::setStampClockForTesting([this] { return wall; });
    NetNode::StampFloor::forgetForTesting();
  }
  void TearDown() override {
    NodeSession::setStampClockForTesting({});
    NetNode::StampFloor::forgetForTesting();
    NodeListFixture::TearDown();
  }
  // A new host process: nothing in memory, the same key folder.
  void relaunch() { NetNode::StampFloor::forgetForTesting(); }
  uint64_t wall = 1'800'000'000 * kSecond;
};

}  // namespace

TEST_F(HostStampFloor, ARunAfterTheClockWasSetBackStampsAboveTheRunsBefore) {
  const uint64_t first = NetNode::StampFloor::next();
  EXPECT_EQ(first, wall);
  wall += 30 * kSecond;
  const uint64_t last = NetNode::StampFloor::next();

  wall -= 15840 * kSecond;  // the clock set back 4.4 hours, then the program restarted
  relaunch();
  const uint64_t again = NetNode::StampFloor::next();
  EXPECT_GT(again, last);
  EXPECT_GT(NetNode::StampFloor::next(), again) << "stamps rise within a run";

  wall += 15840 * kSecond + 60 * kSecond;  // the clock passes the kept floor
  relaunch();
  EXPECT_EQ(NetNode::StampFloor::next(), wall) << "stamps follow the clock again";
}

TEST_F(HostStampFloor, ADamagedOrMissingFloorLeavesTheClocksStamps) {
  for (const char* text : {"", "not a number\n", "-5\n"}) {
    SCOPED_TRACE(text);
    relaunch();
    std::filesystem::create_directories(dir.path() / "nodes");
    std::ofstream(dir.path() / "nodes" / "host.stamp") << text;
    EXPECT_EQ(NetNode::StampFloor::next(), wall);
    wall += kSecond;
  }
}

TEST_F(HostStampFloor, StartsMoveTheFloorNoFurtherThanTheStampsSent) {
  uint64_t lastSent = 0;
  for (int start = 0; start < 4; ++start) {
    relaunch();
    lastSent = NetNode::StampFloor::next();
    wall += kSecond;
  }
  std::ifstream kept(dir.path() / "nodes" / "host.stamp");
  uint64_t floor = 0;
  ASSERT_TRUE(kept >> floor);
  EXPECT_LE(floor, lastSent) << "the floor ran " << (floor - lastSent) / kSecond << " s ahead of the stamps sent";
  EXPECT_EQ(floor, lastSent);
  // A start without the floor stamps by the clock.
  std::filesystem::remove(dir.path() / "nodes" / "host.stamp");
  relaunch();
  EXPECT_EQ(NetNode::StampFloor::next(), wall);
}
