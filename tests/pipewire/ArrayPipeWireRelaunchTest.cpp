// The program killed inside the array's own restart (a speaker joined and the array starts again
// to take it in) on the private PipeWire test daemon: launched again, it plays again by itself,
// as it does after a kill while the array plays.
#include <signal.h>

#include "ArrayPipeWireFixture.hpp"

namespace {

using namespace ArrayPipeWireTest;

TEST_F(ArrayPipeWire, AKillInsideTheArraysOwnRestartResumesAtTheNextLaunch) {
  const std::string left = "test-relaunch-left", right = "test-relaunch-right";
  makeSink(left);
  makeSink(right);
  made = {left, right};
  const auto home = dir / "relaunch";
  std::filesystem::create_directories(home);
  const std::string settings = (home / "defaults.json").string(), ready = (home / "ready").string();
  Child holder({QUILLARY_ARRAY_RESTART, settings, left, right, ready, "hold"});
  ASSERT_GT(holder.pid, 0);
  int status = 0;
  // The holder writes the ready file inside the restart, or ends when it could not get there.
  ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(ready) || ::waitpid(holder.pid, &status, WNOHANG) != 0; },
                       90))
      << "the program neither restarted the array nor ended";
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the program ended before the array's restart";
  ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
  ::waitpid(holder.pid, &status, 0);
  holder.pid = 0;

  Child relaunch({QUILLARY_ARRAY_RESTART, settings, left, right, ready, "resume"});
  EXPECT_EQ(relaunch.wait(), 0) << "the relaunched program did not resume the array";
}

}  // namespace
