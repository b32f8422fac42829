// The host's handshake stamps across its runs: a run started after the wall clock was set back by
// hours still stamps above every stamp of the runs before (its nodes take only a newer stamp), and
// stamps follow the clock again once it passes the kept floor.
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

  wall += 15840 * kSecond + 2 * 3600 * kSecond;  // the clock passes the kept floor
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
