#pragma once
// What a server remembers of the hellos it refused, so that its log is not flooded: a refusal
// on the token route (the same sentence for the same node from the same address) is said once,
// and the refusals on the keyed route (open to anyone on the network) are told as one counted
// line a minute at most. Each server holds its own: a server made afresh starts with nothing
// said.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

class HelloRefusals {
 public:
  // Whether this token-route refusal says something new (and it is then remembered). Main thread.
  bool isNew(const std::string& uid, const std::string& ip, const std::string& message);
  // Counts a keyed-route refusal and writes the counted lifecycle line when none was written in
  // the last minute. Any thread.
  void countKeyed(const std::string& uid, const std::string& ip, const std::string& message);

 private:
  std::map<std::string, std::string> lastSaid_;  // uid + " " + ip → the sentence last said
  std::mutex keyedMutex_;
  std::chrono::steady_clock::time_point lastKeyedLine_{};
  bool keyedSaid_ = false;
  long long keyedUnsaid_ = 0;
};
