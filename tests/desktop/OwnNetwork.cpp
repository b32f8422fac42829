/*
 * Builds the namespace with ip commands and moves single threads in and out with setns, keeping a
 * descriptor of the original namespace for the way back.
 */
#include "OwnNetwork.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>


OwnNetwork::OwnNetwork(std::string name, End first, End second)
    : name_(std::move(name)), first_(std::move(first)), second_(std::move(second)) {}

OwnNetwork::~OwnNetwork() {
  // The destroying thread must be home before the name is deleted.
  leave();
  if (made_) runCommand("ip netns del " + name_);
}

bool OwnNetwork::make(std::string* why) {
  const std::string in = "ip -n " + name_ + " ";
  for (const std::string& command :
       {"ip netns add " + name_, in + "link set lo up",
        "ip link add " + first_.device + " netns " + name_ + " type veth peer name " + second_.device + " netns " +
            name_,
        in + "addr add " + first_.address + "/24 dev " + first_.device,
        in + "addr add " + second_.address + "/24 dev " + second_.device, in + "link set " + first_.device + " up",
        in + "link set " + second_.device + " up"}) {
    std::string out;
    if (!runCommand(command, &out)) {
      *why = "'" + command + "' failed: " + out;
      return false;
    }
    // Set after the first command, so a later failure is still cleaned up, while a failed "netns
    // add" never deletes a namespace this object did not make.
    made_ = true;
  }
  return true;
}

bool OwnNetwork::enter() {
  if (home_ >= 0) return true;
  const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return false;
  // Opened before setns, because afterwards this path would name the new namespace.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const bool entered = home_ >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  ::close(target);
  if (!entered && home_ >= 0) {
    ::close(home_);
    home_ = -1;
  }
  return entered;
}

void OwnNetwork::leave() {
  if (home_ < 0) return;
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
  home_ = -1;
}
