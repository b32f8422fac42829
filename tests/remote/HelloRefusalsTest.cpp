// What a server remembers of refused hellos is its own: a server made afresh says a refusal that
// an earlier server in the same process said moments ago; within one server the keyed route's
// refusals make one counted line a minute and a token-route sentence is said once.
#include <gtest/gtest.h>

#include <string>

#include "remote/HelloRefusals.hpp"
#include "remote/RemoteTestSupport.hpp"

TEST(remote_HelloRefusals, EachServerSaysItsOwnAndEachOnce) {
  const std::string line = "hello/keyed: 1 hello refused (the last for net:den from 192.168.1.9: cut short)";
  const std::size_t before = lifecycleLog().size();
  {
    HelloRefusals first;
    first.countKeyed("net:den", "192.168.1.9", "cut short");
    first.countKeyed("net:den", "192.168.1.9", "cut short");  // within the minute: counted, not said
  }
  HelloRefusals second;
  second.countKeyed("net:den", "192.168.1.9", "cut short");
  const std::string log = lifecycleLog().substr(before);
  EXPECT_EQ(countOccurrences(log, "hello/keyed:"), 2) << log;
  EXPECT_EQ(countOccurrences(log, line), 2) << "a new server did not say its first refusal:\n" << log;

  struct Case {
    const char* uid;
    const char* ip;
    const char* message;
    bool isNew;
  };
  const Case cases[] = {
      {"net:den", "192.168.1.9", "wrong token", true},
      {"net:den", "192.168.1.9", "wrong token", false},   // the same again
      {"net:den", "192.168.1.10", "wrong token", true},   // another address
      {"net:den", "192.168.1.9", "not a LAN address", true},  // another sentence
      {"net:den", "192.168.1.9", "wrong token", true},    // back to the first: new once more
  };
  for (const Case& c : cases) EXPECT_EQ(second.isNew(c.uid, c.ip, c.message), c.isNew) << c.ip << " " << c.message;
  EXPECT_TRUE(HelloRefusals().isNew("net:den", "192.168.1.9", "wrong token")) << "a new server remembers nothing";
}
